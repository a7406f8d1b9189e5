/*
 * Runs the background worker that archives one segment, and the handle through which the writer
 * feeds it. `append` and `close` change the shared state under its mutex and then send a wake-up.
 * `run` takes a snapshot of that state on each pass and either finishes the segment, cuts a batch
 * or waits. `take_cache` and `after_stored_batch` keep the cache range and the pending time in
 * line with what has been archived. `shutdown` closes the segment and collects the worker's
 * outcome.
 */
#include "bucket/rapid/archiver.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "async/timeout.hpp"
#include "bucket/bucket.hpp"
#include "bucket/rapid/archive.hpp"
#include "bucket/rapid/zone.hpp"
#include "core/log.hpp"

namespace ostrel::bucket::rapid::archive {

namespace archiver_detail {

// What one pass of the worker reads of the shared state.
struct WorkerView {
  // The committed end at the moment of the snapshot; appends may move the shared value on while
  // the worker uses this one.
  std::uint64_t end = 0;
  bool closed = false;
  std::uint64_t version = 0;
  // When the waiting records must be cut whatever their size; empty while nothing is pending.
  std::optional<async::SteadyClock::time_point> deadline;
};

// Copies all values under one lock, so `end` and `version` belong to the same append. The
// initialiser of `view` is positional and depends on the field order of `WorkerView`.
WorkerView worker_view(ArchiveShared& shared, async::SteadyClock::duration interval) {
  std::lock_guard lock(shared.mu);
  const ArchiveState& s = shared.state;
  WorkerView view{s.appended_end, s.is_closed, s.appended_version, std::nullopt};
  if (s.pending_since) {
    // A deadline past the clock's range means none.
    if (*s.pending_since <= async::SteadyClock::time_point::max() - interval) view.deadline = *s.pending_since + interval;
  }
  return view;
}

void after_stored_batch(ArchiveShared& shared, std::uint64_t archived, async::SteadyClock::time_point now) {
  std::lock_guard lock(shared.mu);
  ArchiveState& s = shared.state;
  // An empty cache restarts at the archive's end. If that is also the appended end, the next frame
  // can be cached again; if the archive still lags, `append` skips caching and batches come from
  // the zones until it catches up.
  if (s.cache.empty()) s.cache_start = archived;
  if (archived == s.appended_end) {
    s.pending_since.reset();
  } else if (!s.pending_since) {
    // `take_cache` may have cleared the time although the batch was then cut short. The records
    // left over need a new start time, or no deadline would ever cover them.
    s.pending_since = now;
  }
}

async::SteadyClock::duration batch_interval(std::uint64_t ms) {
  const std::uint64_t limit = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(ms, limit)));
}

// True is a wake-up, false means the sending side is gone. Wrapping this in `Result` leaves the
// error case to the timeout, so `run` can tell the three outcomes apart. `wake` must outlive the
// wait.
boost::asio::awaitable<Result<bool>> wait_for_wake(const ArchiveWake* wake) {
  std::optional<std::monostate> got = co_await wake->recv();
  co_return got.has_value();
}

}  // namespace archiver_detail

Result<std::optional<payload::Bytes>> take_cache(const std::shared_ptr<ArchiveShared>& shared, std::uint64_t archived) {
  std::vector<payload::Bytes> taken;
  {
    std::lock_guard lock(shared->mu);
    ArchiveState& s = shared->state;
    if (archived != s.cache_start || s.cache_bytes == 0) return std::optional<payload::Bytes>();
    // Advances before the upload is known to succeed. With `cache_start` 100 and 50 cached bytes
    // it becomes 150, so a retry from 100 no longer matches and reads the zones, while frames
    // appended meanwhile can be cached from 150.
    s.cache_start += s.cache_bytes;
    s.cache_bytes = 0;
    if (s.cache_start == s.appended_end) s.pending_since.reset();
    taken = std::exchange(s.cache, {});
  }
  // A single block is handed on as it is; only several blocks need joining.
  if (taken.size() == 1) return std::optional<payload::Bytes>(std::move(taken.front()));
  payload::Spool spool;
  for (const payload::Bytes& block : taken) TRY(spool.write(block.span()));
  Result<payload::Bytes> joined = std::move(spool).finish();
  if (!joined) return fail(std::move(joined).error());
  return std::optional<payload::Bytes>(std::move(*joined));
}

boost::asio::awaitable<Status> run(Manifest manifest, std::shared_ptr<const LogStorage> log,
                                   std::shared_ptr<ArchiveShared> shared, ArchiveWake wake) {
  const auto executor = co_await boost::asio::this_coro::executor;
  const async::SteadyClock::duration interval = archiver_detail::batch_interval(log->batch_interval_ms);
  // Segment offset up to which batches are stored. It moves only after `archive_next` succeeds.
  std::uint64_t archived = 0;
  bool marked_closed = false;
  bool retry = false;
  for (;;) {
    const archiver_detail::WorkerView view = archiver_detail::worker_view(*shared, interval);
    const ClosedSegment closed{view.version, view.end};
    // No more records follow a close, so `closed` is final here and stays the same for the
    // replicated marker. A segment closed without records has both offsets at 0 and passes
    // straight through both markers.
    if (view.closed && !marked_closed) {
      CO_TRY_VOID(co_await mark_closed(log->bucket, manifest, closed));
      marked_closed = true;
    }
    if (view.closed && view.end == archived) {
      CO_TRY_VOID(co_await mark_replicated(log->bucket, manifest, closed));
      async::spawn(executor, cleanup_task(log, manifest));  // detached
      co_return Status();
    }

    const auto now = async::now(executor);
    // With `batch_bytes` 1000, `archived` 4000 and `end` 4600, the 600 bytes wait for the deadline
    // unless the segment is closed. `retry` must force a cut too: `take_cache` may have cleared
    // the pending time, leaving a failed small batch without a deadline.
    const bool cut = view.end > archived && (view.closed || retry || view.end - archived >= log->batch_bytes ||
                                             (view.deadline && now >= *view.deadline));
    if (cut) {
      CO_TRY(std::optional<payload::Bytes> cached, take_cache(shared, archived));
      Result<std::uint64_t> stored = co_await log->archive_next(std::move(cached), archived, view.end, manifest);
      if (!stored) {
        log::warn(kArchiverTarget, "Standard batch upload deferred", {{"error", stored.error()}});
        retry = true;
        co_await async::sleep_for(kArchiveRetryPause);
        continue;
      }
      retry = false;
      archived = *stored;
      archiver_detail::after_stored_batch(*shared, archived, async::now(executor));
      // Looks at the state again before waiting, since the batch may have stopped short of the end
      // and no further wake-up need follow.
      continue;
    }

    // Nothing to cut: wait for a wake-up, or for the deadline of the oldest
    // pending record, whichever comes first. The receive's own outcome wins,
    // so a wake-up handed over as the deadline passes is not lost.
    Result<bool> woken = Result<bool>(true);
    // The remaining time is positive here, because a deadline already reached would have led to a
    // cut above.
    if (view.deadline && view.end > archived) {
      woken = co_await async::with_timeout(*view.deadline - now, archiver_detail::wait_for_wake(&wake));
    } else {
      woken = co_await archiver_detail::wait_for_wake(&wake);
    }
    // A timeout is an error in `woken` and simply starts another pass; only a received false ends
    // the worker.
    if (woken && !*woken) co_return fail("archive handle dropped", ErrorKind::cancelled);
  }
}

boost::asio::awaitable<Status> cleanup_segment(std::shared_ptr<const LogStorage> log, Manifest manifest) {
  CO_TRY(std::string replicated, manifest.marker(kReplicatedMarker));
  CO_TRY(std::optional<BucketObject> marker, co_await log->bucket->get(std::move(replicated)));
  if (!marker) co_return fail("cannot delete unreplicated segment", ErrorKind::invalid_data);
  const std::size_t pairs = std::min(log->zones.size(), manifest.replicas.size());
  for (std::size_t i = 0; i < pairs; ++i)
    CO_TRY_VOID(co_await with_timeout(log->zones[i]->remove(manifest.replicas[i]), log->operation_bound));
  // Written after all deletes, so a failed delete leaves no "cleaned" marker and the whole cleanup
  // can be run again.
  CO_TRY(std::string name, manifest.marker(kCleanedMarker));
  CO_TRY(bool written, co_await with_timeout(compare_and_swap_or_match(log->bucket, std::move(name), std::nullopt,
                                                                        payload::Bytes::copy_of(kCleanedBody)),
                                              log->operation_bound));
  if (!written) co_return fail("conflicting cleanup marker", ErrorKind::conflict);
  co_return Status();
}

// Holds its arguments by value because it runs detached and may outlive both the worker and the
// handle.
boost::asio::awaitable<void> cleanup_task(std::shared_ptr<const LogStorage> log, Manifest manifest) {
  Status cleaned = co_await cleanup_segment(std::move(log), std::move(manifest));
  if (!cleaned) log::warn(kArchiverTarget, "Rapid cleanup deferred", {{"error", cleaned.error()}});
}

Archiver::Archiver(boost::asio::any_io_executor executor, std::shared_ptr<const LogStorage> log, Manifest manifest,
                   std::uint64_t version)
    : executor_(executor),
      shared_(std::make_shared<ArchiveShared>(version)),
      cache_limit_(std::min(log->batch_bytes, kArchiveCacheLimit)),
      bound_(log->operation_bound) {
  // The worker starts last, as it needs the shared state and the receiving end. The initialiser
  // list has already read the limits from `log`, which is moved away below.
  auto [sender, receiver] = async::channel<std::monostate>(1);
  wake_ = std::move(sender);
  task_ = async::spawn_owned(std::move(executor), run(std::move(manifest), std::move(log), shared_, std::move(receiver)));
}

void Archiver::append(payload::Bytes framed, std::uint64_t version) {
  const auto now = async::now(executor_);
  {
    std::lock_guard lock(shared_->mu);
    ArchiveState& s = shared_->state;
    // Caches a frame only if it continues the cached range, so the cache has no gaps. The limit is
    // tested before adding: at 90 of 100 bytes a 50-byte frame still goes in. Once a frame is
    // skipped, later ones are too, until the range meets the appended end again.
    if (s.cache_start + s.cache_bytes == s.appended_end && s.cache_bytes < cache_limit_) {
      s.cache_bytes += framed.size();
      s.cache.push_back(framed);
    }
    s.appended_end += framed.size();
    s.appended_version = version;
    // Keeps an earlier time if there is one, so a steady stream of appends cannot push the
    // deadline back.
    if (!s.pending_since) s.pending_since = now;
  }
  wake_.try_send(std::monostate{});  // a full slot already holds the wake-up
}

void Archiver::close() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->state.is_closed = true;
  }
  // Sent after the flag is set, so the pass it triggers sees the close. If the slot is full, the
  // wake-up waiting there serves as well.
  wake_.try_send(std::monostate{});
}

bool Archiver::finished() const { return task_.is_finished(); }

ArchiveState Archiver::state() const {
  std::lock_guard lock(shared_->mu);
  return shared_->state;
}

namespace archiver_detail {

// Adds an outer `Result` for the timeout's own error. The inner one reports an abnormal end of the
// task, and the `Status` inside is what `run` returned.
boost::asio::awaitable<Result<Result<Status>>> join_worker(const async::OwnedTask<Status>* task) {
  Result<Status> outcome = co_await task->join();
  co_return Result<Result<Status>>(std::move(outcome));
}

}  // namespace archiver_detail

boost::asio::awaitable<Status> Archiver::shutdown() {
  // Must come before the wait: without the close, `run` would not finish with success.
  close();
  Result<Result<Status>> joined = co_await with_timeout(archiver_detail::join_worker(&task_), bound_);
  if (!joined) {
    task_.abort();
    co_return fail(std::move(joined).error());
  }
  if (!*joined) co_return fail(std::move(*joined).error().context("archive worker failed"));
  co_return std::move(**joined);
}

}  // namespace ostrel::bucket::rapid::archive
