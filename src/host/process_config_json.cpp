// The JSON inputs of the host configuration.
#include "bucket/persistence_json.hpp"
#include "host/process_config.hpp"
#include "host/redacted_json.hpp"
#include "json/record.hpp"

namespace ostrel::host::process {

namespace {

const json::Record<actor::ActorKey>& actor_key_record() {
  static const auto record = json::Record<actor::ActorKey>("ActorKey")
                                 .field("project_id", &actor::ActorKey::project_id)
                                 .field("actor_name", &actor::ActorKey::actor_name)
                                 .field("actor_id", &actor::ActorKey::actor_id);
  return record;
}

bool read_captured(json::Decoder& d, std::string& out) {
  std::string_view text;
  if (!d.capture(text)) return false;
  out = std::string(text);
  return true;
}

const json::Record<OwnershipHint>& owner_hint_record() {
  static const auto record = json::Record<OwnershipHint>("OwnershipHint")
                                 .field("generation", &OwnershipHint::generation)
                                 .field("record", &OwnershipHint::record_json, read_captured);
  return record;
}

}  // namespace

Result<bucket::HostStorageConfig> read_runtime_config(std::string_view text) {
  auto config = json::decode<bucket::HostStorageConfig>(text, json::DefaultReader<bucket::HostStorageConfig>{},
                                                       {.track_path = true});
  if (!config) return fail(redacted_decode_error(config.error(), text, "OSTREL_RUNTIME_CONFIG"));
  return std::move(*config);
}

Result<std::map<std::string, Secret>> read_customer_env(std::string_view text) {
  auto values = json::decode<std::map<std::string, Secret>>(text, json::map<Secret>(bucket::read_secret),
                                                            {.track_path = true});
  if (!values) return fail(redacted_decode_error(values.error(), text, "OSTREL_CUSTOMER_ENV"));
  return std::move(*values);
}

Result<actor::ActorKey> read_actor(std::string_view text) { return json::read<actor::ActorKey>(text, actor_key_record()); }

Result<OwnershipHint> read_owner_hint(std::string_view text) {
  return json::read<OwnershipHint>(text, owner_hint_record());
}

Status check_code_artifact(std::string_view text) {
  constexpr std::string_view prefix = "gcs:";
  if (!text.starts_with(prefix)) return fail("GCS artifact reference required", ErrorKind::invalid_input);
  json::Decoder d(text.substr(prefix.size()));
  if (!d.begin_object("struct ArtifactManifest")) return fail(d.error().to_error());
  json::Decoder whole(text.substr(prefix.size()));
  if (!whole.skip() || !whole.finish()) return fail(whole.error().to_error());
  return {};
}

}  // namespace ostrel::host::process
