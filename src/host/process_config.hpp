// The actor host's configuration, read once at start-up from OSTREL_
// variables: from the process environment (the host role) or from the
// environment map of a spare's assignment.
//
// Reading stops at the first invalid variable; its error names the variable
// and never repeats a secret value. The record prints with its secrets
// redacted (host token, storage token, customer environment values).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "actor/protocol.hpp"
#include "artifacts/manifest.hpp"
#include "auth/verifier.hpp"
#include "bucket/persistence.hpp"
#include "bucket/runtime/ownership.hpp"
#include "core/env_config.hpp"
#include "core/error.hpp"
#include "core/secret.hpp"
#include "http/server_limits.hpp"

namespace ostrel::host::process {

// How long one invocation may run when OSTREL_INVOCATION_TIMEOUT_MS is unset.
inline constexpr std::chrono::milliseconds kDefaultInvocationTimeout{60000};

// Where the host metadata file goes, and the host's canonical region.
struct HostMetadataTarget {
  std::filesystem::path path;  // never empty
  std::string region;          // passed placement::validate_region
  friend bool operator==(const HostMetadataTarget&, const HostMetadataTarget&) = default;
};

struct ActorHostConfig {
  std::string control_plane_url;
  Secret host_token;
  std::string jwt_public_keys;
  std::string host_id;     // begins with "host.v3."
  std::string session_id;  // a UUID, as given
  std::filesystem::path executor_socket;
  std::optional<std::string> host_route;
  std::optional<HostMetadataTarget> metadata;
  config::SocketAddress bind;
  std::string jwt_issuer;
  std::string invoke_jwt_audience;
  std::chrono::seconds jwt_max_ttl{0};
  std::chrono::milliseconds lease{0};
  std::chrono::milliseconds renew{0};
  std::chrono::milliseconds queue_renewal_gap{0};
  std::chrono::milliseconds idle_timeout{0};
  // OSTREL_INVOCATION_TIMEOUT_MS: how long one invocation or socket event may
  // run in the executor before it fails and the executor is started again.
  std::chrono::milliseconds invocation_timeout{kDefaultInvocationTimeout};
  bucket::HostStorageConfig storage;
  std::optional<actor::ActorKey> actor;
  bool actor_is_new = false;
  std::optional<bucket::runtime::OwnershipHint> owner_hint;  // its record read in full
  std::optional<std::filesystem::path> ready_file;
  std::map<std::string, Secret> customer_env;
  std::optional<artifacts::ArtifactManifest> code_artifact;
  // The OSTREL_HTTP_ bounds of the host's listener, read last.
  ostrel::http::ConnectionLimits http;
  std::chrono::steady_clock::time_point started;
  double configuration_loaded_at_ms = 0;

  // Reads the process environment.
  static Result<ActorHostConfig> from_env();
  // Reads only `environment`, never the process environment.
  static Result<ActorHostConfig> from_environment(const config::EnvMap& environment);
  static Result<ActorHostConfig> read(const config::EnvSource& env);

  // One line naming every field, secrets as "[redacted]".
  std::string to_string() const;
};

// The host's invocation-mode token verifier: the decoded `jwt_public_keys`
// (decode_public_keys' error unchanged), then the issuer, the invocation
// audience and the token lifetime, checked as a verifier checks them.
Result<auth::ActorJwtVerifier> invocation_auth(const ActorHostConfig& config);

// OSTREL_HOST_METADATA_FILE with OSTREL_REGION (read only when the file is set).
Result<std::optional<HostMetadataTarget>> host_metadata_target(const config::EnvSource& env);

// --- JSON inputs (process_config_json.cpp) -----------------------------------

// Reads OSTREL_RUNTIME_CONFIG text. A decoding failure names the variable,
// the member path and the kind of the bad value, never the value itself.
Result<bucket::HostStorageConfig> read_runtime_config(std::string_view text);
// Reads OSTREL_CUSTOMER_ENV text: an object of strings; failures as above.
Result<std::map<std::string, Secret>> read_customer_env(std::string_view text);
// Reads OSTREL_ACTOR text (the JSON reader's error as is).
Result<actor::ActorKey> read_actor(std::string_view text);
// Reads OSTREL_OWNER_HINT text {generation, record} with the ownership
// record's own reader (the JSON reader's error as is).
Result<bucket::runtime::OwnershipHint> read_owner_hint(std::string_view text);

}  // namespace ostrel::host::process
