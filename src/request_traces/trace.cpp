/*
 * Converts request traces and their kind to and from JSON through two declarative tables. Reading
 * and writing share a table, so a key or name changed there changes in both directions at once.
 * The public functions only forward to these tables, which are built on first use and then kept
 * for the life of the process.
 */
#include "request_traces/trace.hpp"

#include "json/record.hpp"
#include "json/value.hpp"

namespace ostrel::request_traces {
namespace {

// The names here also serve to_string, so the text form and the JSON form of a kind cannot differ.
const json::Variants<RequestKind>& request_kind_json() {
  static const auto variants = json::Variants<RequestKind>("RequestKind")
                                   .value("method", RequestKind::method)
                                   .value("websocket", RequestKind::websocket);
  return variants;
}

const json::Record<RequestTrace>& request_trace_json() {
  // The order of the fields is the order of the written keys, and each omit_if or written_by
  // applies to the field just before it. The metadata writer dereferences the optional without a
  // check, so it depends on the omit_if beside it to skip an absent value. connectionId and
  // queueWaitMs have no omit_if and are therefore written as null. A trace with neither state
  // version nor metadata starts at "projectId" and ends at "outcome".
  static const auto record =
      json::Record<RequestTrace>("RequestTrace")
          .field("stateVersion", &RequestTrace::state_version)
          .omit_if([](const RequestTrace& t) { return !t.state_version; })
          .field("projectId", &RequestTrace::project_id)
          .field("requestId", &RequestTrace::request_id)
          .field("actorName", &RequestTrace::actor_name)
          .field("actorId", &RequestTrace::actor_id)
          .field("kind", &RequestTrace::kind)
          .field("operation", &RequestTrace::operation)
          .field("connectionId", &RequestTrace::connection_id)
          .field("startedAtMs", &RequestTrace::started_at_ms)
          .field("routingMs", &RequestTrace::routing_ms)
          .field("durationMs", &RequestTrace::duration_ms)
          .field("queueWaitMs", &RequestTrace::queue_wait_ms)
          .optional("hostState", &RequestTrace::host_state)
          .field("outcome", &RequestTrace::outcome)
          .field("metadata", &RequestTrace::metadata, json::nullable<nlohmann::json>(json::DefaultReader<json::Value>{}))
          .written_by([](json::Writer& w, const RequestTrace& t) { json::write_json(w, *t.metadata); })
          .omit_if([](const RequestTrace& t) { return !t.metadata; })
          .ignore_unknown();
  return record;
}

}  // namespace

std::string_view to_string(RequestKind kind) { return request_kind_json().text(kind); }

bool read_json(json::Decoder& d, RequestKind& out) { return request_kind_json().read(d, out); }
void write_json(json::Writer& w, RequestKind kind) { request_kind_json().write(w, kind); }
bool read_json(json::Decoder& d, RequestTrace& out) { return request_trace_json().read(d, out); }
void write_json(json::Writer& w, const RequestTrace& trace) { request_trace_json().write(w, trace); }

Result<RequestTrace> request_trace_from_json(std::string_view text) {
  return json::read<RequestTrace>(text, request_trace_json());
}
std::string to_json(const RequestTrace& trace) { return json::write(trace, request_trace_json()); }

}  // namespace ostrel::request_traces
