/*
 * Turns a URL query string into a HistoryQuery and checks its values. Reading goes through one
 * table that ties keys to fields, while the range and length rules sit in validate, which stops at
 * the first one broken. Each failure there is built by trace_query_violation, so callers get the
 * same marking whichever rule failed.
 */
#include "request_traces/history.hpp"

#include <utility>

#include "actor/protocol.hpp"
#include "json/http_body.hpp"
#include "json/record.hpp"
#include "request_traces/query_error.hpp"

namespace ostrel::request_traces::history {
namespace {

// The static table is built on the first call and shared by later reads. limit is declared
// optional because its field is a plain integer, which keeps its default of 100 when the key is
// absent.
const json::Record<HistoryQuery>& history_query_json() {
  static const auto record = json::Record<HistoryQuery>("HistoryQuery")
                                 .field("requestId", &HistoryQuery::request_id)
                                 .field("connectionId", &HistoryQuery::connection_id)
                                 .field("actorName", &HistoryQuery::actor_name)
                                 .field("actorId", &HistoryQuery::actor_id)
                                 .field("outcome", &HistoryQuery::outcome)
                                 .field("fromMs", &HistoryQuery::from_ms)
                                 .field("toMs", &HistoryQuery::to_ms)
                                 .optional("limit", &HistoryQuery::limit)
                                 .field("cursor", &HistoryQuery::cursor)
                                 .no_positional();
  return record;
}

// An absent filter passes, but a present one must hold 1 to 256 bytes, so "requestId=" is rejected
// rather than treated as no filter.
bool bad_filter_id(const std::optional<std::string>& id) {
  return id && (id->empty() || id->size() > kMaxFilterIdBytes);
}

bool bad_time(const std::optional<std::uint64_t>& ms) { return ms && *ms > kMaxQueryTimeMs; }

}  // namespace

Error trace_query_violation(std::string message) {
  return persistence::invalid_trace_query(Error(std::move(message), ErrorKind::invalid_input));
}

Status HistoryQuery::validate() const {
  if (bad_filter_id(request_id) || bad_filter_id(connection_id))
    return fail(trace_query_violation("invalid request or connection ID"));
  if (limit < 1 || limit > kMaxPageLimit) return fail(trace_query_violation("limit must be between 1 and 500"));
  if (cursor && (cursor->empty() || cursor->size() > kMaxCursorBytes))
    return fail(trace_query_violation("invalid history cursor"));
  if (bad_time(from_ms) || bad_time(to_ms)) return fail(trace_query_violation("invalid timestamp"));
  // Equal bounds pass: both ends are inclusive, so 5 to 5 still selects one millisecond.
  if (from_ms && to_ms && *from_ms > *to_ms) return fail(trace_query_violation("fromMs must not exceed toMs"));
  actor::ActorKey key{"history", actor_name.value_or("Actor"), actor_id.value_or("actor")};
  // The key's own error is rebuilt from its message so that it carries the same marking as the
  // other violations.
  if (Status checked = key.validate(); !checked)
    return fail(trace_query_violation(checked.error().message()));
  return {};
}

bool read_json(json::Decoder& d, HistoryQuery& out) { return history_query_json().read(d, out); }

Result<HistoryQuery> read_history_query(std::string_view query) { return json::read_query<HistoryQuery>(query); }

}  // namespace ostrel::request_traces::history
