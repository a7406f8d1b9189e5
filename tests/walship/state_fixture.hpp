// Shared pieces of the capture, field and compaction tests: a private
// temporary directory (TMPDIR) per test, a runtime, a registry with a manual
// clock and a writer connection on a live database.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "async/runtime.hpp"
#include "clock.hpp"
#include "walship.hpp"
#include "walship/storage.hpp"

namespace ostrel::walship::test {

namespace fs = std::filesystem;

// A SQLite connection that writes like an executor: WAL, no automatic
// checkpoints.
class Writer {
 public:
  explicit Writer(const fs::path& database) {
    if (sqlite3_open_v2(database.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "open " << database << ": " << sqlite3_errmsg(db_);
    }
    exec("PRAGMA wal_autocheckpoint=0");
  }
  ~Writer() { sqlite3_close_v2(db_); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (message ? message : "?");
    }
    sqlite3_free(message);
  }
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// "ok", or the error a result carries.
std::string error_of(const auto& result) { return result ? std::string("ok") : result.error().to_string(); }

inline std::vector<char> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Names starting with `stem` in `dir`.
// The names in `dir` that begin with `stem`.
inline std::set<std::string> entries_named(const fs::path& dir, std::string_view stem) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(stem)) names.insert(std::move(name));
  }
  return names;
}

inline std::size_t count_entries(const fs::path& dir, std::string_view stem) {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with(stem)) ++n;
  }
  return n;
}

class StateTest : public ::testing::Test {
 protected:
  StateTest() {
    tmp_ = fs::temp_directory_path() / ("state-test-" + std::to_string(::getpid()));
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
    old_tmpdir_ = ::getenv("TMPDIR") ? ::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  ~StateTest() override {
    if (old_tmpdir_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    }
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return runtime_.block_on(std::move(op));
  }

  std::shared_ptr<Walship> make_walship() { return std::make_shared<Walship>(WalshipOptions{clock_, {}}); }

  fs::path tmp_;
  std::string old_tmpdir_;
  std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>(1000);
  async::Runtime runtime_{async::RuntimeOptions{2, 2}};
};

}  // namespace ostrel::walship::test
