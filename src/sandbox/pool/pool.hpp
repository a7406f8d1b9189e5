// The spare pool: sandboxes started ahead of demand, recorded in PostgreSQL
// and shared by every control-plane replica, so that a new host can be
// placed on a spare that already runs.
//
// One pool exists per image reference of a deployment with a code snapshot,
// configured zone and host resource limits; its key is the compact JSON
// array ["actor",image,zone,{"cpuMillis":C,"memoryMib":M}]. The rows of
// ostrel_spares go through
//   starting -> ready -> claimed -> active, and any of them -> retiring,
// and a retired or stopped spare's row is deleted. Every time condition on
// the tables uses the database clock (clock_timestamp()); the pool's own
// waits (the host-status poll and its bound, the maintenance timers) follow
// the runtime's monotonic time and are injectable.
//
// The pool keeps no state in memory: the tables are the only state, so
// replicas run their own maintenance loops on the same tables. A SparePool
// is held as a shared handle and used from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/cancel.hpp"
#include "async/task.hpp"
#include "core/error.hpp"
#include "core/secret.hpp"
#include "postgres/database.hpp"
#include "sandbox/pool/handle_codec.hpp"
#include "sandbox/pool/maintenance.hpp"
#include "sandbox/provider.hpp"
#include "sandbox/records.hpp"

namespace ostrel::sandbox::pool {

struct SparePoolSettings {
  std::vector<std::string> zones;  // sorted ascending, without duplicates
  std::optional<std::string> control_plane_url;  // handed to every created spare
  ResourceLimits limits{1000, 256};              // of every pooled spare
  std::uint32_t idle = 64;          // wanted available spares per pool; 0 disables the pools
  std::uint32_t fleet_max = 256;    // most unassigned spares over all pools
  std::uint32_t max_starting = 32;  // most spares starting at once over all pools
  std::uint32_t ttl_seconds = 600;  // how long a ready spare may wait for a claim
};

// The pool's own waits.
struct SparePoolTiming {
  std::chrono::steady_clock::duration status_poll = std::chrono::milliseconds(20);
  std::chrono::steady_clock::duration status_bound = std::chrono::seconds(60);
  std::chrono::steady_clock::duration create_bound = std::chrono::seconds(110);   // one provider creation
  std::chrono::steady_clock::duration retire_bound = std::chrono::seconds(30);    // one provider retirement
  std::chrono::steady_clock::duration inspect_bound = std::chrono::seconds(30);   // one stopped-spare inquiry
  // A pool step's wait for the cluster-wide capacity lock, and for each of
  // its statements, so that a session holding the lock and hanging fails
  // that step instead of stopping every replica's maintenance.
  std::chrono::milliseconds lock_timeout{5000};
  std::chrono::milliseconds statement_timeout{10000};
  MaintenanceTiming maintenance;
};

// What the pool reads of a deployment's launch spec.
struct SpareLaunchSpec {
  std::string image;            // the image reference, 1 to 255 bytes
  bool has_code_snapshot = false;
  std::string host_config_key;  // the launch spec's host configuration key
};

// The launch specs of every registered deployment (the admin registry).
class LaunchSpecSource {
 public:
  virtual ~LaunchSpecSource() = default;
  virtual boost::asio::awaitable<Result<std::vector<SpareLaunchSpec>>> launch_specs() const = 0;
};

// The count row of one pool step, over the unassigned rows of all pools
// ('ready', 'starting', and 'retiring' with a handle and no host).
struct SpareCounts {
  std::int64_t available = 0;  // the pool's starting rows and ready ones well before expiry
  std::int64_t occupied = 0;   // the pool's unassigned rows
  std::int64_t fleet = 0;      // all unassigned rows
  std::int64_t starting = 0;   // all starting rows
};

// `limit` less the count named by `column` ("available", "occupied",
// "fleet", "starting"), a count above 2^32-1 taken as 2^32-1; 0 once the
// count reaches the limit.
std::uint32_t remaining_capacity(const SpareCounts& counts, std::uint32_t limit, std::string_view column);
// `n` new spare names: "qo-spare-" and the 32 hexadecimal digits of a
// random UUID.
std::vector<std::string> spare_names(std::size_t n);

// The kind of every row the pool writes.
inline constexpr std::string_view kSpareKind = "actor";

inline constexpr std::string_view kClaimExpired = "actor sandbox claim expired or was retired";

class SparePool : public std::enable_shared_from_this<SparePool> {
 public:
  // No input or output. `handle_secret` (OSTREL_SECRET) seals the control
  // tokens of stored handles; without it they are stored as they are.
  // Fails only when the sealing key cannot be derived.
  static Result<std::shared_ptr<SparePool>> create(postgres::PostgresDatabase database,
                                                   std::shared_ptr<SandboxProvider> provider,
                                                   SparePoolSettings settings,
                                                   std::optional<Secret> handle_secret = std::nullopt,
                                                   SparePoolTiming timing = {});

  // Starts run() on `executor` and returns at once with its handle (the
  // task holds the pool while it runs); cancelling `token` ends it, and its
  // end (join) comes once every task it started has ended.
  async::TaskHandle<void> start(boost::asio::any_io_executor executor,
                                std::shared_ptr<const LaunchSpecSource> registry, async::CancellationToken token);
  // The maintenance loop (see maintenance.hpp) over this pool's jobs.
  boost::asio::awaitable<void> run(std::shared_ptr<const LaunchSpecSource> registry,
                                   async::CancellationToken token);

  // The pool key of `image` and `zone` for this pool's limits.
  std::string key(std::string_view image, std::string_view zone) const;

  // Claims the oldest ready, unexpired spare of the pool that `spec` names,
  // that no concurrent claim holds, for `host_id`, for 120 s. No spare (and
  // nothing written) for a launch configuration without a code snapshot or
  // with other limits. A stored handle that does not read fails under
  // "decode spare handle" and leaves the row claimed until its window ends.
  boost::asio::awaitable<Result<std::optional<SpareHandle>>> claim(SpareLaunchSpec spec, std::string zone,
                                                                   ResourceLimits limits,
                                                                   std::string host_id) const;
  // Waits until the host's row is active (success); a missing row, or any
  // status but claimed or active, is host_not_ready at once, as is a claim
  // still open after the bound. Database errors end the wait.
  boost::asio::awaitable<Status> host_status(std::string host_id) const;
  // Records a host launched without a pooled spare: a claimed row with no
  // pool and no handle, for 120 s.
  boost::asio::awaitable<Status> reserve_host(std::string name, std::string host_id,
                                              std::string host_config_key) const;
  // Turns the unexpired claim of `name` by this host and configuration
  // active with its handle; any other state fails with kClaimExpired.
  boost::asio::awaitable<Status> activate_host(std::string name, SpareHandle handle, std::string host_id,
                                               std::string host_config_key) const;
  // Marks the host's rows retiring; the next retirement retires them.
  boost::asio::awaitable<Status> retire_host_spares(std::string host_id) const;
  // Marks the configuration's rows retiring, runs one retirement, and
  // returns the resource IDs of the rows that had a handle.
  boost::asio::awaitable<Result<std::vector<std::string>>> retire_host_config(std::string host_config_key) const;

  // The jobs of the maintenance loop.
  boost::asio::awaitable<Result<std::vector<PlannedSpare>>> replenish(const LaunchSpecSource& registry) const;
  boost::asio::awaitable<Status> create_spare(PlannedSpare planned) const;
  boost::asio::awaitable<Status> remove_stopped() const;
  boost::asio::awaitable<Status> retire_spares() const;
  // Retires one spare through the provider and deletes its 'retiring' row.
  boost::asio::awaitable<Status> retire_spare(SpareHandle spare) const;

  // The reader of a (name, handle) row for the jobs that use only a
  // spare's name and resource ID (see HandleCodec::decode).
  Result<SpareHandle> decode_handle(std::string_view name, const std::optional<std::string>& handle) const;

  const SparePoolSettings& settings() const { return settings_; }
  const HandleCodec& codec() const { return codec_; }

 private:
  SparePool(postgres::PostgresDatabase database, std::shared_ptr<SandboxProvider> provider,
            SparePoolSettings settings, HandleCodec codec, SparePoolTiming timing);
  // run() with the pool held for as long as it runs.
  static boost::asio::awaitable<void> run_holding(std::shared_ptr<SparePool> self,
                                                  std::shared_ptr<const LaunchSpecSource> registry,
                                                  async::CancellationToken token);
  // One pool's step of a pass, in its own transaction under the capacity
  // lock: the names of its new starting rows.
  boost::asio::awaitable<Result<std::vector<std::string>>> pool_step(const std::string& key, std::uint32_t cap) const;
  // The (name, handle) rows that `sql` selects for the kind $1, decoded.
  boost::asio::awaitable<Result<std::vector<SpareHandle>>> read_spares(std::string_view sql) const;

  postgres::PostgresDatabase database_;
  std::shared_ptr<SandboxProvider> provider_;
  SparePoolSettings settings_;
  HandleCodec codec_;
  SparePoolTiming timing_;
};

}  // namespace ostrel::sandbox::pool
