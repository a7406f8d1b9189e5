/*
 * Converts artifact manifests to and from their text form and enforces the rules a manifest must
 * meet. Both directions pass through validate(): encode() runs it before writing, decode() after
 * parsing, so neither yields a manifest that breaks a rule. The checks stop at the first
 * violation, which makes their order decide the error a caller sees. One record per struct
 * describes its JSON fields for reading and writing alike.
 */
#include "artifacts/manifest.hpp"

#include <unordered_set>

#include "json/base64.hpp"
#include "json/record.hpp"
#include "storage/validate.hpp"

namespace ostrel::artifacts {

namespace {

// Built once on first use. Reading and writing share it, so a field renamed here changes in both
// directions, and text encoded earlier would no longer match.
const json::Record<ArtifactFile>& file_record() {
  static const auto record = json::Record<ArtifactFile>("ArtifactFile")
                                 .field("path", &ArtifactFile::path)
                                 .field("object", &ArtifactFile::object)
                                 .field("generation", &ArtifactFile::generation)
                                 .field("sha256", &ArtifactFile::sha256);
  return record;
}

const json::Record<ArtifactManifest>& manifest_record() {
  static const auto record = json::Record<ArtifactManifest>("ArtifactManifest")
                                 .field("bucket", &ArtifactManifest::bucket)
                                 .field("files", &ArtifactManifest::files);
  return record;
}

Status invalid_identity() { return fail("invalid artifact identity", ErrorKind::invalid_input); }

}  // namespace

bool read_json(json::Decoder& d, ArtifactFile& out) { return file_record().read(d, out); }
bool read_json(json::Decoder& d, ArtifactManifest& out) { return manifest_record().read(d, out); }
void write_json(json::Writer& w, const ArtifactFile& file) { file_record().write(w, file); }
void write_json(json::Writer& w, const ArtifactManifest& manifest) { manifest_record().write(w, manifest); }

// Walks the parts between slashes. "a/./b" and "a//b" pass, while "./a", "a/../b" and "/a" are
// refused.
Status validate_path(std::string_view path) {
  auto outside = [] { return fail("artifact path must stay inside the customer directory", ErrorKind::invalid_input); };
  if (path.empty() || path.front() == '/') return outside();
  bool first = true;
  bool any = false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "..") return outside();
    if (part == "." && first) return outside();
    if (!part.empty() && part != ".") any = true;
    // Once a non-empty part has been seen, a later "." is accepted.
    if (!part.empty()) first = false;
    start = end + 1;
  }
  if (!any) return outside();
  return {};
}

// Looks at the ending alone, so "lib/x.mjs" also gives TypeScript; entrypoint() is what demands
// the exact file name.
Result<ActorRuntime> ActorRuntime::from_entrypoint(std::string_view name) {
  if (name.ends_with(".mjs")) return ActorRuntime(TypeScript);
  if (name.ends_with(".pyz")) return ActorRuntime(Python);
  return fail("actor entrypoint must be a compiled .mjs or .pyz artifact", ErrorKind::invalid_input);
}

// Paths are compared whole, so "bin/actors.mjs" does not count. A manifest listing both
// "actors.mjs" and "actors.pyz" fails just as one listing neither does.
Result<std::string> ArtifactManifest::entrypoint() const {
  const ArtifactFile* found = nullptr;
  for (const ArtifactFile& file : files) {
    if (file.path != "actors.mjs" && file.path != "actors.pyz") continue;
    if (found != nullptr) return fail("actor artifact requires exactly one compiled entrypoint", ErrorKind::invalid_input);
    found = &file;
  }
  if (found == nullptr) return fail("actor artifact requires exactly one compiled entrypoint", ErrorKind::invalid_input);
  return found->path;
}

Status ArtifactManifest::validate() const {
  TRY(storage::validate_bucket(bucket));
  // The views point into the paths in files, which stay unchanged during this call. Equality is by
  // spelling, so "a//b" and "a/b" count as different here.
  std::unordered_set<std::string_view> seen;
  for (const ArtifactFile& file : files) {
    TRY(validate_path(file.path));
    if (!seen.insert(file.path).second) return fail("duplicate artifact path", ErrorKind::invalid_input);
    // A file whose generation was left at its default of 0 is refused here.
    if (file.generation <= 0 || file.object.empty()) return invalid_identity();
    std::string digest = TRY(json::base64_decode(file.sha256, json::kBase64Url));
    // Counts decoded bytes, not characters: 32 bytes are 43 base64url characters without padding.
    if (digest.size() != 32) return invalid_identity();
  }
  // Run for its error alone; the path it finds is dropped.
  TRY(entrypoint());
  return {};
}

Result<std::string> ArtifactManifest::encode() const {
  TRY(validate());
  return "gcs:" + json::base64_encode(json::write(*this, manifest_record()), json::kBase64Url);
}

Result<ArtifactManifest> ArtifactManifest::decode(std::string_view text) {
  constexpr std::string_view prefix = "gcs:";
  if (!text.starts_with(prefix)) return fail("GCS artifact reference required", ErrorKind::invalid_input);
  // The prefix is cut off first because its ':' is not in the base64url alphabet.
  std::string bytes = TRY(json::base64_decode(text.substr(prefix.size()), json::kBase64Url));
  ArtifactManifest manifest = TRY(json::read<ArtifactManifest>(bytes, manifest_record()));
  TRY(manifest.validate());
  return manifest;
}

}  // namespace ostrel::artifacts
