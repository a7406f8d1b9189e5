// The archive worker of one installed segment and the writer's handle on it.
//
// The writer feeds the handle every record both zones acknowledged
// (`append`), marks the segment complete (`close`) and waits for the worker
// (`shutdown`). While the segment is written the worker cuts archive batches
// by size (`batch_bytes`) and by age (`batch_interval_ms` after the oldest
// record not yet archived), taking them from an in-memory cache of recent
// frames when it starts where the archive ends, from the zones otherwise.
// Once the segment is closed it writes the "closed" marker, archives the
// rest, writes "replicated" and starts a detached cleanup that deletes the
// zonal objects and writes "cleaned". Every step is create-only, so a worker
// that is cut off leaves a state the segment sweep completes.
//
// The handle and the worker share `ArchiveState` behind one std::mutex,
// held only for a few field updates, never across a wait or any I/O.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "async/channel.hpp"
#include "async/task.hpp"
#include "async/time.hpp"
#include "bucket/rapid/manifest.hpp"
#include "bucket/rapid/storage.hpp"
#include "core/error.hpp"
#include "payload/spool.hpp"

namespace ostrel::bucket::rapid::archive {

inline constexpr std::string_view kArchiverTarget = "ostrel::bucket::rapid::archive";
// The most bytes the worker keeps cached (less when batch_bytes is smaller).
inline constexpr std::uint64_t kArchiveCacheLimit = 1048576;
// The pause after a failed batch before the next attempt.
inline constexpr std::chrono::seconds kArchiveRetryPause{1};

// What the handle and the worker share, under `ArchiveShared::mu`.
struct ArchiveState {
  // Whole record frames kept for the next batch, in append order; they cover
  // [cache_start, cache_start + cache_bytes) of the segment.
  std::vector<payload::Bytes> cache;
  // From when the batch interval counts; none when nothing waits for a batch.
  std::optional<async::SteadyClock::time_point> pending_since;
  std::uint64_t appended_end = 0;      // the segment's committed end
  std::uint64_t appended_version = 0;  // the version of the last record appended
  std::uint64_t cache_start = 0;
  std::uint64_t cache_bytes = 0;
  bool is_closed = false;
};

struct ArchiveShared {
  explicit ArchiveShared(std::uint64_t version) { state.appended_version = version; }

  std::mutex mu;
  ArchiveState state;  // GUARDED_BY(mu)
};

// The wake-up of a worker: a channel of one slot, filled with try_send, so
// any number of wake-ups while the worker is busy leave exactly one.
using ArchiveWake = async::Receiver<std::monostate>;

// Hands the cached bytes to the next batch when they begin exactly at
// `archived`: the cache is emptied (and not refilled whatever happens to the
// batch) and its blocks are joined after the lock is released. None when the
// cache is empty or begins elsewhere. The spool's errors.
Result<std::optional<payload::Bytes>> take_cache(const std::shared_ptr<ArchiveShared>& shared, std::uint64_t archived);

// The worker loop: success once the "replicated" marker is written (the
// cleanup then runs detached), or the first error that ends it: a marker
// write's ("conflicting closed segment", "conflicting replication coverage")
// or take_cache's. A failed batch logs the WARN "Standard batch upload
// deferred" {error} and is tried again from the zones after the pause.
boost::asio::awaitable<Status> run(Manifest manifest, std::shared_ptr<const LogStorage> log,
                                   std::shared_ptr<ArchiveShared> shared, ArchiveWake wake);

// Deletes a replicated segment's zonal objects, replica i in zone i, each
// under the bound (an object already gone counts as deleted), then writes the
// "cleaned" marker "{}" under the bound. Errors: "cannot delete unreplicated
// segment" (no "replicated" marker: nothing is deleted), "conflicting cleanup
// marker", and those of the reads, deletes and write; the first failed delete
// leaves the later replicas.
boost::asio::awaitable<Status> cleanup_segment(std::shared_ptr<const LogStorage> log, Manifest manifest);
// Runs cleanup_segment once; a failure is the WARN "Rapid cleanup deferred"
// {error}, left to the sweep.
boost::asio::awaitable<void> cleanup_task(std::shared_ptr<const LogStorage> log, Manifest manifest);

class Archiver {
 public:
  // Starts the worker of the segment `manifest`; `version` is the last
  // version written before the segment's first record.
  Archiver(boost::asio::any_io_executor executor, std::shared_ptr<const LogStorage> log, Manifest manifest,
           std::uint64_t version);
  Archiver(Archiver&&) noexcept = default;
  Archiver& operator=(Archiver&&) noexcept = default;
  // Dropping the handle aborts the worker wherever it is; a cleanup it
  // already started goes on.
  ~Archiver() = default;

  // The record frame `framed` of `version` now ends the segment in every
  // zone. Shares the block, does no I/O, never fails.
  void append(payload::Bytes framed, std::uint64_t version);
  // Nothing more will be appended; the worker completes the segment.
  void close();
  // Whether the worker has ended.
  bool finished() const;
  // Closes and waits for the worker under the log's bound: its own outcome,
  // "archive worker failed" (with the abnormal end as cause), or "log
  // operation timed out" (the worker is then aborted).
  boost::asio::awaitable<Status> shutdown();

  // A copy of the shared state (for tests and diagnostics).
  ArchiveState state() const;
  std::uint64_t cache_limit() const { return cache_limit_; }

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<ArchiveShared> shared_;
  async::Sender<std::monostate> wake_;
  async::OwnedTask<Status> task_;
  std::uint64_t cache_limit_ = 0;
  async::SteadyClock::duration bound_{};
};

}  // namespace ostrel::bucket::rapid::archive
