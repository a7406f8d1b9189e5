// The observe analytics pages: the time range of the metrics and WebSocket
// session pages and the filters of the queue-wait page, as the URL query
// string carries them, with their checks; and the results the trace stores
// compute for them.
//
// Query string keys, each at most once and no others: TimeRange "fromMs",
// "toMs"; QueueWaitQuery "fromMs", "toMs", "actorName".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "json/reader.hpp"

namespace ostrel::request_traces::metrics {

struct TimeRange {
  std::optional<std::uint64_t> from_ms;
  std::optional<std::uint64_t> to_ms;

  // The history query's time checks: "invalid timestamp", then "fromMs must
  // not exceed toMs"; marked as an invalid trace query.
  Status validate() const;

  friend bool operator==(const TimeRange&, const TimeRange&) = default;
};

struct QueueWaitQuery {
  std::optional<std::uint64_t> from_ms;
  std::optional<std::uint64_t> to_ms;
  std::optional<std::string> actor_name;

  // The history query's checks over these three: the time checks, then the
  // actor name rule; marked as an invalid trace query.
  Status validate() const;

  friend bool operator==(const QueueWaitQuery&, const QueueWaitQuery&) = default;
};

// Figures of one actor class, or of the whole project (empty actor name).
// An attempt is an event whose outcome is not rerouted.
struct ClassMetrics {
  std::string actor_name;
  std::int64_t count = 0;             // events in range, rerouted ones included
  std::optional<double> success;      // completed attempts in percent; absent without attempts
  std::optional<double> p95;          // nearest-rank 95th percentile of the attempts' durationMs
  std::optional<double> queue_p95;    // the same of the attempts' queueWaitMs, where given

  friend bool operator==(const ClassMetrics&, const ClassMetrics&) = default;
};

struct OverviewMetrics {
  ClassMetrics total;                 // the whole project
  std::vector<ClassMetrics> classes;  // one per actor name, ascending byte order

  friend bool operator==(const OverviewMetrics&, const OverviewMetrics&) = default;
};

// Queue waits of one actor: attempts that carry a queue wait.
struct QueueWaitRow {
  std::string actor_name;
  std::string actor_id;
  std::int64_t admitted = 0;
  double average_ms = 0;
  double max_ms = 0;

  friend bool operator==(const QueueWaitRow&, const QueueWaitRow&) = default;
};

// One browser WebSocket session: the events of one (connection ID, actor
// name, actor ID).
struct SocketSession {
  std::string connection_id;
  std::string actor_name;
  std::string actor_id;
  std::optional<std::string> host_id;        // of the connect event, else the earliest retained one
  std::optional<std::int64_t> opened_at_ms;  // the connect event's start
  std::optional<std::int64_t> closed_at_ms;  // the latest disconnect event's start
  std::optional<std::int64_t> last_seen_ms;
  std::int64_t messages = 0;
  std::int64_t failures = 0;                 // outcomes other than completed and rerouted
  std::optional<nlohmann::json> metadata;    // the connect event's metadata

  friend bool operator==(const SocketSession&, const SocketSession&) = default;
};

bool read_json(json::Decoder& d, TimeRange& out);
bool read_json(json::Decoder& d, QueueWaitQuery& out);

// Read a query string (without "?").
Result<TimeRange> read_time_range(std::string_view query);
Result<QueueWaitQuery> read_queue_wait_query(std::string_view query);

}  // namespace ostrel::request_traces::metrics
