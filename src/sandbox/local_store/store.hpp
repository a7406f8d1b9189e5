// Development mode's record of its local actor hosts: one SQLite file
// ("local-hosts.sqlite3" in the data directory) with, per host
// configuration, region and actor, at most one host row with its status,
// lease and owner epoch once ready, and the failure text once failed, and
// the session, the process identity and the temporary directory of its
// host once started. It is emptied at every open: each start of
// development mode begins with no hosts, no retired configurations and the
// runtime accepting hosts. The rows an earlier run left (it ended without
// its orderly stop, which leaves none) are handed to the opener first, so
// that it can end those hosts and release what they held.
//
// Host rows move: (none) -reserve-> starting -mark_ready-> ready;
// starting/ready -retire_host, retire_deployment, stop-> retiring;
// retiring -finish-> (deleted); starting/ready -finish-> failed;
// failed -reserve of its key, retire_deployment, stop-> (deleted).
//
// The store wakes nobody: the writers tell waiters through the local
// runtime's change signal.
//
// Thread safety: a LocalHostStore is a shared handle; copies use the one
// connection, guarded by one mutex that each operation holds for its whole
// blocking part (on the blocking pool, never across an await), so
// operations are serialized and each multi-statement one is atomic.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "actor/protocol.hpp"
#include "core/error.hpp"
#include "host_leases/records.hpp"
#include "sandbox/records.hpp"

namespace ostrel::sandbox::local_store {

inline constexpr std::string_view kStoreFileName = "local-hosts.sqlite3";

// Refusals of reserve; nothing is written with any of them.
inline constexpr std::string_view kShuttingDown = "local runtime is shutting down";
inline constexpr std::string_view kRestarting = "local deployment is restarting";
inline constexpr std::string_view kActorMissing = "local actor identity missing";

// A host row as read back.
struct LocalHostState {
  actor::ActorKey actor;
  std::string region;
  std::string status;  // "starting", "ready", "retiring" or "failed"
  std::optional<host_leases::HostLease> lease;
  std::uint64_t epoch = 0;
  std::optional<std::string> error;

  friend bool operator==(const LocalHostState&, const LocalHostState&) = default;
};

struct Reservation {
  std::string token;  // the row's reservation token, a random UUID v4
  bool inserted = false;

  friend bool operator==(const Reservation&, const Reservation&) = default;
};

struct RetiredHost {
  std::string token;
  std::string host_id;

  friend bool operator==(const RetiredHost&, const RetiredHost&) = default;
};

// A host row an earlier run left: its actor, host and session, and, once
// its process was started, that process's identity (sys::ProcessIdentity
// text) and its temporary directory.
struct LeftHost {
  actor::ActorKey actor;
  std::string host_id;
  std::string session_id;
  std::string status;  // as in LocalHostState
  std::optional<std::string> process;
  std::optional<std::string> directory;

  friend bool operator==(const LeftHost&, const LeftHost&) = default;
};

class LocalHostStore;
struct OpenedStore;

namespace detail {
struct StoreState;  // the connection, its statements and its lock
}  // namespace detail

class LocalHostStore {
 public:
  // A handle to no store: its operations fail with "local host store is not open".
  LocalHostStore() = default;

  // Opens (creating) the file, sets a 5 s busy timeout and WAL journal mode,
  // creates the tables when missing and empties them. A file that cannot be
  // opened fails under the context "open local host reservations".
  static boost::asio::awaitable<Result<LocalHostStore>> open(std::filesystem::path path);
  // As open, and the host rows the file held before it was emptied.
  static boost::asio::awaitable<Result<OpenedStore>> open_with_left(std::filesystem::path path);

  // Marks the runtime stopping, deletes failed rows and turns every other
  // row to retiring; later reservations fail with kShuttingDown.
  boost::asio::awaitable<Status> stop();
  // Reserves a host for the request's (configuration, region, actor) under
  // its host ID: the token of the new row (inserted) or of the row already
  // there (not inserted); a failed row of that key is replaced. Fails with
  // kActorMissing, kShuttingDown, kRestarting, or the database's uniqueness
  // error when another row holds the host ID.
  boost::asio::awaitable<Result<Reservation>> reserve(ActorHostRequest request);
  // The row of a token or a host ID; none when no row has it.
  boost::asio::awaitable<Result<std::optional<LocalHostState>>> host(std::string token);
  boost::asio::awaitable<Result<std::optional<LocalHostState>>> host_by_id(std::string host_id);
  // Sets a starting row ready with its lease and owner epoch (stored as
  // HostLease JSON text and decimal text); false when the row was not
  // starting (retired or gone).
  boost::asio::awaitable<Result<bool>> mark_ready(std::string token, host_leases::HostLease lease,
                                                  std::uint64_t epoch);
  // The host of the token ended: a retiring row is deleted, any other row
  // becomes failed with `failure` and no lease.
  boost::asio::awaitable<Status> finish(std::string token, std::string failure);
  // Records the started process of a token's host (its identity text) and
  // its temporary directory, for a later run to end it by.
  boost::asio::awaitable<Status> record_process(std::string token, std::string process, std::string directory);
  // Turns a starting or ready row to retiring; other rows stay as they are.
  boost::asio::awaitable<Status> retire_host(std::string token);
  // Marks the configuration retiring for good (later reservations fail with
  // kRestarting), deletes its failed rows, turns the rest to retiring and
  // returns them.
  boost::asio::awaitable<Result<std::vector<RetiredHost>>> retire_deployment(std::string host_config_key);

 private:
  explicit LocalHostStore(std::shared_ptr<detail::StoreState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::StoreState> state_;
};

struct OpenedStore {
  LocalHostStore store;
  std::vector<LeftHost> left;
};

}  // namespace ostrel::sandbox::local_store
