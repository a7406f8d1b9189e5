/*
 * Builds the map of variables that an assignment sends to a spare. The request supplies most
 * values, the spare its own route, and constants the bind address and socket path. Required parts
 * are checked along the way, and a failure returns no partial map.
 */
#include "sandbox/gke/environment.hpp"

#include <utility>

#include "artifacts/manifest.hpp"
#include "json/writer.hpp"

namespace ostrel::sandbox::gke {

namespace environment_detail {

std::string customer_env_json(const Environment& secrets) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  for (const auto& [name, value] : secrets) {
    w.key(name);
    w.string(value);
  }
  w.end_object();
  return out;
}

}  // namespace environment_detail

Result<Environment> assignment_environment(const ActorHostRequest& request, const SpareHandle& spare,
                                           Environment secrets) {
  if (!request.code_snapshot) return fail("compiled GCS code artifact required", ErrorKind::invalid_input);
  // The decoded manifest serves only to find the entrypoint; the host receives the snapshot text
  // unchanged as OSTREL_CODE_ARTIFACT.
  auto manifest = TRY(artifacts::ArtifactManifest::decode(*request.code_snapshot));
  if (!request.actor) return fail("actor identity required", ErrorKind::invalid_input);
  TRY(request.actor->validate());

  Environment env;
  env.emplace("OSTREL_PROCESS_ROLE", "host");
  env.emplace("OSTREL_HOST_TOKEN", request.host_token.reveal());
  env.emplace("OSTREL_JWT_PUBLIC_KEYS", request.jwt_public_keys);
  env.emplace("OSTREL_CONTROL_PLANE_URL", request.control_plane_url);
  env.emplace("OSTREL_JWT_ISSUER", request.jwt_issuer);
  env.emplace("OSTREL_INVOKE_JWT_AUDIENCE", request.invocation_jwt_audience);
  env.emplace("OSTREL_HOST_ID", request.host_id);
  env.emplace("OSTREL_SESSION_ID", request.session_id);
  env.emplace("OSTREL_REGION", request.region);
  env.emplace("OSTREL_HOST_ROUTE", spare.route);
  env.emplace("OSTREL_HOST_BIND", kHostBind);
  env.emplace("OSTREL_HOST_IDLE_TIMEOUT_MS", std::to_string(request.idle_timeout_ms));
  env.emplace("OSTREL_EXECUTOR_SOCKET", kExecutorSocket);

  auto entrypoint = TRY(manifest.entrypoint());
  // kCustomerDir already ends in "/", so an entrypoint "app/main.js" gives
  // "/customer/app/main.js".
  env.emplace("OSTREL_ENTRYPOINT", std::string(kCustomerDir) + entrypoint);
  env.emplace("OSTREL_CODE_ARTIFACT", *request.code_snapshot);
  // Customer variables travel nested inside one value. A customer secret that is itself named
  // OSTREL_HOST_ID therefore cannot collide with the host's own entry.
  env.emplace("OSTREL_CUSTOMER_ENV", environment_detail::customer_env_json(secrets));
  env.emplace("OSTREL_ACTOR", actor::actor_key_to_json(*request.actor));
  env.emplace("OSTREL_ACTOR_IS_NEW", request.actor_is_new ? "true" : "false");

  if (!request.runtime_config) return fail("host storage configuration required", ErrorKind::invalid_input);
  env.emplace("OSTREL_RUNTIME_CONFIG", *request.runtime_config);
  // Without a hint the entry is left out, not sent empty, so the receiver can tell "no hint" from
  // an empty one.
  if (request.owner_hint) env.emplace("OSTREL_OWNER_HINT", *request.owner_hint);
  return env;
}

}  // namespace ostrel::sandbox::gke
