/*
 * Converts a log segment's manifest to and from JSON, derives the object names that belong to it
 * and checks a stored manifest against its surroundings. decode_manifest applies the JSON
 * description only, so validate has to follow before the fields are relied on. validate recomputes
 * what can be derived, such as the manifest's own name, the owner nonce and the replica object,
 * and compares it with what is stored.
 */
#include "bucket/rapid/manifest.hpp"

#include "bucket/rapid/names.hpp"
#include "json/record.hpp"
#include "storage/names.hpp"
#include "storage_paths.hpp"
#include "sys/uuid.hpp"

namespace ostrel::bucket::rapid {

namespace {

const json::Record<Manifest>& manifest_json() {
  static const auto record = json::Record<Manifest>("Manifest")
                                 .field("format", &Manifest::format)
                                 .field("id", &Manifest::id)
                                 .field("stream", &Manifest::stream)
                                 .field("first_version", &Manifest::first_version)
                                 .field("replicas", &Manifest::replicas);
  return record;
}

// The second-to-last '/'-separated segment of `key`.
std::string_view nonce_segment(std::string_view key) {
  // For a/b/7.json, last is 3 and before is 1, giving b. A key whose only slash comes first gives
  // an empty segment, and the tests for last == 0 keep last - 1 from wrapping.
  const std::size_t last = key.rfind('/');
  if (last == std::string_view::npos) return {};
  const std::size_t before = key.rfind('/', last == 0 ? 0 : last - 1);
  const std::size_t start = (before == std::string_view::npos || last == 0) ? 0 : before + 1;
  return key.substr(start, last - start);
}

}  // namespace

bool read_json(json::Decoder& d, Manifest& out) { return manifest_json().read(d, out); }
void write_json(json::Writer& w, const Manifest& manifest) { manifest_json().write(w, manifest); }

Result<Manifest> decode_manifest(std::string_view text) { return json::read<Manifest>(text, manifest_json()); }

Result<std::string> Manifest::key() const {
  return TRY(object_name(stream.prefix)) + "log~" + id + ".manifest";
}

Result<std::string> Manifest::marker(std::string_view word) const {
  constexpr std::string_view kManifest = ".manifest";
  const std::string name = TRY(key());
  const std::string replacement = "." + std::string(word);
  std::string out;
  std::size_t from = 0;
  // Replaces each occurrence, not only the ending, and resumes after the match so that the
  // inserted word is not searched itself. With the word done, log~ID.manifest becomes log~ID.done.
  for (std::size_t at = name.find(kManifest); at != std::string::npos; at = name.find(kManifest, from)) {
    out.append(name, from, at - from);
    out += replacement;
    from = at + kManifest.size();
  }
  out.append(name, from);
  return out;
}

Status Manifest::validate(std::string_view name, std::string_view prefix,
                          std::span<const std::shared_ptr<LogZone>> zones) const {
  if (format != kFormat || first_version <= stream.base_version)
    return fail("invalid log manifest", ErrorKind::invalid_data);
  TRY(sys::require_uuid(id));
  if (TRY(key()) != name) return fail("manifest escaped its stream", ErrorKind::invalid_data);
  if (!std::string_view(stream.prefix).starts_with(prefix))
    return fail("manifest escaped its stream", ErrorKind::invalid_data);

  // The key of the first record stands for the whole stream: the actor and the nonce are both read
  // from it.
  const std::string first_key = stream.prefix + std::to_string(first_version) + ".json";
  const actor::ActorKey actor = TRY(storage_paths::actor_from_snapshot(first_key));
  TRY(storage::validate_snapshot_object_name(actor, first_version, first_key));
  if (nonce_segment(first_key) != storage::owner_nonce(stream.owner_epoch))
    return fail("manifest epoch mismatch", ErrorKind::invalid_data);

  // Must precede the loop, which indexes replicas by zone position.
  if (replicas.size() != zones.size()) return fail("missing log replicas", ErrorKind::invalid_data);
  const std::string segment_object = TRY(log_prefix(actor)) + id + ".segment";
  for (std::size_t i = 0; i < zones.size(); ++i) {
    const Replica& replica = replicas[i];
    // Replicas are matched by position, so their stored order must be that of zones, and each has
    // the same object name.
    if (zones[i]->bucket() != replica.bucket || replica.object != segment_object || replica.generation <= 0)
      return fail("invalid log replica descriptor", ErrorKind::invalid_data);
  }
  return {};
}

Result<payload::Bytes> Manifest::encode() const { return payload::Spool::from_json(*this); }

}  // namespace ostrel::bucket::rapid
