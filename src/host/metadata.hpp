// What a starting host tells the outside world: the host metadata file
// (where it can be reached), the ready report (the ready file and a spare's
// assignment reply) and the start-up timings event actor_host_startup.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "host/process_config.hpp"
#include "host_leases/records.hpp"

namespace ostrel::host::process {

// The metadata file: {"canonicalRegion","hostId","route","sessionId"}.
struct HostMetadata {
  std::string canonical_region;
  std::string host_id;
  std::string route;
  std::string session_id;

  std::string to_json() const;  // compact, no final line break
};

struct HostReadyReport {
  std::string host_id;
  std::string session_id;
  std::string route;
  std::string canonical_region;
  std::uint64_t owner_epoch = 0;
  host_leases::HostLease lease;

  // Compact JSON, members in the order above.
  std::string to_json() const;
  void append_json(std::vector<std::uint8_t>& out) const;
};

// Start-up milestones, in milliseconds since `started`.
struct HostStartupTimings {
  std::chrono::steady_clock::time_point started;
  double configuration_loaded_at_ms = 0;
  std::optional<double> authentication_ready_at_ms;
  std::optional<double> control_plane_ready_at_ms;
  std::optional<double> storage_ready_at_ms;
  std::optional<double> executor_ready_at_ms;
  std::optional<double> replication_ready_at_ms;
  std::optional<double> javascript_spawned_at_ms;
  std::optional<double> lease_registered_at_ms;
  std::optional<double> executor_notified_at_ms;

  static HostStartupTimings from(const ActorHostConfig& config) {
    return {config.started, config.configuration_loaded_at_ms};
  }
  // Milliseconds elapsed since `started` (fractions kept).
  double elapsed_ms() const;
};

// The bound listener of the host's HTTP endpoints and its route.
struct HostListener {
  boost::asio::ip::tcp::acceptor listener;
  std::string host_id;
  std::string route;
};

// Binds `config.bind` unless `listener` is given, derives the route
// (`host_route`, else "http://<local address>") and, when `config.metadata`
// is set, publishes the metadata file atomically through a temporary file
// "<name>.<uuid>.tmp" beside it. Failures: the socket error unchanged; "write
// actor host metadata" or "publish actor host metadata" over the file error.
boost::asio::awaitable<Result<HostListener>> write_host_metadata(
    std::optional<boost::asio::ip::tcp::acceptor> listener, const ActorHostConfig& config);

// Publishes the ready report to `path` through "<path without extension>.tmp"
// (".tmp" appended when the name already ends in ".tmp"). Blocking.
Status write_ready_file(const std::filesystem::path& path, const HostReadyReport& report);

// One INFO event "actor host startup completed" (target
// "ostrel::host::process", event "actor_host_startup") with the milestones
// reached, `outcome` ("ready" or "failed") and the error chain when given.
void log_startup(const ActorHostConfig& config, const HostStartupTimings& timings, std::string_view outcome,
                 const std::optional<Error>& error);

}  // namespace ostrel::host::process
