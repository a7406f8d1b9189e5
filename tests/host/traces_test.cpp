// Which operations the host traces, and as what.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "host/traces.hpp"

#include <nlohmann/json.hpp>

#include "core/log.hpp"

namespace ostrel::host {
namespace {

using request_traces::RequestKind;
using request_traces::TraceRecorder;

// Asks the factory for an observer per kind of operation and looks at the trace each one starts
// with: none for an activation, a method trace for an invocation, a websocket trace for a socket
// event. Nothing is recorded here, so the fields checked are those filled in when the observer is
// made.
TEST(TraceObservers, OneRecorderPerInvocationOrSocketEvent) {
  boost::asio::io_context io;  // never run: the send task does not start
  async::CancellationToken ended;
  ended.cancel();
  auto observers = trace_observers(request_traces::TraceSender::start(io.get_executor(), nullptr, ended));
  const actor::ActorKey key{"proj", "chat", "room-1"};

  // An activation yields a null observer, so code that uses the factory's result has to allow for
  // null.
  EXPECT_EQ(observers(ActorOperation{ActorOperation::Activate{key, {}}}), nullptr);

  actor::ActorInvocation invocation;
  invocation.request_id = "req-1";
  invocation.actor = key;
  invocation.method = "send";
  auto invoked = observers(ActorOperation{ActorOperation::Invoke{invocation}});
  // The cast gives null for a missing observer as well as for one of another type, so the
  // assertion after it covers both before the pointer is used.
  auto* method = dynamic_cast<TraceRecorder*>(invoked.get());
  ASSERT_NE(method, nullptr);
  EXPECT_EQ(method->trace().kind, RequestKind::method);
  EXPECT_EQ(method->trace().operation, "send");
  EXPECT_EQ(method->trace().request_id, "req-1");
  EXPECT_FALSE(method->trace().connection_id);
  EXPECT_FALSE(method->trace().metadata);

  // This connection carries metadata, and both a connect and a disconnect below are built from it.
  // Only the connect is expected to put it in the trace, and JSON null metadata counts as none.
  actor::ActorSocketConnection connection{"c1", nlohmann::json{{"user", "u1"}}, {}};
  struct Case {
    actor::ActorSocketEvent event;
    std::string operation;
    std::optional<nlohmann::json> metadata;
  } cases[] = {
      {{actor::ActorSocketEvent::Connect{connection}}, "onConnect", connection.metadata},
      {{actor::ActorSocketEvent::Connect{{"c1", nullptr, {}}}}, "onConnect", std::nullopt},
      {{actor::ActorSocketEvent::Message{"c1", {}}}, "onMessage", std::nullopt},
      {{actor::ActorSocketEvent::Disconnect{connection, 1000, "", true}}, "onDisconnect", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    auto observer = observers(ActorOperation{ActorOperation::SocketEvent{{"req-2", key, c.event, {}}}});
    auto* socket = dynamic_cast<TraceRecorder*>(observer.get());
    ASSERT_NE(socket, nullptr);
    EXPECT_EQ(socket->trace().kind, RequestKind::websocket);
    EXPECT_EQ(socket->trace().operation, c.operation);
    EXPECT_EQ(socket->trace().request_id, "req-2");
    EXPECT_EQ(socket->trace().connection_id, "c1");
    EXPECT_EQ(socket->trace().metadata, c.metadata);
  }
}

// With DEBUG on for the stages' target, an invocation's observer logs the
// stages of its commit path (the phases' differences and the tracker's
// stages) as it records the trace; without it, nothing is wrapped.
TEST(TraceObservers, AnInvocationLogsItsStagesWhileDebugIsOn) {
  boost::asio::io_context io;
  async::CancellationToken ended;
  ended.cancel();
  auto observers = trace_observers(request_traces::TraceSender::start(io.get_executor(), nullptr, ended));
  actor::ActorInvocation invocation;
  invocation.request_id = "req-7";
  invocation.actor = {"proj", "counter", "c-1"};
  invocation.method = "increment";

  // The phases are points in time since the start and the stages are lengths of time. The expected
  // fields follow by subtraction: prepare 1.0 - 0.5 = 0.5, executor call 4.0 - 1.0 = 3.0, commit
  // 9.0 - 4.0 = 5.0, answer 10.0 - 9.0 = 1.0. The stage values appear unchanged.
  request_tracking::RequestObservation o;
  o.duration_ms = 10.0;
  o.queue_admitted_at_ms = 0.5;
  o.phases.pending_commit_resolved_at_ms = 1.0;
  o.phases.actor_execution_completed_at_ms = 4.0;
  o.phases.state_publication_completed_at_ms = 9.0;
  o.stages.commit_report_ms = 2.0;
  o.stages.wal_capture_ms = 0.25;
  o.stages.txf_publication_ms = 1.5;
  o.stages.snapshot_publication_ms = 4.5;
  o.outcome = request_tracking::RequestOutcome::completed;

  std::string sink;
  // Debug is raised for the one target only; both observers below are made and used while this
  // filter holds.
  log::capture_for_tests(&sink, false, "ostrel=info,ostrel::host::traces=debug");
  observers(ActorOperation{ActorOperation::Invoke{invocation}})->record(o);
  actor::ActorSocketInvocation socket{"req-8", invocation.actor, {actor::ActorSocketEvent::Message{"c1", {}}}, {}};
  // The same observation goes through a socket event's observer, which must add no line to the
  // sink.
  observers(ActorOperation{ActorOperation::SocketEvent{socket}})->record(o);
  log::capture_for_tests(&sink, false, "ostrel=info");
  // Made under the info filter, so the cast further down must find the recorder itself and not a
  // wrapper around it.
  auto off = observers(ActorOperation{ActorOperation::Invoke{invocation}});
  log::capture_for_tests(nullptr, false, "ostrel=info");
  EXPECT_NE(dynamic_cast<TraceRecorder*>(off.get()), nullptr);

  // The first newline is also the last character, so the sink holds one line, which can be parsed
  // whole.
  ASSERT_EQ(sink.find('\n'), sink.size() - 1) << "one event, for the invocation only: " << sink;
  const nlohmann::ordered_json event = nlohmann::ordered_json::parse(sink);
  EXPECT_EQ(event["message"], "request trace stages");
  EXPECT_EQ(event["level"], "DEBUG");
  const std::pair<const char*, nlohmann::json> fields[] = {
      {"request_id", "req-7"},          {"operation", "increment"},      {"outcome", "completed"},
      {"duration_ms", 10.0},            {"queue_wait_ms", 0.5},          {"prepare_ms", 0.5},
      {"executor_call_ms", 3.0},        {"commit_report_ms", 2.0},       {"wal_capture_ms", 0.25},
      {"txf_publication_ms", 1.5},      {"commit_ms", 5.0},              {"snapshot_publication_ms", 4.5},
      {"answer_ms", 1.0},
  };
  for (const auto& [name, value] : fields) EXPECT_EQ(event[name], value) << name;
}

}  // namespace
}  // namespace ostrel::host
