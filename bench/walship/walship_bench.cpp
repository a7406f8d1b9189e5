// Commit plus replication sync, as the host runs it, beside the raw work the
// sync must do in the same run: a plain SQLite commit of the same pages (WAL,
// synchronous=FULL, SQLite's own passive checkpoint every 1,000 frames), LZ4
// compression of the same number of pages, and the durable publish of files
// of the same sizes as the capture wrote, each under a new name as the
// capture's are (write, data sync, rename, directory sync).
//
//   walship_bench [--pages N] [--db-mb M] [--commits K] [--per-minute C] [--stages S] [--dir D]
//
// N pages per commit (1), a database of about M MiB (4), K measured commits
// (1,000 up to 10 pages, 300 at 100, 100 beyond), after a warm-up. The
// registry reads an injected clock that advances 60 s / C per commit (C is
// 250): every C-th sync also takes the full snapshot, as one commit every
// 240 ms would. Checkpoints happen as deployed (1,000 frames in the log).
// --stages S then times the stages of S more commits apart (see print_stages).
//
// The capture and the raw round alternate in order, so that neither always
// follows the other's data sync. Figures are printed as p50, p99, p99.9, max
// and mean of each, with the first sync after open on its own line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "async/runtime.hpp"
#include "clock.hpp"
#include "pelto_walship/store.hpp"
#include "raw/baseline.hpp"
#include "walship.hpp"

namespace fs = std::filesystem;
namespace pw = pelto::walship;
namespace raw = ostrel::bench::raw;
using SteadyClock = std::chrono::steady_clock;

namespace walship_bench {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "walship_bench: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T check(ostrel::Result<T> result, const char* what) {
  if (!result) die(std::string(what) + ": " + result.error().to_string());
  if constexpr (!std::is_void_v<T>) return std::move(result).value();
}

// What one sync wrote: the sizes of its files and the pages it compressed.
struct SyncWork {
  std::vector<std::size_t> files;
  std::size_t pages = 0;
  bool snapshot = false;
};

std::size_t file_size_or_zero(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::size_t>(size);
}

// The files a sync from `before` to `after` published, level 0 and a
// snapshot at `after`.
SyncWork work_of(const pw::FileStore& store, std::uint64_t before, std::uint64_t after, std::size_t pages,
                 std::size_t db_pages) {
  SyncWork work;
  for (std::uint64_t txid = before + 1; txid <= after; ++txid) {
    if (const std::size_t size = file_size_or_zero(store.path({0, txid, txid})); size != 0) {
      work.files.push_back(size);
      work.pages += pages;
    }
  }
  if (const std::size_t size = file_size_or_zero(store.path({9, 1, after})); size != 0 && after != before) {
    work.files.push_back(size);
    work.pages += db_pages;
    work.snapshot = true;
  }
  return work;
}

// Page images like the database's rows: half random, half zeros.
std::vector<std::uint8_t> page_images(std::size_t pages) {
  std::vector<std::uint8_t> bytes(pages * 4096, 0);
  std::mt19937 random(7);
  for (std::size_t p = 0; p < pages; ++p)
    for (std::size_t i = 0; i < 1800; ++i) bytes[p * 4096 + 100 + i] = static_cast<std::uint8_t>(random());
  return bytes;
}

struct Options {
  std::int64_t pages = 1;
  std::int64_t db_mb = 4;
  int commits = 0;
  int per_minute = 250;
  int stages = 0;
  fs::path dir = fs::current_path() / "walship-bench-data";
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--pages") o.pages = std::atoll(value);
    else if (flag == "--db-mb") o.db_mb = std::atoll(value);
    else if (flag == "--commits") o.commits = std::atoi(value);
    else if (flag == "--per-minute") o.per_minute = std::atoi(value);
    else if (flag == "--stages") o.stages = std::atoi(value);
    else if (flag == "--dir") o.dir = value;
    else die("unknown option " + flag + " (--pages, --db-mb, --commits, --per-minute, --stages, --dir)");
  }
  if (o.pages < 1 || o.db_mb < 1 || o.per_minute < 1) die("--pages, --db-mb and --per-minute must be positive");
  if (o.commits <= 0) o.commits = o.pages <= 10 ? 1000 : o.pages <= 100 ? 300 : 100;
  return o;
}

// The host's case: a coroutine on an io thread commits, then awaits the sync
// done on the blocking pool. Timed inside the coroutine.
boost::asio::awaitable<double> registry_commit(ostrel::walship::Walship* walship, raw::RawSqliteWriter* writer,
                                               fs::path db, std::int64_t pages, std::uint64_t* txid) {
  const auto start = SteadyClock::now();
  writer->commit(pages);
  *txid = check(co_await walship->sync(db), "registry sync");
  co_return raw::elapsed_us(start);
}

// --stages K: after the run, K commits on a capture of its own, its stages
// timed apart: the SQLite commit, the capture of the sync (checkpoint rules
// off), the passive checkpoint the registry's rule would run (every 1,000
// frames), and a snapshot every 50 commits.
void print_stages(const Options& o, std::int64_t rows) {
  const fs::path db = o.dir / "stages.db";
  raw::RawSqliteWriter writer(db, rows);
  pw::DatabaseOptions options = ostrel::walship::registry_database_options();
  options.min_checkpoint_frames = 0;
  options.checkpoint_interval = std::chrono::milliseconds(0);
  auto store = std::make_shared<pw::FileStore>(o.dir / "stages-replica");
  auto capture = check(pw::Database::open(db, store, options), "open stages capture");
  (void)check(capture->sync(), "first stages sync");
  std::vector<double> t_commit, t_capture, t_checkpoint, t_snapshot;
  std::int64_t frames = 0;
  for (int i = 0; i < o.stages; ++i) {
    auto start = SteadyClock::now();
    writer.commit(o.pages);
    t_commit.push_back(raw::elapsed_us(start));
    start = SteadyClock::now();
    (void)check(capture->sync(), "stages sync");
    t_capture.push_back(raw::elapsed_us(start));
    frames += o.pages + 2;
    if (frames >= 1000) {
      start = SteadyClock::now();
      (void)check(capture->checkpoint(pw::CheckpointMode::passive), "stages checkpoint");
      t_checkpoint.push_back(raw::elapsed_us(start));
      frames = 0;
    }
    if (i % 50 == 49) {
      start = SteadyClock::now();
      (void)check(capture->snapshot(), "stages snapshot");
      t_snapshot.push_back(raw::elapsed_us(start));
    }
  }
  check(capture->close(), "close stages capture");
  std::printf("  stages of the capture, %d commits:\n", o.stages);
  raw::print_latency("  SQLite commit", raw::latency_figures(t_commit));
  raw::print_latency("  Database::sync, checkpoints off", raw::latency_figures(t_capture));
  raw::print_latency("  passive checkpoint (each 1,000 frames)", raw::latency_figures(t_checkpoint));
  raw::print_latency("  snapshot", raw::latency_figures(t_snapshot));
}

}  // namespace walship_bench

int main(int argc, char** argv) {
  using namespace walship_bench;
  const Options o = parse(argc, argv);
  const int warmup = 20;
  fs::remove_all(o.dir);
  fs::create_directories(o.dir / "publish");
  const std::int64_t rows = raw::rows_for_megabytes(o.db_mb);

  ostrel::async::Runtime runtime(ostrel::async::RuntimeOptions{1, 2});
  auto clock = std::make_shared<ostrel::clock::ManualClock>(1'000'000);

  raw::RawSqliteWriter raw_writer(o.dir / "raw.db", rows);
  raw_writer.exec("PRAGMA wal_autocheckpoint=1000");
  const fs::path db = o.dir / "actor.db";
  raw::RawSqliteWriter writer(db, rows);
  const std::size_t db_pages = fs::file_size(db) / 4096;
  const fs::path replica = o.dir / "replica";
  const pw::FileStore store(replica);
  ostrel::walship::Walship walship(ostrel::walship::WalshipOptions{clock, {}});

  raw::RawPageCompressor compressor(4096);
  const std::size_t image_pages = 1000;
  const std::vector<std::uint8_t> images = page_images(image_pages);
  const std::vector<char> filler(1 << 20, 'x');
  auto compress_pages = [&](std::size_t pages) {
    std::size_t done = 0;
    while (done < pages) {
      const std::size_t n = std::min(image_pages, pages - done);
      compressor.compress(images.data(), n);
      done += n;
    }
  };
  int published = 0;
  auto raw_files = [&](const SyncWork& work) {
    for (std::size_t size : work.files)
      raw::raw_durable_publish(o.dir / "publish", "file-" + std::to_string(published++), filler.data(),
                               filler.size(), size);
  };

  // The first sync after open captures the whole database.
  const auto open_start = SteadyClock::now();
  check(runtime.block_on(walship.register_database(db, replica)), "register");
  const std::uint64_t first_txid = check(runtime.block_on(walship.sync(db)), "first sync");
  const double open_us = raw::elapsed_us(open_start);
  const SyncWork first_work = work_of(store, 0, first_txid, db_pages, db_pages);
  const auto open_raw_start = SteadyClock::now();
  compress_pages(db_pages);
  raw_files(first_work);
  const double open_raw_us = raw::elapsed_us(open_raw_start);

  std::vector<double> t_capture, t_raw, t_snapshot, t_raw_commit, t_raw_lz4, t_raw_publish;
  std::deque<SyncWork> pending;
  SyncWork last = first_work;
  std::uint64_t txid = first_txid;
  std::size_t bytes = 0, files = 0;
  int snapshots = 0;
  const std::uint64_t advance_ms = 60000 / static_cast<std::uint64_t>(o.per_minute);
  for (int round = 0; round < warmup + o.commits; ++round) {
    const bool keep = round >= warmup;
    for (int step = 0; step < 2; ++step) {
      if ((round + step) % 2 == 0) {
        clock->advance(advance_ms);
        std::uint64_t after = 0;
        const double us = runtime.block_on(registry_commit(&walship, &writer, db, o.pages, &after));
        SyncWork work = work_of(store, txid, after, static_cast<std::size_t>(o.pages), db_pages);
        txid = after;
        if (keep) {
          t_capture.push_back(us);
          if (work.snapshot) {
            t_snapshot.push_back(us);
            ++snapshots;
          }
          for (std::size_t size : work.files) bytes += size;
          files += work.files.size();
        }
        pending.push_back(std::move(work));
      } else {
        if (!pending.empty()) {
          last = std::move(pending.front());
          pending.pop_front();
        }
        const auto start = SteadyClock::now();
        raw_writer.commit(o.pages);
        const auto committed = SteadyClock::now();
        compress_pages(last.pages);
        const auto compressed = SteadyClock::now();
        raw_files(last);
        const double us = raw::elapsed_us(start);
        if (keep) {
          t_raw.push_back(us);
          t_raw_commit.push_back(std::chrono::duration<double, std::micro>(committed - start).count());
          t_raw_lz4.push_back(std::chrono::duration<double, std::micro>(compressed - committed).count());
          t_raw_publish.push_back(raw::elapsed_us(compressed));
        }
      }
    }
  }
  check(runtime.block_on(walship.unregister(db)), "unregister");

  std::printf("walship_bench: %lld pages per commit, %lld MiB database (%zu pages), %d commits after %d warm-up, "
              "a snapshot every %d syncs (%d taken)\n",
              static_cast<long long>(o.pages), static_cast<long long>(o.db_mb), db_pages, o.commits, warmup,
              o.per_minute, snapshots);
  std::printf("  mean bytes published per sync: %.0f in %.2f files\n",
              static_cast<double>(bytes) / static_cast<double>(o.commits),
              static_cast<double>(files) / static_cast<double>(o.commits));
  const raw::LatencyFigures capture = raw::latency_figures(t_capture);
  const raw::LatencyFigures baseline = raw::latency_figures(t_raw);
  raw::print_latency("raw commit + LZ4 + publish (baseline)", baseline);
  raw::print_latency("commit + Walship::sync", capture, &baseline);
  raw::print_latency("  raw: SQLite commit", raw::latency_figures(t_raw_commit));
  raw::print_latency("  raw: LZ4 of the same pages", raw::latency_figures(t_raw_lz4));
  raw::print_latency("  raw: durable publish of the same bytes", raw::latency_figures(t_raw_publish));
  if (!t_snapshot.empty()) raw::print_latency("  capture rounds that took a snapshot", raw::latency_figures(t_snapshot));
  std::printf("  %-44s %9.1f us beside raw %9.1f us (%.2fx)\n", "first sync after open (register + sync)", open_us,
              open_raw_us, open_us / open_raw_us);
  if (o.stages > 0) print_stages(o, rows);
  std::printf("  ratio p50 %.2fx (target 1.2x), capture p99.9/p50 %.2f (target 3)\n", capture.p50 / baseline.p50,
              capture.p999 / capture.p50);
  fs::remove_all(o.dir);
  return 0;
}
