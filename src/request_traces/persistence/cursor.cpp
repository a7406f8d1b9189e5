/*
 * Encodes and decodes the paging tokens, decides from a token and the project's TraceMeta how a
 * read proceeds, and shapes the fetched rows into a page. A plan ends in one of three ways: the
 * token is accepted, it is stale and the read starts over with reset set, or it is refused with an
 * error. The build step must get the plan that the rows were fetched with, since the page's tokens
 * are made from that plan's meta. The one row fetched beyond the limit tells it whether more rows
 * remain.
 */
#include "request_traces/persistence/cursor.hpp"

#include <algorithm>
#include <utility>

#include "json/base64.hpp"
#include "json/record.hpp"
#include "request_traces/query_error.hpp"

namespace ostrel::request_traces::persistence::cursor {
namespace {

const json::Record<ReplayCursor>& replay_cursor_json() {
  static const auto record = json::Record<ReplayCursor>("ReplayCursor")
                                 .field("project_id", &ReplayCursor::project_id)
                                 .field("generation", &ReplayCursor::generation)
                                 .field("position", &ReplayCursor::position)
                                 .ignore_unknown();
  return record;
}

const json::Record<HistoryCursor>& history_cursor_json() {
  static const auto record = json::Record<HistoryCursor>("HistoryCursor")
                                 .field("project_id", &HistoryCursor::project_id)
                                 .field("generation", &HistoryCursor::generation)
                                 .field("watermark", &HistoryCursor::watermark)
                                 .field("pruned", &HistoryCursor::pruned)
                                 .field("time", &HistoryCursor::time)
                                 .field("sequence", &HistoryCursor::sequence)
                                 .field("filters", &HistoryCursor::filters);
  return record;
}

// Undoes the encoding in two steps, base64 and then JSON; TRY returns early when the first one
// fails.
template <class T, class R>
Result<T> decode_token(std::string_view token, const R& record) {
  std::string text = TRY(json::base64_decode(token, json::kBase64Url));
  return json::read<T>(text, record);
}

// The refusal of a token: the decoding failure is not passed on.
Error refused_token() { return Error(kInvalidTraceQuery, ErrorKind::invalid_trace_query); }

// Fills what both page kinds share and cuts off the extra row. Callers must compare rows.size()
// with the limit before moving the rows in here, as the page no longer shows whether there was one
// more.
TracePage page_of(const TraceMeta& meta, std::uint64_t limit, std::vector<TraceRecord> rows, bool reset) {
  TracePage page;
  page.epoch = meta.generation;
  page.capacity = limit;
  page.evicted = meta.evicted;
  if (rows.size() > limit) rows.resize(limit);
  page.records = std::move(rows);
  page.reset = reset;
  return page;
}

}  // namespace

Status ReplayRequest::validate() const {
  if (limit < 1 || limit > history::kMaxPageLimit) return fail(history::trace_query_violation("invalid replay limit"));
  if (cursor && cursor->size() > history::kMaxCursorBytes)
    return fail(history::trace_query_violation("invalid replay cursor"));
  return {};
}

// The same token form serves live readers and both page builders, so a history page's
// resume_cursor can be handed to a replay.
std::string ReplayCursor::encode(std::string_view project_id, std::string_view generation, std::uint64_t position) {
  ReplayCursor cursor{std::string(project_id), std::string(generation), position};
  return json::base64_encode(json::write(cursor, replay_cursor_json()), json::kBase64Url);
}

Result<ReplayCursor> ReplayCursor::decode(std::string_view token) {
  return decode_token<ReplayCursor>(token, replay_cursor_json());
}

std::string HistoryCursor::encode() const {
  return json::base64_encode(json::write(*this, history_cursor_json()), json::kBase64Url);
}

Result<HistoryCursor> HistoryCursor::decode(std::string_view token) {
  return decode_token<HistoryCursor>(token, history_cursor_json());
}

void write_json(json::Writer& w, const TracePage& page) {
  w.begin_object();
  w.key("epoch");
  w.string(page.epoch);
  w.key("cursor");
  w.u64(page.cursor);
  w.key("capacity");
  w.u64(page.capacity);
  w.key("evicted");
  w.u64(page.evicted);
  w.key("dropped");
  w.u64(page.dropped);
  w.key("persistenceFailed");
  w.boolean(page.persistence_failed);
  w.key("records");
  w.begin_array();
  for (const TraceRecord& record : page.records) request_traces::write_json(w, record);
  w.end_array();
  w.key("nextCursor");
  json::write_json(w, page.next_cursor);
  w.key("resumeCursor");
  w.string(page.resume_cursor);
  w.key("reset");
  w.boolean(page.reset);
  w.end_object();
}

std::string to_json(const TracePage& page) { return json::to_json(page); }

// The limit and the cursor are left out on purpose. A reader may change the page size between
// pages without its token being refused, and a filter change is still noticed by comparing this
// text.
std::string history_filters(const history::HistoryQuery& query) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  json::write_json(w, query.request_id);
  json::write_json(w, query.connection_id);
  json::write_json(w, query.actor_name);
  json::write_json(w, query.actor_id);
  json::write_json(w, query.outcome);
  json::write_json(w, query.from_ms);
  json::write_json(w, query.to_ms);
  w.end_array();
  return out;
}

Result<ReplayPlan> plan_replay(std::string_view project_id, const std::optional<std::string>& token,
                               const TraceMeta& meta) {
  ReplayPlan plan;
  plan.project_id = std::string(project_id);
  plan.meta = meta;
  if (!token) return plan;
  Result<ReplayCursor> cursor = ReplayCursor::decode(*token);
  // The failed decode is tested first because the other operands dereference the result.
  if (!cursor || cursor->project_id != project_id || cursor->position > kMaxCursorPosition)
    return fail(refused_token());
  // Positions of different generations cannot be compared, so this comes before the checks against
  // head and pruned. A token from another generation restarts the reader instead of failing.
  if (cursor->generation != meta.generation) {
    plan.reset = true;
    return plan;
  }
  // A position above head was never assigned in this generation, so the token cannot be a real
  // one.
  if (cursor->position > meta.head) return fail(refused_token());
  // Equality is fine because reading continues after the position. With pruned at 10, a token at
  // 10 needs 11 onwards and loses nothing, while a token at 9 needs 10, which may be gone.
  if (cursor->position < meta.pruned) {
    plan.reset = true;
    return plan;
  }
  plan.resume = true;
  plan.position = cursor->position;
  return plan;
}

TracePage build_replay_page(const ReplayPlan& plan, std::uint64_t limit, std::vector<TraceRecord> rows) {
  // Only a resumed read runs in ascending order, so only there can the last kept row serve as the
  // place to continue. A fresh read is newest first and gets no next_cursor, even when older rows
  // were cut off. The limit test keeps back() from being called on an empty page.
  const bool waiting = plan.resume && rows.size() > limit && limit > 0;
  TracePage page = page_of(plan.meta, limit, std::move(rows), plan.reset);
  // With limit 2 and rows at 5, 6 and 7, the page keeps 5 and 6 and the cursor is 6, so the next
  // read begins at 7. Once nothing is waiting, the cursor moves to head.
  page.cursor = waiting ? page.records.back().sequence : plan.meta.head;
  page.resume_cursor = ReplayCursor::encode(plan.project_id, plan.meta.generation, page.cursor);
  if (waiting) page.next_cursor = page.resume_cursor;
  return page;
}

Result<HistoryPlan> plan_history(std::string_view project_id, const history::HistoryQuery& query,
                                 const TraceMeta& meta) {
  HistoryPlan plan;
  plan.project_id = std::string(project_id);
  plan.meta = meta;
  // Set before the token is examined, since the token's own filters are compared with this text
  // below.
  plan.filters = history_filters(query);
  plan.watermark = meta.head;
  if (!query.cursor) return plan;
  Result<HistoryCursor> cursor = HistoryCursor::decode(*query.cursor);
  // These checks need only the token and the query. Sequence 0 is refused because a continuation
  // must name a row, and that row cannot lie above the watermark the listing is bound to.
  if (!cursor || cursor->project_id != project_id || cursor->generation.empty() ||
      cursor->generation.size() > kMaxGenerationBytes || cursor->watermark > kMaxCursorPosition ||
      cursor->pruned > cursor->watermark || cursor->sequence == 0 || cursor->sequence > cursor->watermark ||
      cursor->time > history::kMaxQueryTimeMs || cursor->filters != plan.filters)
    return fail(refused_token());
  if (cursor->generation != meta.generation) {
    plan.reset = true;
    return plan;
  }
  // Neither value may be ahead of the current bookkeeping within one generation, so such a token
  // is refused, not reset.
  if (cursor->watermark > meta.head || cursor->pruned > meta.pruned) return fail(refused_token());
  // Pruning has advanced since the listing began, so rows still to be listed may be gone. The plan
  // keeps the current head as watermark and has no cursor, which gives a first page again.
  if (cursor->pruned < meta.pruned) {
    plan.reset = true;
    return plan;
  }
  // Keeping the first page's watermark holds events stored since then out of the later pages.
  plan.watermark = cursor->watermark;
  plan.cursor = std::move(*cursor);
  return plan;
}

TracePage build_history_page(const HistoryPlan& plan, std::uint64_t limit, std::vector<TraceRecord> rows) {
  const bool older = rows.size() > limit && limit > 0;
  TracePage page = page_of(plan.meta, limit, std::move(rows), plan.reset);
  page.cursor = plan.watermark;
  // Built from the watermark rather than from a row, so a live reader starting from any page of
  // the listing receives what was stored after the listing began.
  page.resume_cursor = ReplayCursor::encode(plan.project_id, plan.meta.generation, plan.watermark);
  if (older) {
    const TraceRecord& last = page.records.back();
    // The members are filled by position, and four neighbours are plain integers, so a swapped
    // pair would still compile. With limit 2 and rows at 9, 8 and 7, the token names 8, and 7 is
    // fetched again as the next page's first row.
    page.next_cursor = HistoryCursor{plan.project_id,     plan.meta.generation,
                                     plan.watermark,      plan.meta.pruned,
                                     last.event.trace.started_at_ms, last.sequence,
                                     plan.filters}
                           .encode();
  }
  return page;
}

}  // namespace ostrel::request_traces::persistence::cursor
