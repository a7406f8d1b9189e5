// The queries of the observe analytics pages: the time range of the metrics
// and WebSocket session pages and the filters of the queue-wait page, as the
// URL query string carries them, with their checks.
//
// Query string keys, each at most once and no others: TimeRange "fromMs",
// "toMs"; QueueWaitQuery "fromMs", "toMs", "actorName".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

bool read_json(json::Decoder& d, TimeRange& out);
bool read_json(json::Decoder& d, QueueWaitQuery& out);

// Read a query string (without "?").
Result<TimeRange> read_time_range(std::string_view query);
Result<QueueWaitQuery> read_queue_wait_query(std::string_view query);

}  // namespace ostrel::request_traces::metrics
