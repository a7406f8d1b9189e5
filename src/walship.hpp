// The replication registry: every live actor database of a host is captured
// through it into TXF files in a replica directory, and databases are rebuilt
// from replica directories through it.
//
// All SQLite and file work runs on the blocking pool; the operations only
// wait for it. One lock guards the map of databases and one lock each
// registered database. The map's lock is never held across file work, so
// the captures of different databases never wait for one another; it is
// only ever taken inside a database's lock (by a registration, which holds
// the new entry's lock while it claims the name), never the other way round.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "clock.hpp"
#include "core/error.hpp"
#include "pelto_walship/database.hpp"
#include "pelto_walship/store.hpp"

namespace ostrel::walship {

namespace asio = boost::asio;
using std::filesystem::path;

// Rebuilds a database file from a replica directory.
class DatabaseRestore {
 public:
  virtual ~DatabaseRestore() = default;
  // Creates `output` as the database at transaction `txid`.
  virtual asio::awaitable<Status> restore(path replica_dir, path output, std::uint64_t txid) = 0;
};

class Replicator : public DatabaseRestore {
 public:
  // ("register" is reserved in C++.)
  virtual asio::awaitable<Status> register_database(path database, path replica_dir) = 0;
  // Captures what was committed since the last sync; the database's TXID.
  virtual asio::awaitable<Result<std::uint64_t>> sync(path database) = 0;
  virtual asio::awaitable<Status> unregister(path database) = 0;
};

// The stateless restore, for processes that only read replicas.
class EmbeddedRestore final : public DatabaseRestore {
 public:
  asio::awaitable<Status> restore(path replica_dir, path output, std::uint64_t txid) override;
};

// The options every registered database is captured with.
pelto::walship::DatabaseOptions registry_database_options();

// The time between snapshots of a database that keeps capturing.
inline constexpr std::uint64_t kSnapshotIntervalMs = 60000;

struct WalshipOptions {
  // Read as a monotonic clock; the system clock when absent.
  std::shared_ptr<const clock::Clock> clock;
  // Called with "register" or "sync" while that operation holds its lock,
  // and with "open" while a registration opens the database, holding only
  // the new entry's lock (tests use it to cut an operation short or to act
  // in the middle of one).
  std::function<void(std::string_view)> on_locked;
};

// What one sync did: the database's TXID after it, and the time spent
// publishing TXF files within it.
struct SyncReport {
  std::uint64_t txid = 0;
  std::chrono::nanoseconds publication{0};
};

// A shared handle of one registry; copies share it.
class Walship final : public Replicator {
 public:
  explicit Walship(WalshipOptions options = {});

  asio::awaitable<Status> restore(path replica_dir, path output, std::uint64_t txid) override;
  asio::awaitable<Status> register_database(path database, path replica_dir) override;
  asio::awaitable<Result<std::uint64_t>> sync(path database) override;
  asio::awaitable<Status> unregister(path database) override;

  // sync() on the calling thread, which may block on disk: for callers
  // already on the blocking pool.
  Result<std::uint64_t> sync_blocking(const path& database);
  // As sync_blocking, with the time its publications took.
  Result<SyncReport> sync_reporting(const path& database);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The synchronous restore driver: plans, applies into a new owner-only
// temporary file beside `output`, verifies, syncs and renames without
// replacing. Returns the TXID reached. Nothing is left under `output` or in
// its directory when it fails before the rename.
Result<std::uint64_t> restore_files(const pelto::walship::ReplicaStore& store, const path& output,
                                    std::uint64_t target);

}  // namespace ostrel::walship
