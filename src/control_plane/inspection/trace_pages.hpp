// The observe pages read from the trace store: the request history
// (GET ".../observe/requests", a TracePage) and the analytics pages over a
// time range (".../observe/metrics", ".../observe/queue-waits",
// ".../observe/websockets").
//
// Each runs the common front (front.hpp), checks its query record with the
// request history rules, asks the inspector's trace persistence once and
// answers 200 with the JSON body. Every failure after the query string was
// read goes through trace_query_error: a caller's fault (a check, a cursor
// the store refuses) is 400 with its own message, anything else 500. The
// store calls have no deadline of their own; the stores bound their work.
#pragma once

#include <string>
#include <vector>

#include "control_plane/inspection/inspector.hpp"
#include "http/message.hpp"
#include "json/writer.hpp"
#include "request_traces/metrics.hpp"

namespace ostrel::control_plane::inspection {

// The request history page: the HistoryQuery's page with the project's
// dropped count and persistence-failed flag from the store's status.
http::awaitable<http::Response> list_requests(InspectionState state, http::Request request);
// Request metrics per actor class over a TimeRange.
http::awaitable<http::Response> metrics(InspectionState state, http::Request request);
// Queue waits per actor instance for a QueueWaitQuery.
http::awaitable<http::Response> queue_waits(InspectionState state, http::Request request);
// The WebSocket sessions of a TimeRange.
http::awaitable<http::Response> list_websockets(InspectionState state, http::Request request);

// The bodies, members in this order; an absent or non-finite number is null.
//   OverviewMetrics: "total" (a ClassMetrics, actor name ""), "classes".
//   ClassMetrics: "actorName", "count", "success", "p95", "queueP95".
//   QueueWaitRow: "actorName", "actorId", "admitted", "averageMs", "maxMs".
//   SocketSession: "connectionId", "actorName", "actorId", "hostId",
//     "openedAtMs", "closedAtMs", "lastSeenMs", "messages", "failures",
//     "metadata" (left out when the session has none).
void write_json(json::Writer& w, const request_traces::metrics::OverviewMetrics& overview);
void write_json(json::Writer& w, const std::vector<request_traces::metrics::QueueWaitRow>& rows);
void write_json(json::Writer& w, const std::vector<request_traces::metrics::SocketSession>& sessions);

// One of the bodies above as compact JSON text.
template <class T>
std::string analytics_json(const T& result) {
  std::string out;
  json::Writer w(out);
  write_json(w, result);
  return out;
}

}  // namespace ostrel::control_plane::inspection
