// Where the control plane keeps request traces: the TracePersistence
// interface that the trace store wraps (SQLite in development mode and in the
// default store, PostgreSQL in the cloud control plane), the per-project
// trace status, and the marker of errors caused by a caller's trace query.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "request_traces/history.hpp"
#include "request_traces/metrics.hpp"
#include "request_traces/persistence/cursor.hpp"
#include "request_traces/query_error.hpp"
#include "request_traces/record/trace.hpp"

namespace ostrel::request_traces::persistence {

// Dropped counts saturate here instead of wrapping.
inline constexpr std::uint64_t kMaxDroppedTraces = std::numeric_limits<std::int64_t>::max();

// What a project's hosts lost before their traces reached the store, and
// whether storing one of its batches has ever failed (never cleared).
struct TraceStatus {
  std::uint64_t dropped = 0;
  bool persistence_failed = false;

  friend bool operator==(const TraceStatus&, const TraceStatus&) = default;
};

// The stored traces of every project. Copies of a store share one
// persistence, so every operation may run concurrently with the others.
//
// What every implementation guarantees:
// - record_status adds `dropped` to the project's count, saturating at
//   kMaxDroppedTraces, and sets the flag when `persistence_failed` is true;
//   it never clears the flag, and (0, false) changes nothing visible;
// - status of a project without a recorded status is {0, false};
// - append stores each event's text (the stored event form) under a new
//   position above the project's earlier ones, skips an event whose ID is
//   already stored, and either stores the whole batch or fails;
// - reading operations never change stored events;
// - history and replay read the project's bookkeeping and rows in one
//   snapshot, plan and assemble their page with the cursor steps
//   (persistence/cursor.hpp), and refuse a token as an invalid trace query;
// - the analytics results hold at most 500 rows each.
class TracePersistence {
 public:
  virtual ~TracePersistence() = default;

  // Prepares the store; called once, before any other operation.
  virtual boost::asio::awaitable<Status> initialize() = 0;
  virtual boost::asio::awaitable<Status> record_status(std::string project_id, std::uint64_t dropped,
                                                       bool persistence_failed) = 0;
  virtual boost::asio::awaitable<Result<TraceStatus>> status(std::string project_id) = 0;
  // The batch's events, in batch order.
  virtual boost::asio::awaitable<Status> append(std::vector<TraceEvent> events) = 0;
  // The project's stored events newest first, filtered and paged by a
  // validated query.
  virtual boost::asio::awaitable<Result<cursor::TracePage>> history(std::string project_id,
                                                                    history::HistoryQuery query) = 0;
  virtual boost::asio::awaitable<Result<metrics::OverviewMetrics>> metrics(std::string project_id,
                                                                           metrics::TimeRange range) = 0;
  virtual boost::asio::awaitable<Result<std::vector<metrics::QueueWaitRow>>> queue_waits(
      std::string project_id, metrics::QueueWaitQuery query) = 0;
  virtual boost::asio::awaitable<Result<std::vector<metrics::SocketSession>>> websockets(
      std::string project_id, metrics::TimeRange range) = 0;
  // The events stored after the request's cursor, or the newest ones.
  virtual boost::asio::awaitable<Result<cursor::TracePage>> replay(std::string project_id,
                                                                   cursor::ReplayRequest request) = 0;
};

}  // namespace ostrel::request_traces::persistence
