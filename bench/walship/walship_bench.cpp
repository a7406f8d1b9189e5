// Commit latency with the replication sync, beside its raw baselines, in one
// run: a raw SQLite commit (WAL, synchronous=FULL), the same commit followed
// by a sync of the capture (directly and through the registry's blocking
// pool), and the raw durable publish of a file the size of the TXF file each
// sync writes (write, data sync, rename, directory sync).
//
//   walship_bench [iterations] [directory]
//
// The three measurements are interleaved, one of each per round, so that the
// machine's noise falls on all of them alike.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "../support/raw_floor.hpp"
#include "async/runtime.hpp"
#include "pelto_walship/database.hpp"
#include "walship.hpp"

namespace fs = std::filesystem;
namespace pw = pelto::walship;
using ostrel::sys::SqliteConnection;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "walship_bench: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T check(ostrel::Result<T> result, const char* what) {
  if (!result) die(std::string(what) + ": " + result.error().to_string());
  if constexpr (!std::is_void_v<T>) return std::move(result).value();
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Stats {
  double median, mean, trimmed, p90;
};

// The trimmed mean (middle 80%) is steadier than the median when the disk
// completes flushes in coarse steps, as virtual disks often do.
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t cut = v.size() / 10;
  const double trimmed = std::accumulate(v.begin() + static_cast<std::ptrdiff_t>(cut),
                                         v.end() - static_cast<std::ptrdiff_t>(cut), 0.0) /
                         static_cast<double>(v.size() - 2 * cut);
  return {v[v.size() / 2], std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size()), trimmed,
          v[v.size() * 9 / 10]};
}

SqliteConnection open_writer(const fs::path& path) {
  return ostrel::bench::raw::sqlite_writer(path, "CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, v BLOB)");
}

void commit(SqliteConnection& conn) { ostrel::bench::raw::sqlite_commit(conn, "INSERT INTO t(v) VALUES(randomblob(200))"); }

// The durable publish the capture must do for one file of `size` bytes.
void raw_publish(const fs::path& dir, const std::vector<char>& bytes, std::size_t size, int round) {
  ostrel::bench::raw::durable_publish(dir / (".tmp" + std::to_string(round)), dir / ("file-" + std::to_string(round)),
                                      std::string_view(bytes.data(), size));
}

// The registry case as the host runs it: a coroutine on an io thread that
// awaits the sync done on the blocking pool. Timed inside the coroutine, so
// the bench's own hop onto the runtime is left out.
boost::asio::awaitable<double> registry_commit(ostrel::walship::Walship* walship, SqliteConnection* conn, fs::path db) {
  const auto start = Clock::now();
  commit(*conn);
  check(co_await walship->sync(db), "registry sync");
  co_return micros(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 300;
  const fs::path root = argc > 2 ? fs::path(argv[2]) : fs::current_path() / "walship-bench-data";
  const int warmup = 20;
  fs::remove_all(root);
  fs::create_directories(root / "publish");

  ostrel::async::Runtime runtime(ostrel::async::RuntimeOptions{1, 2});
  const auto options = ostrel::walship::registry_database_options();

  // Raw SQLite.
  SqliteConnection raw = open_writer(root / "raw.db");
  // Commit, then the capture's sync on this thread.
  const fs::path direct_db = root / "direct.db";
  SqliteConnection direct_writer = open_writer(direct_db);
  auto direct_store = std::make_shared<pw::FileStore>(root / "direct-replica");
  auto direct = check(pw::Database::open(direct_db, direct_store, options), "open capture");
  check(direct->sync(), "first sync");
  // Commit, then the registry's sync (blocking pool and its locks).
  const fs::path registry_db = root / "registry.db";
  SqliteConnection registry_writer = open_writer(registry_db);
  ostrel::walship::Walship walship;
  check(runtime.block_on(walship.register_database(registry_db, root / "registry-replica")), "register");
  check(runtime.block_on(walship.sync(registry_db)), "first registry sync");

  std::vector<double> t_raw, t_direct, t_registry, t_publish;
  std::vector<double> sizes;
  std::vector<char> payload(1 << 20, 'x');
  std::vector<double> t_sync_only;
  for (int round = 0; round < warmup + iterations; ++round) {
    const bool keep = round >= warmup;
    double raw_us = 0, direct_us = 0, registry_us = 0, publish_us = 0, sync_us = 0;
    std::size_t size = 0;
    // The cases run in a rotating order: a data sync slows the one that
    // follows it, and no case should always come after the same one.
    for (int step = 0; step < 4; ++step) {
      switch ((round + step) % 4) {
        case 0: {
          const auto start = Clock::now();
          commit(raw);
          raw_us = micros(Clock::now() - start);
          break;
        }
        case 1: {
          const auto start = Clock::now();
          commit(direct_writer);
          const auto committed = Clock::now();
          const pw::SyncResult synced = check(direct->sync(), "sync");
          direct_us = micros(Clock::now() - start);
          sync_us = micros(Clock::now() - committed);
          size = fs::file_size(direct_store->path({0, synced.txid, synced.txid}));
          break;
        }
        case 2: {
          registry_us = runtime.block_on(registry_commit(&walship, &registry_writer, registry_db));
          break;
        }
        case 3: {
          // The size of this round's TXF file, or of the previous one when
          // the publish comes first.
          const std::size_t bytes = size != 0 ? size : (sizes.empty() ? 2048 : static_cast<std::size_t>(sizes.back()));
          const auto start = Clock::now();
          raw_publish(root / "publish", payload, bytes, round);
          publish_us = micros(Clock::now() - start);
          break;
        }
      }
    }
    if (keep) {
      t_raw.push_back(raw_us);
      t_direct.push_back(direct_us);
      t_registry.push_back(registry_us);
      t_publish.push_back(publish_us);
      t_sync_only.push_back(sync_us);
      sizes.push_back(static_cast<double>(size));
    }
  }
  check(direct->close(), "close capture");
  check(runtime.block_on(walship.unregister(registry_db)), "unregister");

  const Stats raw_s = stats(t_raw), direct_s = stats(t_direct), registry_s = stats(t_registry),
              publish_s = stats(t_publish);
  std::printf("walship_bench: %d commits per case (after %d warm-up), data in %s\n", iterations, warmup,
              root.c_str());
  std::printf("mean TXF file per sync: %.0f bytes\n", std::accumulate(sizes.begin(), sizes.end(), 0.0) / sizes.size());
  std::printf("%-54s %10s %10s %10s %10s\n", "case (microseconds)", "median", "mean", "trim-mean", "p90");
  auto row = [](const char* name, const Stats& s) {
    std::printf("%-54s %10.1f %10.1f %10.1f %10.1f\n", name, s.median, s.mean, s.trimmed, s.p90);
  };
  row("raw SQLite commit (WAL, synchronous=FULL)", raw_s);
  row("commit + Database::sync", direct_s);
  row("commit + Walship::sync (awaited on an io thread)", registry_s);
  row("raw durable publish (write+fdatasync+rename+dirsync)", publish_s);
  row("Database::sync alone (after its commit)", stats(t_sync_only));
  auto added = [&](const char* name, const Stats& with_sync) {
    const double by_median = (with_sync.median - raw_s.median) / publish_s.median;
    const double by_trimmed = (with_sync.trimmed - raw_s.trimmed) / publish_s.trimmed;
    std::printf("%s adds over the raw commit: %.0f us (median) = %.2fx publish; %.0f us (trimmed mean) = %.2fx publish\n",
                name, with_sync.median - raw_s.median, by_median, with_sync.trimmed - raw_s.trimmed, by_trimmed);
    return by_trimmed;
  };
  added("Database::sync", direct_s);
  const double ratio = added("Walship::sync", registry_s);
  std::printf("target: Walship::sync adds at most 1.2x the raw publish (trimmed means): %s (%.2fx)\n",
              ratio <= 1.2 ? "met" : "NOT met", ratio);
  fs::remove_all(root);
  return 0;
}
