/*
 * Turns the operation and outcome variants into the flat values that request tracking and logging
 * need, and answers operations that end without a run. Calls, activations and socket events are
 * all reduced to one invocation view, so a single log routine serves the three kinds. An outcome
 * is likewise mapped to a tracker result, a label and a copy for duplicate callers. Several of
 * these mappings go by variant index and hold only while the alternatives keep their declared
 * order.
 */
#include "host/operations.hpp"

#include <array>
#include <span>
#include <vector>

#include "core/log.hpp"

namespace ostrel::host {

using request_tracking::RequestOutcome;

namespace {

// The invocation log line is the actor runtime's event.
constexpr std::string_view kInvocationTarget = "ostrel::host::actor_runtime";
// A failed call's line in development log mode: under the development mode's
// target, so that its default filter shows it in the output of `ostrel dev`.
constexpr std::string_view kFailureTarget = "ostrel::dev::actor";

// One WARN line per failed call, with what the executor reported.
void log_failed_call(const actor::ActorInvocation& invocation, const OperationOutcome& outcome) {
  // Reroute and HostUnavailable do not count as failures, so they write no line. Past this test
  // the outcome is Failed or HostError, which is why the std::get in the else branch cannot throw.
  if (!outcome.is_failure() || !log::development_mode() || !log::enabled(log::Level::warn, kFailureTarget)) return;
  std::vector<log::Field> fields{
      {"actor", invocation.actor.actor_name + "/" + invocation.actor.actor_id},
      {"method", invocation.method},
      {"request_id", invocation.request_id},
  };
  if (const auto* failed = std::get_if<OperationOutcome::Failed>(&outcome.value)) {
    fields.emplace_back("code", failed->failure.code);
    fields.emplace_back("error", failed->failure.message);
    if (failed->stack) fields.emplace_back("stack", *failed->stack);
  } else {
    fields.emplace_back("error", std::get<OperationOutcome::HostError>(outcome.value).error);
  }
  log::write(log::Level::warn, kFailureTarget, "actor call failed", std::span(fields.data(), fields.size()));
}

}  // namespace

// Reordering the event's alternatives would change these names without a compile error. The views
// point at string literals, so they stay valid after the event is gone.
std::string_view socket_method(const actor::ActorSocketEvent& event) {
  switch (event.value.index()) {
    case 0:
      return "onConnect";
    case 1:
      return "onMessage";
    default:
      return "onDisconnect";
  }
}

// Returns a copy, arguments included for a call. An activation has no request ID of its own, so
// the word "activate" fills both that slot and the method.
actor::ActorInvocation ActorOperation::invocation() const {
  if (const auto* invoke = std::get_if<Invoke>(&value)) return invoke->invocation;
  if (const auto* activate = std::get_if<Activate>(&value)) {
    return actor::ActorInvocation("activate", activate->actor, "activate", {});
  }
  const auto& socket = std::get<SocketEvent>(value).invocation;
  return actor::ActorInvocation(socket.request_id, socket.actor, std::string(socket_method(socket.event)), {});
}

// The reference points into the variant, so it is valid only while this operation lives and its
// value is not replaced.
const actor::ActorKey& ActorOperation::actor() const {
  if (const auto* invoke = std::get_if<Invoke>(&value)) return invoke->invocation.actor;
  if (const auto* activate = std::get_if<Activate>(&value)) return activate->actor;
  return std::get<SocketEvent>(value).invocation.actor;
}

bool ActorOperation::is_socket_disconnect() const {
  const auto* socket = std::get_if<SocketEvent>(&value);
  return socket != nullptr && std::holds_alternative<actor::ActorSocketEvent::Disconnect>(socket->invocation.event.value);
}

std::optional<std::string> ActorOperation::connection_id() const {
  const auto* socket = std::get_if<SocketEvent>(&value);
  if (socket == nullptr) return std::nullopt;
  const auto& event = socket->invocation.event.value;
  if (const auto* c = std::get_if<actor::ActorSocketEvent::Connect>(&event)) return c->connection.id;
  if (const auto* m = std::get_if<actor::ActorSocketEvent::Message>(&event)) return m->connection_id;
  return std::get<actor::ActorSocketEvent::Disconnect>(event).connection.id;
}

// Index 1 (Failed) and index 4 (HostError) share the default, so the tracker does not tell a
// failed call from a host error; label() does.
RequestOutcome OperationOutcome::request_outcome() const {
  switch (value.index()) {
    case 0:
      return RequestOutcome::completed;
    case 2:
      return RequestOutcome::rerouted;
    case 3:
      return RequestOutcome::rejected;
    default:
      return RequestOutcome::failed;
  }
}

// The table must match the variant in order and length: index 3 is HostUnavailable and gives
// "host_unavailable". A sixth alternative without a sixth label would read past the end.
std::string_view OperationOutcome::label() const {
  static constexpr std::array<std::string_view, 5> kLabels{"completed", "failed", "reroute", "host_unavailable",
                                                           "host_error"};
  return kLabels[value.index()];
}

OperationOutcome OperationOutcome::for_duplicate() const {
  if (const auto* completed = std::get_if<Completed>(&value)) return OperationOutcome::completed({}, completed->result);
  return *this;
}

// Whole seconds and the remaining nanoseconds are converted apart, because a single nanosecond
// count above 2^53, about 104 days, no longer fits a double exactly. For 2.5 s the parts are 2 and
// 500000000, giving (2 + 0.5) * 1000 = 2500.
double millis(std::chrono::steady_clock::duration elapsed) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
  return (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

// The order matters: the tracker is finished before its observation is taken for the log, and the
// outcome is moved into the reply last because both earlier steps still read it.
void QueuedOperation::finish(std::shared_ptr<QueuedOperation> op, const HostId& host_id, OperationOutcome outcome) {
  op->tracker.finish(outcome.request_outcome());
  log_invocation(host_id, op->operation.invocation(), op->tracker.observation(), outcome);
  op->reply.send(std::move(outcome));
}

void log_invocation(const HostId& host_id, const actor::ActorInvocation& invocation,
                    const request_tracking::RequestObservation& o, const OperationOutcome& outcome) {
  // Runs before the level check below, since the failure line has its own target and level and may
  // be wanted when the INFO event is off.
  log_failed_call(invocation, outcome);
  if (!log::enabled(log::Level::info, kInvocationTarget)) return;
  std::vector<log::Field> fields{
      {"event", "actor_host_invocation"},  {"request_id", invocation.request_id},
      {"actor_name", invocation.actor.actor_name}, {"actor_id", invocation.actor.actor_id},
      {"method", invocation.method},       {"host_id", host_id.text()},
      {"started_at_ms", std::int64_t{0}},  {"host_state", request_tracking::to_string(o.host_state)},
      {"routing_ms", o.routing_ms},
  };
  // A milestone that was not reached is left out, so it cannot be mistaken for one reached at 0
  // ms.
  auto add = [&fields](const char* name, const std::optional<double>& v) {
    if (v) fields.emplace_back(name, *v);
  };
  add("queue_admitted_at_ms", o.queue_admitted_at_ms);
  add("state_cache_checked_at_ms", o.phases.state_cache_checked_at_ms);
  add("state_downloaded_at_ms", o.phases.state_downloaded_at_ms);
  add("state_decoded_at_ms", o.phases.state_decoded_at_ms);
  add("pending_commit_resolved_at_ms", o.phases.pending_commit_resolved_at_ms);
  add("actor_execution_completed_at_ms", o.phases.actor_execution_completed_at_ms);
  add("state_publication_completed_at_ms", o.phases.state_publication_completed_at_ms);
  fields.emplace_back("completed_at_ms", o.duration_ms);
  fields.emplace_back("outcome", outcome.label());
  const auto* failed = std::get_if<OperationOutcome::Failed>(&outcome.value);
  // Present on every event, and empty unless the outcome is Failed. A HostError adds its error as
  // a separate field instead.
  fields.emplace_back("failure_code", failed ? failed->failure.code : std::string());
  if (const auto* err = std::get_if<OperationOutcome::HostError>(&outcome.value)) {
    fields.emplace_back("error", err->error);
  }
  log::write(log::Level::info, kInvocationTarget, "actor host invocation completed", std::span(fields.data(), fields.size()));
}

}  // namespace ostrel::host
