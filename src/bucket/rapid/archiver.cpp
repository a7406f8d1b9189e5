#include "bucket/rapid/archiver.hpp"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "async/watch.hpp"
#include "bucket/bucket.hpp"
#include "bucket/rapid/archive.hpp"
#include "bucket/rapid/zone.hpp"
#include "core/log.hpp"

namespace ostrel::bucket::rapid::archive {

struct Archiver::State {
  explicit State(std::uint64_t version) : last_version(version) {}

  std::mutex mu;
  std::vector<payload::Bytes> frames;  // GUARDED_BY(mu)
  std::uint64_t end = 0;               // GUARDED_BY(mu)
  std::uint64_t last_version;          // GUARDED_BY(mu)
  std::pair<async::WatchSender<bool>, async::WatchReceiver<bool>> closed = async::watch<bool>(false);
};

namespace {

boost::asio::awaitable<Status> archive_worker(std::shared_ptr<const LogStorage> log, Manifest manifest,
                                              std::shared_ptr<Archiver::State> state) {
  async::WatchReceiver<bool> closed = state->closed.second;
  while (!closed.borrow()) {
    if (!co_await closed.changed()) co_return fail("archive handle dropped", ErrorKind::cancelled);
  }
  std::string joined;
  ClosedSegment segment;
  {
    std::lock_guard lock(state->mu);
    for (const payload::Bytes& frame : state->frames) joined += frame.view();
    segment.end_offset = state->end;
    segment.last_version = state->last_version;
  }
  if (!joined.empty()) CO_TRY_VOID(co_await log->put_batch(manifest, payload::Bytes::copy_of(joined), 0));
  CO_TRY_VOID(co_await mark_closed(log->bucket, manifest, segment));
  CO_TRY_VOID(co_await mark_replicated(log->bucket, manifest, segment));
  Status cleaned = co_await cleanup_segment(log, manifest);
  if (!cleaned) {
    // The sweep finishes what is left; the segment is safely archived.
    log::warn(kArchiverTarget, "Rapid segment cleanup failed", {{"error", cleaned.error()}});
  }
  co_return Status();
}

}  // namespace

boost::asio::awaitable<Status> cleanup_segment(std::shared_ptr<const LogStorage> log, Manifest manifest) {
  for (const Replica& replica : manifest.replicas) {
    for (const auto& zone : log->zones) {
      if (zone->bucket() != replica.bucket) continue;
      CO_TRY_VOID(co_await with_timeout(zone->remove(replica), log->operation_bound));
      break;
    }
  }
  CO_TRY(std::string name, manifest.marker(kCleanedMarker));
  CO_TRY(bool written, co_await with_timeout(compare_and_swap_or_match(log->bucket, std::move(name), std::nullopt,
                                                                        payload::Bytes::copy_of(kCleanedBody)),
                                              log->operation_bound));
  if (!written) co_return fail("conflicting cleaned marker", ErrorKind::conflict);
  co_return Status();
}

Archiver::Archiver(boost::asio::any_io_executor executor, std::shared_ptr<const LogStorage> log, Manifest manifest,
                   std::uint64_t version)
    : state_(std::make_shared<State>(version)), bound_(log->operation_bound) {
  task_ = async::spawn_owned(std::move(executor), archive_worker(std::move(log), std::move(manifest), state_));
}

void Archiver::append(payload::Bytes framed, std::uint64_t version) {
  std::lock_guard lock(state_->mu);
  state_->end += framed.size();
  state_->last_version = version;
  state_->frames.push_back(std::move(framed));
}

void Archiver::close() { state_->closed.first.send(true); }

bool Archiver::finished() const { return task_.is_finished(); }

boost::asio::awaitable<Status> Archiver::shutdown() {
  close();
  Result<Result<Status>> joined = co_await with_timeout(
      [](const async::OwnedTask<Status>& task) -> boost::asio::awaitable<Result<Result<Status>>> {
        Result<Status> outcome = co_await task.join();
        co_return Result<Result<Status>>(std::move(outcome));
      }(task_),
      bound_);
  if (!joined) co_return fail(std::move(joined).error());
  if (!*joined) co_return fail("archive worker failed", ErrorKind::internal);
  co_return std::move(**joined);
}

}  // namespace ostrel::bucket::rapid::archive
