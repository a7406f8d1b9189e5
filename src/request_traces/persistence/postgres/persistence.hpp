// The PostgreSQL trace persistence of the cloud control plane: every replica
// reads and writes the same two tables (ostrel_trace_projects and
// ostrel_traces), so a batch stored by one replica is visible to the observe
// API of all of them.
//
// Positions are per project: an append locks each of its projects' rows, in
// ascending byte order of the project ID, reads the project's head and
// inserts the project's events as one unnest of parallel arrays at head + 1,
// head + 2, ...; an event whose ID is already stored is skipped but uses up
// its position. Appends and retention run in READ COMMITTED write
// transactions, the readers in REPEATABLE READ read-only ones that are never
// committed; both cut statements off after 10 s and lock waits after 2 s.
// The generation is always "postgres", so a cursor survives a restart and
// works on every replica.
//
// Construction does no I/O; the database handle opens its pool and brings
// the schema up to date on first use. Operations run concurrently, each on
// a pooled connection of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/cancel.hpp"
#include "postgres/database.hpp"
#include "request_traces/persistence/persistence.hpp"
#include "request_traces/persistence/postgres/retention.hpp"

namespace ostrel::request_traces::persistence::postgres {

inline constexpr std::string_view kGeneration = "postgres";

class PostgresTracePersistence final : public TracePersistence {
 public:
  // `retention` is the age after which the retention task deletes events.
  PostgresTracePersistence(::ostrel::postgres::PostgresDatabase database, std::chrono::nanoseconds retention)
      : database_(std::move(database)), retention_(retention) {}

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

  // The project's bookkeeping as the cursors see it, read in its own read
  // transaction (for diagnostics and tests).
  boost::asio::awaitable<Result<cursor::TraceMeta>> meta(std::string project_id) const;

  // Spawns the retention task on `executor` with its own copies of the
  // database handle and the retention, and returns at once; the task ends
  // only when `cancel` is cancelled.
  void start_retention(boost::asio::any_io_executor executor, async::CancellationToken cancel,
                       RetentionOptions options = {}) const;

  const ::ostrel::postgres::PostgresDatabase& database() const { return database_; }
  std::chrono::nanoseconds retention() const { return retention_; }

 private:
  ::ostrel::postgres::PostgresDatabase database_;
  std::chrono::nanoseconds retention_;
};

}  // namespace ostrel::request_traces::persistence::postgres
