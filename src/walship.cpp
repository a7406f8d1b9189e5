/*
 * Keeps a map from database path to capture entry and runs register, sync, unregister and restore.
 * The coroutine methods move their arguments into a task for the blocking pool, while
 * sync_blocking and sync_reporting run the same State methods on the calling thread. Sync and
 * unregister look an entry up under the map's lock, let that go and then work under the entry's
 * own lock, so they must check again that the entry still has a database. Restore uses none of
 * this shared state: it rebuilds a file under a temporary name and renames it once it is complete.
 */
#include "walship.hpp"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "async/runtime.hpp"
#include "core/poison.hpp"
#include "pelto_walship/replica.hpp"
#include "sys/fs.hpp"

namespace ostrel::walship {

namespace fs = std::filesystem;
namespace pw = pelto::walship;

namespace {

// Runs `fn` (returning Result<T>) on the blocking pool; an exception that
// escapes it, or a failure of the wait itself, becomes the error.
template <class T, class F>
asio::awaitable<Result<T>> run_task(F fn) {
  return async::spawn_blocking_result<T>(std::move(fn), "SQLite blocking task failed");
}

// `lock` covers both other fields. `database` is null until the open succeeds and again after an
// unregister, and a waiting thread can still hold the entry then, so test it after taking the
// lock.
struct RegistryEntry {
  PoisonableMutex lock;
  std::unique_ptr<pw::Database> database;
  std::uint64_t last_snapshot_ms = 0;
};

Result<std::uint64_t> now_ms(const clock::Clock& clock) { return clock.now_ms(); }

// Removes a temporary file unless released.
class TempCleanup {
 public:
  explicit TempCleanup(fs::path path) : path_(std::move(path)) {}
  ~TempCleanup() {
    // An empty path means the file was released. The unlink result is ignored because a destructor
    // has nobody to report it to.
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

Status rename_noreplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // Saved at once, because building the error text may itself change errno.
  const int err = errno;
  // Only "flag not supported" and "no such system call" lead to the fallback. Other errors, such
  // as EEXIST for a taken name, are final.
  if (err != EINVAL && err != ENOSYS) return std::unexpected(Error::io("rename to " + to.string(), err));
  // File systems without the flag: a hard link fails when the name exists.
  if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(Error::io("link to " + to.string(), errno));
  ::unlink(from.c_str());
  return {};
}

}  // namespace

pw::DatabaseOptions registry_database_options() {
  pw::DatabaseOptions options;
  options.busy_timeout = std::chrono::seconds(1);
  options.checkpoint_interval = std::chrono::seconds(60);
  options.max_segment_bytes = 67108864;
  options.min_checkpoint_frames = 1000;
  options.max_checkpoint_frames = 121359;
  return options;
}

struct Walship::State {
  WalshipOptions options;
  PoisonableMutex lock;
  // Shared pointers, so that an entry erased here stays alive for a thread still waiting on its
  // lock.
  std::unordered_map<std::string, std::shared_ptr<RegistryEntry>> entries;

  void hook(std::string_view stage) const {
    if (options.on_locked) options.on_locked(stage);
  }

  // The name is claimed in the map first and the database opened outside
  // the registry lock (opening writes and syncs), so that the captures of
  // other databases go on meanwhile. The new entry's lock is held from
  // before its name is visible until it is opened or removed again: a sync
  // or unregister of the name waits for the open.
  Status register_now(const fs::path& database, const fs::path& replica_dir) {
    auto entry = std::make_shared<RegistryEntry>();
    // Declared after `entry`, so the lock is released before this function's reference to the
    // entry goes.
    auto entry_guard = TRY(lock_unpoisoned(entry->lock, "SQLite capture poisoned"));
    {
      auto guard = TRY(lock_unpoisoned(lock, "SQLite registry poisoned"));
      // The key is the path text as passed, without normalising: "a.db" and "./a.db" are two
      // names, and later calls must use the same spelling.
      if (entries.contains(database.string()))
        return fail("SQLite database already registered", ErrorKind::already_exists);
      hook("register");
      entries.emplace(database.string(), entry);
    }
    Result<std::uint64_t> opened = open_entry(*entry, database, replica_dir);
    if (!opened) {
      // Runs with the entry's lock still held. A sync already waiting on it then finds a null
      // database and reports not_found.
      forget(database, entry);
      return std::unexpected(std::move(opened).error());
    }
    entry->last_snapshot_ms = *opened;
    return {};
  }

  // Opens the capture of a claimed entry; the time it was opened at.
  Result<std::uint64_t> open_entry(RegistryEntry& entry, const fs::path& database, const fs::path& replica_dir) {
    hook("open");
    auto store = std::make_shared<const pw::FileStore>(replica_dir);
    auto opened = TRY(pw::Database::open(database, std::move(store), registry_database_options()));
    // Read before the database is stored: if the clock fails, the entry stays empty and the opened
    // database is destroyed on return.
    const std::uint64_t now = TRY(now_ms(*options.clock));
    entry.database = std::move(opened);
    return now;
  }

  // Removes a claimed entry whose open failed (unless it was replaced).
  void forget(const fs::path& database, const std::shared_ptr<RegistryEntry>& entry) {
    auto guard = lock_unpoisoned(lock, "SQLite registry poisoned");
    // With a poisoned map there is nothing to undo here; the caller still reports the error of the
    // open.
    if (!guard) return;
    const auto it = entries.find(database.string());
    if (it != entries.end() && it->second == entry) entries.erase(it);
  }

  // Lookup and removal happen under one hold of the lock, so of two concurrent unregisters of a
  // name only one gets the entry.
  Result<std::shared_ptr<RegistryEntry>> find(const fs::path& database, bool remove) {
    auto guard = TRY(lock_unpoisoned(lock, "SQLite registry poisoned"));
    const auto it = entries.find(database.string());
    if (it == entries.end()) return fail("SQLite database is not registered", ErrorKind::not_found);
    std::shared_ptr<RegistryEntry> entry = it->second;
    if (remove) entries.erase(it);
    return entry;
  }

  Result<std::uint64_t> sync_now(const fs::path& database) { return TRY(sync_reported(database)).txid; }

  Result<SyncReport> sync_reported(const fs::path& database) {
    const std::shared_ptr<RegistryEntry> entry = TRY(find(database, false));
    auto guard = TRY(lock_unpoisoned(entry->lock, "SQLite capture poisoned"));
    // The entry was found before its lock was taken; a failed open or an unregister may have
    // finished in between.
    if (!entry->database) return fail("SQLite database was unregistered", ErrorKind::not_found);
    hook("sync");
    pw::Database& db = *entry->database;
    const pw::SyncResult synced = TRY(db.sync());
    SyncReport report{0, synced.publication};
    // A sync that captured nothing skips the snapshot check, so an idle database makes no
    // snapshots however old its last one is.
    if (synced.captured) {
      const std::uint64_t now = TRY(now_ms(*options.clock));
      // The first test keeps the unsigned subtraction from wrapping when the clock reads earlier
      // than the last snapshot. With a last snapshot at 10000, a sync at 69999 makes none and one
      // at 70000 does.
      if (now >= entry->last_snapshot_ms && now - entry->last_snapshot_ms >= kSnapshotIntervalMs) {
        report.publication += TRY(db.snapshot()).publication;
        // The clock is read again so that the next interval starts after the snapshot, not before
        // the time it took.
        entry->last_snapshot_ms = TRY(now_ms(*options.clock));
      }
    }
    // Read last, so that it also reflects a snapshot made above.
    report.txid = db.txid();
    return report;
  }

  // Removing the name first makes new syncs fail with not_found, and taking the entry's lock then
  // waits for a running sync to end.
  Status unregister_now(const fs::path& database) {
    const std::shared_ptr<RegistryEntry> entry = TRY(find(database, true));
    std::unique_ptr<pw::Database> db;
    {
      auto guard = TRY(lock_unpoisoned(entry->lock, "SQLite capture poisoned"));
      if (!entry->database) return fail("SQLite database was unregistered", ErrorKind::not_found);
      // Moved out so that the close runs without the lock; threads waiting for the entry see null.
      // The name stays unregistered even when the close fails.
      db = std::move(entry->database);
    }
    return db->close();
  }
};

Walship::Walship(WalshipOptions options) : state_(std::make_shared<State>()) {
  // Filled in here because State dereferences the clock without a check.
  if (!options.clock) options.clock = std::make_shared<clock::SystemClock>();
  state_->options = std::move(options);
}

asio::awaitable<Status> Walship::restore(path replica_dir, path output, std::uint64_t txid) {
  EmbeddedRestore embedded;
  co_return co_await embedded.restore(std::move(replica_dir), std::move(output), txid);
}

asio::awaitable<Status> Walship::register_database(path database, path replica_dir) {
  // The task holds its own reference to the state, so the registry outlives a Walship destroyed
  // while the task is queued or running.
  auto task = [state = state_, database = std::move(database), replica_dir = std::move(replica_dir)]() {
    return state->register_now(database, replica_dir);
  };
  co_return co_await run_task<void>(std::move(task));
}

asio::awaitable<Result<std::uint64_t>> Walship::sync(path database) {
  auto task = [state = state_, database = std::move(database)]() { return state->sync_now(database); };
  co_return co_await run_task<std::uint64_t>(std::move(task));
}

Result<std::uint64_t> Walship::sync_blocking(const path& database) { return state_->sync_now(database); }

Result<SyncReport> Walship::sync_reporting(const path& database) { return state_->sync_reported(database); }

asio::awaitable<Status> Walship::unregister(path database) {
  auto task = [state = state_, database = std::move(database)]() { return state->unregister_now(database); };
  co_return co_await run_task<void>(std::move(task));
}

asio::awaitable<Status> EmbeddedRestore::restore(path replica_dir, path output, std::uint64_t txid) {
  if (txid == 0) co_return fail("cannot restore an empty SQLite position", ErrorKind::invalid_input);
  auto task = [replica_dir = std::move(replica_dir), output = std::move(output), txid]() -> Status {
    const pw::FileStore store(replica_dir);
    // The TXID reached is dropped; only success or the error goes back.
    TRY(restore_files(store, output, txid));
    return {};
  };
  co_return co_await run_task<void>(std::move(task));
}

Result<std::uint64_t> restore_files(const pw::ReplicaStore& store, const path& output, std::uint64_t target) {
  // Planned first, so a target the replica cannot supply fails before anything is created.
  const std::vector<pw::SegmentKey> plan = TRY(pw::restore_plan(store, target));
  struct stat st {};
  // An early answer that saves the work. An output that appears later is still caught by the
  // rename, which refuses to replace it.
  if (::stat(output.c_str(), &st) == 0) return fail("restore output already exists", ErrorKind::already_exists);
  // A path ending in a slash, such as "dir/", has no file name.
  if (!output.has_filename()) return fail("restore parent missing", ErrorKind::invalid_input);
  const fs::path parent = output.parent_path();
  // The planner never returns an empty plan; refuse one before touching disk.
  if (plan.empty()) return fail("empty restore plan");
  TRY(pw::create_directory(parent));
  // Created in the output's own directory because neither a rename nor a hard link can cross file
  // systems.
  sys::TemporaryFile temp = TRY(sys::create_temporary_file(parent, 0600));
  TempCleanup cleanup(temp.path);
  pw::RestoreState state;
  // Segments go in plan order, with `state` carried from one to the next.
  for (const pw::SegmentKey& key : plan) TRY(pw::apply_segment(store, key, temp.file, state));
  if (state) TRY(pw::verify_database_checksum(temp.file, state->header, state->post_apply_checksum));
  // The contents must be on disk before the final name exists; otherwise a crash could leave
  // `output` naming an incomplete database.
  TRY(temp.file.sync_data());
  TRY(rename_noreplace(temp.path, output));
  cleanup.release();
  temp.file.reset();
  // Makes the new name itself durable. A failure here is reported although `output` is already in
  // place.
  TRY(sys::sync_directory(parent));
  return plan.back().max_txid;
}

}  // namespace ostrel::walship
