// ControlPlaneService::record_socket_message: the service's sink, set with
// with_socket_event_sink, gets each handled message; without one the
// message is only logged.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "../service/provisioner_fixture.hpp"
#include "async/channel.hpp"
#include "async/test_util.hpp"
#include "control_plane/event_sink/event_sink.hpp"
#include "control_plane/service/service.hpp"
#include "support/log_capture.hpp"
#include "support/settle.hpp"

namespace ostrel::control_plane::event_sink {
namespace {

namespace asio = boost::asio;

// Hands every delivered event to the test.
class ChannelSink final : public SocketMessageEventSink {
 public:
  // Capacity 16 is more than the one event expected, so a wrong extra delivery stays queued where
  // next_ready can find it.
  ChannelSink() : events_(async::channel<SocketMessageEvent>(16)) {}
  // The send result is dropped and success returned in every case, so the service gets no delivery
  // error from this sink.
  asio::awaitable<Status> deliver(SocketMessageEvent event) const override {
    (void)co_await events_.first.send(std::move(event));
    co_return Status{};
  }
  asio::awaitable<std::optional<SocketMessageEvent>> next() const { return events_.second.recv(); }
  // A waiting event is taken out of the channel and lost by this check, so call it after the last
  // next().
  bool next_ready() const { return events_.second.try_recv().has_value(); }

 private:
  std::pair<async::Sender<SocketMessageEvent>, async::Receiver<SocketMessageEvent>> events_;
};

// Four of the five arguments are null; recording has to work with the issuer alone.
service::ControlPlaneService bare_service() {
  return service::ControlPlaneService::create(nullptr, nullptr, nullptr, service::fixture::make_issuer(),
                                              nullptr);
}

asio::awaitable<void> through_the_service(async::ManualTime*) {
  const auto executor = co_await asio::this_coro::executor;
  auto sink = std::make_shared<ChannelSink>();
  const service::ControlPlaneService with_sink = bare_service().with_socket_event_sink(sink, executor);
  const service::ControlPlaneService without = bare_service();
  // Must exist before the first recording, or that log line would be missed.
  testing::LogCapture logs;

  const actor::ActorKey room{"p", "chat", "room-1"};
  const actor::ActorSocketEvent message{
      actor::ActorSocketEvent::Message{"c1", actor::ActorSocketMessage::text("hello")}};
  with_sink.record_socket_message(room, std::nullopt, message);
  without.record_socket_message(room, std::nullopt, message);
  // A connect is no message: it must add neither a delivery nor a log line.
  with_sink.record_socket_message(
      room, std::nullopt,
      actor::ActorSocketEvent{actor::ActorSocketEvent::Connect{actor::ActorSocketConnection{"c2"}}});

  auto delivered = co_await sink->next();
  EXPECT_TRUE(delivered);
  // A plain if, because gtest's ASSERT macros use return, which a coroutine does not allow.
  if (delivered) {
    EXPECT_EQ(delivered->actor_name, "chat");
    EXPECT_EQ(delivered->actor_id, "room-1");
    EXPECT_EQ(delivered->trigger_id, std::nullopt);
    EXPECT_EQ(delivered->connection_id, "c1");
    EXPECT_EQ(delivered->message, actor::ActorSocketMessage::text("hello"));
  }
  // Lets pending work run first; otherwise the next check could pass merely because a second
  // delivery had not happened yet.
  co_await testing::settle();
  EXPECT_FALSE(sink->next_ready());
  // Two lines: "hello" once through each service, so having a sink does not replace the logging.
  EXPECT_EQ(logs.messages("actor socket message committed").size(), 2u);
}

TEST(ControlPlaneServiceRecording, MessagesGoToTheServicesSink) {
  async::test::run_on_manual_time(through_the_service);
}

}  // namespace
}  // namespace ostrel::control_plane::event_sink
