// The JSON inputs of the host configuration.
#include "bucket/persistence_json.hpp"
#include "host/process_config.hpp"
#include "host/redacted_json.hpp"
#include "json/record.hpp"

namespace ostrel::host::process {

Result<bucket::HostStorageConfig> read_runtime_config(std::string_view text) {
  // Path tracking must stay on: redacted_decode_error follows the recorded path through `text` to
  // find the kind of the rejected value.
  auto config = json::decode<bucket::HostStorageConfig>(text, json::DefaultReader<bucket::HostStorageConfig>{},
                                                       {.track_path = true});
  // The decoder's own message may quote a value from `text`, so the caller gets the rewritten
  // error, which starts with the variable's name.
  if (!config) return fail(redacted_decode_error(config.error(), text, "OSTREL_RUNTIME_CONFIG"));
  return std::move(*config);
}

Result<std::map<std::string, Secret>> read_customer_env(std::string_view text) {
  // Every member's value is read through bucket::read_secret, so the values are Secret objects as
  // soon as the map exists.
  auto values = json::decode<std::map<std::string, Secret>>(text, json::map<Secret>(bucket::read_secret),
                                                            {.track_path = true});
  // The values are the customer's, so a bad one is reported by member path and kind.
  if (!values) return fail(redacted_decode_error(values.error(), text, "OSTREL_CUSTOMER_ENV"));
  return std::move(*values);
}

Result<actor::ActorKey> read_actor(std::string_view text) { return json::read<actor::ActorKey>(text); }

Result<bucket::runtime::OwnershipHint> read_owner_hint(std::string_view text) {
  return bucket::runtime::ownership_hint_from_json(text);
}

}  // namespace ostrel::host::process
