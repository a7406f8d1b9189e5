// Durable commits per second of many actors at once on one runtime, beside
// the same number of raw publishers in parallel on the same file system.
//
//   walship_parallel_bench [--actors A] [--pages N] [--seconds S] [--dir D]
//
// A actors (16), each with its own database of about 1 MiB and its own
// capture in one registry, each committing N pages (1) and awaiting the sync
// in a loop, for S seconds (5) a phase. The runtime is built as the host
// builds it (one io thread and one blocking thread per core). Beside it, in
// phases of the same length: A threads that each durably publish files of
// the capture's mean file size (write, data sync, rename, directory sync),
// and A threads that each also do a raw SQLite commit of the same pages and
// LZ4 of them first. The phases run twice, in turn.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "async/runtime.hpp"
#include "pelto_walship/store.hpp"
#include "raw/baseline.hpp"
#include "walship.hpp"

namespace fs = std::filesystem;
namespace raw = ostrel::bench::raw;
using SteadyClock = std::chrono::steady_clock;

namespace walship_parallel_bench {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "walship_parallel_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Options {
  int actors = 16;
  std::int64_t pages = 1;
  double seconds = 5;
  fs::path dir = fs::current_path() / "walship-parallel-bench-data";
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--actors") o.actors = std::atoi(value);
    else if (flag == "--pages") o.pages = std::atoll(value);
    else if (flag == "--seconds") o.seconds = std::atof(value);
    else if (flag == "--dir") o.dir = value;
    else die("unknown option " + flag + " (--actors, --pages, --seconds, --dir)");
  }
  if (o.actors < 1 || o.pages < 1 || o.seconds <= 0) die("--actors, --pages and --seconds must be positive");
  return o;
}

struct Actor {
  fs::path db;
  std::unique_ptr<raw::RawSqliteWriter> writer;
};

struct CommitTask {
  raw::RawSqliteWriter* writer;
  std::int64_t pages;
  int operator()() const {
    writer->commit(pages);
    return 0;
  }
};

// One actor's loop: the commit on the blocking pool (the executor commits in
// its own process), then the sync awaited as the host awaits it.
boost::asio::awaitable<long> actor_loop(ostrel::walship::Walship* walship, Actor* actor, std::int64_t pages,
                                        SteadyClock::time_point until) {
  long commits = 0;
  while (SteadyClock::now() < until) {
    CommitTask task{actor->writer.get(), pages};
    (void)co_await ostrel::async::spawn_blocking(task);
    auto synced = co_await walship->sync(actor->db);
    if (!synced) die("sync: " + synced.error().to_string());
    ++commits;
  }
  co_return commits;
}

}  // namespace walship_parallel_bench

int main(int argc, char** argv) {
  using namespace walship_parallel_bench;
  const Options o = parse(argc, argv);
  fs::remove_all(o.dir);
  fs::create_directories(o.dir);
  const auto cores = std::thread::hardware_concurrency();
  ostrel::async::Runtime runtime(ostrel::async::RuntimeOptions{});
  ostrel::walship::Walship walship;

  std::vector<Actor> actors(static_cast<std::size_t>(o.actors));
  for (int i = 0; i < o.actors; ++i) {
    Actor& a = actors[static_cast<std::size_t>(i)];
    a.db = o.dir / ("actor-" + std::to_string(i)) / "actor.db";
    fs::create_directories(a.db.parent_path());
    a.writer = std::make_unique<raw::RawSqliteWriter>(a.db, raw::rows_for_megabytes(1));
    auto registered = runtime.block_on(walship.register_database(a.db, a.db.parent_path() / "replica"));
    if (!registered) die("register: " + registered.error().to_string());
    if (auto first = runtime.block_on(walship.sync(a.db)); !first) die("first sync: " + first.error().to_string());
  }

  const auto phase = std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(o.seconds));
  std::size_t file_bytes = 0;
  auto capture_phase = [&]() {
    std::vector<std::uint64_t> before;
    for (Actor& a : actors) before.push_back(*runtime.block_on(walship.sync(a.db)));
    const auto start = SteadyClock::now();
    const auto until = start + phase;
    std::vector<std::future<long>> loops;
    for (Actor& a : actors)
      loops.push_back(boost::asio::co_spawn(runtime.executor(), actor_loop(&walship, &a, o.pages, until),
                                            boost::asio::use_future));
    long total = 0;
    for (auto& f : loops) total += f.get();
    const double elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();
    // The mean size of the level-0 files this phase wrote.
    std::size_t bytes = 0, files = 0;
    for (std::size_t i = 0; i < actors.size(); ++i) {
      const pelto::walship::FileStore store(actors[i].db.parent_path() / "replica");
      const std::uint64_t after = *runtime.block_on(walship.sync(actors[i].db));
      for (std::uint64_t t = before[i] + 1; t <= after; ++t) {
        std::error_code ec;
        const auto size = fs::file_size(store.path({0, t, t}), ec);
        if (!ec) bytes += static_cast<std::size_t>(size), ++files;
      }
    }
    if (files != 0) file_bytes = bytes / files;
    return static_cast<double>(total) / elapsed;
  };

  const std::vector<char> filler(1 << 20, 'x');
  auto raw_phase = [&](bool with_commit) {
    std::atomic<long> total{0};
    const auto start = SteadyClock::now();
    const auto until = start + phase;
    std::vector<std::thread> threads;
    for (int i = 0; i < o.actors; ++i) {
      threads.emplace_back([&, i] {
        const fs::path dir = o.dir / ("raw-" + std::to_string(i));
        fs::create_directories(dir);
        std::unique_ptr<raw::RawSqliteWriter> writer;
        if (with_commit) {
          writer = std::make_unique<raw::RawSqliteWriter>(dir / "raw.db", raw::rows_for_megabytes(1));
          writer->exec("PRAGMA wal_autocheckpoint=1000");
        }
        raw::RawPageCompressor compressor(4096);
        std::vector<std::uint8_t> pages(static_cast<std::size_t>(o.pages) * 4096, 1);
        long n = 0;
        while (SteadyClock::now() < until) {
          if (writer) {
            writer->commit(o.pages);
            compressor.compress(pages.data(), static_cast<std::size_t>(o.pages));
          }
          raw::raw_durable_publish(dir, "file-" + std::to_string(n), filler.data(), filler.size(), file_bytes);
          ++n;
        }
        total += n;
      });
    }
    for (auto& t : threads) t.join();
    return static_cast<double>(total.load()) / std::chrono::duration<double>(SteadyClock::now() - start).count();
  };

  std::printf("walship_parallel_bench: %d actors, %lld pages per commit, %.1f s a phase, %u cores (io and blocking "
              "threads one per core)\n",
              o.actors, static_cast<long long>(o.pages), o.seconds, cores);
  for (int run = 0; run < 2; ++run) {
    const double captured = capture_phase();
    const double publish = raw_phase(false);
    const double full = raw_phase(true);
    std::printf("  round %d: capture %8.1f commits/s; raw publish of %zu bytes %8.1f/s (%.0f%%); raw commit + LZ4 + "
                "publish %8.1f/s (%.0f%%)\n",
                run + 1, captured, file_bytes, publish, 100 * captured / publish, full, 100 * captured / full);
  }
  for (Actor& a : actors) {
    if (auto done = runtime.block_on(walship.unregister(a.db)); !done) die("unregister: " + done.error().to_string());
    a.writer.reset();
  }
  fs::remove_all(o.dir);
  std::printf("  target: the capture at 80%% of the raw parallel publish or more\n");
  return 0;
}
