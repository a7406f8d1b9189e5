// The query of the observe request history page: its filters, page size and
// continuation cursor as the URL query string carries them, and its checks.
//
// Query string keys, each at most once and no others: "requestId",
// "connectionId", "actorName", "actorId", "outcome" (a lower-case outcome
// name), "fromMs", "toMs", "limit" (default 100) and "cursor". A rejected
// query string is the query reader's 400 error (json/http_body.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "json/reader.hpp"
#include "request_tracking/tracker.hpp"

namespace ostrel::request_traces::history {

using request_tracking::RequestOutcome;

inline constexpr std::uint64_t kDefaultPageLimit = 100;
inline constexpr std::uint64_t kMaxPageLimit = 500;
// The largest instant a query may name: the largest integer a double holds
// exactly, 2^53 - 1.
inline constexpr std::uint64_t kMaxQueryTimeMs = (std::uint64_t{1} << 53) - 1;
inline constexpr std::size_t kMaxFilterIdBytes = 256;
inline constexpr std::size_t kMaxCursorBytes = 4096;

struct HistoryQuery {
  std::optional<std::string> request_id;
  std::optional<std::string> connection_id;
  std::optional<std::string> actor_name;
  std::optional<std::string> actor_id;
  std::optional<RequestOutcome> outcome;
  std::optional<std::uint64_t> from_ms;  // startedAtMs >= fromMs
  std::optional<std::uint64_t> to_ms;    // startedAtMs <= toMs
  std::uint64_t limit = kDefaultPageLimit;
  std::optional<std::string> cursor;     // the previous page's nextCursor

  // The first violation, checked in this order:
  //   "invalid request or connection ID" (either present and empty or over
  //     256 bytes);
  //   "limit must be between 1 and 500";
  //   "invalid history cursor" (present and empty or over 4096 bytes);
  //   "invalid timestamp" (either time above 2^53 - 1);
  //   "fromMs must not exceed toMs";
  //   the actor key rules on the actor filters, an absent one standing in
  //     as "Actor" / "actor" (so it always passes).
  // The error is marked as an invalid trace query; its root message is the
  // violation's text.
  Status validate() const;

  friend bool operator==(const HistoryQuery&, const HistoryQuery&) = default;
};

bool read_json(json::Decoder& d, HistoryQuery& out);

// Reads a query string (without "?").
Result<HistoryQuery> read_history_query(std::string_view query);

// A violation of a trace query check: `message` as the root cause, marked
// as an invalid trace query (persistence::invalid_trace_query).
Error trace_query_violation(std::string message);

}  // namespace ostrel::request_traces::history
