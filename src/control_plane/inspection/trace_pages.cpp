/*
 * Answers the pages backed by the trace store and writes their JSON. The three analytics pages are
 * thin calls of analytics_page, which reads and checks the query, calls one persistence operation
 * and passes its result to analytics_json, where the result type selects the write_json overload.
 * list_requests follows the same order by hand, because it joins two store answers into one page.
 */
#include "control_plane/inspection/trace_pages.hpp"

#include <utility>

#include "control_plane/inspection/front.hpp"
#include "json/value.hpp"
#include "request_traces/history.hpp"
#include "request_traces/persistence/cursor.hpp"
#include "request_traces/persistence/persistence.hpp"

namespace ostrel::control_plane::inspection {

namespace {

using request_traces::metrics::ClassMetrics;
using request_traces::metrics::OverviewMetrics;
using request_traces::metrics::QueueWaitQuery;
using request_traces::metrics::QueueWaitRow;
using request_traces::metrics::SocketSession;
using request_traces::metrics::TimeRange;
using request_traces::persistence::TracePersistence;

// Writes one complete object, so the caller can place it either after a key or as an array
// element.
void write_class_metrics(json::Writer& w, const ClassMetrics& figures) {
  w.begin_object();
  w.key("actorName");
  w.string(figures.actor_name);
  w.key("count");
  w.i64(figures.count);
  w.key("success");
  // The success figure and both p95 figures go through json::write_json, which writes null when
  // there is no number; the key stays, so the object keeps the same five members.
  json::write_json(w, figures.success);
  w.key("p95");
  json::write_json(w, figures.p95);
  w.key("queueP95");
  json::write_json(w, figures.queue_p95);
  w.end_object();
}

// The steps shared by the three analytics pages: the front, the record's own
// check, one call of the persistence operation `op`, the body.
template <class Q, class R>
http::awaitable<http::Response> analytics_page(InspectionState state, http::Request request,
                                               Result<Q> (*read)(std::string_view),
                                               http::awaitable<Result<R>> (TracePersistence::*op)(std::string,
                                                                                                  Q)) {
  // Q has to be named: page_front takes the reader as a plain callable, from which the record type
  // cannot be deduced. An error here is already a finished reply and skips trace_query_error.
  auto input = page_front<Q>(request, read);
  if (!input) co_return std::move(input.error());
  // Checked before the store is asked, so a record that breaks its own rules costs no store call.
  if (Status valid = input->query.validate(); !valid) co_return trace_query_error(valid.error()).response();
  // This is only a reference. The state parameter lives in the coroutine's frame and keeps its
  // trace store handle while the call below is suspended.
  TracePersistence& persistence = *state.inspector.traces.persistence();
  // Both parts of input are moved away here, so nothing after this line may read them.
  Result<R> result = co_await (persistence.*op)(std::move(input->project_id), std::move(input->query));
  if (!result) co_return trace_query_error(result.error()).response();
  co_return page_reply(analytics_json(*result));
}

}  // namespace

// Two classes give {"total":{...},"classes":[{...},{...}]}; with no classes the array is still
// written, as [].
void write_json(json::Writer& w, const OverviewMetrics& overview) {
  w.begin_object();
  w.key("total");
  write_class_metrics(w, overview.total);
  w.key("classes");
  w.begin_array();
  for (const ClassMetrics& figures : overview.classes) write_class_metrics(w, figures);
  w.end_array();
  w.end_object();
}

// Rows keep the order they have in the vector, and no rows give [] rather than null.
void write_json(json::Writer& w, const std::vector<QueueWaitRow>& rows) {
  w.begin_array();
  for (const QueueWaitRow& row : rows) {
    w.begin_object();
    w.key("actorName");
    w.string(row.actor_name);
    w.key("actorId");
    w.string(row.actor_id);
    w.key("admitted");
    w.i64(row.admitted);
    w.key("averageMs");
    w.f64(row.average_ms);
    w.key("maxMs");
    w.f64(row.max_ms);
    w.end_object();
  }
  w.end_array();
}

void write_json(json::Writer& w, const std::vector<SocketSession>& sessions) {
  w.begin_array();
  for (const SocketSession& session : sessions) {
    w.begin_object();
    w.key("connectionId");
    w.string(session.connection_id);
    w.key("actorName");
    w.string(session.actor_name);
    w.key("actorId");
    w.string(session.actor_id);
    w.key("hostId");
    json::write_json(w, session.host_id);
    w.key("openedAtMs");
    json::write_json(w, session.opened_at_ms);
    w.key("closedAtMs");
    json::write_json(w, session.closed_at_ms);
    w.key("lastSeenMs");
    json::write_json(w, session.last_seen_ms);
    w.key("messages");
    w.i64(session.messages);
    w.key("failures");
    w.i64(session.failures);
    // Key and value are written together inside the test, since a key without a value would break
    // the object. The members above keep their key in every session.
    if (session.metadata) {
      w.key("metadata");
      json::write_json(w, *session.metadata);
    }
    w.end_object();
  }
  w.end_array();
}

// Makes two store calls, the page and then the project's status. If the second fails, the page
// already read is dropped and the error is the reply.
http::awaitable<http::Response> list_requests(InspectionState state, http::Request request) {
  auto input =
      page_front<request_traces::history::HistoryQuery>(request, request_traces::history::read_history_query);
  if (!input) co_return std::move(input.error());
  if (Status valid = input->query.validate(); !valid) co_return trace_query_error(valid.error()).response();
  TracePersistence& persistence = *state.inspector.traces.persistence();
  // The project ID is copied here because the status call still needs it; that later call is its
  // last use and moves it.
  auto page = co_await persistence.history(input->project_id, std::move(input->query));
  if (!page) co_return trace_query_error(page.error()).response();
  auto status = co_await persistence.status(std::move(input->project_id));
  if (!status) co_return trace_query_error(status.error()).response();
  // These two fields come from the status, not from the history call, so they must be set before
  // to_json writes the page. They describe the project at the later read, not at the moment the
  // page was taken.
  page->dropped = status->dropped;
  page->persistence_failed = status->persistence_failed;
  co_return page_reply(request_traces::persistence::cursor::to_json(*page));
}

// Shares its query reader with list_websockets; the two differ in the operation they call and in
// the result type, which picks the body's writer.
http::awaitable<http::Response> metrics(InspectionState state, http::Request request) {
  co_return co_await analytics_page<TimeRange, OverviewMetrics>(std::move(state), std::move(request),
                                                                request_traces::metrics::read_time_range,
                                                                &TracePersistence::metrics);
}

// Has its own record type and reader, so the checks applied are those of QueueWaitQuery::validate
// and not those of TimeRange.
http::awaitable<http::Response> queue_waits(InspectionState state, http::Request request) {
  co_return co_await analytics_page<QueueWaitQuery, std::vector<QueueWaitRow>>(
      std::move(state), std::move(request), request_traces::metrics::read_queue_wait_query,
      &TracePersistence::queue_waits);
}

http::awaitable<http::Response> list_websockets(InspectionState state, http::Request request) {
  co_return co_await analytics_page<TimeRange, std::vector<SocketSession>>(
      std::move(state), std::move(request), request_traces::metrics::read_time_range,
      &TracePersistence::websockets);
}

}  // namespace ostrel::control_plane::inspection
