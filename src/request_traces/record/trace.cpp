/*
 * Describes the JSON form of traces, events and records as static tables and checks a trace's
 * limits. The tables nest by copying: the event's table takes in the trace's members, and the
 * record's table takes in the event's, so the keys end up on one level while the structs stay
 * nested. The read, write and text functions all go through these tables, which keeps both
 * directions in agreement. Reading a RequestTrace also replaces NUL bytes, while validation is a
 * separate step that the readers here do not run.
 */
#include "request_traces/record/trace.hpp"

#include <cmath>

#include "actor/protocol.hpp"
#include "json/record.hpp"
#include "json/value.hpp"

namespace ostrel::request_traces {
namespace {

// Declares the members of `inner` on `outer` at the same level, read from and
// written to the part `part` of the outer record (the trace inside an event).
template <class T, class U>
void embed(json::Record<T>& outer, U T::*part, const json::Record<U>& inner) {
  // Members are appended in order, so the inner keys follow whatever the outer record declared
  // before the call. Only members are copied: settings such as ignore_unknown must be set on the
  // outer record itself.
  for (const json::detail::MemberSpec& member : inner.spec().members) {
    json::detail::MemberSpec copy = member;
    // The copied reader receives a pointer to the outer struct and shifts it to the part before
    // calling the original. For "requestId" in an event, a TraceEvent pointer becomes a pointer to
    // its trace. The original is captured by value, so the copy does not depend on the inner
    // table.
    copy.read = [part, read = member.read](json::Decoder& d, void* record) {
      return read(d, &(static_cast<T*>(record)->*part));
    };
    // A missing writer must stay missing; wrapping it would make the member look writable and then
    // call an empty function.
    if (member.write) {
      copy.write = [part, write = member.write](json::Writer& w, const void* record) {
        write(w, &(static_cast<const T*>(record)->*part));
      };
    }
    if (member.omit) {
      copy.omit = [part, omit = member.omit](const void* record) {
        return omit(&(static_cast<const T*>(record)->*part));
      };
    }
    outer.mutable_spec().members.push_back(std::move(copy));
  }
}

const json::Variants<RequestKind>& request_kind_json() {
  static const auto variants = json::Variants<RequestKind>("RequestKind")
                                   .value("method", RequestKind::method)
                                   .value("websocket", RequestKind::websocket);
  return variants;
}

// The order of the fields here is the order of the written keys. The metadata writer dereferences
// the optional without a test and relies on the omit_if after it to skip absent metadata.
const json::Record<RequestTrace>& request_trace_json() {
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

// Built inside a lambda because embed has to modify the record before it becomes const.
const json::Record<TraceEvent>& trace_event_json() {
  static const auto record = [] {
    auto r = json::Record<TraceEvent>("TraceEvent")
                 .field("eventId", &TraceEvent::event_id)
                 .field("hostId", &TraceEvent::host_id)
                 .field("sessionId", &TraceEvent::session_id)
                 .ignore_unknown()
                 .no_positional();
    embed(r, &TraceEvent::trace, request_trace_json());
    return r;
  }();
  return record;
}

// The event's members already include the trace's, so one embed flattens both levels; a trace
// member's accessor then shifts twice, from record to event and from event to trace.
const json::Record<TraceRecord>& trace_record_json() {
  static const auto record = [] {
    auto r = json::Record<TraceRecord>("TraceRecord").field("sequence", &TraceRecord::sequence).no_positional();
    embed(r, &TraceRecord::event, trace_event_json());
    return r;
  }();
  return record;
}

// NaN is refused by isfinite; infinities are too, though positive infinity would pass the
// comparison alone.
bool finite_and_not_negative(double value) { return std::isfinite(value) && value >= 0; }

// Each NUL byte of `text` as U+FFFD.
void replace_nul_bytes(std::string& text) {
  if (text.find('\0') == std::string::npos) return;
  std::string out;
  // Each replaced byte grows the text by two, so the extra 8 bytes cover four NULs before the
  // string must grow again.
  out.reserve(text.size() + 8);
  for (const char c : text) {
    if (c == '\0') {
      // U+FFFD takes three bytes in UTF-8. A 256-byte operation with one NUL becomes 258 bytes,
      // which validate then refuses.
      out += "\xEF\xBF\xBD";
    } else {
      out.push_back(c);
    }
  }
  text = std::move(out);
}

// A trace as a host sent it, with the texts the stores keep as text columns
// (PostgreSQL's text holds no NUL) cleared of NUL bytes.
void without_nul_bytes(RequestTrace& trace) {
  replace_nul_bytes(trace.operation);
  if (trace.connection_id) replace_nul_bytes(*trace.connection_id);
}

Status invalid(const char* message) { return fail(message, ErrorKind::invalid_input); }

}  // namespace

// Checks run in a fixed order and stop at the first violation, so a trace with several faults
// reports just one. Text sizes are counted in bytes, not characters.
Status RequestTrace::validate() const {
  TRY((actor::ActorKey{project_id, actor_name, actor_id}.validate()));
  if (request_id.empty() || request_id.size() > kMaxTraceTextBytes) return invalid("invalid trace request ID");
  if (operation.empty() || operation.size() > kMaxTraceTextBytes) return invalid("invalid trace operation");
  // Unlike the request ID and the operation, a connection ID may be present and empty.
  if (connection_id && connection_id->size() > kMaxTraceTextBytes) return invalid("invalid trace connection ID");
  if (!finite_and_not_negative(routing_ms)) return invalid("invalid routing duration");
  if (!finite_and_not_negative(duration_ms)) return invalid("invalid trace duration");
  // Comes after the duration check, so the duration compared with is known to be finite. With a
  // duration of 12.5, a wait of 12.5 passes and 12.6 does not.
  if (queue_wait_ms && (!finite_and_not_negative(*queue_wait_ms) || *queue_wait_ms > duration_ms))
    return invalid("invalid trace queue wait");
  // Serializes the metadata just to measure it, which is why this costlier check comes last.
  // Exactly 4096 bytes still pass.
  if (metadata && json::dump(*metadata).size() > kMaxTraceMetadataBytes)
    return fail("trace metadata exceeds " + std::to_string(kMaxTraceMetadataBytes) + " bytes", ErrorKind::invalid_input);
  return {};
}

// Uses the JSON table, so the text here and the value of "kind" cannot drift apart.
std::string_view to_string(RequestKind kind) { return request_kind_json().text(kind); }

bool read_json(json::Decoder& d, RequestKind& out) { return request_kind_json().read(d, out); }
void write_json(json::Writer& w, RequestKind kind) { request_kind_json().write(w, kind); }
// NUL bytes are replaced only after the whole trace was read; on failure the output should not be
// used.
bool read_json(json::Decoder& d, RequestTrace& out) {
  if (!request_trace_json().read(d, out)) return false;
  without_nul_bytes(out);
  return true;
}
void write_json(json::Writer& w, const RequestTrace& trace) { request_trace_json().write(w, trace); }
bool read_json(json::Decoder& d, TraceEvent& out) { return trace_event_json().read(d, out); }
void write_json(json::Writer& w, const TraceEvent& event) { trace_event_json().write(w, event); }
void write_json(json::Writer& w, const TraceRecord& record) { trace_record_json().write(w, record); }

Result<RequestTrace> request_trace_from_json(std::string_view text) {
  Result<RequestTrace> trace = json::read<RequestTrace>(text, request_trace_json());
  // Needed here as well, because json::read gets the table directly and does not pass through
  // read_json above.
  if (trace) without_nul_bytes(*trace);
  return trace;
}
Result<TraceEvent> trace_event_from_json(std::string_view text) {
  return json::read<TraceEvent>(text, trace_event_json());
}
std::string to_json(const RequestTrace& trace) { return json::write(trace, request_trace_json()); }
std::string to_json(const TraceEvent& event) { return json::write(event, trace_event_json()); }
std::string to_json(const TraceRecord& record) { return json::write(record, trace_record_json()); }

}  // namespace ostrel::request_traces
