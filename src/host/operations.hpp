// What a host runs for its actor and how each run ends: the operation, the
// submission that carries it in with its request's context, the one outcome
// it ends with, the port through which the endpoints submit (HostInvoker),
// the queued record that carries it from the caller to the actor task, and
// the completion message back to the dispatcher.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "actor/protocol.hpp"
#include "actor/socket.hpp"
#include "async/oneshot.hpp"
#include "core/error.hpp"
#include "host/queues.hpp"
#include "request_tracking/tracker.hpp"

namespace ostrel::host {

// The host's identity; its display form is the text itself.
struct HostId {
  std::string value;
  const std::string& text() const { return value; }
  friend bool operator==(const HostId&, const HostId&) = default;
};

struct ActorOperation {
  struct Activate {
    actor::ActorKey actor;
    // Receives the activation's owner epoch, or its error; may be empty.
    async::OneshotSender<Result<std::uint64_t>> activated;
  };
  struct Invoke {
    actor::ActorInvocation invocation;
  };
  struct SocketEvent {
    actor::ActorSocketInvocation invocation;
  };
  std::variant<Activate, Invoke, SocketEvent> value;

  // The invocation view: the invocation itself, "activate"/"activate" for an
  // activation, and onConnect/onMessage/onDisconnect with empty arguments
  // for socket events.
  actor::ActorInvocation invocation() const;
  const actor::ActorKey& actor() const;
  bool is_activate() const { return std::holds_alternative<Activate>(value); }
  bool is_socket_disconnect() const;
  // The connection a socket event concerns; none for the other kinds.
  std::optional<std::string> connection_id() const;
};

// "onConnect", "onMessage" or "onDisconnect".
std::string_view socket_method(const actor::ActorSocketEvent& event);

struct OperationOutcome {
  struct Completed {
    std::vector<actor::ActorSocketEffect> effects;
    nlohmann::json result;
  };
  struct Failed {
    actor::ActorInvocationFailure failure;
    // The stack the executor reported with the failure, for the log only.
    std::optional<std::string> stack{};
  };
  struct Reroute {};
  struct HostUnavailable {};
  struct HostError {
    Error error;
  };
  std::variant<Completed, Failed, Reroute, HostUnavailable, HostError> value;

  static OperationOutcome completed(std::vector<actor::ActorSocketEffect> effects, nlohmann::json result) {
    return {Completed{std::move(effects), std::move(result)}};
  }
  static OperationOutcome failed(std::string code, std::string message,
                                 std::optional<std::string> stack = std::nullopt) {
    return {Failed{{std::move(code), std::move(message)}, std::move(stack)}};
  }
  static OperationOutcome outcome_unknown() {
    return {Failed{actor::ActorInvocationFailure::outcome_unknown_after_execution()}};
  }
  static OperationOutcome host_unavailable() { return {HostUnavailable{}}; }
  static OperationOutcome reroute() { return {Reroute{}}; }
  static OperationOutcome host_error(Error error) { return {HostError{std::move(error)}}; }

  bool is_completed() const { return std::holds_alternative<Completed>(value); }
  bool is_failure() const {
    return std::holds_alternative<Failed>(value) || std::holds_alternative<HostError>(value);
  }
  // What an invocation that waited for this one (the same request ID) is
  // answered with: the same outcome, without the socket effects, which go
  // out once, with the first caller's reply.
  OperationOutcome for_duplicate() const;
  request_tracking::RequestOutcome request_outcome() const;
  // "completed", "failed", "reroute", "host_unavailable", "host_error".
  std::string_view label() const;
};

// One operation submitted to the host with its request's context.
struct Submission {
  ActorOperation operation;
  std::chrono::steady_clock::time_point start;
  std::uint64_t owner_epoch = 0;
  double routing_ms = 0;
  request_tracking::HostState host_state = request_tracking::HostState::warm;
};

// How a submitted operation ended, with the request's timing when recorded.
struct SubmitResult {
  OperationOutcome outcome;
  std::optional<request_tracking::RequestTiming> metadata;
};

// The port of the host's endpoints: the actor host's dispatcher facade
// (http_invoker) behind it, a fake in the endpoint tests.
class HostInvoker {
 public:
  virtual ~HostInvoker() = default;
  virtual const std::string& host_id() const = 0;
  virtual boost::asio::awaitable<SubmitResult> submit(Submission submission) const = 0;
};

using OutcomeSender = async::OneshotSender<OperationOutcome>;

struct QueuedOperation {
  request_tracking::RequestTracker tracker;
  std::optional<WaitingRequest> waiting;
  ActorOperation operation;
  std::uint64_t owner_epoch = 0;
  OutcomeSender reply;
  // Set by the dispatcher on an invocation whose request ID it holds in
  // flight: the completion names the ID, so that the invocations waiting for
  // it are answered with this one's outcome.
  bool holds_request_id = false;

  // Answers the operation without running it: finishes the tracker, logs
  // the invocation and sends the outcome (a caller that has gone is ignored).
  static void finish(std::shared_ptr<QueuedOperation> op, const HostId& host_id, OperationOutcome outcome);
};

// Boxed while queued; one owner at a time (shared only so that channels can
// carry it).
using QueuedOperationBox = std::shared_ptr<QueuedOperation>;

struct OperationCompletion {
  std::string actor;  // the actor's storage key; not read by the dispatcher
  OperationOutcome outcome;
  OutcomeSender reply;
  // The request ID the operation held in flight (see holds_request_id).
  std::optional<std::string> request_id{};
};

// The "actor host invocation completed" event of one answered operation.
void log_invocation(const HostId& host_id, const actor::ActorInvocation& invocation,
                    const request_tracking::RequestObservation& observation, const OperationOutcome& outcome);

// Milliseconds of a duration as a 64-bit float.
double millis(std::chrono::steady_clock::duration elapsed);

}  // namespace ostrel::host
