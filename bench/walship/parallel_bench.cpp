// Durable commits per second of many actors at once on one runtime, beside
// the same number of raw publishers in parallel on the same file system.
//
//   walship_parallel_bench [--actors A] [--pages N] [--seconds S] [--dir D]
//                          [--rounds R] [--blocking-threads B]
//
// A actors (16), each with its own database of about 1 MiB and its own
// capture in one registry, each committing N pages (1) and awaiting the sync
// in a loop, for S seconds (5) a phase. The runtime is built as the host
// builds it (one io thread per core, a blocking pool that starts with one
// thread per core, or B when given, and grows while all are taken). Beside
// it, in phases of the same length: A threads that each durably publish files of
// the capture's mean file size (write, data sync, rename, directory sync);
// A threads that each first append the pages to a log of their own and data
// sync it (the syncs of a durable commit without SQLite); and A threads that
// each first do a raw SQLite commit of the same pages and LZ4 of them. The
// phases run in turn, R rounds (2) after a round that warms up.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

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
  int rounds = 2;
  std::size_t blocking_threads = 0;  // 0: as the host sizes its blocking pool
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
    else if (flag == "--rounds") o.rounds = std::atoi(value);
    else if (flag == "--dir") o.dir = value;
    else if (flag == "--blocking-threads") o.blocking_threads = static_cast<std::size_t>(std::atoll(value));
    else die("unknown option " + flag + " (--actors, --pages, --seconds, --rounds, --dir, "
                                 "--blocking-threads)");
  }
  if (o.actors < 1 || o.pages < 1 || o.seconds <= 0 || o.rounds < 1)
    die("--actors, --pages, --seconds and --rounds must be positive");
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

// The raw phases: the publish alone; the publish after a data sync of a log
// the commit's pages were appended to (the syncs a durable commit makes,
// without SQLite); a raw SQLite commit and LZ4 of the pages, then the publish.
enum class RawWork { publish, log_sync_publish, commit_lz4_publish };

// A write-ahead log of page frames, written round a window of as many frames
// as the capture lets the log grow to before a checkpoint, and data synced
// after each append.
class RawLog {
 public:
  static constexpr std::uint64_t kFrameBytes = 4096 + 24;
  static constexpr std::uint64_t kWindowFrames = 1000;

  explicit RawLog(const fs::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {
    if (fd_ < 0) die("create " + path.string());
  }
  ~RawLog() { ::close(fd_); }
  RawLog(const RawLog&) = delete;
  RawLog& operator=(const RawLog&) = delete;

  void append_synced(std::int64_t pages) {
    for (std::int64_t i = 0; i < pages; ++i) {
      if (next_ == kWindowFrames) next_ = 0;
      if (::pwrite(fd_, frame_.data(), frame_.size(), static_cast<off_t>(32 + next_ * kFrameBytes)) !=
          static_cast<ssize_t>(frame_.size()))
        die("write log");
      ++next_;
    }
    if (::fdatasync(fd_) != 0) die("fdatasync log");
  }

 private:
  int fd_;
  std::uint64_t next_ = 0;
  std::vector<char> frame_ = std::vector<char>(kFrameBytes, 'l');
};

}  // namespace walship_parallel_bench

int main(int argc, char** argv) {
  using namespace walship_parallel_bench;
  const Options o = parse(argc, argv);
  fs::remove_all(o.dir);
  fs::create_directories(o.dir);
  const auto cores = std::thread::hardware_concurrency();
  ostrel::async::Runtime runtime(ostrel::async::RuntimeOptions{.io_threads = 0, .blocking_threads = o.blocking_threads});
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
  // The raw sides' databases and logs, made before any phase is timed.
  std::vector<std::unique_ptr<raw::RawSqliteWriter>> raw_writers;
  std::vector<std::unique_ptr<RawLog>> raw_logs;
  for (int i = 0; i < o.actors; ++i) {
    const fs::path dir = o.dir / ("raw-" + std::to_string(i));
    fs::create_directories(dir);
    raw_writers.push_back(std::make_unique<raw::RawSqliteWriter>(dir / "raw.db", raw::rows_for_megabytes(1)));
    raw_writers.back()->exec("PRAGMA wal_autocheckpoint=1000");
    raw_logs.push_back(std::make_unique<RawLog>(dir / "raw.log"));
  }
  int phases = 0;
  auto raw_phase = [&](RawWork work) {
    const int phase_number = phases++;
    std::atomic<long> total{0};
    const auto start = SteadyClock::now();
    const auto until = start + phase;
    std::vector<std::thread> threads;
    for (int i = 0; i < o.actors; ++i) {
      threads.emplace_back([&, i] {
        const fs::path dir = o.dir / ("raw-" + std::to_string(i));
        raw::RawSqliteWriter* writer =
            work == RawWork::commit_lz4_publish ? raw_writers[static_cast<std::size_t>(i)].get() : nullptr;
        RawLog* log = work == RawWork::log_sync_publish ? raw_logs[static_cast<std::size_t>(i)].get() : nullptr;
        raw::RawPageCompressor compressor(4096);
        std::vector<std::uint8_t> pages(static_cast<std::size_t>(o.pages) * 4096, 1);
        long n = 0;
        while (SteadyClock::now() < until) {
          if (writer) {
            writer->commit(o.pages);
            compressor.compress(pages.data(), static_cast<std::size_t>(o.pages));
          }
          if (log) log->append_synced(o.pages);
          raw::raw_durable_publish(dir, "file-" + std::to_string(phase_number) + "-" + std::to_string(n),
                                   filler.data(), filler.size(), file_bytes);
          ++n;
        }
        total += n;
      });
    }
    for (auto& t : threads) t.join();
    return static_cast<double>(total.load()) / std::chrono::duration<double>(SteadyClock::now() - start).count();
  };

  std::printf("walship_parallel_bench: %d actors, %lld pages per commit, %.1f s a phase, %u cores, %zu blocking "
              "threads at start (io threads one per core)\n",
              o.actors, static_cast<long long>(o.pages), o.seconds, cores,
              o.blocking_threads != 0 ? o.blocking_threads : std::max<std::size_t>(4, cores));
  // Rates are summed over the rounds, so that a stall of the disk in one
  // round weighs on each side as long as it lasted.
  double sum_captured = 0, sum_publish = 0, sum_logged = 0, sum_full = 0;
  // Round 0 warms up (every log grows to its checkpoint size once, the
  // files' directories fill) and is left out of the mean.
  for (int run = 0; run <= o.rounds; ++run) {
    const double captured = capture_phase();
    const double publish = raw_phase(RawWork::publish);
    const double logged = raw_phase(RawWork::log_sync_publish);
    const double full = raw_phase(RawWork::commit_lz4_publish);
    if (run > 0) sum_captured += captured, sum_publish += publish, sum_logged += logged, sum_full += full;
    std::printf("  round %d: capture %8.1f commits/s; raw publish of %zu bytes %8.1f/s (%.0f%%); raw log sync + "
                "publish %8.1f/s (%.0f%%); raw commit + LZ4 + publish %8.1f/s (%.0f%%)\n",
                run + 1, captured, file_bytes, publish, 100 * captured / publish, logged, 100 * captured / logged,
                full, 100 * captured / full);
  }
  const double rounds = o.rounds;
  std::printf("  mean:    capture %8.1f commits/s; raw publish %8.1f/s (%.0f%%); raw log sync + publish %8.1f/s "
              "(%.0f%%); raw commit + LZ4 + publish %8.1f/s (%.0f%%)\n",
              sum_captured / rounds, sum_publish / rounds, 100 * sum_captured / sum_publish, sum_logged / rounds,
              100 * sum_captured / sum_logged, sum_full / rounds, 100 * sum_captured / sum_full);
  for (Actor& a : actors) {
    if (auto done = runtime.block_on(walship.unregister(a.db)); !done) die("unregister: " + done.error().to_string());
    a.writer.reset();
  }
  raw_writers.clear();
  raw_logs.clear();
  fs::remove_all(o.dir);
  std::printf("  target: the capture at 80%% of the raw parallel publish or more\n");
  return 0;
}
