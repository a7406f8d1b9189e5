/*
 * Reads and checks the queries of the analytics pages by borrowing the history query's rules. Each
 * validate copies its fields into a temporary HistoryQuery and returns that query's verdict, so
 * time and actor rules and their messages stay the same on all these pages.
 */
#include "request_traces/metrics.hpp"

#include "json/http_body.hpp"
#include "json/record.hpp"
#include "request_traces/history.hpp"

namespace ostrel::request_traces::metrics {
namespace {

const json::Record<TimeRange>& time_range_json() {
  static const auto record = json::Record<TimeRange>("TimeRange")
                                 .field("fromMs", &TimeRange::from_ms)
                                 .field("toMs", &TimeRange::to_ms)
                                 .no_positional();
  return record;
}

const json::Record<QueueWaitQuery>& queue_wait_query_json() {
  static const auto record = json::Record<QueueWaitQuery>("QueueWaitQuery")
                                 .field("fromMs", &QueueWaitQuery::from_ms)
                                 .field("toMs", &QueueWaitQuery::to_ms)
                                 .field("actorName", &QueueWaitQuery::actor_name)
                                 .no_positional();
  return record;
}

}  // namespace

// The fields left unset cannot fail: the limit stays at 100, within 1 to 500, and absent filters
// and cursor are skipped. Only the time checks can therefore reject a range.
Status TimeRange::validate() const {
  history::HistoryQuery query;
  query.from_ms = from_ms;
  query.to_ms = to_ms;
  return query.validate();
}

// An absent actor name passes, because the history check puts a valid placeholder in its place; a
// present one must satisfy the actor key rules.
Status QueueWaitQuery::validate() const {
  history::HistoryQuery query;
  query.from_ms = from_ms;
  query.to_ms = to_ms;
  query.actor_name = actor_name;
  return query.validate();
}

bool read_json(json::Decoder& d, TimeRange& out) { return time_range_json().read(d, out); }
bool read_json(json::Decoder& d, QueueWaitQuery& out) { return queue_wait_query_json().read(d, out); }

Result<TimeRange> read_time_range(std::string_view query) { return json::read_query<TimeRange>(query); }
Result<QueueWaitQuery> read_queue_wait_query(std::string_view query) {
  return json::read_query<QueueWaitQuery>(query);
}

}  // namespace ostrel::request_traces::metrics
