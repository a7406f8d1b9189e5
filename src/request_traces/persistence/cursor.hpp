// Paging through a project's stored traces: the two opaque tokens the observe
// API hands out, the planning steps that check a token against the project's
// trace bookkeeping before a store queries, and the assembly of the fetched
// rows into a page. Both trace stores call these, so they accept each other's
// tokens and build identical pages.
//
// A token is the compact JSON of its record (keys in the order below),
// encoded as unpadded URL-safe base64 (json::kBase64Url). Reading accepts the
// keys in any order or the values as an array in key order, and fails on a
// missing or repeated key, a wrong type, or a negative or fractional number.
//   ReplayCursor:  "project_id", "generation", "position"; unknown keys are
//                  skipped.
//   HistoryCursor: "project_id", "generation", "watermark", "pruned", "time",
//                  "sequence", "filters"; unknown keys fail.
//
// A store read runs: read TraceMeta; plan; fetch at most limit + 1 rows as
// the plan selects (below); assemble the page. A refused token is an error
// marked as an invalid trace query whose root text is
// persistence::kInvalidTraceQuery; the decoding failure itself is not
// passed on.
//
// Replay fetch: events with position <= head and, when resuming, position >
// the plan's position in ascending position order; otherwise position > 0,
// newest first (start time, then position, descending).
// History fetch: events with position <= watermark matching every present
// filter, and with an accepted cursor only (start time, position) <
// (cursor time, cursor sequence); newest first as above.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "request_traces/history.hpp"
#include "request_traces/record/trace.hpp"

namespace ostrel::request_traces::persistence::cursor {

// Positions a token may carry: the largest signed 64-bit value.
inline constexpr std::uint64_t kMaxCursorPosition = (std::uint64_t{1} << 63) - 1;
inline constexpr std::size_t kMaxGenerationBytes = 64;
// The page size of the request event stream.
inline constexpr std::uint64_t kReplayPageLimit = 500;

// A project's trace bookkeeping, read in the same read transaction as the
// rows.
struct TraceMeta {
  std::string generation;   // the store generation ("postgres", or the SQLite database's UUID)
  std::uint64_t head = 0;    // the highest position assigned in the project so far
  std::uint64_t pruned = 0;  // every position up to this one may be gone
  std::uint64_t evicted = 0; // how many of the project's stored events are gone again

  friend bool operator==(const TraceMeta&, const TraceMeta&) = default;
};

// What a replay read is asked for.
struct ReplayRequest {
  std::optional<std::string> cursor;  // the resume token
  std::uint64_t limit = kReplayPageLimit;

  // "invalid replay limit" (outside 1..500), then "invalid replay cursor"
  // (over 4096 bytes; an empty one passes here and is refused by planning);
  // marked as an invalid trace query.
  Status validate() const;

  friend bool operator==(const ReplayRequest&, const ReplayRequest&) = default;
};

// The position of a live reader of a project's trace stream.
struct ReplayCursor {
  std::string project_id;
  std::string generation;
  std::uint64_t position = 0;  // the reader continues after this position

  static std::string encode(std::string_view project_id, std::string_view generation, std::uint64_t position);
  // The token's record; any failure is kind invalid_data.
  static Result<ReplayCursor> decode(std::string_view token);

  friend bool operator==(const ReplayCursor&, const ReplayCursor&) = default;
};

// The continuation of a newest-first history listing.
struct HistoryCursor {
  std::string project_id;
  std::string generation;
  std::uint64_t watermark = 0;  // the head when the listing began
  std::uint64_t pruned = 0;     // the pruned position when the listing began
  std::uint64_t time = 0;       // startedAtMs of the previous page's last event
  std::uint64_t sequence = 0;   // position of the previous page's last event
  std::string filters;          // history_filters of the listing's query

  std::string encode() const;
  static Result<HistoryCursor> decode(std::string_view token);

  friend bool operator==(const HistoryCursor&, const HistoryCursor&) = default;
};

struct ReplayPlan {
  bool resume = false;
  std::uint64_t position = 0;  // when resuming
  std::string project_id;
  TraceMeta meta;
  bool reset = false;          // the token was stale: the reader starts over
};

struct HistoryPlan {
  std::string project_id;
  TraceMeta meta;
  std::string filters;
  std::optional<HistoryCursor> cursor;  // the accepted cursor
  std::uint64_t watermark = 0;
  bool reset = false;
};

// One page of either kind. `dropped` and `persistence_failed` are left at
// zero by assembly; the caller copies the project's status in.
struct TracePage {
  std::string epoch;                       // the store generation
  std::uint64_t cursor = 0;                // the position resume_cursor carries
  std::uint64_t capacity = 0;              // the requested limit
  std::uint64_t evicted = 0;
  std::uint64_t dropped = 0;
  bool persistence_failed = false;
  std::vector<TraceRecord> records;        // in fetch order
  std::optional<std::string> next_cursor;  // absent on the last page
  std::string resume_cursor;               // a ReplayCursor token
  bool reset = false;

  friend bool operator==(const TracePage&, const TracePage&) = default;
};

// JSON: "epoch", "cursor", "capacity", "evicted", "dropped",
// "persistenceFailed", "records", "nextCursor" (null when absent),
// "resumeCursor", "reset"; compact, every key always written.
void write_json(json::Writer& w, const TracePage& page);
std::string to_json(const TracePage& page);

// The filters of a history query as the compact JSON array [requestId,
// connectionId, actorName, actorId, outcome, fromMs, toMs], null for an
// absent filter: equal filters give equal texts.
std::string history_filters(const history::HistoryQuery& query);

// The caller has already bounded the token's length.
Result<ReplayPlan> plan_replay(std::string_view project_id, const std::optional<std::string>& token,
                               const TraceMeta& meta);
TracePage build_replay_page(const ReplayPlan& plan, std::uint64_t limit, std::vector<TraceRecord> rows);

Result<HistoryPlan> plan_history(std::string_view project_id, const history::HistoryQuery& query,
                                 const TraceMeta& meta);
TracePage build_history_page(const HistoryPlan& plan, std::uint64_t limit, std::vector<TraceRecord> rows);

}  // namespace ostrel::request_traces::persistence::cursor
