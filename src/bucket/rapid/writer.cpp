/*
 * Commits snapshots of one stream in version order and seals the stream at the end. A put
 * validates the snapshot, lets a due rotation happen, appends to the current segment, and only
 * then hands the record to the archive worker and updates the version and cache. Rotation moves
 * the old worker aside to retire while a new segment takes over. The certain flag ties these
 * together: it is cleared before state changes and set again only on full success. Callers must
 * hold the session lock, since the methods share all this state without locking themselves.
 */
#include "bucket/rapid/writer.hpp"

#include <boost/asio/this_coro.hpp>

#include <limits>
#include <utility>
#include <vector>

#include "async/timeout.hpp"
#include "bucket/rapid/frame.hpp"
#include "bucket/rapid/zone.hpp"
#include "core/log.hpp"
#include "state_log.hpp"

namespace ostrel::bucket::rapid {

namespace {

using writer::kWriterTarget;
using writer::SegmentTask;

// Serves as the upper limit for log offsets as well as for versions, both being 64-bit.
constexpr std::uint64_t kLastVersion = std::numeric_limits<std::uint64_t>::max();

double writer_ms(async::SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Clamps to zero, so a deadline already passed never yields a negative timeout: a deadline 2 s ago
// gives 0, one 5 s ahead gives 5 s.
async::SteadyClock::duration until(async::SteadyClock::time_point deadline, async::SteadyClock::time_point now) {
  return deadline > now ? deadline - now : async::SteadyClock::duration::zero();
}

// Both arguments are taken by value, so the coroutine frame owns the writers and the bytes while
// the append runs. The outer Result is the failure of the append as a whole; the inner ones are
// the persisted length or error of each writer.
boost::asio::awaitable<Result<std::vector<Result<std::uint64_t>>>> append_everywhere(
    std::vector<std::shared_ptr<LogWriter>> writers, payload::Bytes framed) {
  co_return co_await Segment::append(std::move(writers), std::move(framed));
}

// The outcome of a checkpoint task, its abnormal end as an error.
boost::asio::awaitable<Status> join_checkpoint(const async::OwnedTask<Status>& task) {
  Result<Status> joined = co_await task.join();
  if (!joined) co_return fail(std::move(joined).error());
  co_return std::move(*joined);
}

}  // namespace

namespace writer {

SegmentTask spawn_segment(boost::asio::any_io_executor executor, std::shared_ptr<const LogStorage> log,
                          storage::StateStream stream, std::uint64_t first_version) {
  return async::spawn_owned(std::move(executor), Segment::open(std::move(log), std::move(stream), first_version));
}

boost::asio::awaitable<void> maintain(std::shared_ptr<const LogStorage> log, std::weak_ptr<SessionSlot> slot,
                                      async::CancellationToken cancel) {
  const auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    (void)co_await async::with_cancel(cancel, async::sleep_for(kMaintenanceTick));
    if (cancel.is_cancelled()) co_return;
    // The strong reference lasts for one tick only, so the slot can be destroyed while the task
    // sleeps. It is declared before the guard, which is therefore released first.
    std::shared_ptr<SessionSlot> held = slot.lock();
    if (!held) co_return;
    auto guard = co_await held->lock.lock();
    if (std::shared_ptr<Session> session = held->session) {
      // Called even for an uncertain session, because rotate still collects a finished retiring
      // worker there, though it starts no rotation.
      co_await session->rotate(log);
      if (session->certain)
        checkpoint::checkpoint_step(session->progress, executor, log, session->cached, session->version);
    }
  }
}

}  // namespace writer

// Returns without waiting for the segment: an opening failure surfaces in the first put or in
// drain. With a base version of 41, the session starts at version 41, the segment opens at 42, and
// the first put must carry 42.
Result<std::shared_ptr<Session>> Session::open(boost::asio::any_io_executor executor,
                                               std::shared_ptr<const LogStorage> log, storage::StateStream stream) {
  if (stream.base_version == kLastVersion) return fail("state version overflow", ErrorKind::invalid_input);
  auto session = std::make_shared<Session>();
  session->stream = stream;
  session->version = stream.base_version;
  // The rotation age counts from activation, not from the moment the first segment is installed.
  session->opened_at = async::now(executor);
  const std::uint64_t first = stream.base_version + 1;
  session->opening = writer::spawn_segment(std::move(executor), std::move(log), std::move(stream), first);
  return session;
}

std::optional<payload::Bytes> Session::cached_bytes(std::string_view key) const {
  if (!cached || cached->first != key) return std::nullopt;
  return cached->second;
}

// A live worker must be moved out beforehand, since both branches replace or drop the one held
// here. Without a segment the session stays on the standard store for the rest of its life,
// because rotate returns early while unavailable is set.
void Session::install(const boost::asio::any_io_executor& executor, const std::shared_ptr<const LogStorage>& log,
                      std::optional<Segment> installed) {
  unavailable = !installed;
  if (installed) {
    // The worker takes the manifest here, before the segment is moved into its field below.
    archiver.emplace(executor, log, installed->manifest, version);
  } else {
    archiver.reset();
  }
  segment = std::move(installed);
}

boost::asio::awaitable<Result<std::optional<Segment>>> Session::await_segment(SegmentTask task) {
  Result<writer::SegmentOutcome> joined = co_await task.join();
  if (!joined) co_return fail("Rapid preparation failed", ErrorKind::unavailable);
  co_return std::move(*joined);
}

// Taking the worker by value keeps it alive in the coroutine frame until its shutdown completes.
boost::asio::awaitable<Status> Session::shut_down(archive::Archiver worker) { co_return co_await worker.shutdown(); }

boost::asio::awaitable<void> Session::rotate(std::shared_ptr<const LogStorage> log) {
  const auto executor = co_await boost::asio::this_coro::executor;
  // Only a worker that already reports itself finished is collected, so a put or tick does not
  // wait for an archive still catching up.
  if (retiring && retiring->finished()) {
    archive::Archiver retired = std::move(*retiring);
    retiring.reset();
    Status shut = co_await shut_down(std::move(retired));
    if (!shut) {
      // Kept for drain, which refuses to seal the stream when an earlier retirement failed.
      retirement_failure = shut.error().to_string();
      log::warn(kWriterTarget, "Rapid retirement deferred", {{"error", shut.error()}});
    }
  }
  // Nothing rotates before the first segment is installed: a restore can
  // seed the cache of a session whose first put has not yet collected the
  // opening, and a rotation installed then would be replaced by that put,
  // its worker aborted before it could close the segment.
  const auto now = async::now(executor);
  // A worker still retiring blocks the next rotation, so at most one old segment is retiring at a
  // time. The check on the last version keeps version + 1 below from wrapping to zero.
  if (!certain || unavailable || opening || retiring || now - opened_at < log->rotation_age || !cached ||
      version == kLastVersion)
    co_return;
  // The opening runs in the background while puts continue on the current segment; a later call
  // finds the task finished and swaps.
  if (!preparing) preparing = writer::spawn_segment(executor, log, stream, version + 1);
  if (!preparing->is_finished()) co_return;

  SegmentTask task = std::move(*preparing);
  preparing.reset();
  std::optional<Result<writer::SegmentOutcome>> polled = task.poll_ready();
  // The layers unwrap in order: whether a result was ready, whether the task ended normally,
  // whether the open succeeded, and whether it produced a segment. Unless all four hold, the
  // current segment and its worker stay in use.
  if (!polled || !*polled) {
    const Error error = polled ? polled->error() : Error("rotation task result missing", ErrorKind::internal);
    log::warn(kWriterTarget, "Rapid rotation preparation failed", {{"error", error}});
  } else if (!**polled) {
    log::warn(kWriterTarget, "Rapid rotation preparation deferred", {{"error", (**polled).error()}});
  } else if (***polled) {
    if (archiver) {
      // The old worker is closed and moved to retiring before install, which would otherwise
      // destroy it when placing the new one.
      archiver->close();
      retiring = std::move(*archiver);
      archiver.reset();
    }
    install(executor, log, std::move(***polled));
  }
  // Reset after a failed attempt too, so the next one waits a full rotation age: with an age of 60
  // s, a failure at 61 s is followed by a new attempt at 121 s at the earliest.
  opened_at = now;
}

// Refusals before the flag is cleared leave the session usable, so a caller may send a corrected
// snapshot. A failure after that point means the write may or may not have landed, and later puts
// are refused.
boost::asio::awaitable<Status> Session::put(std::shared_ptr<const LogStorage> log, std::string key,
                                            payload::Bytes bytes) {
  const auto executor = co_await boost::asio::this_coro::executor;
  const auto began = async::now(executor);
  if (!certain) co_return fail("uncertain write requires activation recovery", ErrorKind::conflict);
  CO_TRY(storage::SnapshotRef ref, state_log::accept(stream, bytes));
  if (ref.object != key) co_return fail("snapshot belongs to another stream", ErrorKind::invalid_input);
  // Repeating the last write with identical bytes succeeds without writing again, which makes a
  // retry harmless. The same key with different bytes goes on to the version check.
  if (auto last = cached_bytes(key); last && last->view() == bytes.view()) co_return Status();
  // At version 7 only 8 is accepted. The limit is tested first because version + 1 would wrap to
  // zero there.
  if (version == kLastVersion || ref.state_version != version + 1)
    co_return fail("nonconsecutive state version", ErrorKind::conflict);

  // Must run before the flag is cleared, since rotate starts or installs nothing on an uncertain
  // session.
  co_await rotate(log);
  // From here every way out but the end leaves the session uncertain.
  certain = false;
  // The first put collects the opening started at activation. An error here leaves the session
  // uncertain, while an empty outcome is no error and selects the standard store below.
  if (opening) {
    SegmentTask task = std::move(*opening);
    opening.reset();
    CO_TRY(std::optional<Segment> first, co_await await_segment(std::move(task)));
    install(executor, log, std::move(first));
  }

  int ack_zones = 0;
  if (unavailable) {
    CO_TRY_VOID(co_await with_timeout(log->standard->put(key, bytes), log->operation_bound));
  } else {
    if (!segment) co_return fail("Rapid stream missing", ErrorKind::internal);
    if (!segment->certain) co_return fail("uncertain log append requires activation recovery", ErrorKind::conflict);
    CO_TRY(payload::Bytes framed, (frame::Record{bytes, ref.state_version}.encode()));
    // Written as a subtraction so the check itself cannot overflow; the sum below is then known to
    // fit.
    if (segment->end > kLastVersion - framed.size()) co_return fail("log offset overflow", ErrorKind::invalid_input);
    const std::uint64_t expected = segment->end + framed.size();
    segment->certain = false;
    CO_TRY(std::vector<Result<std::uint64_t>> persisted,
           co_await with_timeout(append_everywhere(segment->writers, framed), log->operation_bound));
    // One failed or differing zone fails the whole put. With the segment at 4096 and a frame of
    // 100 bytes, each zone must report 4196; the segment's end does not move otherwise.
    for (Result<std::uint64_t>& zone : persisted) {
      if (!zone) co_return fail(std::move(zone).error());
      if (*zone != expected) co_return fail("unexpected persisted log offset", ErrorKind::invalid_data);
    }
    segment->end = expected;
    segment->certain = true;
    // The live position and the archive worker learn of the record only after the zones have
    // confirmed it, so neither gets ahead of the log.
    log->remember(segment->manifest, segment->end, ref.state_version, framed.size());
    if (!archiver) co_return fail("archive worker missing", ErrorKind::internal);
    archiver->append(framed, ref.state_version);
    ack_zones = 2;
  }

  // Version and cache change together, before the checkpoint step that reads both. An
  // acknowledgement count of 0 in the log line below marks a write that went to the standard
  // store.
  version = ref.state_version;
  cached.emplace(std::move(key), bytes);
  certain = true;
  checkpoint::checkpoint_step(progress, executor, log, cached, version);
  log::info(kWriterTarget, "rapid_log_snapshot",
            {{"event", "rapid_log_snapshot"},
             {"state_version", version},
             {"owner_epoch", stream.owner_epoch},
             {"ack_zones", ack_zones},
             {"bytes", bytes.size()},
             {"duration_ms", writer_ms(async::now(executor) - began)}});
  co_return Status();
}

boost::asio::awaitable<Status> Session::drain(std::shared_ptr<const LogStorage> log) {
  const auto executor = co_await boost::asio::this_coro::executor;
  // A session may be sealed before any put collected its opening. Installing the segment gives it
  // a worker, which the shutdown further down then closes.
  if (opening) {
    SegmentTask task = std::move(*opening);
    opening.reset();
    CO_TRY(std::optional<Segment> first, co_await await_segment(std::move(task)));
    install(executor, log, std::move(first));
  }
  if (preparing) {
    SegmentTask task = std::move(*preparing);
    preparing.reset();
    CO_TRY(std::optional<Segment> next, co_await await_segment(std::move(task)));
    if (next) {
      // Prepared but never installed: an empty segment to seal.
      CO_TRY_VOID(co_await shut_down(archive::Archiver(executor, log, next->manifest, version)));
    }
  }
  if (archiver) {
    archive::Archiver current = std::move(*archiver);
    archiver.reset();
    CO_TRY_VOID(co_await shut_down(std::move(current)));
  }
  // Unlike rotate, this waits for the retiring worker whether or not it has finished.
  if (retiring) {
    archive::Archiver retired = std::move(*retiring);
    retiring.reset();
    CO_TRY_VOID(co_await shut_down(std::move(retired)));
  }
  // Reported after the remaining workers have been shut down, so an old failure does not keep them
  // from completing, but before the last snapshot is written to the standard store.
  if (retirement_failure)
    co_return fail("previous archive retirement failed: " + *retirement_failure, ErrorKind::internal);
  if (cached) CO_TRY_VOID(co_await with_timeout(log->standard->put(cached->first, cached->second), log->operation_bound));
  co_return Status();
}

boost::asio::awaitable<Status> Session::finish(std::shared_ptr<const LogStorage> log,
                                               const storage::StateStream& given,
                                               async::SteadyClock::time_point deadline) {
  const auto executor = co_await boost::asio::this_coro::executor;
  if (!(given == stream)) co_return fail("cannot finish another log stream", ErrorKind::invalid_input);
  if (!certain) co_return fail("uncertain write cannot be sealed", ErrorKind::conflict);
  // Cleared for the whole drain, which takes tasks and workers out of the session as it goes. If
  // it fails or times out, the session refuses further puts and another finish.
  certain = false;
  const auto began = async::now(executor);
  Status drained = co_await async::with_timeout(until(deadline, began), drain(log),
                                                Error("archive drain timed out", ErrorKind::timed_out));
  // A step cut off at the deadline may report its own cancellation.
  if (!drained && async::now(executor) >= deadline) drained = fail("archive drain timed out", ErrorKind::timed_out);
  CO_TRY_VOID(std::move(drained));
  log::info(kWriterTarget, "rapid_archive_finished",
            {{"event", "rapid_archive_finished"},
             {"state_version", version},
             {"duration_ms", writer_ms(async::now(executor) - began)}});

  if (cached) {
    // Collected before the comparison, so a checkpoint that has already completed is not made
    // again.
    progress.collect(executor);
    if (progress.checkpointed < version) {
      // A running checkpoint is kept only if it covers the final version. At version 12, a task
      // for 10 is aborted and one for 12 started, while a task already working on 12 is simply
      // awaited.
      if (progress.task && progress.task->version != version) {
        log::info(checkpoint::kCheckpointTarget, "sqlite_checkpoint_cancelled",
                  {{"event", "sqlite_checkpoint_cancelled"},
                   {"state_version", progress.task->version},
                   {"reason", "superseded_on_shutdown"}});
        checkpoint::Progress::Running superseded = std::move(*progress.task);
        // The field is emptied before the abort is awaited, so the check below sees no task and
        // starts the final one.
        progress.task.reset();
        (void)co_await superseded.task.abort_and_join();
      }
      if (!progress.task) progress.start(executor, log, cached->first, cached->second, version, "shutdown");
      checkpoint::Progress::Running last = std::move(*progress.task);
      progress.task.reset();
      // Gets only what the drain left of the shared deadline: if 4 s of 10 s are used, 6 s remain.
      Status made = co_await async::with_timeout(until(deadline, async::now(executor)), join_checkpoint(last.task),
                                                 Error("checkpoint missed the finish deadline", ErrorKind::timed_out));
      // A failed or late checkpoint does not fail the seal, because the drain has already archived
      // the history it would summarise.
      if (!made) {
        log::warn(checkpoint::kCheckpointTarget, "checkpoint incomplete; archived history remains recoverable",
                  {{"event", "sqlite_checkpoint_deferred"},
                   {"object", cached->first},
                   {"state_version", last.version},
                   {"error", made.error()}});
      } else {
        progress.checkpointed = std::max(progress.checkpointed, last.version);
      }
    }
  }
  // Reached only after a successful drain, whatever became of the checkpoint.
  segment.reset();
  certain = true;
  co_return Status();
}

}  // namespace ostrel::bucket::rapid
