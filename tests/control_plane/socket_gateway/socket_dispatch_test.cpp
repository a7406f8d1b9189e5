// Socket-event delivery on manual time against loopback stub hosts whose
// answers the test scripts: what is retried (no connection, 401/403,
// not_executed) and what ends the delivery (statuses, a transport failure
// after the request, a host that never answers, a lost lease).
#include "control_plane/socket_gateway/socket_dispatch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <future>
#include <mutex>
#include <string>

#include "async/test_util.hpp"
#include "control_plane/socket_gateway/host_fixture.hpp"
#include "sockets/events.hpp"
#include "support/fake_gcs.hpp"
#include "support/gate.hpp"
#include "support/log_capture.hpp"

namespace ostrel::control_plane::socket_gateway {
namespace {
namespace socket_dispatch_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using async::ManualTime;
using request_tracking::HostState;
using testing::chat_actor;
using testing::ControlPlaneParts;
using testing::kNow;
using testing::ticket_for;
using ostrel::test::FakeReply;
using ostrel::test::FakeRequest;

// Holds a single send effect, which is why each successful delivery below reads as "1 effects" in
// text_of().
constexpr const char* kCompleted =
    R"({"type":"completed","effects":[{"type":"send","connection_id":"c1","message":{"type":"text","data":"ok"}}]})";

// A stub host: answers its scripted replies in order (then 500), keeps the
// requests it read, and opens `received` at each one.
class StubHost {
 public:
  // The handler takes its reply and hook out of the queue under the lock, then runs the hook with
  // the lock released. A hook may block for a long time, and script() and requests() must stay
  // callable meanwhile. With nothing scripted the reply stays 500, which ends a delivery, so an
  // unplanned extra attempt shows up as an error.
  StubHost()
      : server_([this](const FakeRequest& request) {
          FakeReply reply = FakeReply::text(500, "nothing scripted");
          std::function<void()> before;
          {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            if (!replies_.empty()) {
              reply = std::move(replies_.front().first);
              before = std::move(replies_.front().second);
              replies_.pop_front();
            }
          }
          // Opened after the request is stored and before the hook runs. A test woken by the gate
          // therefore finds the request in requests(), and can act while the hook still holds the
          // reply back.
          received.open();
          if (before) before();
          return reply;
        }) {}

  // Replies are used up in the order they were scripted. The optional hook runs after the request
  // has been read and before its reply is returned, so a test can change state at exactly that
  // point.
  void script(FakeReply reply, std::function<void()> before = {}) {
    std::lock_guard lock(mutex_);
    replies_.emplace_back(std::move(reply), std::move(before));
  }
  // Returns a copy made under the lock, so the caller can index it while the handler may still be
  // adding requests.
  std::vector<FakeRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::string origin() const { return server_.origin(); }

  ostrel::testing::Gate received;

 private:
  mutable std::mutex mutex_;
  std::deque<std::pair<FakeReply, std::function<void()>>> replies_;
  std::vector<FakeRequest> requests_;
  // Declared last so that it is constructed after, and destroyed before, the mutex, queue and gate
  // that its handler uses.
  ostrel::test::FakeHttpServer server_;
};

// A loopback port held bound but never listening, so a connection to it is
// refused for as long as the object lives (and no one else can take it).
class RefusingPort {
 public:
  // The zeroed sin_port makes bind pick a free port, and getsockname then reads back which one it
  // was. Leaving out listen() is the point: the port is taken, yet a connection to it finds no
  // listener.
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The checks run in order and stop at the first failure, so bind never gets a bad descriptor.
    // A failure marks the test as failed but does not throw, and port_ then comes from whatever
    // the address holds.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      ADD_FAILURE() << "cannot bind a loopback port";
    port_ = ntohs(address.sin_port);
  }
  ~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The object owns its descriptor, and a copy would close the same number twice.
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// Builds equal values on each call with the same ID, so a test can compare what the host received
// with a freshly built invocation.
actor::ActorSocketInvocation message_invocation(std::string request_id = "req-1") {
  return actor::ActorSocketInvocation{
      std::move(request_id), chat_actor(),
      actor::ActorSocketEvent{actor::ActorSocketEvent::Message{
          "c1", actor::ActorSocketMessage{actor::ActorSocketMessage::Kind::text, "hi"}}},
      {}};
}

// Turns either outcome into one string, so a single comparison checks success and error alike, and
// a mismatch prints the actual error text.
std::string text_of(const Result<std::vector<actor::ActorSocketEffect>>& effects) {
  if (!effects) return "error: " + effects.error().to_string();
  return std::to_string(effects->size()) + " effects";
}

// The setting of one delivery: the control plane's parts, a gateway on
// manual time, and a dispatcher.
struct Delivery {
  // Builds the parts in the order they depend on each other: the dispatcher needs the service and
  // the keeper, and the gateway is taken from the keeper. The object lives on the heap because
  // start() hands its address to a completion handler. The executor is not set here; delivery()
  // does that, and start() needs it.
  static asio::awaitable<std::unique_ptr<Delivery>> make() {
    auto d = std::make_unique<Delivery>();
    co_await d->parts.register_spec();
    d->keeper = co_await testing::memory_keeper(d->run);
    d->gateway = d->keeper->current();
    d->service = d->parts.service();
    d->dispatcher = std::make_shared<GatewaySocketDispatcher>(d->service, d->keeper);
    co_return d;
  }
  // Cancels the token the keeper was started on, so that its background work does not go on after
  // the test.
  ~Delivery() { run.cancel(); }

  // Runs a dispatch as a task of its own; its outcome arrives in `outcome`.
  void start(actor::ActorSocketInvocation invocation = message_invocation()) {
    // The completion handler captures this, so the Delivery must outlive the dispatch. The tests
    // ensure it by awaiting finish() before the object goes out of scope.
    asio::co_spawn(executor, dispatcher->dispatch(ticket, std::move(invocation)),
                   [this](std::exception_ptr, Result<std::vector<actor::ActorSocketEffect>> r) {
                     // Stored before the gate opens, because finish() reads the outcome as soon as
                     // the gate lets it through.
                     outcome = std::move(r);
                     done.open();
                   });
  }
  asio::awaitable<Result<std::vector<actor::ActorSocketEffect>>> finish() {
    co_await done.wait();
    co_return outcome;
  }

  ControlPlaneParts parts;
  async::CancellationToken run;
  std::shared_ptr<GatewayKeeper> keeper;
  std::shared_ptr<SocketGateway> gateway;  // the keeper's first
  std::shared_ptr<const service::ControlPlaneService> service;
  std::shared_ptr<GatewaySocketDispatcher> dispatcher;
  // Names the same actor as message_invocation(), so the ticket and the invocation agree.
  sockets::SocketTicket ticket = ticket_for(chat_actor());
  asio::any_io_executor executor;
  // Starts as an error, so an outcome read before the dispatch completes cannot pass for a
  // success.
  Result<std::vector<actor::ActorSocketEffect>> outcome = fail("not finished");
  ostrel::testing::Gate done;
};

// The way tests get a Delivery: it adds the running coroutine's executor, on which start() spawns
// the dispatch.
asio::awaitable<std::unique_ptr<Delivery>> delivery() {
  auto d = co_await Delivery::make();
  d->executor = co_await asio::this_coro::executor;
  co_return d;
}

// Decodes the body with the sockets module's own parser, so the tests compare fields and do not
// depend on how the JSON is laid out.
sockets::SocketEventRequest body_of(const FakeRequest& request) {
  return sockets::socket_event_request_from_json(request.body).value();
}

// Waits for the delivery's 100 ms pause and lets it pass.
asio::awaitable<void> pass_pause(ManualTime* time) {
  // The delivery reaches its pause only after real loopback traffic, at a moment the manual clock
  // does not control. Advancing before the timer is armed would waste the step: the pause would
  // then be armed 100 ms beyond the new time and nobody would move the clock that far.
  co_await time->wait_armed_at(time->now() + 100ms);
  co_await time->advance(100ms);
}

// ---- Retried ------------------------------------------------------------------------

asio::awaitable<void> refused_then_accepted(ManualTime* time) {
  StubHost host;
  host.script(FakeReply::json(200, kCompleted));
  auto d = co_await delivery();
  RefusingPort refusing;
  // Two targets with different owner epochs. The epoch in the request that arrives tells which
  // lookup it came from: 1 for the refusing port, 2 for the stub host.
  d->parts.provisioner->script(d->parts.ensured("dead", kNow + 30000, 1, refusing.origin()));
  d->parts.provisioner->script(d->parts.ensured("live", kNow + 30000, 2, host.origin()));
  d->start();
  co_await pass_pause(time);
  auto effects = co_await d->finish();
  EXPECT_EQ(text_of(effects), "1 effects");
  auto requests = host.requests();
  CO_ASSERT_EQ(requests.size(), 1u)
  EXPECT_EQ(requests[0].target, "/v1/projects/proj/actors/chat/a1/socket-events");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  // Searching backwards from position 0 is a prefix test. The "ey" is how a JSON object starting
  // with {" looks in base64url, as at the head of a JWT.
  EXPECT_EQ(requests[0].header("authorization").rfind("Bearer ey", 0), 0u);
  auto body = body_of(requests[0]);
  EXPECT_EQ(body.invocation, message_invocation()) << "the same invocation, request ID included";
  EXPECT_EQ(body.owner_epoch, 2u);
  EXPECT_GE(body.routing_ms, 100.0) << "measured from the dispatch's start, past the pause";
  EXPECT_EQ(d->parts.provisioner->ensured().size(), 2u) << "the refused target was forgotten";
}
TEST(SocketDispatch, ARefusedConnectionIsRetriedWithAFreshTarget) {
  async::test::run_on_manual_time(refused_then_accepted);
}

asio::awaitable<void> refused_token(ManualTime* time) {
  // Each status gets its own host and Delivery, so neither scripted replies nor a remembered
  // target carry over from 401 to 403.
  for (int status : {401, 403}) {
    StubHost host;
    host.script(FakeReply::text(status, "invalid actor invocation ticket"));
    host.script(FakeReply::json(200, kCompleted));
    auto d = co_await delivery();
    // Both targets lead to the same host, so only the owner epoch shows that the second attempt
    // used a new lookup and not the refused target.
    d->parts.provisioner->script(d->parts.ensured("h1", kNow + 30000, 1, host.origin()));
    d->parts.provisioner->script(d->parts.ensured("h2", kNow + 30000, 2, host.origin()));
    d->start();
    co_await pass_pause(time);
    EXPECT_EQ(text_of(co_await d->finish()), "1 effects") << status;
    auto requests = host.requests();
    CO_ASSERT_EQ(requests.size(), 2u)
    EXPECT_EQ(body_of(requests[0]).owner_epoch, 1u);
    EXPECT_EQ(body_of(requests[1]).owner_epoch, 2u) << "a new target after the refusal";
    // The retry must carry a token made for the new target; sending the refused one again would
    // only be refused again.
    EXPECT_NE(requests[0].header("authorization"), requests[1].header("authorization"));
  }
}
TEST(SocketDispatch, ARefusedTokenForgetsTheTargetAndRetriesAfterThePause) {
  async::test::run_on_manual_time(refused_token);
}

asio::awaitable<void> cold_stays_cold(ManualTime* time) {
  StubHost host;
  host.script(FakeReply::json(200, R"({"type":"not_executed"})"));
  host.script(FakeReply::json(200, kCompleted));
  auto d = co_await delivery();
  // The origin ends in a slash on purpose: the request path checked below must still contain a
  // single one.
  d->parts.provisioner->script(d->parts.ensured("h1", kNow + 30000, 1, host.origin() + "/"));
  d->start();
  // The placement must appear only after the first request has arrived. Set earlier, it could
  // answer the first lookup, and the delivery would not begin on the provisioned h1.
  co_await host.received.wait();
  // The second target comes from a live placement on h2, not from the provisioner. Both requests
  // must still say cold, as the delivery keeps the state it began with.
  d->parts.placements->set(d->parts.placement_on(d->parts.host_id("h2"), "north-america-central", kNow + 30000, 2,
                                                 host.origin() + "/"));
  co_await pass_pause(time);
  EXPECT_EQ(text_of(co_await d->finish()), "1 effects");
  auto requests = host.requests();
  CO_ASSERT_EQ(requests.size(), 2u)
  for (const auto& request : requests) {
    EXPECT_EQ(request.target, "/v1/projects/proj/actors/chat/a1/socket-events") << "one '/' after the origin";
    EXPECT_EQ(body_of(request).host_state, HostState::cold);
  }
  EXPECT_EQ(body_of(requests[1]).owner_epoch, 2u) << "the live owner's target";
  // Several trailing slashes are trimmed as well, not just one.
  EXPECT_EQ(socket_events_url("http://h:1///", chat_actor()), "http://h:1/v1/projects/proj/actors/chat/a1/socket-events");
}
TEST(SocketDispatch, NotExecutedIsRetriedAndAColdHostStaysColdAcrossAttempts) {
  async::test::run_on_manual_time(cold_stays_cold);
}

// ---- Ending the delivery -------------------------------------------------------

asio::awaitable<void> final_outcomes(ManualTime*) {
  // Each case gives one scripted reply and the start of the error it must lead to. The host's
  // origin is not known until its server runs, hence the placeholder.
  struct Case {
    const char* name;
    FakeReply reply;
    std::string expected;  // with "{origin}" for the host's origin
  };
  const std::vector<Case> cases = {
      {"500", FakeReply::text(500, "boom"),
       "POST {origin}/v1/projects/proj/actors/chat/a1/socket-events answered HTTP 500"},
      {"404", FakeReply::text(404, "no"), "POST {origin}/v1/projects/proj/actors/chat/a1/socket-events answered HTTP 404"},
      {"failed", FakeReply::json(200, R"({"type":"failed","message":"onMessage threw"})"),
       "socket handler failed: onMessage threw"},
      {"undecodable", FakeReply::json(200, R"({"type":"done"})"), "read socket event reply: "},
      {"reset after the request", FakeReply{.drop = true}, std::string(kOutcomeUnknown) + ": "},
  };
  for (const Case& c : cases) {
    // Made anew for each case, so the count of warnings below covers this delivery alone.
    ostrel::testing::LogCapture logs;
    StubHost host;
    // The cases are const, so the reply is copied first and the copy is moved into the script.
    FakeReply reply = c.reply;
    host.script(std::move(reply));
    auto d = co_await delivery();
    d->parts.provisioner->script(d->parts.ensured("h1", kNow + 30000, 1, host.origin()));
    // No time is advanced in this test. A delivery that wrongly chose to retry would sit in its
    // pause and not reach finish().
    d->start();
    auto effects = co_await d->finish();
    std::string expected = c.expected;
    // The 8 is the length of "{origin}". Cases without the placeholder keep their text unchanged.
    if (auto at = expected.find("{origin}"); at != std::string::npos) expected.replace(at, 8, host.origin());
    // Only the beginning is compared, because the undecodable and reset cases go on with detail
    // that the table does not fix.
    EXPECT_EQ(text_of(effects).rfind("error: " + expected, 0), 0u) << c.name << ": " << text_of(effects);
    EXPECT_EQ(host.requests().size(), 1u) << c.name << ": never sent again";
    auto warnings = logs.messages("socket event delivery failed");
    CO_ASSERT_EQ(warnings.size(), 1u)
    EXPECT_EQ(warnings[0]["actor"], "object.v4.proj:chat:a1") << c.name;
    EXPECT_EQ(warnings[0]["error"], effects.error().to_string()) << c.name;
    // One lookup in all: the failure did not send the delivery looking for another target.
    EXPECT_EQ(d->parts.provisioner->ensured().size(), 1u) << c.name;
  }
}
TEST(SocketDispatch, StatusesHandlerFailuresAndResetsEndTheDeliveryWithOneWarning) {
  async::test::run_on_manual_time(final_outcomes);
}

asio::awaitable<void> never_answers(ManualTime* time) {
  // The hook is stored in a std::function, which needs a copyable callable. A shared_future can be
  // copied into the lambda, a plain future cannot.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  StubHost host;
  host.script(FakeReply::json(200, kCompleted), [released] { released.wait(); });
  auto d = co_await delivery();
  d->parts.provisioner->script(d->parts.ensured("h1", kNow + 30000, 1, host.origin()));
  d->start();
  // The request must have reached the host before the minute passes. Only then is the outcome
  // unknown; a connection that was never made would be a case for retrying.
  co_await host.received.wait();
  co_await time->advance(60s);
  auto effects = co_await d->finish();
  // Set after the delivery has ended, so the reply cannot win the race, and before the host is
  // destroyed, whose handler is still blocked on this future.
  release.set_value();
  EXPECT_EQ(text_of(effects).rfind("error: " + std::string(kOutcomeUnknown), 0), 0u) << text_of(effects);
  EXPECT_EQ(host.requests().size(), 1u);
}
TEST(SocketDispatch, AHostThatNeverAnswersIsGivenUpAfterSixtySeconds) { async::test::run_on_manual_time(never_answers); }

asio::awaitable<void> handoff_timeout(ManualTime* time) {
  auto d = co_await delivery();
  // The placement stays valid for an hour, far beyond the deadline, so the delivery ends because
  // the host is never ready and not because the placement ran out.
  d->parts.placements->set(
      d->parts.placement_on(d->parts.host_id(), "north-america-central", kNow + 3'600'000, 4));
  d->parts.provisioner->ready = false;
  d->start();
  // The extra 100 ms covers a pause that is still running when the 30 s are over.
  co_await time->advance(30s + 100ms);
  auto effects = co_await d->finish();
  EXPECT_EQ(text_of(effects), "error: " + std::string(kHandoffUnavailable));
  // 30 s divided into 100 ms pauses gives 300, and the lookup before the first pause makes 301 at
  // most. The lower bound leaves room for a few lookups fewer.
  EXPECT_GE(d->parts.provisioner->ready_checks.load(), 290) << "one lookup per 100 ms pause";
  EXPECT_LE(d->parts.provisioner->ready_checks.load(), 301);
}
TEST(SocketDispatch, AHostStillNotReadyAfterThirtySecondsEndsTheHandoff) {
  async::test::run_on_manual_time(handoff_timeout);
}

asio::awaitable<void> provisioning_hangs(ManualTime* time) {
  auto d = co_await delivery();
  // Never opened, so the provisioner's answer stays outstanding and only the 30 s deadline can end
  // the wait.
  ostrel::testing::Gate never;
  d->parts.provisioner->gate = &never;
  d->start();
  co_await time->advance(30s);
  auto effects = co_await d->finish();
  EXPECT_EQ(text_of(effects), "error: " + std::string(kHandoffUnavailable));
  EXPECT_EQ(d->parts.provisioner->ensured().size(), 1u);
  // The slot was released: the next lookup resolves at once.
  d->parts.provisioner->gate = nullptr;
  d->parts.provisioner->script(d->parts.ensured("h1", kNow + 30000));
  // Asks the gateway directly for the same actor. Had the abandoned lookup kept the actor's slot,
  // this call would wait behind it.
  auto target = co_await d->gateway->host_target(d->service, d->ticket);
  EXPECT_TRUE(target);
}
TEST(SocketDispatch, AHostLookupStillRunningAtTheDeadlineEndsTheHandoff) {
  async::test::run_on_manual_time(provisioning_hangs);
}

asio::awaitable<void> lease_lost_meanwhile(ManualTime*) {
  StubHost host;
  auto d = co_await delivery();
  async::CancellationToken gateway_token = d->gateway->cancellation();
  // Cancelling inside the hook fixes the order: the host has the request, the lease is lost, and
  // only then does the completed reply go out. The copied token acts on the same cancellation as
  // the gateway's own.
  host.script(FakeReply::json(200, kCompleted), [gateway_token] { gateway_token.cancel(); });
  d->parts.provisioner->script(d->parts.ensured("h1", kNow + 30000, 1, host.origin()));
  d->start();
  EXPECT_EQ(text_of(co_await d->finish()), "error: socket gateway lease expired");
  EXPECT_EQ(host.requests().size(), 1u);
}
TEST(SocketDispatch, ACompletedReplyAfterTheLeaseWasLostIsDropped) {
  async::test::run_on_manual_time(lease_lost_meanwhile);
}

// ---- Forgetting a stale target ---------------------------------------------------

asio::awaitable<void> stale_target_cleared_once(ManualTime*) {
  auto d = co_await delivery();
  // The epochs tell the two targets apart: 1 is the one that goes stale, 2 its replacement.
  d->parts.provisioner->script(d->parts.ensured("h1", kNow + 30000, 1));
  d->parts.provisioner->script(d->parts.ensured("h2", kNow + 30000, 2));
  auto stale = co_await d->gateway->host_target(d->service, d->ticket);
  CO_ASSERT_TRUE(stale)
  // The first session to fail clears the slot and resolves a new target.
  const actor::ActorKey actor = chat_actor();
  // Kept as a value, since both sessions below must name the very target that failed, even after
  // the slot holds another one.
  const HostTarget stale_target = *stale;
  co_await d->gateway->forget_host_target(actor, stale_target);
  auto fresh = co_await d->gateway->host_target(d->service, d->ticket);
  CO_ASSERT_TRUE(fresh)
  EXPECT_EQ(fresh->owner_epoch, 2u);
  // The second, failing on the same stale target, leaves the fresh one.
  co_await d->gateway->forget_host_target(actor, stale_target);
  // Had the second call cleared the slot without comparing targets, this lookup would go to the
  // provisioner a third time. Epoch 2 and a count of two show that the slot answered.
  auto kept = co_await d->gateway->host_target(d->service, d->ticket);
  CO_ASSERT_TRUE(kept)
  EXPECT_EQ(kept->owner_epoch, 2u);
  EXPECT_TRUE(kept->warm());
  EXPECT_EQ(d->parts.provisioner->ensured().size(), 2u);
}
TEST(SocketDispatch, TwoSessionsFailingOnOneStaleTargetClearTheSlotOnce) {
  async::test::run_on_manual_time(stale_target_cleared_once);
}

// ---- Notification ----------------------------------------------------------------

asio::awaitable<void> notified(ManualTime*) {
  auto d = co_await delivery();
  // Installed once the setup is done, so only what the two notify() calls log is looked at.
  ostrel::testing::LogCapture logs;
  const actor::ActorSocketEvent message = message_invocation().event;
  const actor::ActorSocketEvent connect{actor::ActorSocketEvent::Connect{{"c1", nullptr, {}}}};
  d->dispatcher->notify(d->ticket, message);
  d->dispatcher->notify(d->ticket, connect);
  // Read with no wait in between, so the event has to be logged by the time notify() returns. Two
  // events were reported but only the message counts; the connect leaves no such entry.
  auto committed = logs.events("actor_socket_message_committed");
  CO_ASSERT_EQ(committed.size(), 1u)
  EXPECT_EQ(committed[0]["actor_id"], "a1");
  EXPECT_EQ(committed[0]["connection_id"], "c1");
}
TEST(SocketDispatch, NotifyReportsHandledMessagesToTheControlPlane) { async::test::run_on_manual_time(notified); }

}  // namespace socket_dispatch_test
}  // namespace
}  // namespace ostrel::control_plane::socket_gateway
