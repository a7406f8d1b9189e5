// SQLite checkpoints of the append log and the history they cut short.
//
// A snapshot carries only its own commit's TXF files and names its parent;
// restoring the database walks back through the parents. `LogHistory` is
// where that walk reads parents and checkpoints out of the log: the live
// segment, the standard store, the archive index and, last, the whole log
// of the stream. A checkpoint "<key>.checkpoint" in the standard store holds
// the whole history of one snapshot compacted into one TXF file, so a later
// walk stops there.
//
// `Progress` is the checkpoint state of one writer session: at most one
// checkpoint runs, as a task of its own with a 120 s limit; a failure is
// retried no sooner than 5 s later; `checkpoint_step` starts one once the
// stream is 32 versions past the last checkpoint. All its decisions follow
// the runtime's monotonic time.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/task.hpp"
#include "async/time.hpp"
#include "bucket/recovery/recovery.hpp"
#include "bucket/rapid/index.hpp"
#include "bucket/rapid/storage.hpp"
#include "core/error.hpp"
#include "payload/spool.hpp"

namespace ostrel::bucket::rapid::checkpoint {

inline constexpr std::string_view kCheckpointTarget = "ostrel::bucket::rapid::checkpoint";
// Versions past the last checkpoint before a background one starts.
inline constexpr std::uint64_t kCheckpointStep = 32;
// The time one checkpoint may take: "checkpoint timed out".
inline constexpr std::chrono::seconds kCheckpointLimit{120};
// The pause after a failed checkpoint.
inline constexpr std::chrono::seconds kCheckpointRetry{5};

// The history of snapshots as the log holds it, for one walk.
class LogHistory final : public SnapshotHistory {
 public:
  explicit LogHistory(const LogStorage& log) : log_(log) {}

  // The first source holding `key`: the prefix's record maps already read,
  // the live log, the standard store, the archive index, the whole log.
  // Errors: "invalid snapshot name", "invalid snapshot version", "live
  // SQLite dependency missing", "indexed SQLite dependency missing",
  // "SQLite dependency missing", and those of the sources.
  boost::asio::awaitable<Result<payload::Bytes>> read(std::string key) const override;
  // The key's checkpoint from the standard store; none without a read when
  // the prefix's listing shows none.
  boost::asio::awaitable<Result<std::optional<payload::Bytes>>> checkpoint(std::string key) const override;

  std::size_t archive_epochs() const { return prefixes_.size(); }
  std::uint64_t dependency_gets() const { return dependency_gets_; }
  std::uint64_t checkpoint_gets() const { return checkpoint_gets_; }

 private:
  // What is known of one stream prefix (a key's text before its last '/').
  struct PrefixEntry {
    std::set<std::string> checkpoints;  // listed checkpoint keys
    std::vector<std::string> indexes;   // archive index names
    std::optional<RecordMap> recent;    // the last live or indexed read
    std::optional<RecordMap> whole;     // the whole log of the prefix
  };

  // The entry of `prefix`, listing the standard store and the index names at
  // once the first time.
  boost::asio::awaitable<Result<PrefixEntry*>> entry(const std::string& prefix) const;

  const LogStorage& log_;
  mutable std::map<std::string, PrefixEntry> prefixes_;
  mutable std::uint64_t dependency_gets_ = 0;
  mutable std::uint64_t checkpoint_gets_ = 0;
};

// The checkpoint state of one writer session; touched only under the session
// lock.
struct Progress {
  struct Running {
    std::uint64_t version = 0;
    async::OwnedTask<Status> task;
  };

  std::optional<Running> task;             // the running checkpoint; dropping it cancels it
  std::uint64_t checkpointed = 0;          // highest version known to be checkpointed
  std::optional<async::SteadyClock::time_point> retry_at;  // no background start before this

  // Logs "sqlite_checkpoint_started" and starts checkpointing `object` at
  // `version` on `executor`; a running checkpoint is cancelled and its
  // outcome never collected.
  void start(boost::asio::any_io_executor executor, std::shared_ptr<const LogStorage> log, std::string object,
             payload::Bytes bytes, std::uint64_t version, std::string_view trigger);
  // Takes in a finished checkpoint's outcome; never waits, never fails.
  void collect(const boost::asio::any_io_executor& executor);
};

// Collects, then starts a "background" checkpoint of `cached` when none runs,
// `version` is at least kCheckpointStep past `checkpointed` and no retry
// time lies ahead.
void checkpoint_step(Progress& progress, boost::asio::any_io_executor executor, std::shared_ptr<const LogStorage> log,
                     const std::optional<std::pair<std::string, payload::Bytes>>& cached, std::uint64_t version);

}  // namespace ostrel::bucket::rapid::checkpoint
