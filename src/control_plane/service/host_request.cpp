// The description of a new host, and the check of the provider's report.
#include <cctype>
#include <cmath>
#include <limits>

#include "control_plane/service/provisioner.hpp"
#include "core/env_config.hpp"
#include "sys/uuid.hpp"

namespace ostrel::control_plane::service {

namespace {

// Cores (a JSON number) in thousandths, rounded half away from zero and
// clamped to the 32-bit range.
std::uint32_t cpu_millis_of(const json::ExactNumber& cores) {
  // For example, 0.25 cores gives 250 and 1.5 cores gives 1500.
  const double millis = std::round(cores.to_double() * 1000);
  // The negated test also catches NaN, which compares false with everything, so NaN, zero and
  // negative values give 0 and never reach the cast below.
  if (!(millis > 0)) return 0;
  // Converting a double outside the integer's range is undefined behaviour, so the bound is tested
  // while the value is still a double.
  if (millis >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(millis);
}

Error readiness_error(std::string message) { return Error(std::move(message), ErrorKind::invalid_data); }

// The route must be a bare HTTP origin. The parser reads an empty path as
// "/", and lower-cases the scheme.
Status check_host_route(std::string_view route) {
  const config::UrlParts parts = TRY(config::url_parts(route));
  Result<std::string> origin = config::parse_origin(route, "host route");
  if (!origin) {
    // A port the parser refuses is the parser's own error.
    if (!origin.error().contexts().empty()) return fail(Error(origin.error().message(), ErrorKind::invalid_data));
    return fail(readiness_error("host route must be an HTTP origin"));
  }
  // A password is tested by its own flag, so one given with an empty user name is refused too.
  if (!parts.user.empty() || parts.has_password) return fail(readiness_error("host route must not contain credentials"));
  if ((!parts.path.empty() && parts.path != "/") || parts.has_query || parts.has_fragment)
    return fail(readiness_error("host route must not contain a path, query, or fragment"));
  return {};
}

}  // namespace

// Fills in what can be known without waiting; launch() adds the storage configuration, the claimed
// spare and the ownership hint afterwards. Each call draws new host and session IDs, so two calls
// for one actor describe two different hosts.
Result<sandbox::ActorHostRequest> SandboxHostProvisioner::request(const admin::HostLaunchSpec& spec,
                                                                  std::string_view region,
                                                                  const actor::ActorKey& actor) const {
  // An actor name without an entry gets default options, whose unset members fall through to the
  // defaults further down.
  const auto found = spec.sandboxes.find(actor.actor_name);
  const contracts::SandboxOptions options = found == spec.sandboxes.end() ? contracts::SandboxOptions{} : found->second;
  TRY(options.validate());
  const sandbox::ResourceLimits defaults = pool_ ? pool_->settings().limits : kDefaultHostLimits;
  const std::string config_key = spec.host_config_key();

  sandbox::ActorHostRequest out;
  out.host_config_key = config_key;
  // host_matches_config compares this prefix, up to and including the dot after the key. If the
  // two forms diverge, a running owner is no longer recognised.
  out.host_id = "host.v3." + config_key + "." + sys::random_uuid_text();
  out.session_id = sys::random_uuid_text();
  // The token is issued for exactly these IDs, key, region and actor, so none of them may change
  // in the request afterwards.
  issuer::IssuedActorToken token =
      TRY(issuer_.issue_host(out.host_id, out.session_id, config_key, std::string(region), actor));
  out.host_token = Secret(std::move(token.token));
  // The default replaces only an absent option, not one that rounds to 0.
  out.resources.cpu_millis = options.cpu ? cpu_millis_of(*options.cpu) : defaults.cpu_millis;
  out.resources.memory_mib = options.memory_mib.value_or(defaults.memory_mib);
  out.region = std::string(region);
  out.jwt_public_keys = issuer_.verifier_keys_json();
  out.control_plane_url = settings_.control_plane_url;
  out.jwt_issuer = settings_.jwt_issuer;
  out.invocation_jwt_audience = settings_.invoke_audience;
  out.image = spec.image_ref;
  out.project_dir = spec.working_directory;
  out.secret_refs = spec.secret_refs;
  out.code_snapshot = spec.code_snapshot;
  // The default entry point applies only with a code snapshot; without either, the field stays
  // unset.
  if (spec.actor_entrypoint) {
    out.actor_entrypoint = spec.actor_entrypoint;
  } else if (spec.code_snapshot) {
    out.actor_entrypoint = std::string(kDefaultSnapshotEntrypoint);
  }
  out.idle_timeout_ms = options.idle_timeout_ms.value_or(settings_.default_idle_timeout_ms);
  out.actor = actor;
  out.actor_is_new = false;
  return out;
}

// Accepts a host only if the handle and its lease both repeat what the request asked for. A lease
// for the same host but another session is refused.
Result<host_leases::HostLease> ready_lease(const sandbox::ActorHostHandle& handle,
                                           const sandbox::ActorHostRequest& request, const clock::Clock& clock) {
  if (handle.host_id != request.host_id || handle.canonical_region != request.region)
    return fail(readiness_error("sandbox readiness scope mismatch"));
  TRY(check_host_route(handle.route));
  if (!handle.lease) return fail(readiness_error("sandbox readiness omitted activation lease"));
  const host_leases::HostLease& lease = *handle.lease;
  // Routes are compared before the scheme is lower-cased, so handle and lease must agree in letter
  // case as well.
  if (lease.id != request.host_id || lease.session_id != request.session_id || lease.route != handle.route)
    return fail(readiness_error("sandbox readiness lease mismatch"));
  const std::uint64_t now = TRY(clock.now_ms());
  // The sum saturates: a wrapped horizon would be a small number, and the range check below would
  // refuse valid leases.
  const std::uint64_t horizon = now > std::numeric_limits<std::uint64_t>::max() - kReadyLeaseHorizonMs
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : now + kReadyLeaseHorizonMs;
  // With now at 1000, an expiry of 1000 is already too late, while one exactly at the horizon is
  // still accepted.
  if (!(now < lease.expires_at_ms && lease.expires_at_ms <= horizon))
    return fail(readiness_error("sandbox readiness lease expired or invalid"));
  // The route passed with its scheme in any case; the lease carries it in
  // lower case, the form every reader of routes takes.
  host_leases::HostLease accepted = lease;
  const std::size_t scheme_end = accepted.route.find("://");
  for (std::size_t i = 0; i < scheme_end && i < accepted.route.size(); ++i)
    accepted.route[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(accepted.route[i])));
  return accepted;
}

}  // namespace ostrel::control_plane::service
