// The SQLite trace persistence: the control plane's default trace store keeps
// its traces in a private in-memory database, development mode in its data
// directory's trace database.
//
// One connection serves every operation of a persistence, behind one mutex,
// and only on the blocking pool; the asynchronous caller never touches
// SQLite. The connection is opened (with the schema brought up to date and
// the status table made) by the first operation, or by initialize; a failed
// open leaves no connection and the next operation tries again. When an
// operation ends abnormally (an escaped exception) or leaves a transaction
// open, the connection's state is uncertain: it is closed, and the next
// operation opens it again. For ":memory:" that means a fresh database with a
// new generation, which readers see as a reset.
//
// Positions come from one sequence shared by all projects. After every
// append only the newest 10000 events over all projects remain; the
// bookkeeping records what was pruned per project.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "request_traces/persistence/persistence.hpp"
#include "request_traces/store.hpp"
#include "sys/sqlite.hpp"

namespace ostrel::request_traces::persistence::sqlite {

inline constexpr std::size_t kTraceCapacity = 10000;

namespace internal {
struct ConnectionSlot;
}

class SqliteTracePersistence final : public TracePersistence {
 public:
  // No I/O: the database is opened by the first operation.
  explicit SqliteTracePersistence(std::string path, std::size_t capacity = kTraceCapacity);
  ~SqliteTracePersistence() override;

  boost::asio::awaitable<Status> initialize() override;
  boost::asio::awaitable<Status> record_status(std::string project_id, std::uint64_t dropped,
                                               bool persistence_failed) override;
  boost::asio::awaitable<Result<TraceStatus>> status(std::string project_id) override;
  boost::asio::awaitable<Status> append(std::vector<TraceEvent> events) override;
  boost::asio::awaitable<Result<cursor::TracePage>> history(std::string project_id,
                                                            history::HistoryQuery query) override;
  boost::asio::awaitable<Result<metrics::OverviewMetrics>> metrics(std::string project_id,
                                                                   metrics::TimeRange range) override;
  boost::asio::awaitable<Result<std::vector<metrics::QueueWaitRow>>> queue_waits(
      std::string project_id, metrics::QueueWaitQuery query) override;
  boost::asio::awaitable<Result<std::vector<metrics::SocketSession>>> websockets(
      std::string project_id, metrics::TimeRange range) override;
  boost::asio::awaitable<Result<cursor::TracePage>> replay(std::string project_id,
                                                           cursor::ReplayRequest request) override;

  const std::shared_ptr<internal::ConnectionSlot>& slot() const { return slot_; }

 private:
  std::shared_ptr<internal::ConnectionSlot> slot_;
};

// The default trace store: a store over a SqliteTracePersistence of
// ":memory:", not initialized (its database is prepared on first use).
TraceStore default_trace_store();

}  // namespace ostrel::request_traces::persistence::sqlite
