/*
 * Writes trace batches to persistence while capping how many writes run together. append settles
 * an empty batch inline; any other batch needs a permit and goes to run_append in a spawned task,
 * which append then joins. Both a missing permit and a failed write pass through
 * report_persistence_failure. On each path the status write comes before the notification, so a
 * woken reader finds the new status in place.
 */
#include "request_traces/store.hpp"

#include <boost/asio/this_coro.hpp>

#include "async/task.hpp"
#include "core/log.hpp"

namespace ostrel::request_traces {

namespace {
constexpr std::string_view kLogTarget = "ostrel::request_traces";
}

TraceStore::TraceStore(std::shared_ptr<persistence::TracePersistence> persistence)
    : permits_(kTraceAppendPermits), persistence_(std::move(persistence)), changes_(postgres::ChangeFeed::local()) {}

boost::asio::awaitable<Result<TraceStore>> TraceStore::open(
    std::shared_ptr<persistence::TracePersistence> persistence) {
  CO_TRY_VOID(co_await persistence->initialize());
  co_return TraceStore(std::move(persistence));
}

TraceStore TraceStore::with_changes(postgres::ChangeFeed changes) const {
  // The copy draws on the same permits, so swapping the feed does not double the bound of 64. The
  // original keeps notifying its own feed.
  TraceStore store = *this;
  store.changes_ = std::move(changes);
  return store;
}

boost::asio::awaitable<Status> TraceStore::append(std::string project_id, std::vector<TraceEvent> events,
                                                  std::uint64_t dropped) const {
  // An empty batch takes no permit, so it can succeed while all 64 are in use. With a dropped
  // count of 0 it writes nothing and only notifies.
  if (events.empty()) {
    if (dropped > 0) CO_TRY_VOID(co_await persistence_->record_status(project_id, dropped, false));
    co_await changes_.notify();
    co_return Status{};
  }
  std::optional<async::Semaphore::Permit> permit = permits_.try_acquire();
  if (!permit) {
    Error no_permit("no permits available", ErrorKind::resource_exhausted);
    // If this status write fails, its error is returned in place of the missing-permit error.
    CO_TRY_VOID(co_await report_persistence_failure(std::move(project_id), events.size(), no_permit));
    co_return fail(std::move(no_permit));
  }
  // The task owns everything it needs, so it finishes (and gives its permit
  // back) even when this caller is abandoned while it waits.
  auto executor = co_await boost::asio::this_coro::executor;
  async::TaskHandle<Status> task = async::spawn(
      executor, run_append(*this, std::move(*permit), std::move(project_id), std::move(events), dropped));
  // There are two layers of failure: an error from join itself, where the task gave no Status, and
  // the Status that run_append returned.
  Result<Status> ended = co_await task.join();
  if (!ended) co_return fail(std::move(ended).error());
  co_return std::move(*ended);
}

// `permit` is held until the task ends, whoever waits for it.
boost::asio::awaitable<Status> TraceStore::run_append(TraceStore store, [[maybe_unused]] async::Semaphore::Permit permit,
                                                      std::string project_id, std::vector<TraceEvent> events,
                                                      std::uint64_t dropped) {
  // Taken before the events are moved into the persistence call; the failure report below still
  // needs the number.
  const std::size_t count = events.size();
  Status stored = co_await store.persistence_->append(std::move(events));
  if (!stored) {
    CO_TRY_VOID(co_await store.report_persistence_failure(std::move(project_id), count, stored.error()));
    co_return stored;
  }
  if (dropped > 0) CO_TRY_VOID(co_await store.persistence_->record_status(std::move(project_id), dropped, false));
  co_await store.changes_.notify();
  co_return Status{};
}

boost::asio::awaitable<Status> TraceStore::report_persistence_failure(std::string project_id, std::size_t count,
                                                                      Error error) const {
  log::error(kLogTarget, "request trace persistence failed", {{"error", error}, {"count", count}});
  // A dropped count of 0 leaves only the failure flag to record, the reverse of the calls in
  // append and run_append, which pass a count and false.
  CO_TRY_VOID(co_await persistence_->record_status(std::move(project_id), 0, true));
  co_await changes_.notify();
  co_return Status{};
}

}  // namespace ostrel::request_traces
