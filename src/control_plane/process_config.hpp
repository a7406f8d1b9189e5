// The control plane's configuration, read once at start-up from OSTREL_
// variables, and the start-up warning about an open API.
//
// `ControlPlaneProcessConfig::from_env` reads the variables in a fixed order
// and stops at the first invalid one. Nothing is connected or written while
// it reads. Secrets (the JWT signing key, the API secret, the PostgreSQL URL,
// which may carry a password) are held as `Secret` and print redacted.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bucket/persistence.hpp"
#include "control_plane/process_config_json.hpp"
#include "core/env_config.hpp"
#include "core/error.hpp"
#include "core/secret.hpp"
#include "http/server_limits.hpp"

namespace ostrel::control_plane::process {

struct ClusterSettings {
  std::string namespace_name;  // OSTREL_GKE_NAMESPACE
  std::string public_url;      // the socket gateway's public HTTPS origin
  ZoneMap zones;
};

struct PoolSettings {
  std::vector<std::string> regions;  // the keys of the zone map, ascending
  std::string control_plane_url;
  std::uint32_t cpu_millis = 0;
  std::uint32_t memory_mib = 0;
  std::uint32_t spare_idle = 0;
  std::uint32_t spare_fleet_max = 0;
  std::uint32_t spare_max_starting = 0;
  std::uint32_t spare_ttl_seconds = 0;
};

struct ProvisionerSettings {
  std::string typescript_image;
  std::string python_image;
  std::string control_plane_url;
  std::string jwt_issuer;
  std::string invoke_jwt_audience;
  std::chrono::milliseconds host_idle_timeout{0};
};

struct SandboxSettings {
  ClusterSettings cluster;
  PoolSettings pool;
  ProvisionerSettings provisioner;
};

struct ControlPlaneProcessConfig {
  config::SocketAddress bind;
  Secret jwt_signing_key;
  std::string jwt_key_id;
  std::string jwt_issuer;
  std::string authority_jwt_audience;
  std::string invoke_jwt_audience;
  std::chrono::seconds jwt_max_ttl{0};
  std::optional<Secret> secret;  // absent: authentication disabled
  std::string bucket;
  bucket::PersistenceConfig persistence;
  std::string artifact_bucket;
  std::string google_service_account;
  Secret postgres_url;
  std::chrono::seconds analytics_retention{0};
  SandboxSettings sandbox;
  std::string default_region;
  std::optional<std::string> socket_event_url;
  // OSTREL_STS_ENDPOINT: the origin of the Security Token Service that
  // exchanges the control plane's credential for scoped storage tokens
  // (absent: Google's own).
  std::optional<std::string> sts_endpoint;
  std::string gateway_route;
  std::uint32_t socket_max_connections = 0;
  bool gateway_accept_connections = true;
  // The OSTREL_HTTP_ bounds of the public listener, read last.
  http::ConnectionLimits http;

  static Result<ControlPlaneProcessConfig> from_env();
  static Result<ControlPlaneProcessConfig> read(const config::EnvSource& env);

  // One line naming every field, secrets as "[redacted]".
  std::string to_string() const;
};

// One WARN event when no secret is set and `bind` is not a loopback address
// (127.0.0.0/8 or exactly ::1).
void warn_if_authentication_disabled(const config::SocketAddress& bind, const std::optional<Secret>& secret);

// --- Reading rules, exposed for tests ---------------------------------------

// Unset -> `fallback`; else a decimal integer (context "invalid <name>");
// the value must lie in [min, max]: "<name> must be between <min> and <max>".
Result<std::uint32_t> env_u32(const config::EnvSource& env, const std::string& name, std::uint32_t fallback,
                              std::uint32_t min, std::uint32_t max);
// "invalid <name>" over the image-digest error.
Result<std::string> image_from_env(const config::EnvSource& env, const std::string& name);
Result<std::chrono::seconds> analytics_retention_from_env(const config::EnvSource& env);
Result<std::optional<std::string>> socket_event_url_from_env(const config::EnvSource& env);
Result<SandboxSettings> sandbox_settings_from_env(const config::EnvSource& env, const std::string& jwt_issuer,
                                                  const std::string& invoke_jwt_audience);
// OSTREL_SOCKET_MAX_CONNECTIONS: default 32768, 1 to 32768.
Result<std::uint32_t> socket_max_connections_from_env(const config::EnvSource& env);

}  // namespace ostrel::control_plane::process
