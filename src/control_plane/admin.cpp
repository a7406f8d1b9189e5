/*
 * Reads, checks and fingerprints the launch specs that hosts are started from. from_row builds a
 * spec from a database row without judging it, validate applies the rules, and host_config_key
 * hashes the fields that decide how a host runs. The JSON functions for the deployment source
 * serve the stored source column, and writing always gives an object with the one member "local".
 */
#include "control_plane/admin.hpp"

#include <utility>

#include "artifacts/manifest.hpp"
#include "json/record.hpp"
#include "storage/digest.hpp"

namespace ostrel::control_plane::admin {

namespace {

constexpr std::string_view kSnapshotDirectory = "/customer";
constexpr std::string_view kDefaultEntrypoint = "actors.mjs";
constexpr std::size_t kMaxSecretRefs = 16;

const json::Record<LocalSource>& local_source_record() {
  static const auto record = json::Record<LocalSource>("LocalSource")
                                 .field("workingDirectory", &LocalSource::working_directory)
                                 .field("actorEntrypoint", &LocalSource::actor_entrypoint);
  return record;
}

Status invalid(std::string message) { return fail(std::move(message), ErrorKind::invalid_input); }

void write_optional(json::Writer& w, const std::optional<std::string>& text) {
  if (text) {
    w.string(*text);
  } else {
    w.null();
  }
}

// The whole text as one JSON document (only whitespace after it).
template <class T>
Result<T> read_document(const std::string& text) {
  return json::read<T>(text, json::DefaultReader<T>{}, json::ReadOptions{.track_path = true});
}

}  // namespace

bool read_json(json::Decoder& d, LocalSource& out) { return local_source_record().read(d, out); }
void write_json(json::Writer& w, const LocalSource& source) { local_source_record().write(w, source); }

bool read_json(json::Decoder& d, DeploymentSource& out) {
  const json::Decoder::Kind kind = d.peek();
  if (d.failed()) return false;
  // A bare string is handled separately so that "local" gets an error about its absent content,
  // while another name is reported as unknown.
  if (kind == json::Decoder::Kind::string) {
    std::string name;
    if (!d.read_string(name)) return false;
    if (name == "local") return d.fail("invalid type: unit variant, expected newtype variant");
    return d.fail("unknown variant `" + name + "`, expected `local`");
  }
  if (!d.begin_object("enum DeploymentSource")) return false;
  bool has = false;
  std::string name;
  if (!d.next_member(has, name)) return false;
  if (!has) return d.fail("invalid type: empty map, expected enum DeploymentSource");
  if (name != "local") return d.fail("unknown variant `" + name + "`, expected `local`");
  if (!read_json(d, out.local)) return false;
  // Looks for a second member, since exactly one is allowed; a repeated "local" is refused too.
  if (!d.next_member(has, name)) return false;
  if (has) return d.fail_expected_value();
  return true;
}

void write_json(json::Writer& w, const DeploymentSource& source) {
  w.begin_object();
  w.key("local");
  write_json(w, source.local);
  w.end_object();
}

Status HostLaunchSpec::validate() const {
  for (const auto& [actor, options] : sandboxes) {
    TRY(validate_component("actor name", actor, 255));
    TRY(options.validate());
  }
  TRY(validate_component("project ID", project_id, 64));
  if (code_snapshot) {
    const artifacts::ArtifactManifest manifest = TRY(artifacts::ArtifactManifest::decode(*code_snapshot));
    if (working_directory != kSnapshotDirectory) return invalid("snapshot deployments must use /customer");
    const std::string compiled = TRY(manifest.entrypoint());
    // An absent entrypoint counts as "actors.mjs", so a snapshot whose manifest names actors.pyz
    // passes only when the spec names that file as well.
    if (compiled != actor_entrypoint.value_or(std::string(kDefaultEntrypoint)))
      return invalid("compiled entrypoint must be actors.mjs or actors.pyz");
  }
  if (image_ref.empty() || image_ref.size() > 255)
    return invalid("sandbox image reference must contain between 1 and 255 bytes");
  if (working_directory.empty() || working_directory.front() != '/' || working_directory.size() > 1024)
    return invalid("host working directory must be an absolute path of at most 1024 bytes");
  if (actor_entrypoint && (actor_entrypoint->empty() || actor_entrypoint->size() > 1024))
    return invalid("actor entrypoint must contain between 1 and 1024 bytes");
  if (secret_refs.size() > kMaxSecretRefs) return invalid("at most 16 secret references are allowed");
  for (const std::string& secret : secret_refs) TRY(validate_component("secret reference", secret, 255));
  return {};
}

// Any change to the order, the nesting or the text written here gives every configuration a new
// key. The inner array keeps the secrets apart from the other fields, and their order matters: the
// same secrets listed differently give a different key.
std::string HostLaunchSpec::host_config_key() const {
  std::string identity;
  json::Writer w(identity);
  w.begin_array();
  w.string(project_id);
  w.begin_array();
  for (const std::string& secret : secret_refs) w.string(secret);
  w.end_array();
  w.string(image_ref);
  // An absent value is written as null, so it hashes differently from an empty string.
  write_optional(w, code_snapshot);
  w.string(working_directory);
  write_optional(w, actor_entrypoint);
  w.end_array();
  // An empty map adds nothing, so a spec without sandboxes is identified by the array alone.
  if (!sandboxes.empty()) identity += contracts::write_sandbox_map(sandboxes);
  return "cfg." + storage::sha256_base64url(identity);
}

// The indexes follow the column order of kSelectSpecs in the registry, so the two must change
// together.
Result<HostLaunchSpec> HostLaunchSpec::from_row(const postgres::Row& row) {
  HostLaunchSpec spec;
  // Columns are read in this order, so when several are bad the sandbox map's error is the one
  // returned.
  spec.sandboxes = TRY(contracts::read_sandbox_map(TRY(row.text(7))));
  spec.project_id = TRY(row.text(6));
  if (std::optional<std::string> source = TRY(row.optional_text(5)))
    spec.source = TRY(read_document<DeploymentSource>(*source));
  spec.code_snapshot = TRY(row.optional_text(4));
  spec.image_ref = TRY(row.text(0));
  spec.working_directory = TRY(row.text(1));
  spec.actor_entrypoint = TRY(row.optional_text(2));
  spec.secret_refs = TRY(row.text_array(3));
  return spec;
}

}  // namespace ostrel::control_plane::admin
