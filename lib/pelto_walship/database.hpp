// Capture of one SQLite database in WAL mode: committed log frames become
// level-0 TXF files in a replica store, snapshots become level-9 files, and
// checkpoints are run here so that no frame leaves the log uncaptured.
//
// The database file may be written by other processes. The capture keeps two
// connections of its own (a writer for the control tables and full copies, a
// reader that always holds a read transaction) and read-only descriptors of
// the database file and its log. Closing any descriptor of a file drops every
// POSIX lock the process holds on it, SQLite's included: both descriptors are
// opened once and closed only after both connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pelto_walship/store.hpp"
#include "pelto_walship/wal.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace pelto::txf {
class Encoder;
}

namespace pelto::walship {

// A prepared statement, finalized on destruction.
class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement(Statement&& other) noexcept
      : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // True with a row, false when done.
  Result<bool> step();
  std::int64_t column_int64(int column) const;
  std::string column_text(int column) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// One SQLite connection, closed on destruction.
class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* db) : db_(db) {}
  Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Connection& operator=(Connection&& other) noexcept;
  ~Connection() { close(); }

  Status exec(const char* sql);
  Result<Statement> prepare(const char* sql);
  // The first column of the first row as an integer.
  Result<std::int64_t> query_int64(const char* sql);
  sqlite3* handle() const { return db_; }
  void close();

 private:
  sqlite3* db_ = nullptr;
};

enum class CheckpointMode { passive, full, restart, truncate };
std::string_view to_string(CheckpointMode mode);

struct CheckpointResult {
  std::int64_t busy = 0;
  std::int64_t log_frames = 0;
  std::int64_t checkpointed = 0;
};

struct DatabaseOptions {
  std::chrono::milliseconds busy_timeout{1000};
  std::chrono::milliseconds checkpoint_interval{60000};  // zero: rule off
  std::uint64_t max_segment_bytes = 64ULL << 20;         // zero: no limit
  std::uint32_t min_checkpoint_frames = 1000;            // zero: rule off
  std::uint32_t max_checkpoint_frames = 121359;          // zero: 121359
};

struct SyncResult {
  std::uint64_t txid = 0;
  std::uint64_t wal_bytes = 0;
  bool captured = false;
  bool full = false;
};

inline constexpr const char* kControlTablesSql =
    "CREATE TABLE IF NOT EXISTS _walship_seq(id INTEGER PRIMARY KEY, seq INTEGER); "
    "CREATE TABLE IF NOT EXISTS _walship_lock(id INTEGER)";
inline constexpr std::string_view kFencedMessage =
    "capture is fenced after an uncertain storage or locking operation; reopen it";

Result<Connection> open_connection(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout);
Status create_control_tables(Connection& conn);
std::filesystem::path wal_path(const std::filesystem::path& database);
Status ensure_wal(Connection& conn, const std::filesystem::path& wal);
Status acquire_read_lock(Connection& conn);

class Database {
 public:
  static Result<std::unique_ptr<Database>> open(std::filesystem::path path, std::shared_ptr<const ReplicaStore> store,
                                                DatabaseOptions options);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  Result<SyncResult> sync();
  Result<SyncResult> snapshot();
  Result<SyncResult> checkpoint(CheckpointMode mode);
  // Syncs, then releases connections, file and store whatever the outcome.
  Status close();

  std::uint64_t txid() const { return txid_; }
  std::uint32_t page_size() const { return page_size_; }
  bool fenced() const { return fenced_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  struct Position {
    std::vector<std::uint8_t> commit_frame;
    std::uint64_t end_offset = 0;
    std::uint32_t salt1 = 0;
    std::uint32_t salt2 = 0;
    std::uint32_t page_count = 0;
  };
  struct OpenWal;
  struct Capture {
    SyncResult result;
    bool more = false;
  };

  Database() = default;
  Status check_fenced() const;  // also refuses a released capture
  Status verify_control_tables();
  Result<OpenWal> open_log();
  Result<OpenWal> open_wal_reader();
  Result<Capture> capture(std::uint64_t byte_limit, std::uint8_t level);
  Result<Capture> write_segment(OpenWal& wal, bool full, std::uint64_t start, std::uint64_t byte_limit,
                                std::uint8_t level);
  Status copy_pages(const WalScan& scan, bool full, std::uint32_t db_size, txf::Encoder& encoder);
  Result<CheckpointResult> run_checkpoint(CheckpointMode mode);
  Status rollback_writer();
  void release();

  std::filesystem::path path_;
  std::filesystem::path wal_path_;
  DatabaseOptions options_;
  Connection writer_;
  Connection reader_;
  std::shared_ptr<const ReplicaStore> store_;
  std::uint64_t txid_ = 0;
  std::int64_t schema_version_ = 0;
  File db_file_;
  File wal_file_;
  std::uint32_t page_size_ = 0;
  std::optional<Position> position_;
  std::chrono::steady_clock::time_point last_checkpoint_;
  bool restart_pending_ = true;
  bool last_checkpoint_complete_ = false;
  bool captured_since_checkpoint_ = false;
  bool fenced_ = false;
};

}  // namespace pelto::walship
