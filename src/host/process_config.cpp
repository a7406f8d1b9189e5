/*
 * Builds the host's configuration from an environment source and renders it as one line of text
 * with secrets masked. Both factories lead to the same read, which takes the variables in a fixed
 * order, so with several bad values that order decides which error is reported. Time limits are
 * checked against one another once they are all loaded, and the structured values go to decoders
 * of their own. The start time is taken before the first variable and the elapsed time after the
 * last, so the load time covers the whole read.
 */
#include "host/process_config.hpp"

#include <sstream>

#include "placement/placement.hpp"
#include "sys/uuid.hpp"

namespace ostrel::host::process {

using config::EnvSource;

// An unset file variable is a success with no target, and the region is then not required. A
// variable that is set but empty is an error, not a way to turn the file off.
Result<std::optional<HostMetadataTarget>> host_metadata_target(const EnvSource& env) {
  std::optional<std::string> path = env.get("OSTREL_HOST_METADATA_FILE");
  if (!path) return std::optional<HostMetadataTarget>();
  if (path->empty()) return fail("OSTREL_HOST_METADATA_FILE must not be empty", ErrorKind::invalid_input);
  std::string region = TRY(config::required(env, "OSTREL_REGION"));
  TRY(placement::validate_region(region));
  return std::optional<HostMetadataTarget>(HostMetadataTarget{*path, std::move(region)});
}

namespace {

Result<std::chrono::milliseconds> duration_ms(const EnvSource& env, const std::string& name, std::uint64_t fallback) {
  std::uint64_t ms = TRY(config::env_duration(env, name, fallback, "milliseconds"));
  // Values beyond what a duration holds are far past every upper bound.
  if (ms > static_cast<std::uint64_t>(INT64_MAX)) ms = static_cast<std::uint64_t>(INT64_MAX);
  // Without the clamp above, 2^64 - 1 would turn into -1 ms here and slip under the upper bounds
  // that read checks. Clamped, it stays huge and is refused there.
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

}  // namespace

// The configuration holds the public keys as text and read only requires them to be present, so a
// malformed key set is first reported by this call.
Result<auth::ActorJwtVerifier> invocation_auth(const ActorHostConfig& config) {
  auth::KeyMap keys = TRY(auth::decode_public_keys(config.jwt_public_keys));
  return auth::ActorJwtVerifier::create(std::move(keys), config.jwt_issuer, config.invoke_jwt_audience,
                                        config.jwt_max_ttl);
}

Result<ActorHostConfig> ActorHostConfig::from_env() { return read(EnvSource::process()); }

Result<ActorHostConfig> ActorHostConfig::from_environment(const config::EnvMap& environment) {
  return read(EnvSource::of(environment));
}

Result<ActorHostConfig> ActorHostConfig::read(const EnvSource& env) {
  ActorHostConfig c;
  // This is also the zero point for the later start-up milestones, which are counted from the same
  // clock reading.
  c.started = std::chrono::steady_clock::now();

  c.control_plane_url = TRY(config::required(env, "OSTREL_CONTROL_PLANE_URL"));
  c.host_token = Secret(TRY(config::required(env, "OSTREL_HOST_TOKEN")));
  c.jwt_public_keys = TRY(config::required(env, "OSTREL_JWT_PUBLIC_KEYS"));
  c.host_id = TRY(config::required(env, "OSTREL_HOST_ID"));
  if (!c.host_id.starts_with("host.v3.")) return fail("OSTREL_HOST_ID is invalid", ErrorKind::invalid_input);
  c.session_id = TRY(config::required(env, "OSTREL_SESSION_ID"));
  if (!sys::parse_uuid(c.session_id)) return fail("OSTREL_SESSION_ID must be a UUID", ErrorKind::invalid_input);
  c.executor_socket = env.get("OSTREL_EXECUTOR_SOCKET").value_or("/tmp/ostrel-executor.sock");

  c.host_route = env.get("OSTREL_HOST_ROUTE");
  if (c.host_route) TRY_CTX(config::check_endpoint_uri(*c.host_route), "OSTREL_HOST_ROUTE must be a valid HTTP or HTTPS URI");

  c.metadata = TRY(host_metadata_target(env));

  // The default depends on the route, which must therefore be read first. With a route the host
  // listens on all interfaces at a fixed port; without one it stays on loopback, where port 0 lets
  // the system choose a free port.
  std::string bind = env.get("OSTREL_HOST_BIND").value_or(c.host_route ? "0.0.0.0:7101" : "127.0.0.1:0");
  c.bind = TRY_CTX(config::parse_socket_address(bind), "OSTREL_HOST_BIND must be a socket address");

  c.jwt_issuer = env.get("OSTREL_JWT_ISSUER").value_or("ostrel-control-plane");
  c.invoke_jwt_audience = env.get("OSTREL_INVOKE_JWT_AUDIENCE").value_or("ostrel-invoke");
  std::uint64_t ttl = TRY(config::env_duration(env, "OSTREL_JWT_MAX_TTL_SECONDS", 86400, "seconds"));
  // Limited before the cast for the same reason as in duration_ms: a larger count would become a
  // negative lifetime.
  c.jwt_max_ttl = std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(ttl, INT64_MAX)));
  c.lease = TRY(duration_ms(env, "OSTREL_LEASE_MS", 30000));
  c.renew = TRY(duration_ms(env, "OSTREL_RENEW_MS", 10000));
  c.queue_renewal_gap = TRY(duration_ms(env, "OSTREL_LEASE_QUEUE_GAP_MS", 1000));
  c.idle_timeout = TRY(config::host_idle_timeout(env));
  c.invocation_timeout = TRY(duration_ms(env, "OSTREL_INVOCATION_TIMEOUT_MS",
                                         static_cast<std::uint64_t>(kDefaultInvocationTimeout.count())));
  // The limit is inclusive: 86400000 ms passes and 86400001 ms fails.
  if (c.invocation_timeout > std::chrono::hours(24)) {
    return fail("OSTREL_INVOCATION_TIMEOUT_MS is too large", ErrorKind::invalid_input);
  }
  if (c.lease > std::chrono::milliseconds(60000)) return fail("OSTREL_LEASE_MS is too large", ErrorKind::invalid_input);
  // Equality is refused too, so that a renewal falls due before the lease runs out. The defaults
  // give 10000 against 30000; setting only OSTREL_LEASE_MS to 10000 fails here, because the
  // default renewal is then no shorter. A zero lease cannot pass either.
  if (c.renew >= c.lease) {
    return fail("OSTREL_RENEW_MS must be shorter than OSTREL_LEASE_MS", ErrorKind::invalid_input);
  }
  // Unlike the renewal interval, the gap may equal the lease. As the lease is already capped, the
  // gap cannot exceed 60000 ms.
  if (c.queue_renewal_gap > c.lease) {
    return fail("OSTREL_LEASE_QUEUE_GAP_MS must not exceed OSTREL_LEASE_MS", ErrorKind::invalid_input);
  }

  // The storage configuration is mandatory, unlike the optional inputs that follow, and its
  // absence has an error text of its own.
  std::optional<std::string> runtime = env.get("OSTREL_RUNTIME_CONFIG");
  if (!runtime) return fail("host storage configuration missing", ErrorKind::invalid_input);
  c.storage = TRY_CTX(read_runtime_config(*runtime), "parse host runtime configuration");

  // From here on an unset variable leaves the field at its default, while one that is set but
  // cannot be decoded fails the whole read. The actor is stored only after it has been both parsed
  // and validated.
  if (std::optional<std::string> actor = env.get("OSTREL_ACTOR")) {
    actor::ActorKey key = TRY(read_actor(*actor));
    TRY(key.validate());
    c.actor = std::move(key);
  }
  if (std::optional<std::string> is_new = env.get("OSTREL_ACTOR_IS_NEW")) c.actor_is_new = TRY(config::parse_bool(*is_new));
  if (std::optional<std::string> hint = env.get("OSTREL_OWNER_HINT")) c.owner_hint = TRY(read_owner_hint(*hint));
  if (std::optional<std::string> ready = env.get("OSTREL_HOST_READY_FILE")) c.ready_file = *ready;
  if (std::optional<std::string> customer = env.get("OSTREL_CUSTOMER_ENV")) c.customer_env = TRY(read_customer_env(*customer));
  if (std::optional<std::string> artifact = env.get("OSTREL_CODE_ARTIFACT")) {
    c.code_artifact = TRY(artifacts::ArtifactManifest::decode(*artifact));
  }
  c.http = TRY(ostrel::http::connection_limits_from_env(env));

  auto elapsed = std::chrono::steady_clock::now() - c.started;
  c.configuration_loaded_at_ms = std::chrono::duration<double, std::milli>(elapsed).count();
  return c;
}

// Fields that are optional print "none" when absent, so a missing value can be told from a masked
// one. The owner hint and the code artifact show only whether they are present, not their
// contents.
std::string ActorHostConfig::to_string() const {
  std::ostringstream out;
  out << "ActorHostConfig { control_plane_url: " << control_plane_url << ", host_token: " << host_token
      << ", host_id: " << host_id << ", session_id: " << session_id << ", executor_socket: "
      << executor_socket.string() << ", host_route: " << host_route.value_or("none") << ", metadata: ";
  if (metadata) {
    out << metadata->path.string() << " (" << metadata->region << ")";
  } else {
    out << "none";
  }
  out << ", bind: " << bind.to_string() << ", jwt_issuer: " << jwt_issuer
      << ", invoke_jwt_audience: " << invoke_jwt_audience << ", jwt_max_ttl: " << jwt_max_ttl.count()
      << "s, lease: " << lease.count() << "ms, renew: " << renew.count() << "ms, idle_timeout: "
      << idle_timeout.count() << "ms, invocation_timeout: " << invocation_timeout.count()
      << "ms, storage: { region: " << storage.region
      << ", persistence: " << (storage.persistence.is_rapid() ? "rapid" : "local")
      << ", token: " << (storage.token ? Secret::redacted : "none") << " }, actor: ";
  if (actor) {
    out << actor->project_id << "/" << actor->actor_name << "/" << actor->actor_id;
  } else {
    out << "none";
  }
  out << ", actor_is_new: " << (actor_is_new ? "true" : "false")
      << ", owner_hint: " << (owner_hint ? "present" : "none")
      << ", ready_file: " << (ready_file ? ready_file->string() : "none") << ", customer_env: {";
  // The flag places the separators and the closing brace: no entries give "{}", one gives "{ A:
  // [redacted] }" and two give "{ A: [redacted], B: [redacted] }". Names are printed in the map's
  // sorted order, so equal configurations give equal text.
  bool first = true;
  for (const auto& [name, value] : customer_env) {
    out << (first ? " " : ", ") << name << ": " << value;
    first = false;
  }
  out << (first ? "}" : " }") << ", code_artifact: " << (code_artifact ? "present" : "none")
      << ", http: " << ostrel::http::to_string(http) << " }";
  return out.str();
}

}  // namespace ostrel::host::process
