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
#include "sys/sqlite.hpp"

namespace pelto::txf {
class Encoder;
}

namespace pelto::walship {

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
  // Time spent publishing the TXF files (their flush and durable commit).
  std::chrono::nanoseconds publication{0};
};

inline constexpr std::string_view kFencedMessage =
    "capture is fenced after an uncertain storage or locking operation; reopen it";

// The write-ahead log beside `database` ("<database>-wal").
std::filesystem::path wal_path(const std::filesystem::path& database);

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
  ostrel::sys::SqliteConnection writer_;
  ostrel::sys::SqliteConnection reader_;
  std::shared_ptr<const ReplicaStore> store_;
  std::uint64_t txid_ = 0;
  std::int64_t schema_version_ = 0;
  UniqueFd db_file_;
  UniqueFd wal_file_;
  std::uint32_t page_size_ = 0;
  std::optional<Position> position_;
  std::chrono::steady_clock::time_point last_checkpoint_;
  bool restart_pending_ = true;
  bool last_checkpoint_complete_ = false;
  bool captured_since_checkpoint_ = false;
  bool fenced_ = false;
};

}  // namespace pelto::walship
