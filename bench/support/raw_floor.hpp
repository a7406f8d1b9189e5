// The raw I/O that a durable commit cannot do without, as the benchmarks
// measure it beside the system's own figures: a SQLite commit with the
// capture's settings (WAL, synchronous=FULL, no automatic checkpoint) and
// the durable publish of one file (write, data sync, rename, directory
// sync). A failed step ends the program.
#pragma once

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "sys/sqlite.hpp"

namespace ostrel::bench::raw {

[[noreturn]] inline void fail_step(const std::string& what) {
  std::fprintf(stderr, "raw floor: %s\n", what.c_str());
  std::exit(1);
}

// A connection to `path` with the capture's settings, after `schema`.
inline sys::SqliteConnection sqlite_writer(const std::filesystem::path& path, const char* schema) {
  Result<sys::SqliteConnection> opened =
      sys::SqliteConnection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!opened) fail_step("open " + path.string() + ": " + opened.error().to_string());
  // The capture reads the same database from a connection of its own.
  if (Status s = opened->set_busy_timeout(std::chrono::seconds(1)); !s) fail_step("busy timeout: " + s.error().to_string());
  for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA wal_autocheckpoint=0", "PRAGMA synchronous=FULL", schema}) {
    if (Status s = opened->exec(sql); !s) fail_step(std::string(sql) + ": " + s.error().to_string());
  }
  return std::move(*opened);
}

// One committed transaction of `sql` on `conn`.
inline void sqlite_commit(sys::SqliteConnection& conn, const char* sql) {
  if (Status s = conn.exec(sql); !s) fail_step(std::string("commit: ") + s.error().to_string());
}

// Publishes `bytes` onto `target` durably through `temp` (same directory):
// write, fdatasync, rename, fsync of the directory.
inline void durable_publish(const std::filesystem::path& temp, const std::filesystem::path& target,
                            std::string_view bytes) {
  const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) fail_step("create " + temp.string());
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) fail_step("write " + temp.string());
  if (::fdatasync(fd) != 0) fail_step("fdatasync " + temp.string());
  if (::rename(temp.c_str(), target.c_str()) != 0) fail_step("rename " + temp.string());
  ::close(fd);
  const int dfd = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0 || ::fsync(dfd) != 0) fail_step("directory fsync " + target.parent_path().string());
  ::close(dfd);
}

}  // namespace ostrel::bench::raw
