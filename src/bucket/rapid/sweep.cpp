/*
 * Completes log segments that carry a closed marker but no cleaned one. Each pass takes a single
 * listing, picks its candidates by name, and rereads each candidate's markers before acting, so
 * work completed since the listing is not repeated. Progress is kept in the bucket and not in
 * memory, which lets a later pass resume where a failed or dropped one stopped. The loop around
 * the passes holds the session slot only weakly, so it does not keep the slot alive.
 */
#include "bucket/rapid/sweep.hpp"

#include <set>
#include <type_traits>
#include <utility>
#include <vector>

#include "async/time.hpp"
#include "async/timeout.hpp"
#include "bucket/rapid/archive.hpp"
#include "bucket/rapid/archiver.hpp"
#include "bucket/rapid/manifest.hpp"
#include "core/log.hpp"

namespace ostrel::bucket::rapid {

namespace sweep_detail {

constexpr std::string_view kClosedSuffix = ".closed";

// Requires a key that ends in ".closed"; for a shorter key the size subtraction would wrap. For
// example, "a~5.closed" with ".manifest" gives "a~5.manifest".
std::string with_suffix(std::string_view closed_key, std::string_view suffix) {
  std::string out(closed_key.substr(0, closed_key.size() - kClosedSuffix.size()));
  out += suffix;
  return out;
}

// Finishes the segment whose "closed" marker is `closed_key`.
boost::asio::awaitable<Status> finish_segment(std::shared_ptr<const LogStorage> log, std::string closed_key) {
  const Bucket& bucket = *log->bucket;
  CO_TRY(std::optional<BucketObject> cleaned, co_await bucket.get(with_suffix(closed_key, ".cleaned")));
  if (cleaned) co_return Status();

  const std::string manifest_key = with_suffix(closed_key, ".manifest");
  CO_TRY(std::optional<BucketObject> stored_manifest, co_await bucket.get(manifest_key));
  if (!stored_manifest) co_return fail("closed segment manifest missing", ErrorKind::not_found);
  CO_TRY(Manifest manifest, decode_manifest(stored_manifest->bytes.view()));
  CO_TRY_VOID(manifest.validate(manifest_key, manifest.stream.prefix, log->zones));

  CO_TRY(std::optional<BucketObject> stored_closed, co_await bucket.get(closed_key));
  if (!stored_closed) co_return fail("closed segment marker missing", ErrorKind::not_found);
  CO_TRY(archive::ClosedSegment closed, archive::decode_closed_segment(stored_closed->bytes.view()));

  CO_TRY(std::string replicated_key, manifest.marker(archive::kReplicatedMarker));
  CO_TRY(std::optional<BucketObject> replicated, co_await bucket.get(std::move(replicated_key)));
  // When the replicated marker already exists, the archive work is done and only the cleanup
  // remains.
  if (!replicated) {
    CO_TRY(ArchivedSegment stored, co_await log->archived(manifest));
    if (stored.end > closed.end_offset) co_return fail("archive exceeds closed segment", ErrorKind::invalid_data);
    std::uint64_t start = stored.end;
    // Each call returns the offset where the next one starts. With 300 bytes archived and a closed
    // end of 1000, the first call starts at 300; when the two ends are equal, the loop does not
    // run.
    while (start < closed.end_offset) {
      CO_TRY(std::uint64_t next, co_await log->archive_next(std::nullopt, start, closed.end_offset, manifest));
      start = next;
    }
    // The archive is read again so that validation compares what is stored now, end and record
    // count, with the closed marker. The replicated marker must come after this check, because
    // later passes skip archiving once they see it.
    CO_TRY(ArchivedSegment complete, co_await log->archived(manifest));
    CO_TRY_VOID(closed.validate(manifest, complete.end, complete.records));
    CO_TRY_VOID(co_await archive::mark_replicated(log->bucket, manifest, closed));
  }
  co_return co_await archive::cleanup_segment(std::move(log), std::move(manifest));
}

boost::asio::awaitable<void> sleep_between_sweeps() { co_await async::sleep_for(kSweepSpacing); }

}  // namespace sweep_detail

boost::asio::awaitable<Status> sweep(std::shared_ptr<const LogStorage> log, std::string prefix) {
  CO_TRY(std::vector<std::string> listed, co_await log->bucket->list(prefix));
  // The set answers the cleaned lookup below from the same listing, without a bucket read per
  // segment.
  const std::set<std::string> names(std::make_move_iterator(listed.begin()), std::make_move_iterator(listed.end()));
  for (const std::string& name : names) {
    if (!name.ends_with(sweep_detail::kClosedSuffix)) continue;
    if (names.contains(sweep_detail::with_suffix(name, ".cleaned"))) continue;
    Status finished = co_await sweep_detail::finish_segment(log, name);
    if (!finished) {
      log::warn(archive::kArchiverTarget, "Rapid segment cleanup deferred",
                {{"error", finished.error()}, {"key", name}});
    }
  }
  co_return Status();
}

boost::asio::awaitable<void> cleanup_loop(std::shared_ptr<const LogStorage> log, std::weak_ptr<SessionSlot> session,
                                          async::CancellationToken cancel, std::string prefix) {
  for (;;) {
    if (session.expired()) co_return;
    Status swept = co_await async::with_cancel(cancel, sweep(log, prefix));
    // Cancellation is tested before the result, so a sweep dropped by it is not logged as a failed
    // one.
    if (cancel.is_cancelled()) co_return;
    if (!swept) log::warn(kCleanupLoopTarget, "Rapid cleanup deferred", {{"error", swept.error()}});
    (void)co_await async::with_cancel(cancel, sweep_detail::sleep_between_sweeps());
    if (cancel.is_cancelled()) co_return;
  }
}

static_assert(std::is_convertible_v<decltype(&cleanup_loop), CleanupLoop>, "the store runs this loop");

}  // namespace ostrel::bucket::rapid
