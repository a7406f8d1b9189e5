// The raw baselines the storage benchmarks print their figures beside, and
// the latency summary they print them with. Header-only, so that any bench
// program can use it (bench programs get bench/ on their include path).
//
//   raw_durable_publish   the durable publish of one file: write a temporary
//                         file, data sync, rename, sync the directory
//   RawPageCompressor     LZ4 block compression of whole pages, one block
//                         per page, as a TXF file carries them
//   RawSqliteWriter       a plain SQLite database in WAL mode with
//                         synchronous=FULL and a commit of N pages
//   LatencyFigures        p50, p99, p99.9, max and mean of samples
#pragma once

#include <fcntl.h>
#include <lz4.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

namespace ostrel::bench::raw {

[[noreturn]] inline void raw_baseline_die(const std::string& what) {
  std::fprintf(stderr, "raw baseline: %s\n", what.c_str());
  std::exit(1);
}

inline double elapsed_us(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

// ---- Latency summary ----

struct LatencyFigures {
  double p50 = 0, p99 = 0, p999 = 0, max = 0, mean = 0;
  std::size_t count = 0;
};

inline LatencyFigures latency_figures(std::vector<double> samples) {
  LatencyFigures f;
  if (samples.empty()) return f;
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    const auto i = static_cast<std::size_t>(q * static_cast<double>(samples.size()));
    return samples[std::min(samples.size() - 1, i)];
  };
  f.p50 = at(0.5);
  f.p99 = at(0.99);
  f.p999 = at(0.999);
  f.max = samples.back();
  f.mean = std::accumulate(samples.begin(), samples.end(), 0.0) / static_cast<double>(samples.size());
  f.count = samples.size();
  return f;
}

// One line: name, then the figures in microseconds, then the ratio of the
// p50 and mean to a baseline's when one is given.
inline void print_latency(const char* name, const LatencyFigures& f, const LatencyFigures* base = nullptr) {
  std::printf("  %-44s p50 %9.1f  p99 %9.1f  p99.9 %9.1f  max %9.1f  mean %9.1f us", name, f.p50, f.p99, f.p999,
              f.max, f.mean);
  if (base != nullptr && base->p50 > 0 && base->mean > 0)
    std::printf("  (%.2fx p50, %.2fx mean)", f.p50 / base->p50, f.mean / base->mean);
  std::printf("\n");
}

// ---- Durable publish ----

// Writes `size` bytes of `data` (repeated as needed) to a temporary file in
// `dir`, syncs its data, renames it to `name` and syncs the directory.
inline void raw_durable_publish(const std::filesystem::path& dir, const std::string& name, const char* data,
                                std::size_t data_size, std::size_t size) {
  const std::filesystem::path temp = dir / ("." + name + ".tmp");
  const std::filesystem::path target = dir / name;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) raw_baseline_die("create " + temp.string());
  std::size_t left = size;
  while (left > 0) {
    const std::size_t n = std::min(left, data_size);
    if (::write(fd, data, n) != static_cast<ssize_t>(n)) raw_baseline_die("write " + temp.string());
    left -= n;
  }
  if (::fdatasync(fd) != 0) raw_baseline_die("fdatasync " + temp.string());
  ::close(fd);
  if (::rename(temp.c_str(), target.c_str()) != 0) raw_baseline_die("rename to " + target.string());
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0 || ::fsync(dfd) != 0) raw_baseline_die("sync directory " + dir.string());
  ::close(dfd);
}

// ---- Page compression ----

class RawPageCompressor {
 public:
  explicit RawPageCompressor(std::size_t page_size)
      : page_size_(page_size), out_(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(page_size)))) {}

  // Compresses each whole page of `bytes` on its own; the compressed total.
  std::size_t compress(const std::uint8_t* bytes, std::size_t pages) {
    std::size_t total = 0;
    for (std::size_t i = 0; i < pages; ++i) {
      const int n = LZ4_compress_fast_extState(&state_, reinterpret_cast<const char*>(bytes + i * page_size_),
                                               out_.data(), static_cast<int>(page_size_),
                                               static_cast<int>(out_.size()), 1);
      if (n <= 0) raw_baseline_die("LZ4 compression failed");
      total += static_cast<std::size_t>(n);
    }
    return total;
  }

 private:
  std::size_t page_size_;
  std::vector<char> out_;
  LZ4_stream_t state_{};
};

// ---- SQLite ----

// A database of `rows` rows of about one page each ("t(id, v)"), in WAL mode
// with synchronous=FULL and automatic checkpoints off, as the capture keeps
// actor databases. commit(n) rewrites n consecutive rows (about n pages) in
// one transaction, moving round the table.
class RawSqliteWriter {
 public:
  static constexpr int kRowBytes = 3600;  // half random, half zeros: compresses about 2:1

  RawSqliteWriter(const std::filesystem::path& path, std::int64_t rows) : rows_(rows) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) raw_baseline_die("open " + path.string());
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
    exec("PRAGMA wal_autocheckpoint=0");
    exec("CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, v BLOB)");
    exec("BEGIN");
    exec("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<" + std::to_string(rows) +
         ") INSERT OR IGNORE INTO t(id, v) SELECT x, randomblob(1800)||zeroblob(1800) FROM c");
    exec("COMMIT");
    exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  ~RawSqliteWriter() { sqlite3_close_v2(db_); }
  RawSqliteWriter(const RawSqliteWriter&) = delete;
  RawSqliteWriter& operator=(const RawSqliteWriter&) = delete;

  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      const std::string what = message != nullptr ? message : "unknown error";
      sqlite3_free(message);
      raw_baseline_die(sql.substr(0, 60) + ": " + what);
    }
  }

  void commit(std::int64_t pages) {
    const std::int64_t first = next_;
    const std::int64_t last = std::min(rows_, first + pages - 1);
    next_ = last >= rows_ ? 1 : last + 1;
    exec("UPDATE t SET v=randomblob(1800)||zeroblob(1800) WHERE id BETWEEN " + std::to_string(first) + " AND " +
         std::to_string(last));
  }

  // Passive checkpoint, as a deployment without the capture would run it.
  void checkpoint() { exec("PRAGMA wal_checkpoint(PASSIVE)"); }

  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
  std::int64_t rows_;
  std::int64_t next_ = 1;
};

// Rows for a database of about `megabytes` MiB of 4 KiB pages.
inline std::int64_t rows_for_megabytes(std::int64_t megabytes) { return megabytes * 256; }

}  // namespace ostrel::bench::raw
