#include "control_plane/event_sink/event_sink.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "async/channel.hpp"
#include "async/task.hpp"
#include "async/test_util.hpp"
#include "async/time.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "json/text.hpp"
#include "support/gate.hpp"
#include "support/log_capture.hpp"
#include "sys/uuid.hpp"

namespace ostrel::control_plane::event_sink {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using actor::ActorKey;
using actor::ActorSocketConnection;
using actor::ActorSocketEvent;
using actor::ActorSocketMessage;
using async::ManualTime;

constexpr std::string_view kToken = "sink-token-0123456789";

std::string error_text(const Status& status) {
  return status ? std::string("ok") : status.error().to_string();
}

// One request as the webhook saw it.
struct Seen {
  std::string target;
  std::optional<std::string> authorization;
  std::optional<std::string> content_type;
  std::string body;
};

// A webhook on a loopback port of the test's own context: it records every
// request and answers with the status `answer` gives it, after `gate` opens
// when one is set.
class Webhook {
 public:
  explicit Webhook(asio::any_io_executor executor, int status = 204) : status_(status) {
    auto listener = http::TcpListener::bind("127.0.0.1:0");
    EXPECT_TRUE(listener) << listener.error().to_string();
    origin_ = "http://127.0.0.1:" + std::to_string(listener->port());
    http::Router routes;
    for (const char* path : {"/hook", "/landing", "/moved"}) {
      EXPECT_TRUE(
          routes.add("POST", path, [this](http::Request request) { return answer(std::move(request)); }));
      EXPECT_TRUE(
          routes.add("GET", path, [this](http::Request request) { return answer(std::move(request)); }));
    }
    server_ = std::make_shared<http::Server>(executor, std::move(routes));
    serving_ = async::spawn(executor, server_->serve(std::move(*listener)));
  }

  const std::string& origin() const { return origin_; }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void answer_with(int status) { status_ = status; }
  void redirect_to(int status, std::string location) {
    status_ = status;
    location_ = std::move(location);
  }
  void hold_at(testing::Gate* gate) { gate_ = gate; }

  asio::awaitable<void> stop() {
    server_->stop();
    (void)co_await serving_.join();
  }

 private:
  asio::awaitable<http::Response> answer(http::Request request) {
    Seen seen{.target = request.target};
    if (auto value = request.headers.get("authorization")) seen.authorization = std::string(*value);
    if (auto value = request.headers.get("content-type")) seen.content_type = std::string(*value);
    auto body = co_await request.read_body();
    if (body) seen.body = std::move(*body);
    {
      std::lock_guard lock(mu_);
      seen_.push_back(std::move(seen));
    }
    if (gate_) co_await gate_->wait();
    // Only "/hook" redirects; the other paths answer 204.
    if (location_ && request.path != "/hook") co_return http::Response::empty(204);
    http::Response response = http::Response::empty(status_);
    if (location_) response.headers.set("location", *location_);
    co_return response;
  }

  std::string origin_;
  int status_;
  std::optional<std::string> location_;
  testing::Gate* gate_ = nullptr;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  std::shared_ptr<http::Server> server_;
  async::TaskHandle<Status> serving_;
};

// A sink that hands each delivery on to `inner` and reports its outcome
// through a channel, so a test can wait for a detached delivery to end.
class ObservedSink final : public SocketMessageEventSink {
 public:
  explicit ObservedSink(std::shared_ptr<const SocketMessageEventSink> inner)
      : inner_(std::move(inner)), outcomes_(async::channel<std::string>(64)) {}

  asio::awaitable<Status> deliver(SocketMessageEvent event) const override {
    Status outcome = co_await inner_->deliver(std::move(event));
    (void)outcomes_.first.try_send(error_text(outcome));
    co_return outcome;
  }

  // The next delivery's outcome ("ok" or the error chain); the WARN of a
  // failure has been written once this returns.
  asio::awaitable<std::string> next() const {
    auto outcome = co_await outcomes_.second.recv();
    co_await testing::settle(4);
    co_return outcome.value_or("channel closed");
  }

 private:
  std::shared_ptr<const SocketMessageEventSink> inner_;
  std::pair<async::Sender<std::string>, async::Receiver<std::string>> outcomes_;
};

// (Built by functions: g++ 12 frees a braced temporary's strings wrongly
// when it is an argument of a co_await expression.)
ActorKey chat_room() { return ActorKey{"p", "chat", "room-1"}; }
ActorSocketEvent text_message(std::string connection, std::string text) {
  return ActorSocketEvent{
      ActorSocketEvent::Message{std::move(connection), ActorSocketMessage::text(std::move(text))}};
}
SocketMessageEvent event_of(std::string text) {
  return SocketMessageEvent{.event_id = "00000000-0000-4000-8000-000000000000",
                            .actor_name = "chat",
                            .actor_id = "room-1",
                            .trigger_id = std::nullopt,
                            .connection_id = "c1",
                            .message = ActorSocketMessage::text(std::move(text))};
}

std::shared_ptr<HttpSocketMessageEventSink> sink_at(const std::string& url,
                                                    std::optional<std::string> token = std::string(kToken)) {
  auto sink = HttpSocketMessageEventSink::create(url, std::move(token));
  EXPECT_TRUE(sink) << sink.error().to_string();
  return sink ? *sink : nullptr;
}

TEST(HttpSocketMessageEventSink, ChecksTheUrlThenTheToken) {
  struct Case {
    std::string url;
    std::optional<std::string> token;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"ftp://example.com/hook", std::string(kToken), "socket event sink URL must use HTTP or HTTPS"},
      {"mailto:ops@example.com", std::string(kToken), "socket event sink URL must use HTTP or HTTPS"},
      {"not a url", std::string(kToken), "socket event sink URL is invalid: "},
      {"", std::nullopt, "socket event sink URL is invalid: "},
      {"http://", std::string(kToken), "socket event sink URL is invalid: empty host"},
      {"http://example.com:99999/hook", std::string(kToken),
       "socket event sink URL is invalid: invalid port number"},
      {"ftp://example.com/hook", std::string(""), "socket event sink URL must use HTTP or HTTPS"},
      {"https://example.com/hook", std::string(""), "socket event sink token must not be empty"},
      {"https://example.com/hook", std::nullopt, ""},
      {"HTTP://Example.COM:8080/hook?x=1", std::string(kToken), ""},
      {"http://[::1]:9000", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto sink = HttpSocketMessageEventSink::create(c.url, c.token);
    if (c.error.empty()) {
      ASSERT_TRUE(sink) << c.url << ": " << sink.error().to_string();
      EXPECT_EQ((*sink)->url(), c.url);
      EXPECT_EQ((*sink)->has_token(), c.token.has_value());
    } else {
      ASSERT_FALSE(sink) << c.url;
      EXPECT_TRUE(sink.error().to_string().starts_with(c.error)) << c.url << ": " << sink.error().to_string();
    }
  }
}

TEST(SocketMessageEvent, MembersInOrderWithANullTrigger) {
  SocketMessageEvent event = event_of("hi");
  EXPECT_EQ(json::to_json(event),
            R"({"eventId":"00000000-0000-4000-8000-000000000000","actorName":"chat","actorId":"room-1",)"
            R"("triggerId":null,"connectionId":"c1","message":{"type":"text","data":"hi"}})");
  event.trigger_id = "t-7";
  event.message = ActorSocketMessage::binary("AAEC");
  EXPECT_NE(json::to_json(event).find(
                R"("triggerId":"t-7","connectionId":"c1","message":{"type":"binary","data":"AAEC"}})"),
            std::string::npos);
}

asio::awaitable<void> posts_the_event(ManualTime*) {
  const auto executor = co_await asio::this_coro::executor;
  Webhook hook(executor);
  // The token goes as a bearer token; the path and query are sent as given.
  auto with_token = sink_at(hook.origin() + "/hook?source=ostrel");
  EXPECT_EQ(error_text(co_await with_token->deliver(event_of("hello"))), "ok");
  // Without a token there is no "authorization" at all.
  auto without = sink_at(hook.origin() + "/hook", std::nullopt);
  EXPECT_EQ(error_text(co_await without->deliver(event_of("again"))), "ok");
  // Without a token, user information in the URL goes as Basic credentials.
  auto basic = sink_at("http://ops:pa%20ss@127.0.0.1:" + hook.origin().substr(17) + "/hook", std::nullopt);
  EXPECT_EQ(error_text(co_await basic->deliver(event_of("third"))), "ok");

  const auto seen = hook.seen();
  EXPECT_EQ(seen.size(), 3u);
  if (seen.size() == 3) {
    EXPECT_EQ(seen[0].target, "/hook?source=ostrel");
    EXPECT_EQ(seen[0].authorization, "Bearer " + std::string(kToken));
    EXPECT_EQ(seen[0].content_type, "application/json");
    EXPECT_EQ(seen[0].body, json::to_json(event_of("hello")));
    EXPECT_EQ(seen[1].authorization, std::nullopt);
    EXPECT_EQ(seen[1].body, json::to_json(event_of("again")));
    EXPECT_EQ(seen[2].authorization, "Basic b3BzOnBhIHNz");  // "ops:pa ss"
  }
  co_await hook.stop();
}

TEST(HttpSocketMessageEventSink, PostsTheEventAsJsonWithTheTokenWhenThereIsOne) {
  async::test::run_on_manual_time(posts_the_event);
}

asio::awaitable<void> status_outcomes(ManualTime*) {
  const auto executor = co_await asio::this_coro::executor;
  Webhook hook(executor);
  auto sink = sink_at(hook.origin() + "/hook?secret=q");
  struct Case {
    int status;
    std::string outcome;
  };
  const std::string answered = "POST " + hook.origin() + "/hook answered HTTP ";
  for (const Case& c :
       std::vector<Case>{{204, "ok"},
                         {200, "ok"},
                         {304, "ok"},
                         {404, "socket event sink rejected the event: " + answered + "404"},
                         {500, "socket event sink rejected the event: " + answered + "500"},
                         {599, "socket event sink rejected the event: " + answered + "599"}}) {
    hook.answer_with(c.status);
    EXPECT_EQ(error_text(co_await sink->deliver(event_of("x"))), c.outcome) << c.status;
  }
  co_await hook.stop();
}

TEST(HttpSocketMessageEventSink, StatusesFrom400To599AreRejections) {
  async::test::run_on_manual_time(status_outcomes);
}

asio::awaitable<void> redirects(ManualTime*) {
  const auto executor = co_await asio::this_coro::executor;
  Webhook first(executor);
  Webhook other(executor);
  testing::LogCapture logs;

  // Within the origin the credential stays; 307 repeats the POST.
  first.redirect_to(307, "/landing");
  auto sink = sink_at(first.origin() + "/hook");
  EXPECT_EQ(error_text(co_await sink->deliver(event_of("same"))), "ok");
  auto seen = first.seen();
  EXPECT_EQ(seen.size(), 2u);
  if (seen.size() == 2) {
    EXPECT_EQ(seen[1].target, "/landing");
    EXPECT_EQ(seen[1].authorization, "Bearer " + std::string(kToken));
    EXPECT_EQ(seen[1].body, json::to_json(event_of("same")));
  }

  // To another port it goes without the credential, the body kept by 308.
  first.redirect_to(308, other.origin() + "/moved");
  EXPECT_EQ(error_text(co_await sink->deliver(event_of("moved"))), "ok");
  const auto landed = other.seen();
  EXPECT_EQ(landed.size(), 1u);
  if (!landed.empty()) {
    EXPECT_EQ(landed[0].target, "/moved");
    EXPECT_EQ(landed[0].authorization, std::nullopt);
    EXPECT_EQ(landed[0].body, json::to_json(event_of("moved")));
  }

  // 303 turns the POST into a GET without a body.
  first.redirect_to(303, other.origin() + "/landing");
  EXPECT_EQ(error_text(co_await sink->deliver(event_of("see other"))), "ok");
  const auto got = other.seen();
  EXPECT_EQ(got.size(), 2u);
  if (got.size() == 2) {
    EXPECT_EQ(got[1].body, "");
    EXPECT_EQ(got[1].content_type, std::nullopt);
  }

  // A loop ends after ten redirects (302 made the POST a GET); an ftp
  // Location is not followed.
  const std::size_t before = first.seen().size();
  first.redirect_to(302, "/hook");
  EXPECT_EQ(error_text(co_await sink->deliver(event_of("loop"))),
            "GET " + first.origin() + "/hook: too many redirects");
  EXPECT_EQ(first.seen().size() - before, 11u);
  first.redirect_to(307, "ftp://127.0.0.1/x");
  EXPECT_EQ(error_text(co_await sink->deliver(event_of("ftp"))),
            "POST " + first.origin() + "/hook: redirect to an unsupported location");

  EXPECT_EQ(log::captured_for_tests().find(kToken), std::string::npos);
  co_await first.stop();
  co_await other.stop();
}

TEST(HttpSocketMessageEventSink, FollowsRedirectsWithoutTakingTheTokenToAnotherOrigin) {
  async::test::run_on_manual_time(redirects);
}

asio::awaitable<void> hanging_webhook(ManualTime* time) {
  const auto executor = co_await asio::this_coro::executor;
  Webhook hook(executor);
  testing::Gate never;
  hook.hold_at(&never);
  auto sink = sink_at(hook.origin() + "/hook?q=1");
  auto delivery = async::spawn(executor, sink->deliver(event_of("stuck")));
  // Time moves only once the request is held in the webhook's handler: one
  // still on its way would meet the webhook's own head deadline first.
  co_await testing::settle_until([&] { return !hook.seen().empty(); });
  co_await time->advance(29999ms);
  EXPECT_FALSE(delivery.is_finished()) << "the bound is 30 s";
  co_await time->advance(1ms);
  auto outcome = co_await delivery.join();
  EXPECT_TRUE(outcome);
  if (outcome) {
    EXPECT_EQ(error_text(*outcome), "POST " + hook.origin() + "/hook: timed out");
  }
  never.open();
  co_await hook.stop();
}

TEST(HttpSocketMessageEventSink, AHangingWebhookIsAbandonedAfter30Seconds) {
  async::test::run_on_manual_time(hanging_webhook);
}

asio::awaitable<void> records_messages(ManualTime*) {
  const auto executor = co_await asio::this_coro::executor;
  Webhook hook(executor);
  auto observed = std::make_shared<ObservedSink>(sink_at(hook.origin() + "/hook?key=hidden"));
  SocketMessageDeliveries deliveries(observed, executor);
  testing::LogCapture logs;

  // Connect and disconnect are neither delivered nor logged.
  ActorSocketConnection connection{.id = "c1", .metadata = nullptr, .tags = {}};
  record_socket_message(&deliveries, chat_room(), std::nullopt,
                        ActorSocketEvent{ActorSocketEvent::Connect{connection}});
  record_socket_message(&deliveries, chat_room(), std::nullopt,
                        ActorSocketEvent{ActorSocketEvent::Disconnect{connection, 1000, "bye", true}});
  EXPECT_EQ(deliveries.in_flight(), 0u);

  // The same text twice: two events with their own IDs, no trigger.
  record_socket_message(&deliveries, chat_room(), std::nullopt, text_message("c1", "same"));
  record_socket_message(&deliveries, chat_room(), std::nullopt, text_message("c1", "same"));
  EXPECT_EQ(co_await observed->next(), "ok");
  EXPECT_EQ(co_await observed->next(), "ok");
  // A binary message goes as base64.
  record_socket_message(
      &deliveries, chat_room(), std::nullopt,
      ActorSocketEvent{ActorSocketEvent::Message{"c2", ActorSocketMessage::binary("AAH/")}});
  EXPECT_EQ(co_await observed->next(), "ok");

  const auto seen = hook.seen();
  EXPECT_EQ(seen.size(), 3u);
  std::vector<nlohmann::json> bodies;
  for (const Seen& s : seen) bodies.push_back(json::parse_value(s.body));
  if (bodies.size() == 3) {
    EXPECT_NE(bodies[0]["eventId"], bodies[1]["eventId"]);
    for (const auto& body : bodies) {
      EXPECT_TRUE(body["triggerId"].is_null());
      EXPECT_EQ(body["actorName"], "chat");
      EXPECT_EQ(body["actorId"], "room-1");
      EXPECT_EQ(body.contains("projectId"), false);
      EXPECT_TRUE(sys::parse_uuid(body["eventId"].get<std::string>()));
    }
    EXPECT_EQ(bodies[0]["message"], json::parse_value(R"({"type":"text","data":"same"})"));
    EXPECT_EQ(bodies[2]["message"], json::parse_value(R"({"type":"binary","data":"AAH/"})"));
  }
  const auto committed = logs.messages("actor socket message committed");
  EXPECT_EQ(committed.size(), 3u);
  if (committed.size() == 3) {
    EXPECT_EQ(committed[0]["level"], "INFO");
    EXPECT_EQ(committed[0]["event"], "actor_socket_message_committed");
    EXPECT_EQ(committed[0]["actor_name"], "chat");
    EXPECT_EQ(committed[0]["actor_id"], "room-1");
    EXPECT_EQ(committed[0]["connection_id"], "c1");
    EXPECT_EQ(committed[0]["message_kind"], "text");
    EXPECT_EQ(committed[2]["connection_id"], "c2");
    EXPECT_EQ(committed[2]["message_kind"], "binary");
  }
  EXPECT_TRUE(logs.messages("actor socket message trigger delivery failed").empty());

  // 404 and 500: one attempt each, one WARN each, without the token or query.
  for (int status : {404, 500}) {
    hook.answer_with(status);
    const std::size_t before = hook.seen().size();
    record_socket_message(&deliveries, chat_room(), std::nullopt, text_message("c1", "refused"));
    const std::string outcome = co_await observed->next();
    EXPECT_EQ(outcome, "socket event sink rejected the event: POST " + hook.origin() +
                           "/hook answered HTTP " + std::to_string(status));
    EXPECT_EQ(hook.seen().size(), before + 1) << "no retry";
  }
  const auto warnings = logs.messages("actor socket message trigger delivery failed");
  EXPECT_EQ(warnings.size(), 2u);
  for (const auto& warning : warnings) {
    EXPECT_EQ(warning["level"], "WARN");
    EXPECT_TRUE(warning.value("error", "").starts_with("socket event sink rejected the event: POST "));
  }
  const std::string all_logs = log::captured_for_tests();
  EXPECT_EQ(all_logs.find(kToken), std::string::npos);
  EXPECT_EQ(all_logs.find("hidden"), std::string::npos);
  EXPECT_EQ(deliveries.in_flight(), 0u);
  co_await hook.stop();
}

TEST(SocketMessageRecording, DeliversMessagesOnlyAndLogsEachOnce) {
  async::test::run_on_manual_time(records_messages);
}

asio::awaitable<void> logged_without_a_sink(ManualTime*) {
  testing::LogCapture logs;
  record_socket_message(nullptr, chat_room(), std::nullopt, text_message("c9", "alone"));
  const auto committed = logs.messages("actor socket message committed");
  EXPECT_EQ(committed.size(), 1u);
  if (!committed.empty()) {
    EXPECT_EQ(committed[0]["connection_id"], "c9");
  }
  co_return;
}

TEST(SocketMessageRecording, WithoutASinkTheMessageIsStillLogged) {
  async::test::run_on_manual_time(logged_without_a_sink);
}

asio::awaitable<void> capped_in_flight(ManualTime* time) {
  const auto executor = co_await asio::this_coro::executor;
  Webhook hook(executor);
  testing::Gate held;
  hook.hold_at(&held);
  auto observed = std::make_shared<ObservedSink>(sink_at(hook.origin() + "/hook"));
  SocketMessageDeliveries deliveries(observed, executor, DeliveryLimits{.max_in_flight = 2});
  testing::LogCapture logs;
  for (int i = 0; i < 3; ++i)
    record_socket_message(&deliveries, chat_room(), std::nullopt, text_message("c1", "m"));
  EXPECT_EQ(deliveries.in_flight(), 2u);
  const auto dropped = logs.messages("actor socket message trigger delivery failed");
  EXPECT_EQ(dropped.size(), 1u);
  if (!dropped.empty()) {
    EXPECT_EQ(dropped[0].value("error", ""),
              "socket event sink has 2 deliveries in flight; the event was dropped");
  }
  // The two in flight end at the 30 s bound; then there is room again. Time
  // moves only once both are held in the webhook's handler: a request still
  // on its way would meet the webhook's own head deadline first.
  co_await testing::settle_until([&] { return hook.seen().size() >= 2; });
  co_await time->advance(30s);
  EXPECT_EQ(co_await observed->next(), "POST " + hook.origin() + "/hook: timed out");
  EXPECT_EQ(co_await observed->next(), "POST " + hook.origin() + "/hook: timed out");
  EXPECT_EQ(deliveries.in_flight(), 0u);
  held.open();
  hook.answer_with(204);
  record_socket_message(&deliveries, chat_room(), std::nullopt, text_message("c1", "m"));
  EXPECT_EQ(co_await observed->next(), "ok");
  co_await hook.stop();
}

TEST(SocketMessageRecording, DeliveriesOverTheCapAreDroppedWithTheWarning) {
  async::test::run_on_manual_time(capped_in_flight);
}

// At shutdown the deliveries in flight get the drain's bound, then are
// cancelled and logged; one that ends within it is waited for.
asio::awaitable<void> drained_at_shutdown(ManualTime* time) {
  const auto executor = co_await asio::this_coro::executor;
  Webhook hook(executor);
  testing::Gate held;
  hook.hold_at(&held);
  auto observed = std::make_shared<ObservedSink>(sink_at(hook.origin() + "/hook"));
  SocketMessageDeliveries deliveries(observed, executor);
  testing::LogCapture logs;
  record_socket_message(&deliveries, chat_room(), std::nullopt, text_message("c1", "held"));
  co_await testing::settle_until([&] { return !hook.seen().empty(); });
  EXPECT_EQ(hook.seen().size(), 1u);

  // The webhook answers within the bound: the drain waits for it, and
  // cancels nothing.
  auto quick = async::spawn(executor, deliveries.drain(5s));
  co_await time->advance(2s);
  EXPECT_FALSE(quick.is_finished());
  held.open();
  auto none = co_await quick.join();
  EXPECT_TRUE(none && *none == 0u);
  EXPECT_EQ(co_await observed->next(), "ok");

  // It never answers: cut at the bound, with the failure WARN.
  testing::Gate never;
  hook.hold_at(&never);
  record_socket_message(&deliveries, chat_room(), std::nullopt, text_message("c1", "stuck"));
  co_await testing::settle_until([&] { return hook.seen().size() >= 2; });
  EXPECT_EQ(hook.seen().size(), 2u);
  auto cut = async::spawn(executor, deliveries.drain(5s));
  co_await time->advance(4999ms);
  EXPECT_FALSE(cut.is_finished()) << "the bound is the drain's";
  co_await time->advance(1ms);
  auto count = co_await cut.join();
  EXPECT_TRUE(count && *count == 1u);
  EXPECT_EQ(deliveries.in_flight(), 0u);
  const auto warnings = logs.messages("actor socket message trigger delivery failed");
  EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const nlohmann::json& w) {
    return w.value("error", "") == "socket message delivery cut short at shutdown";
  })) << log::captured_for_tests();
  never.open();
  co_await hook.stop();
}

TEST(SocketMessageRecording, DeliveriesInFlightAtShutdownAreDrainedWithinTheBound) {
  async::test::run_on_manual_time(drained_at_shutdown);
}

}  // namespace
}  // namespace ostrel::control_plane::event_sink
