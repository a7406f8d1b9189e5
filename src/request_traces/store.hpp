// The control plane's trace store: one per process, shared by the command
// service (which appends every accepted request_traces batch) and the observe
// API (which reads traces back through its persistence and waits on its
// change feed).
//
// A store bounds the appends in progress to 64 per process, without ever
// waiting for a permit: the batch that finds none fails at once with "no
// permits available". Each append runs in a task of its own that owns its
// permit and runs to its end even when the waiting caller is abandoned. A
// failure to store a batch is logged as ERROR "request trace persistence
// failed" (fields `error`, `count`) and sets the project's
// persistence-failed flag. The change feed is notified after every stored
// batch, every batch without events and every recorded failure; a failed
// status write is never followed by a notification.
//
// Copies share the permits, the persistence and the change feed. The store
// has no shutdown step: appends still running when the process stops are
// abandoned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/semaphore.hpp"
#include "core/error.hpp"
#include "postgres/notifications/change_feed.hpp"
#include "request_traces/persistence/persistence.hpp"
#include "request_traces/record/trace.hpp"

namespace ostrel::request_traces {

inline constexpr std::size_t kTraceAppendPermits = 64;

class TraceStore {
 public:
  // A store over `persistence` with fresh permits and a local change feed
  // (one that wakes waiters of this process only).
  explicit TraceStore(std::shared_ptr<persistence::TracePersistence> persistence);

  // Initializes the persistence, then makes the store; an initialization
  // error is returned as it is.
  static boost::asio::awaitable<Result<TraceStore>> open(std::shared_ptr<persistence::TracePersistence> persistence);

  // The same store notifying `changes` instead (the control plane's shared
  // feed, which also wakes the other replicas).
  TraceStore with_changes(postgres::ChangeFeed changes) const;

  // Stores one accepted batch of `project_id`'s host, with the count of
  // traces the host reported lost. A batch without events only records the
  // dropped count. When storing fails the dropped count is not recorded: the
  // failed command makes the host report it again with its next batch.
  boost::asio::awaitable<Status> append(std::string project_id, std::vector<TraceEvent> events,
                                        std::uint64_t dropped) const;

  // Logs the failure to store `count` events of the project, sets its flag
  // and notifies; the status write's error when that fails.
  boost::asio::awaitable<Status> report_persistence_failure(std::string project_id, std::size_t count,
                                                            Error error) const;

  const std::shared_ptr<persistence::TracePersistence>& persistence() const { return persistence_; }
  const postgres::ChangeFeed& changes() const { return changes_; }
  // Append permits free now (for diagnostics and tests).
  std::size_t available_append_permits() const { return permits_.available(); }

 private:
  static boost::asio::awaitable<Status> run_append(TraceStore store, async::Semaphore::Permit permit,
                                                   std::string project_id, std::vector<TraceEvent> events,
                                                   std::uint64_t dropped);

  async::Semaphore permits_;
  std::shared_ptr<persistence::TracePersistence> persistence_;
  postgres::ChangeFeed changes_;
};

}  // namespace ostrel::request_traces
