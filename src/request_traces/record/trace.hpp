// Request traces: what a host reports about an actor invocation or a socket
// event it handled (RequestTrace, as it travels in the request_traces
// command), the event the control plane stores for it (TraceEvent) and the
// stored event with its position (TraceRecord).
//
// RequestTrace
// JSON form, compact, keys in this order: "stateVersion" (left out when
// absent), "projectId", "requestId", "actorName", "actorId", "kind",
// "operation", "connectionId" (null when absent), "startedAtMs",
// "routingMs", "durationMs", "queueWaitMs" (null when absent), "hostState",
// "outcome", "metadata" (left out when absent). Non-finite floats are written
// as null.
//
// Reading ignores undeclared keys; "stateVersion", "connectionId",
// "queueWaitMs" and "metadata" read as absent when missing or null;
// "hostState" reads as warm when missing; every other key is required. Each
// NUL in "operation" and "connectionId" reads as U+FFFD: the stores keep
// those two as text columns, and PostgreSQL's text cannot hold NUL, so one
// such trace would fail its whole batch. (The request ID, whose characters
// are not restricted, is kept as bytes and read unchanged.)
//
// TraceEvent: "eventId", "hostId", "sessionId", then the trace's keys at the
// same level, as above (the stored event text). TraceRecord: "sequence",
// then the event's keys. Reading an event requires its three identifiers and
// reads the rest as a trace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "request_tracking/tracker.hpp"

namespace ostrel::request_traces {

using request_tracking::HostState;
using request_tracking::RequestOutcome;

// An actor invocation ("method") or a socket event of a browser WebSocket
// connection ("websocket").
enum class RequestKind { method = 0, websocket = 1 };

std::string_view to_string(RequestKind kind);

struct RequestTrace {
  std::optional<std::uint64_t> state_version;
  std::string project_id;
  std::string request_id;
  std::string actor_name;
  std::string actor_id;
  RequestKind kind = RequestKind::method;
  std::string operation;
  std::optional<std::string> connection_id;
  std::uint64_t started_at_ms = 0;
  double routing_ms = 0;
  double duration_ms = 0;
  std::optional<double> queue_wait_ms;
  HostState host_state = HostState::warm;
  RequestOutcome outcome = RequestOutcome::completed;
  std::optional<nlohmann::json> metadata;

  // The first violation, in this order: the actor key (its own message),
  // "invalid trace request ID" (1..256 bytes), "invalid trace operation"
  // (1..256 bytes), "invalid trace connection ID" (at most 256 bytes),
  // "invalid routing duration", "invalid trace duration" (finite and not
  // negative; -0.0 passes), "invalid trace queue wait" (finite, not negative,
  // at most the duration), "trace metadata exceeds 4096 bytes" (of compact
  // JSON). Only lengths and numbers are looked at beyond the actor key.
  Status validate() const;

  friend bool operator==(const RequestTrace&, const RequestTrace&) = default;
};

inline constexpr std::size_t kMaxTraceTextBytes = 256;
inline constexpr std::size_t kMaxTraceMetadataBytes = 4096;

// An accepted trace with the identifiers the control plane gives it: a fresh
// event ID (a random UUID) and the sending host's identity, never taken from
// the trace itself.
struct TraceEvent {
  std::string event_id;
  std::string host_id;
  std::string session_id;
  RequestTrace trace;

  friend bool operator==(const TraceEvent&, const TraceEvent&) = default;
};

// A stored event with the position its store gave it.
struct TraceRecord {
  std::uint64_t sequence = 0;
  TraceEvent event;

  friend bool operator==(const TraceRecord&, const TraceRecord&) = default;
};

bool read_json(json::Decoder& d, RequestKind& out);
void write_json(json::Writer& w, RequestKind kind);
bool read_json(json::Decoder& d, RequestTrace& out);
void write_json(json::Writer& w, const RequestTrace& trace);

bool read_json(json::Decoder& d, TraceEvent& out);
void write_json(json::Writer& w, const TraceEvent& event);
void write_json(json::Writer& w, const TraceRecord& record);

// A whole JSON text ("trailing characters" when more than whitespace follows).
Result<RequestTrace> request_trace_from_json(std::string_view text);
Result<TraceEvent> trace_event_from_json(std::string_view text);
std::string to_json(const RequestTrace& trace);
std::string to_json(const TraceEvent& event);
std::string to_json(const TraceRecord& record);

}  // namespace ostrel::request_traces
