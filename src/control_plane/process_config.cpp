/*
 * Turns environment variables into a checked configuration, field by field, where the first
 * failure ends the read and goes back to the caller as an error. Small helpers each own one rule
 * (a number in a range, a bucket name, an origin, a zone map), and the main read calls them in an
 * order that matters, because later steps use values from earlier ones: the token issuer and
 * audience feed the sandbox settings, the persistence kind decides how the artifact bucket is
 * read, and the zone map supplies or checks the default region. The result can be printed with its
 * secrets hidden.
 */
#include "control_plane/process_config.hpp"

#include <sstream>

#include "control_plane/storage_region.hpp"
#include "core/log.hpp"
#include "placement/placement.hpp"
#include "sandbox/validate_image.hpp"
#include "storage/validate.hpp"

namespace ostrel::control_plane::process {

using config::EnvSource;

namespace {

constexpr std::string_view kTarget = "ostrel::control_plane::process";

// Applies no range of its own, so callers check the bounds they need. An unset variable gives the
// fallback, but a value that is set and does not parse is an error and never falls back.
Result<std::uint64_t> env_u64(const EnvSource& env, const std::string& name, std::uint64_t fallback) {
  std::optional<std::string> value = env.get(name);
  if (!value) return fallback;
  return with_context(config::parse_u64(*value), name + " must be an integer");
}

Result<std::string> bucket_from(std::string value) {
  TRY(storage::validate_bucket(value));
  return value;
}

Result<bucket::PersistenceConfig> persistence_from_env(const EnvSource& env) {
  std::string kind = env.get("OSTREL_PERSISTENCE").value_or("standard");
  if (kind == "standard") {
    // Archive and bucket settings mean nothing in standard mode, so their presence is an error
    // here. Otherwise a deployment that forgot to select rapid would start without the archive it
    // configured.
    for (const char* name : {"OSTREL_RAPID_BUCKETS", "OSTREL_ARCHIVE_BUCKET", "OSTREL_ARCHIVE_BATCH_BYTES",
                             "OSTREL_ARCHIVE_BATCH_INTERVAL_MS"}) {
      if (env.has(name)) {
        return fail(std::string(name) + " cannot be used with standard persistence", ErrorKind::invalid_input);
      }
    }
    return bucket::PersistenceConfig{bucket::LocalPersistence{}};
  }
  if (kind != "rapid") return fail("OSTREL_PERSISTENCE must be standard or rapid", ErrorKind::invalid_input);
  bucket::RapidPersistence rapid;
  rapid.archive_bucket = TRY(config::required(env, "OSTREL_ARCHIVE_BUCKET"));
  std::string buckets = TRY(config::required(env, "OSTREL_RAPID_BUCKETS"));
  rapid.buckets = TRY(read_rapid_buckets(buckets));
  // Unset batch limits become 16777216 bytes (16 MiB) and 10000 ms (10 seconds).
  rapid.archive_batch.bytes = TRY(env_u64(env, "OSTREL_ARCHIVE_BATCH_BYTES", 16777216));
  rapid.archive_batch.interval_ms = TRY(env_u64(env, "OSTREL_ARCHIVE_BATCH_INTERVAL_MS", 10000));
  bucket::PersistenceConfig config{std::move(rapid)};
  // The rules for the assembled settings are checked only here, once every field is filled in.
  // `rapid` has been moved from by now, so use `config` from this point on.
  TRY(config.validate());
  return config;
}

Result<std::string> origin_from_env(const EnvSource& env, const std::string& name) {
  std::string value = TRY(config::required(env, name));
  return config::parse_origin(value, name);
}

// Each part of the URL beyond scheme, host and port is refused. The password has its own test
// because a URL can carry one with an empty user name, which the `user` test alone would let
// through.
Status check_https_origin(const std::string& url) {
  auto parts = config::url_parts(url);
  if (!parts || parts->scheme != "https" || parts->path != "/" || parts->has_query || parts->has_fragment ||
      !parts->user.empty() || parts->has_password) {
    return fail("public gateway must be an HTTPS origin", ErrorKind::invalid_input);
  }
  return {};
}

// Takes either one zone or a whole JSON document, and setting both is an error, so neither
// silently wins. With a single zone the region is derived from it; with a document the operator
// names the regions and `gke_zones` checks them.
Result<ZoneMap> zones_from_env(const EnvSource& env) {
  if (std::optional<std::string> zone = env.get("OSTREL_GKE_ZONE")) {
    if (env.has("OSTREL_GKE_ZONES")) return fail("configure GKE_ZONE or GKE_ZONES, not both", ErrorKind::invalid_input);
    std::string region = TRY(service::storage_region(*zone));
    // The one-entry document {region: [zone]} goes through the same checks
    // as a configured one.
    return gke_zones(zone_document(region, *zone));
  }
  std::string document = TRY(config::required(env, "OSTREL_GKE_ZONES"));
  return gke_zones(document);
}

}  // namespace

// The range is checked after the fallback is chosen, so a default outside [min, max] fails too.
// For example, OSTREL_SPARE_TTL_SECONDS=20 parses but is refused because the range is 30 to 3600,
// while leaving it unset gives 600.
Result<std::uint32_t> env_u32(const EnvSource& env, const std::string& name, std::uint32_t fallback,
                              std::uint32_t min, std::uint32_t max) {
  std::uint32_t value = fallback;
  if (std::optional<std::string> text = env.get(name)) value = TRY_CTX(config::parse_u32(*text), "invalid " + name);
  if (value < min || value > max) {
    return fail(name + " must be between " + std::to_string(min) + " and " + std::to_string(max),
                ErrorKind::invalid_input);
  }
  return value;
}

Result<std::string> image_from_env(const EnvSource& env, const std::string& name) {
  std::string image = TRY(config::required(env, name));
  TRY_CTX(sandbox::validate_image(image), "invalid " + name);
  return image;
}

// Converts whole days to seconds: the default of 30 gives 2592000. The range check comes before
// the cast and the multiplication, so the largest result is 3650 * 86400 = 315360000, far from
// overflow.
Result<std::chrono::seconds> analytics_retention_from_env(const EnvSource& env) {
  const std::string name = "OSTREL_ANALYTICS_RETENTION_DAYS";
  std::uint64_t days = TRY(env_u64(env, name, 30));
  if (days < 1 || days > 3650) return fail(name + " must be between 1 and 3650", ErrorKind::invalid_input);
  return std::chrono::seconds(static_cast<std::int64_t>(days) * 86400);
}

// An unset variable is a success holding an empty optional, while a value that is not an origin is
// an error. Callers must keep these two cases apart.
Result<std::optional<std::string>> socket_event_url_from_env(const EnvSource& env) {
  std::optional<std::string> value = env.get("OSTREL_SOCKET_EVENT_URL");
  if (!value) return std::optional<std::string>();
  return std::optional<std::string>(TRY(config::parse_origin(*value, "OSTREL_SOCKET_EVENT_URL")));
}

Result<std::uint32_t> socket_max_connections_from_env(const EnvSource& env) {
  const std::string name = "OSTREL_SOCKET_MAX_CONNECTIONS";
  std::optional<std::string> text = env.get(name);
  if (!text) return 32768;
  std::uint64_t value = TRY(config::parse_u64(*text));
  // The bound is tested on the 64-bit value, before narrowing. Cast first, 4294967297 would wrap
  // to 1 and pass.
  if (value < 1 || value > 32768) return fail(name + " must be between 1 and 32768", ErrorKind::invalid_input);
  return static_cast<std::uint32_t>(value);
}

// The issuer and invoke audience are passed in, not read again, so the provisioner gets the same
// strings, defaults included, as the rest of the configuration.
Result<SandboxSettings> sandbox_settings_from_env(const EnvSource& env, const std::string& jwt_issuer,
                                                  const std::string& invoke_jwt_audience) {
  SandboxSettings s;
  s.cluster.zones = TRY(zones_from_env(env));
  s.cluster.public_url = TRY(origin_from_env(env, "OSTREL_PUBLIC_URL"));
  TRY(check_https_origin(s.cluster.public_url));
  s.pool.control_plane_url = TRY(origin_from_env(env, "OSTREL_CONTROL_PLANE_URL"));
  s.pool.spare_idle = TRY(env_u32(env, "OSTREL_SPARE_IDLE", 64, 0, UINT32_MAX));
  s.pool.spare_fleet_max = TRY(env_u32(env, "OSTREL_SPARE_FLEET_MAX", 256, 0, UINT32_MAX));
  // Compares the values after defaults are applied, so setting one variable can break the pair:
  // OSTREL_SPARE_FLEET_MAX=32 alone fails, because the idle default of 64 exceeds it. Equal values
  // pass, and so do two zeros.
  if (s.pool.spare_idle > s.pool.spare_fleet_max) {
    return fail("OSTREL_SPARE_IDLE must not exceed OSTREL_SPARE_FLEET_MAX", ErrorKind::invalid_input);
  }
  // The pool's regions are taken from the validated zone map, so the pool cannot list a region
  // that has no zone.
  for (const auto& [region, zones] : s.cluster.zones) s.pool.regions.push_back(region);
  s.provisioner.typescript_image = TRY(image_from_env(env, "OSTREL_TYPESCRIPT_IMAGE"));
  s.provisioner.python_image = TRY(image_from_env(env, "OSTREL_PYTHON_IMAGE"));
  s.pool.spare_max_starting = TRY(env_u32(env, "OSTREL_SPARE_MAX_STARTING", 32, 1, UINT32_MAX));
  s.pool.spare_ttl_seconds = TRY(env_u32(env, "OSTREL_SPARE_TTL_SECONDS", 600, 30, 3600));
  s.pool.cpu_millis = TRY(env_u32(env, "OSTREL_HOST_CPU_MILLIS", 1000, 100, 64000));
  s.pool.memory_mib = TRY(env_u32(env, "OSTREL_HOST_MEMORY_MIB", 256, 128, 262144));
  s.cluster.namespace_name = env.get("OSTREL_GKE_NAMESPACE").value_or("pelto-sandboxes");
  // Copied from the pool settings so both hold the same URL; this must stay after the line that
  // reads it.
  s.provisioner.control_plane_url = s.pool.control_plane_url;
  s.provisioner.jwt_issuer = jwt_issuer;
  s.provisioner.invoke_jwt_audience = invoke_jwt_audience;
  s.provisioner.host_idle_timeout = TRY(config::host_idle_timeout(env));
  return s;
}

// Holds no rules of its own: they all live in `read`, which accepts any `EnvSource` and so can run
// without touching the process environment.
Result<ControlPlaneProcessConfig> ControlPlaneProcessConfig::from_env() { return read(EnvSource::process()); }

Result<ControlPlaneProcessConfig> ControlPlaneProcessConfig::read(const EnvSource& env) {
  ControlPlaneProcessConfig c;
  // The default is a loopback address, so a start with neither a bind address nor a secret does
  // not trigger the authentication warning.
  std::string bind = env.get("OSTREL_CONTROL_PLANE_BIND").value_or("127.0.0.1:7100");
  c.bind = TRY_CTX(config::parse_socket_address(bind), "OSTREL_CONTROL_PLANE_BIND must be a socket address");
  c.jwt_signing_key = Secret(TRY(config::required(env, "OSTREL_JWT_SIGNING_KEY")));
  c.jwt_key_id = env.get("OSTREL_JWT_KEY_ID").value_or("primary");
  c.jwt_issuer = env.get("OSTREL_JWT_ISSUER").value_or("ostrel-control-plane");
  c.authority_jwt_audience = env.get("OSTREL_AUTHORITY_JWT_AUDIENCE").value_or("ostrel-authority");
  c.invoke_jwt_audience = env.get("OSTREL_INVOKE_JWT_AUDIENCE").value_or("ostrel-invoke");
  std::uint64_t ttl = TRY(env_u64(env, "OSTREL_JWT_MAX_TTL_SECONDS", 86400));
  if (ttl == 0) return fail("OSTREL_JWT_MAX_TTL_SECONDS must be positive", ErrorKind::invalid_input);
  // Seconds are stored signed, so a larger unsigned value is capped at INT64_MAX; a plain cast
  // would turn it into a negative lifetime.
  c.jwt_max_ttl = std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(ttl, INT64_MAX)));

  // Leaving the variable unset is the only way to run without authentication. A value that is set
  // but empty is an error, and surrounding whitespace is refused, not trimmed, so the stored
  // secret is exactly what was configured.
  if (std::optional<std::string> secret = env.get("OSTREL_SECRET")) {
    if (secret->empty()) return fail("OSTREL_SECRET must not be empty", ErrorKind::invalid_input);
    if (config::has_surrounding_whitespace(*secret)) {
      return fail("OSTREL_SECRET has surrounding whitespace", ErrorKind::invalid_input);
    }
    c.secret = Secret(std::move(*secret));
  }

  c.bucket = TRY(bucket_from(TRY(config::required(env, "OSTREL_BUCKET"))));
  c.persistence = TRY(persistence_from_env(env));
  // Rapid persistence needs an explicit artifact bucket, while standard persistence falls back to
  // the main bucket. Both `bucket` and `persistence` must therefore be read first.
  if (c.persistence.is_rapid()) {
    c.artifact_bucket = TRY(bucket_from(TRY(config::required(env, "OSTREL_ARTIFACT_BUCKET"))));
  } else {
    c.artifact_bucket = TRY(bucket_from(env.get("OSTREL_ARTIFACT_BUCKET").value_or(c.bucket)));
  }
  std::optional<std::string> region = env.get("OSTREL_REGION");
  if (region) TRY(placement::validate_region(*region));
  c.google_service_account = TRY(config::required(env, "OSTREL_GOOGLE_SERVICE_ACCOUNT"));
  c.postgres_url = Secret(TRY(config::required(env, "OSTREL_POSTGRES_URL")));
  c.analytics_retention = TRY(analytics_retention_from_env(env));
  c.sandbox = TRY(sandbox_settings_from_env(env, c.jwt_issuer, c.invoke_jwt_audience));

  // Without OSTREL_REGION the first key of the zone map is used. Dereferencing `begin()` relies on
  // `gke_zones` having refused an empty map. A configured region was checked for form earlier, but
  // whether it has a zone can be known only now.
  c.default_region = region ? *region : c.sandbox.cluster.zones.begin()->first;
  if (!c.sandbox.cluster.zones.contains(c.default_region)) {
    return fail("default region has no configured GKE zone", ErrorKind::invalid_input);
  }
  c.socket_event_url = TRY(socket_event_url_from_env(env));
  if (std::optional<std::string> sts = env.get("OSTREL_STS_ENDPOINT")) {
    c.sts_endpoint = TRY(config::parse_origin(*sts, "OSTREL_STS_ENDPOINT"));
    auto parts = config::url_parts(*c.sts_endpoint);
    if (!parts || parts->path != "/" || parts->has_query || parts->has_fragment || parts->has_userinfo)
      return fail("OSTREL_STS_ENDPOINT must be an origin", ErrorKind::invalid_input);
  }
  c.gateway_route = TRY(origin_from_env(env, "OSTREL_GATEWAY_ROUTE"));
  c.socket_max_connections = TRY(socket_max_connections_from_env(env));
  // When unset, the field keeps its initial value of true.
  if (std::optional<std::string> accept = env.get("OSTREL_GATEWAY_ACCEPT_CONNECTIONS")) {
    auto parsed = config::parse_bool(*accept);
    if (!parsed) return fail("OSTREL_GATEWAY_ACCEPT_CONNECTIONS must be boolean", ErrorKind::invalid_input);
    c.gateway_accept_connections = *parsed;
  }
  c.http = TRY(http::connection_limits_from_env(env));
  return c;
}

void warn_if_authentication_disabled(const config::SocketAddress& bind, const std::optional<Secret>& secret) {
  if (secret || bind.is_loopback()) return;
  log::warn(kTarget,
            "Authentication is disabled. Anyone who can reach this server can access its API. Set OSTREL_SECRET to "
            "enable authentication.",
            {{"bind", bind.to_string()}});
}

namespace {

// A URL as it may be shown: without user information and query, which can
// carry credentials.
std::string url_for_display(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const std::size_t scheme = url.find("://");
  const std::size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t path = url.find('/', authority);
  // Searches only up to the path, so an '@' in the path is kept. Taking the last '@' drops the
  // whole user information even when a password contains an '@' itself.
  const std::size_t at = url.substr(0, path).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(url);
  return std::string(url.substr(0, authority)) + std::string(url.substr(at + 1));
}

}  // namespace

std::string ControlPlaneProcessConfig::to_string() const {
  std::ostringstream out;
  // `jwt_signing_key` and `postgres_url` are streamed as `Secret` values, which print redacted.
  // Keep that type for any credential added here; a plain string would appear in full.
  out << "ControlPlaneProcessConfig { bind: " << bind.to_string() << ", jwt_signing_key: " << jwt_signing_key
      << ", jwt_key_id: " << jwt_key_id << ", jwt_issuer: " << jwt_issuer
      << ", authority_jwt_audience: " << authority_jwt_audience << ", invoke_jwt_audience: " << invoke_jwt_audience
      << ", jwt_max_ttl: " << jwt_max_ttl.count() << "s, secret: " << (secret ? Secret::redacted : "none")
      << ", bucket: " << bucket << ", persistence: " << (persistence.is_rapid() ? "rapid" : "local")
      << ", artifact_bucket: " << artifact_bucket << ", google_service_account: " << google_service_account
      << ", postgres_url: " << postgres_url << ", analytics_retention: " << analytics_retention.count()
      << "s, default_region: " << default_region << ", public_url: " << sandbox.cluster.public_url
      << ", control_plane_url: " << sandbox.pool.control_plane_url
      << ", socket_event_url: " << (socket_event_url ? url_for_display(*socket_event_url) : "none") << ", gateway_route: " << gateway_route
      << ", socket_max_connections: " << socket_max_connections
      << ", gateway_accept_connections: " << (gateway_accept_connections ? "true" : "false")
      << ", http: " << http::to_string(http) << " }";
  return out.str();
}

}  // namespace ostrel::control_plane::process
