// Which operations the host traces, and as what.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "host/traces.hpp"

namespace ostrel::host {
namespace {

using request_traces::RequestKind;
using request_traces::TraceRecorder;

TEST(TraceObservers, OneRecorderPerInvocationOrSocketEvent) {
  boost::asio::io_context io;  // never run: the send task does not start
  async::CancellationToken ended;
  ended.cancel();
  auto observers = trace_observers(request_traces::TraceSender::start(io.get_executor(), nullptr, ended));
  const actor::ActorKey key{"proj", "chat", "room-1"};

  EXPECT_EQ(observers(ActorOperation{ActorOperation::Activate{key, {}}}), nullptr);

  actor::ActorInvocation invocation;
  invocation.request_id = "req-1";
  invocation.actor = key;
  invocation.method = "send";
  auto invoked = observers(ActorOperation{ActorOperation::Invoke{invocation}});
  auto* method = dynamic_cast<TraceRecorder*>(invoked.get());
  ASSERT_NE(method, nullptr);
  EXPECT_EQ(method->trace().kind, RequestKind::method);
  EXPECT_EQ(method->trace().operation, "send");
  EXPECT_EQ(method->trace().request_id, "req-1");
  EXPECT_FALSE(method->trace().connection_id);
  EXPECT_FALSE(method->trace().metadata);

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

}  // namespace
}  // namespace ostrel::host
