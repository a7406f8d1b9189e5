// One request trace: what a host reports about an actor invocation or a
// socket event it handled, as it travels in the request_traces command.
//
// JSON form, compact, keys in this order: "stateVersion" (left out when
// absent), "projectId", "requestId", "actorName", "actorId", "kind",
// "operation", "connectionId" (null when absent), "startedAtMs",
// "routingMs", "durationMs", "queueWaitMs" (null when absent), "hostState",
// "outcome", "metadata" (left out when absent). Non-finite floats are written
// as null.
//
// Reading ignores undeclared keys; "stateVersion", "connectionId",
// "queueWaitMs" and "metadata" read as absent when missing or null;
// "hostState" reads as warm when missing; every other key is required.
#pragma once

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

  friend bool operator==(const RequestTrace&, const RequestTrace&) = default;
};

bool read_json(json::Decoder& d, RequestKind& out);
void write_json(json::Writer& w, RequestKind kind);
bool read_json(json::Decoder& d, RequestTrace& out);
void write_json(json::Writer& w, const RequestTrace& trace);

// A whole JSON text ("trailing characters" when more than whitespace follows).
Result<RequestTrace> request_trace_from_json(std::string_view text);
std::string to_json(const RequestTrace& trace);

}  // namespace ostrel::request_traces
