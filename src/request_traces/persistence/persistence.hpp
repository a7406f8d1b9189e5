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
#include "request_traces/trace.hpp"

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

// The text of the context that marks an error as caused by the caller's
// trace query.
inline constexpr char kInvalidTraceQuery[] = "Invalid or incompatible request trace query";

// Marks `cause` as caused by the caller's query: wraps it in the context
// above and gives it ErrorKind::invalid_trace_query, which callers test
// (never the text); contexts added later keep the kind.
inline Error invalid_trace_query(Error cause) {
  return std::move(cause.context(kInvalidTraceQuery)).with_kind(ErrorKind::invalid_trace_query);
}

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
// - reading operations never change stored events.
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
};

}  // namespace ostrel::request_traces::persistence
