/*
 * Drives browser sessions over real loopback sockets with a fake dispatcher in the actor's place.
 * A client's connect, messages and end become invocations that the dispatcher records, may hold
 * back at a gate, and answers with effects; the session applies these to the registry and the
 * socket. Tests refer to invocations by their index in arrival order, across all connections of a
 * test, and compare them as short texts. Timers follow manual time, which tests move themselves.
 * The last group leaves out the socket and runs deliveries and the session's queue on a private
 * io_context.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "async/channel.hpp"
#include "async/select.hpp"
#include "async/time.hpp"
#include "http/loopback_server.hpp"
#include "http/router.hpp"
#include "sockets/browser.hpp"
#include "support/gate.hpp"

namespace ostrel::sockets::browser {
namespace {
namespace browser_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using actor::ActorSocketEffect;
using actor::ActorSocketEvent;
using actor::ActorSocketInvocation;
using Effects = std::vector<ActorSocketEffect>;

// A dispatcher whose dispatches each wait on a gate of their own while
// `hold` is set, answering with `reply` (no effects by default).
class FakeDispatcher final : public SocketDispatcher {
 public:
  // Sessions see a lost lease as soon as a test clears `authority`; dispatches already waiting at
  // a gate are not affected by it.
  Status ensure_authority() override {
    if (authority) return {};
    return fail("socket gateway lease expired");
  }

  // Records the invocation first and waits afterwards, so a test can observe a delivery while it
  // is still in flight. The lock is released before the coroutine suspends; holding it across the
  // wait would block the very release that opens the gate.
  awaitable<Result<Effects>> dispatch(const SocketTicket&, ActorSocketInvocation invocation) override {
    std::shared_ptr<testing::Gate> gate = std::make_shared<testing::Gate>();
    std::function<Result<Effects>(const ActorSocketInvocation&)> answer;
    {
      std::lock_guard lock(mu_);
      // The invocation and its gate are appended under one lock, so index n means the same
      // dispatch in wait_for and in release.
      seen_.push_back(invocation);
      gates_.push_back(gate);
      // Whether to hold is decided here, once per dispatch. A later hold(true) does not close a
      // gate that is already open.
      if (!hold_) gate->open();
      max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
      // Copied so that it can be called outside the lock. A dispatch keeps the answer that was set
      // when it arrived, even if the test replaces it while the gate is closed.
      answer = reply_;
    }
    cv_.notify_all();
    co_await gate->wait();
    Result<Effects> out = answer ? answer(invocation) : Result<Effects>(Effects{});
    {
      std::lock_guard lock(mu_);
      --in_flight_;
    }
    co_return out;
  }

  void notify(const SocketTicket&, const ActorSocketEvent& event) override {
    {
      std::lock_guard lock(mu_);
      // Keeps the type alone, such as "connect" or "message", which is what the tests compare.
      notified_.push_back(std::string(event.type()));
    }
    cv_.notify_all();
  }

  // Affects later dispatches only. Clearing it does not open gates that are already waiting;
  // release and release_all do that.
  void hold(bool on) {
    std::lock_guard lock(mu_);
    hold_ = on;
  }
  void reply(std::function<Result<Effects>(const ActorSocketInvocation&)> fn) {
    std::lock_guard lock(mu_);
    reply_ = std::move(fn);
  }
  // The n-th dispatched invocation (from 0), waiting for it.
  ActorSocketInvocation wait_for(std::size_t n) {
    std::unique_lock lock(mu_);
    // A timeout is reported without stopping the test, so the line below has to cope with a
    // missing entry and returns a blank invocation.
    EXPECT_TRUE(cv_.wait_for(lock, 20s, [&] { return seen_.size() > n; })) << "no dispatch #" << n;
    return seen_.size() > n ? seen_[n] : ActorSocketInvocation{};
  }
  void release(std::size_t n) {
    std::lock_guard lock(mu_);
    // Throws if dispatch n has not arrived yet, so call wait_for(n) first.
    gates_.at(n)->open();
  }
  void release_all() {
    std::lock_guard lock(mu_);
    // Cleared under the same lock that opens the gates. A dispatch arriving just afterwards then
    // opens its own gate, and none is left waiting.
    hold_ = false;
    for (auto& gate : gates_) gate->open();
  }
  std::size_t dispatched() {
    std::lock_guard lock(mu_);
    return seen_.size();
  }
  int max_in_flight() {
    std::lock_guard lock(mu_);
    return max_in_flight_;
  }
  // The events notified so far, once there are at least `n`.
  std::vector<std::string> notified(std::size_t n = 0) {
    std::unique_lock lock(mu_);
    // With the default of 0 this does not wait at all and returns a snapshot. To show that
    // something was not notified, let the session end first.
    EXPECT_TRUE(cv_.wait_for(lock, 20s, [&] { return notified_.size() >= n; }))
        << "fewer than " << n << " notified";
    return notified_;
  }

  // Atomic because the test thread changes it while sessions read it on the server's threads.
  std::atomic<bool> authority{true};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
  std::function<Result<Effects>(const ActorSocketInvocation&)> reply_;
  std::vector<ActorSocketInvocation> seen_;
  std::vector<std::shared_ptr<testing::Gate>> gates_;
  std::vector<std::string> notified_;
};

// Gives the form the tests compare, for example "message one" or "disconnect 4000 bye clean". An
// empty reason leaves two spaces in a row, as in "disconnect 1005  clean".
std::string event_text(const ActorSocketInvocation& invocation) {
  const auto& value = invocation.event.value;
  if (const auto* m = std::get_if<ActorSocketEvent::Message>(&value)) return "message " + m->message.data;
  if (const auto* d = std::get_if<ActorSocketEvent::Disconnect>(&value)) {
    return "disconnect " + std::to_string(d->code) + " " + d->reason + (d->was_clean ? " clean" : "");
  }
  return "connect";
}

// Returns a reference into the argument, so the invocation must be a named variable that outlives
// it. Other events yield a shared blank value, which makes the comparison fail instead of
// throwing.
const ActorSocketEvent::Disconnect& disconnect_of(const ActorSocketInvocation& invocation) {
  static const ActorSocketEvent::Disconnect none;
  const auto* d = std::get_if<ActorSocketEvent::Disconnect>(&invocation.event.value);
  return d ? *d : none;
}

// Throws std::bad_variant_access for anything but a connect event.
std::string connection_id_of(const ActorSocketInvocation& connect) {
  return std::get<ActorSocketEvent::Connect>(connect.event.value).connection.id;
}

ActorSocketEffect text_broadcast(std::string text) {
  return {ActorSocketEffect::Broadcast{actor::ActorSocketMessage::text(std::move(text)), {}, {}, {}}};
}

// Takes the handler by value so that the coroutine frame owns it. The route lambdas that call this
// are no coroutines themselves, so none of their captures has to survive a suspension.
awaitable<http::Response> upgrade_with(std::shared_ptr<http::WebSocketHandler> handler) {
  co_return http::Response::upgrade(std::move(handler));
}

using Client = beast::websocket::stream<tcp::socket>;

// What a client read until the socket closed: the messages, then the close.
struct Ending {
  std::vector<std::string> messages;
  int code = -1;       // -1: the stream ended without a close frame
  std::string reason;  // or, then, the read error
};

// Reads until the socket closes, at most `bound` of real time: a server that
// never closes fails the test instead of hanging it.
Ending read_to_close(Client& ws, std::chrono::seconds bound = 30s) {
  // The client's own context is needed to bound the wait: a blocking read could not be given up
  // after `bound`.
  auto& io = static_cast<asio::io_context&>(asio::query(ws.get_executor(), asio::execution::context));
  Ending out;
  bool ended = false;
  beast::flat_buffer buffer;
  // Each completed message starts the next read from within its handler. The handlers refer to
  // locals of this function, so it must not return while a read is still pending.
  std::function<void()> read_next = [&] {
    ws.async_read(buffer, [&](boost::system::error_code ec, std::size_t) {
      if (ec == beast::websocket::error::closed) {
        out.code = ws.reason().code;
        out.reason = std::string(ws.reason().reason.c_str());
      } else if (ec) {
        out.reason = ec.message();
      } else {
        out.messages.push_back(beast::buffers_to_string(buffer.data()));
        // Without this the next message would be appended to the one already stored.
        buffer.clear();
        read_next();
        return;
      }
      ended = true;
    });
  };
  read_next();
  // A context that ran out of work stays stopped, and run_for would return at once. Tests that
  // call this for several connections in turn rely on the restart.
  io.restart();
  io.run_for(bound);
  if (!ended) {
    ADD_FAILURE() << "the socket did not close within " << bound.count() << " s";
    beast::get_lowest_layer(ws).close();  // ends the read in progress
    io.restart();
    // Runs the handler of the aborted read while the locals it refers to still exist. That handler
    // also writes a reason, which is why the result is set after this line.
    io.run();
    out.code = -1;
    out.reason = "not closed in time";
  }
  return out;
}

// A session handler that counts its sessions' ends.
class CountedSessions final : public http::WebSocketHandler {
 public:
  CountedSessions(std::shared_ptr<http::WebSocketHandler> inner, std::shared_ptr<std::atomic<int>> ended,
                  std::shared_ptr<std::condition_variable> cv, std::shared_ptr<std::mutex> mu)
      : inner_(std::move(inner)), ended_(std::move(ended)), cv_(std::move(cv)), mu_(std::move(mu)) {}
  // Forwarded so that the wrapped handler's own socket options stay in force under test.
  http::WebSocketOptions options() const override { return inner_->options(); }
  awaitable<void> run(http::WebSocket socket) override {
    // Counted after the inner handler has returned, so a count of n means n sessions have finished
    // their closing work too.
    co_await inner_->run(std::move(socket));
    {
      // The counter is atomic, yet the lock is still needed: without it the increment and the
      // notification could both fall between a waiter's check and its sleep, and the wakeup would
      // be lost.
      std::lock_guard lock(*mu_);
      ++*ended_;
    }
    cv_->notify_all();
  }

 private:
  std::shared_ptr<http::WebSocketHandler> inner_;
  std::shared_ptr<std::atomic<int>> ended_;
  std::shared_ptr<std::condition_variable> cv_;
  std::shared_ptr<std::mutex> mu_;
};

class BrowserSessionTest : public http::LoopbackServerTest {
 protected:
  // Attached before any server starts, so the sessions' timers run on manual time from the
  // beginning.
  void SetUp() override { time_ = &async::ManualTime::attach(io_); }

  void TearDown() override {
    // Has to come before the base class takes the server down: a dispatch still waiting at a
    // closed gate cannot finish.
    dispatcher_->release_all();
    LoopbackServerTest::TearDown();
  }

  void start_gateway(std::uint32_t max_connections = 32768) {
    registry_ = SocketRegistry::with_max_connections(max_connections);
    ticket_.actor = {"proj", "Room", "r1"};
    ticket_.metadata = {{"user", "alice"}};
    http::Router router;
    // A new session handler is built for each request, while the registry, dispatcher, stop token
    // and counter are shared by all connections of the test. The route refers to the fixture, so
    // ticket and registry are filled in before serving.
    ASSERT_TRUE(router.add("GET", "/v1/socket", [this](http::Request) {
      return upgrade_with(std::make_shared<CountedSessions>(
          session_handler(ticket_, registry_, dispatcher_, gateway_stop_), sessions_ended_, sessions_cv_,
          sessions_mu_));
    }));
    serve(std::move(router), {.drain_bound = 10s}, 2);
  }

  // Waits (at most 20 s) until `n` sessions have ended, the closing steps
  // of each (its disconnect delivery included) done.
  void wait_for_sessions_ended(int n) {
    std::unique_lock lock(*sessions_mu_);
    EXPECT_TRUE(sessions_cv_->wait_for(lock, 20s, [&] { return sessions_ended_->load() >= n; }))
        << "fewer than " << n << " sessions ended";
  }

  // Handlers of the test's own on "/probe", one per connection in order.
  void start_probe(std::vector<std::shared_ptr<http::WebSocketHandler>> handlers) {
    // Shared by the copies of the route function, so that two connections never get the same
    // handler. A connection beyond the last handler makes at() throw.
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    http::Router router;
    ASSERT_TRUE(router.add("GET", "/probe",
                           [handlers, next](http::Request) { return upgrade_with(handlers.at((*next)++)); }));
    serve(std::move(router), {.drain_bound = 10s}, 2);
  }

  std::unique_ptr<Client> connect(std::string path = "/v1/socket") {
    auto ws = std::make_unique<Client>(client_io_);
    // Connects and shakes hands with blocking calls, which do not need client_io_ to run. When
    // this returns, the upgrade is done, but the connect event may not have reached the dispatcher
    // yet; tests wait for that separately.
    ws->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    ws->handshake("localhost", path);
    return ws;
  }

  // A plain TCP connection that has completed the upgrade by hand.
  tcp::socket connect_raw(std::string path) {
    tcp::socket s(client_io_);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    const std::string request =
        "GET " + path +
        " HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    asio::write(s, asio::buffer(request));
    // Byte by byte, so that no frame after the answer is read with it.
    std::string head;
    while (!head.ends_with("\r\n\r\n")) {
      char byte;
      asio::read(s, asio::buffer(&byte, 1));
      head.push_back(byte);
    }
    EXPECT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
    return s;
  }

  // One frame from the server: opcode byte and payload (short payloads only).
  static std::pair<int, std::string> read_frame(tcp::socket& s) {
    // Server frames carry no mask, so the payload follows the two header bytes directly. The low
    // seven bits of the second byte are the length: 0x05 announces five bytes, as for the close
    // frame with code 4000 and "bye". Payloads over 125 bytes use an extended length that is not
    // handled here.
    unsigned char head[2];
    asio::read(s, asio::buffer(head));
    std::string payload(head[1] & 0x7f, '\0');
    asio::read(s, asio::buffer(payload));
    return {head[0], payload};
  }

  void advance(std::chrono::steady_clock::duration d) {
    // Runs on the server's context and blocks until done. It needs a server already running and
    // must be called from the test's thread, not from a handler on that context.
    asio::co_spawn(io_, time_->advance(d), asio::use_future).get();
  }

  asio::io_context client_io_;
  async::ManualTime* time_ = nullptr;
  // Just a placeholder until start_gateway puts in a registry with the limit the test asks for.
  SocketRegistry registry_ = SocketRegistry::with_max_connections(1);
  SocketTicket ticket_;
  std::shared_ptr<FakeDispatcher> dispatcher_ = std::make_shared<FakeDispatcher>();
  async::CancellationToken gateway_stop_;
  std::shared_ptr<std::atomic<int>> sessions_ended_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::condition_variable> sessions_cv_ = std::make_shared<std::condition_variable>();
  std::shared_ptr<std::mutex> sessions_mu_ = std::make_shared<std::mutex>();
};

TEST_F(BrowserSessionTest, MessagesReachTheActorOneAtATimeInOrderAfterTheConnect) {
  start_gateway();
  // Set before connecting, so that the connect itself is held and the three messages have to queue
  // up behind it.
  dispatcher_->hold(true);
  dispatcher_->reply([](const ActorSocketInvocation& invocation) -> Result<Effects> {
    if (event_text(invocation) != "connect") return Effects{};
    return Effects{{ActorSocketEffect::SetAutoResponse{"ping?", "pong!"}}};
  });
  auto ws = connect();
  const ActorSocketInvocation connect_event = dispatcher_->wait_for(0);
  EXPECT_EQ(event_text(connect_event), "connect");
  const std::string id = connection_id_of(connect_event);
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(std::get<ActorSocketEvent::Connect>(connect_event.event.value).connection,
            (actor::ActorSocketConnection{id, {{"user", "alice"}}, {}}));
  EXPECT_EQ(connect_event.actor, ticket_.actor);
  EXPECT_EQ(connect_event.request_id.size(), 36u);

  const std::vector<std::string> sent = {"one", "not json {", "three"};
  for (const auto& text : sent) ws->write(asio::buffer(text));
  // Releasing i lets delivery i + 1 start, because the connect has index 0: release(0) ends the
  // connect and "message one" arrives as 1. The texts are passed on as they are, so "not json {"
  // gets through as well.
  for (std::size_t i = 0; i < sent.size(); ++i) {
    dispatcher_->release(i);
    const ActorSocketInvocation message = dispatcher_->wait_for(i + 1);
    EXPECT_EQ(event_text(message), "message " + sent[i]);
    ASSERT_EQ(message.connections.size(), 1u);
    EXPECT_EQ(message.connections[0].id, id);
  }
  // Frees the third message, which is still held, and turns holding off for what follows.
  dispatcher_->release_all();
  EXPECT_EQ(dispatcher_->max_in_flight(), 1) << "one delivery at a time";

  // The automatic response is answered by the session and is no event.
  ws->write(asio::buffer(std::string("ping?")));
  beast::flat_buffer buffer;
  ws->read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "pong!");
  ws->write(asio::buffer(std::string("after")));
  // Index 4 comes right after the connect and three messages, which proves that "ping?" took no
  // index of its own.
  EXPECT_EQ(event_text(dispatcher_->wait_for(4)), "message after");
  EXPECT_EQ(dispatcher_->notified(5),
            (std::vector<std::string>{"connect", "message", "message", "message", "message"}));
}

TEST_F(BrowserSessionTest, ARejectedConnectionIsNeverAcceptedAndItsDisconnectCarriesTheRejectCode) {
  start_gateway();
  dispatcher_->reply([](const ActorSocketInvocation& invocation) -> Result<Effects> {
    // The broadcast stands before the reject in the list, yet the new connection must not receive
    // it: acceptance is decided from the whole reply.
    if (event_text(invocation) != "connect") return Effects{};
    return Effects{text_broadcast("everyone"),
                   {ActorSocketEffect::Reject{connection_id_of(invocation), 4001, "not welcome"}}};
  });
  auto ws = connect();
  const Ending ending = read_to_close(*ws);
  EXPECT_TRUE(ending.messages.empty()) << "the broadcast reaches accepted connections only";
  EXPECT_EQ(ending.code, 4001);
  EXPECT_EQ(ending.reason, "not welcome");
  EXPECT_EQ(event_text(dispatcher_->wait_for(1)), "disconnect 4001 not welcome");
  // The disconnect has been dispatched by now, so this also shows that the session leaves the
  // registry before telling the actor.
  EXPECT_EQ(registry_.count(ticket_.actor), 0u);
}

TEST_F(BrowserSessionTest, AConnectBroadcastReachesTheNewConnectionAndTheDisconnectCarriesItsLatestRecord) {
  start_gateway();
  dispatcher_->reply([](const ActorSocketInvocation& invocation) -> Result<Effects> {
    if (event_text(invocation) != "connect") return Effects{};
    const std::string id = connection_id_of(invocation);
    // Tags and metadata are changed in the connect's own reply, before the broadcast. The record
    // in the later disconnect must show them instead of the ticket's "alice".
    return Effects{{ActorSocketEffect::SetTags{id, {"blue"}}},
                   {ActorSocketEffect::SetMetadata{id, {{"user", "bob"}}}},
                   text_broadcast("welcome")};
  });
  auto ws = connect();
  beast::flat_buffer buffer;
  // Reading the broadcast ensures that the connect's effects have been applied, so the count below
  // cannot be taken too early.
  ws->read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "welcome");
  EXPECT_EQ(registry_.count(ticket_.actor), 1u);
  ws->close(beast::websocket::close_reason(static_cast<beast::websocket::close_code>(4000), "bye"));
  const ActorSocketInvocation disconnect = dispatcher_->wait_for(1);
  EXPECT_EQ(event_text(disconnect), "disconnect 4000 bye clean");
  EXPECT_EQ(disconnect_of(disconnect).connection.tags, std::vector<std::string>{"blue"});
  EXPECT_EQ(disconnect_of(disconnect).connection.metadata, (nlohmann::json{{"user", "bob"}}));
  // The closed connection has already been removed, and there was no other one in the room.
  EXPECT_TRUE(disconnect.connections.empty());
}

TEST_F(BrowserSessionTest, HowTheBrowserEndsIsWhatTheDisconnectSays) {
  start_gateway();
  {
    // A close frame without a status: 1005 to the actor, never on the wire.
    auto ws = connect();
    // Four connections follow one another in this test and take two indexes each: connects are 0,
    // 2, 4 and 6, and their disconnects 1, 3, 5 and 7.
    dispatcher_->wait_for(0);
    ws->close(beast::websocket::close_reason{});
    EXPECT_NE(ws->reason().code, no_status_code);
    EXPECT_EQ(event_text(dispatcher_->wait_for(1)), "disconnect 1005  clean");
  }
  {
    // A dropped transport.
    auto ws = connect();
    dispatcher_->wait_for(2);
    // Closes TCP without any WebSocket close frame, so the session has no code from the browser
    // and reports 1006, without "clean".
    ws->next_layer().close();
    EXPECT_EQ(event_text(dispatcher_->wait_for(3)), "disconnect 1006 transport closed");
  }
  {
    // A binary message.
    auto ws = connect();
    dispatcher_->wait_for(4);
    ws->binary(true);
    ws->write(asio::buffer(std::string("{}")));
    const Ending ending = read_to_close(*ws);
    EXPECT_EQ(ending.code, handler_failed_code);
    EXPECT_EQ(ending.reason, "socket messages must be JSON text");
    EXPECT_EQ(event_text(dispatcher_->wait_for(5)), "disconnect 4400 socket messages must be JSON text");
  }
  {
    // A message over 32 MiB.
    auto ws = connect();
    dispatcher_->wait_for(6);
    // One byte more than the limit. The browser sees code 1009, and the disconnect repeats that
    // code and reason; the message itself is not dispatched, or index 7 would be a message.
    ws->write(asio::buffer(std::string(max_browser_message_bytes + 1, 'x')));
    const Ending ending = read_to_close(*ws);
    EXPECT_EQ(ending.code, too_large_code);
    EXPECT_EQ(ending.reason, "message exceeds 32 MiB");
    EXPECT_EQ(event_text(dispatcher_->wait_for(7)), "disconnect 1009 message exceeds 32 MiB");
  }
}

TEST_F(BrowserSessionTest, OneInvalidEffectAppliesNoneAndClosesWith4400) {
  start_gateway();
  dispatcher_->reply([](const ActorSocketInvocation& invocation) -> Result<Effects> {
    if (event_text(invocation) != "connect") return Effects{};
    const std::string id = connection_id_of(invocation);
    // The send is valid and comes first, but the close code 999 is not allowed. The effects are
    // checked as a whole before the first is applied, so "first" must not arrive.
    return Effects{{ActorSocketEffect::Send{id, actor::ActorSocketMessage::text("first")}},
                   {ActorSocketEffect::Close{id, 999, "bad code"}}};
  });
  auto ws = connect();
  const Ending ending = read_to_close(*ws);
  EXPECT_TRUE(ending.messages.empty());
  EXPECT_EQ(ending.code, handler_failed_code);
  EXPECT_EQ(ending.reason, "actor socket handler failed");
  EXPECT_EQ(event_text(dispatcher_->wait_for(1)), "disconnect 4400 actor socket handler failed");
  // A missing notification can be asserted only once the session can no longer send one.
  wait_for_sessions_ended(1);
  EXPECT_TRUE(dispatcher_->notified().empty()) << "a failed connect is not notified, and a disconnect never is";
}

TEST_F(BrowserSessionTest, TheDisconnectIsDeliveredButNeverNotified) {
  start_gateway();
  auto ws = connect();
  dispatcher_->wait_for(0);
  ws->write(asio::buffer(std::string("one")));
  EXPECT_EQ(event_text(dispatcher_->wait_for(1)), "message one");
  ws->close(beast::websocket::close_reason(static_cast<beast::websocket::close_code>(4000), "bye"));
  EXPECT_EQ(event_text(dispatcher_->wait_for(2)), "disconnect 4000 bye clean");
  wait_for_sessions_ended(1);
  EXPECT_EQ(dispatcher_->notified(), (std::vector<std::string>{"connect", "message"}));
}

TEST_F(BrowserSessionTest, AFailedDeliveryDropsTheWaitingMessages) {
  start_gateway();
  dispatcher_->reply([](const ActorSocketInvocation& invocation) -> Result<Effects> {
    if (event_text(invocation) == "message m1") return fail("handler threw");
    if (event_text(invocation) != "connect") return Effects{};
    return Effects{{ActorSocketEffect::SetAutoResponse{"ping?", "pong!"}}};
  });
  auto ws = connect();
  dispatcher_->wait_for(0);
  // The connect's gate was opened on arrival, so it is not affected; m1 is the first delivery to
  // be held.
  dispatcher_->hold(true);
  ws->write(asio::buffer(std::string("m1")));
  EXPECT_EQ(event_text(dispatcher_->wait_for(1)), "message m1");
  ws->write(asio::buffer(std::string("m2")));
  ws->write(asio::buffer(std::string("m3")));
  // Serves as a marker: it comes last on the wire but is answered by the session at once, without
  // waiting for m1.
  ws->write(asio::buffer(std::string("ping?")));
  beast::flat_buffer buffer;
  ws->read(buffer);  // m2 and m3 were read before the answer: they wait in pending
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "pong!");
  dispatcher_->release_all();
  const Ending ending = read_to_close(*ws);
  EXPECT_EQ(ending.code, handler_failed_code);
  EXPECT_EQ(ending.reason, "actor socket handler failed");
  EXPECT_EQ(event_text(dispatcher_->wait_for(2)), "disconnect 4400 actor socket handler failed");
  // These are the connect, m1 and the disconnect. The failure of m1 clears the queue, but the
  // actor still hears of the end.
  EXPECT_EQ(dispatcher_->dispatched(), 3u) << "m2 and m3 are never delivered";
}

TEST_F(BrowserSessionTest, AFullRoomClosesWith1013AndDeliversNothing) {
  start_gateway(1);
  // Kept open for the whole test, since it has to occupy the single place in the room.
  auto first = connect();
  dispatcher_->wait_for(0);
  auto second = connect();
  const Ending ending = read_to_close(*second);
  EXPECT_EQ(ending.code, connection_limit_code);
  EXPECT_EQ(ending.reason, "actor connection limit reached");
  // The refused connection causes neither a connect nor a disconnect event.
  EXPECT_EQ(dispatcher_->dispatched(), 1u);
}

TEST_F(BrowserSessionTest, TheServersStopClosesWith1012AndDeliversNoDisconnect) {
  start_gateway();
  auto ws = connect();
  dispatcher_->wait_for(0);
  server_->stop();
  const Ending ending = read_to_close(*ws);
  EXPECT_EQ(ending.code, gateway_stopping_code);
  EXPECT_EQ(ending.reason, "socket gateway stopping");
  // Once the server has finished, no further dispatch can come, so the count below is final: the
  // connect alone.
  ASSERT_EQ(served_.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(dispatcher_->dispatched(), 1u);
}

TEST_F(BrowserSessionTest, LostAuthorityClosesWith1012LeaseExpired) {
  start_gateway();
  auto ws = connect();
  dispatcher_->notified(1);  // the connect delivery checked its authority
  // The loop took the first tick and waits for the next.
  asio::co_spawn(io_, time_->wait_armed_at(time_->now() + authority_interval), asio::use_future).get();
  // Changed before time moves, so that the next tick of the session's check already finds the
  // lease gone.
  dispatcher_->authority = false;
  advance(authority_interval);
  const Ending ending = read_to_close(*ws);
  EXPECT_EQ(ending.code, gateway_stopping_code);
  EXPECT_EQ(ending.reason, "socket gateway lease expired");
}

TEST_F(BrowserSessionTest, ABrowserFloodingWhileAnEventIsInFlightIsClosedAtThePendingBound) {
  start_gateway();
  dispatcher_->hold(true);
  auto ws = connect();
  dispatcher_->wait_for(0);
  const std::string mebibyte(std::size_t{1} << 20, 'm');
  // The connect is still held, so none of these 100 MiB can be delivered and they pile up until
  // the pending bound is passed.
  for (int i = 0; i < 100; ++i) ws->write(asio::buffer(mebibyte));
  // The close arrives while the connect is still in flight: a stuck actor does not delay it. The
  // disconnect event does wait its turn, hence the release before looking for it.
  const Ending ending = read_to_close(*ws);
  EXPECT_EQ(ending.code, 1008);
  EXPECT_EQ(ending.reason, "socket queue limit exceeded");
  dispatcher_->release_all();
  EXPECT_EQ(event_text(dispatcher_->wait_for(1)), "disconnect 1008 socket queue limit exceeded");
  // The reader, stopped while handing on a message nobody takes, ends too.
  ws.reset();
  // Polls for up to 20 seconds, 2000 times 10 ms, because the server drops the connection on its
  // own threads.
  for (int i = 0; i < 2000 && server_->open_connections() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server_->open_connections(), 0u);
}

TEST_F(BrowserSessionTest, ABrowserThatNeverReadsIsClosedAtTheOutboundBound) {
  start_gateway();
  auto ws = connect();
  const std::string id = connection_id_of(dispatcher_->wait_for(0));
  (void)id;
  const std::string mebibyte(std::size_t{1} << 20, 'b');
  // Publishes through the registry directly, past the dispatcher. As the client reads nothing, the
  // server's writes stall once the socket buffers are full, and the rest collects in the session's
  // outbound queue.
  for (int i = 0; i < 100; ++i) registry_.publish(ticket_.actor, {text_broadcast(mebibyte)});
  const Ending ending = read_to_close(*ws);
  // What had been written before the bound was hit still arrives ahead of the close, so the number
  // varies; it just cannot be the full hundred.
  EXPECT_LT(ending.messages.size(), 100u);
  EXPECT_EQ(ending.code, 1008);
  EXPECT_EQ(ending.reason, "socket queue limit exceeded");
  EXPECT_EQ(event_text(dispatcher_->wait_for(1)), "disconnect 1008 socket queue limit exceeded");
}

// ---- The closing handshake and the WebSocket layer ------------------------------

// Waits for the browser's end (when told to), then runs close_handshake.
struct HandshakeProbe final : http::WebSocketHandler {
  SocketClose close{4000, "bye"};
  bool wait_for_peer = false;
  // The handler runs on the server's threads, so its results reach the test through promises. Each
  // can be set once, so a probe serves a single connection.
  std::promise<bool> result;
  std::promise<http::WebSocketEnd> end;

  awaitable<void> run(http::WebSocket socket) override {
    if (wait_for_peer) {
      // Messages are skipped until the end event turns up. The loop also stops when the inbox
      // yields nothing more, and then `end` stays unset.
      while (auto input = co_await socket.inbox().recv()) {
        if (auto* e = std::get_if<http::WebSocketEnd>(&*input)) {
          end.set_value(*e);
          break;
        }
      }
      close.peer_closed = true;
    }
    result.set_value(co_await close_handshake(socket, close));
  }
};

TEST_F(BrowserSessionTest, CloseHandshakeAfterThePeerClosedSendsNothingAndSucceeds) {
  auto probe = std::make_shared<HandshakeProbe>();
  probe->wait_for_peer = true;
  start_probe({probe});
  auto ws = connect("/probe");
  // Blocks until the server's close frame arrives, so the reason read next is the server's answer.
  ws->close(beast::websocket::close_reason(static_cast<beast::websocket::close_code>(4100), "leaving"));
  EXPECT_EQ(ws->reason().code, 4100) << "the server's answer echoes the browser's close";
  const http::WebSocketEnd end = probe->end.get_future().get();
  EXPECT_EQ(end.kind, http::WebSocketEnd::Kind::closed);
  EXPECT_EQ(end.code, 4100);
  EXPECT_EQ(end.reason, "leaving");
  EXPECT_TRUE(probe->result.get_future().get());
}

TEST_F(BrowserSessionTest, CloseHandshakeWithAPeerThatNeverAnswersIsFalseAtItsBound) {
  struct Case {
    std::uint16_t code;
    std::string payload;  // of the close frame on the wire
  };
  // A close payload is the code in two bytes, high byte first, followed by the reason: 4000 is
  // 0x0fa0. The code 1005 may not be sent, so for it the frame is empty, and the reason "bye" is
  // dropped as well.
  const std::vector<Case> cases = {{4000, std::string("\x0f\xa0", 2) + "bye"}, {no_status_code, ""}};
  std::vector<std::shared_ptr<HandshakeProbe>> probes;
  for (const Case& c : cases) {
    probes.push_back(std::make_shared<HandshakeProbe>());
    probes.back()->close = SocketClose(c.code, "bye");
  }
  start_probe({probes.begin(), probes.end()});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    tcp::socket raw = connect_raw("/probe");
    auto [opcode, payload] = read_frame(raw);
    EXPECT_EQ(opcode, 0x88) << "a close frame";
    EXPECT_EQ(payload, cases[i].payload) << cases[i].code;
    auto result = probes[i]->result.get_future();
    // The raw socket stays open and silent. Moving manual time by the bound lets the handshake
    // give up without a real wait.
    advance(close_frame_bound);
    EXPECT_FALSE(result.get()) << cases[i].code;
  }
}

TEST_F(BrowserSessionTest, PingsAreAnsweredAndUnmaskedFramesRefused) {
  start_gateway();
  tcp::socket raw = connect_raw("/v1/socket");
  dispatcher_->wait_for(0);
  // A masked ping (mask key 0) is answered with a pong carrying its payload.
  asio::write(raw, asio::buffer(std::string("\x89\x84\0\0\0\0abcd", 10)));
  // 0x8a is the final-frame bit plus opcode 10, a pong. In the ping above, 0x89 is the same bit
  // plus opcode 9, and 0x84 is the mask bit plus a length of 4.
  EXPECT_EQ(read_frame(raw), (std::pair<int, std::string>{0x8a, "abcd"}));
  // An unmasked text frame is a protocol error: the socket is closed (1002).
  asio::write(raw, asio::buffer(std::string("\x81\x02hi", 4)));
  auto [opcode, payload] = read_frame(raw);
  EXPECT_EQ(opcode, 0x88);
  // 0x03ea is 1002 in network byte order. Only the code is compared, as a reason text may follow
  // it.
  EXPECT_EQ(payload.substr(0, 2), std::string("\x03\xea", 2));
  raw.shutdown(tcp::socket::shutdown_send);  // the server's teardown waits for the end of the stream
  EXPECT_EQ(event_text(dispatcher_->wait_for(1)), "disconnect 1006 transport closed");
  EXPECT_EQ(dispatcher_->dispatched(), 2u) << "the frame was no message";
}

TEST_F(BrowserSessionTest, AStreamEndingWithoutACloseFrameGetsNoneEither) {
  start_gateway();
  tcp::socket raw = connect_raw("/v1/socket");
  dispatcher_->wait_for(0);
  // Closes the sending direction only, so the test can still receive whatever the server sends in
  // return.
  raw.shutdown(tcp::socket::shutdown_send);
  char byte;
  boost::system::error_code ec;
  // The overload with an error code is used because the end of the stream is the expected result
  // here and would otherwise throw.
  const std::size_t n = asio::read(raw, asio::buffer(&byte, 1), ec);
  EXPECT_EQ(n, 0u) << "no close frame";
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(event_text(dispatcher_->wait_for(1)), "disconnect 1006 transport closed");
}

// ---- Deliveries and the session's queue, without a socket -------------------------

class DeliveryTest : public ::testing::Test {
 protected:
  DeliveryTest() {
    ticket_->actor = {"proj", "Room", "r1"};
    // The registry gets the sending half of the queue and the fixture keeps the receiving half, so
    // effects sent to "c1" can be read from outbound_.second without a socket.
    registry_.register_(ticket_->actor, connection_, std::move(outbound_.first));
  }

  SessionContext context() { return {ticket_, connection_.id, registry_, dispatcher_, stop_}; }

  template <class T>
  T run(awaitable<T> task) {
    // Nothing runs until io_.run() below, which works on this thread until the task is done. A
    // task that waits for the test to act would therefore hang here.
    auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
    io_.restart();
    io_.run();
    return future.get();
  }

  asio::io_context io_;
  std::shared_ptr<SocketTicket> ticket_ = std::make_shared<SocketTicket>();
  actor::ActorSocketConnection connection_{"c1", nullptr, {}};
  SocketRegistry registry_ = SocketRegistry::with_max_connections(8);
  std::pair<OutboundSender, OutboundReceiver> outbound_ = outbound_queue();
  std::shared_ptr<FakeDispatcher> dispatcher_ = std::make_shared<FakeDispatcher>();
  async::CancellationToken stop_;
};

TEST_F(DeliveryTest, FailuresComeBeforeOrInsteadOfAnyEffect) {
  const ActorSocketEvent message{ActorSocketEvent::Message{"c1", actor::ActorSocketMessage::text("hi")}};
  dispatcher_->reply([](const ActorSocketInvocation&) -> Result<Effects> {
    return Effects{{ActorSocketEffect::Send{"c1", actor::ActorSocketMessage::text("reply")}}};
  });

  // Lost authority after the reply: its effects are dropped.
  struct FlipAfterDispatch final : SocketDispatcher {
    // Holds its lease up to the dispatch and loses it afterwards, so the check before the call
    // passes and the one after the reply fails.
    std::shared_ptr<FakeDispatcher> inner;
    bool dispatched = false;
    Status ensure_authority() override {
      return dispatched ? fail("socket gateway lease expired") : Status{};
    }
    awaitable<Result<Effects>> dispatch(const SocketTicket& ticket,
                                        ActorSocketInvocation invocation) override {
      dispatched = true;
      return inner->dispatch(ticket, std::move(invocation));
    }
    void notify(const SocketTicket& ticket, const ActorSocketEvent& event) override {
      inner->notify(ticket, event);
    }
  };
  auto flip = std::make_shared<FlipAfterDispatch>();
  flip->inner = dispatcher_;
  SessionContext lost = context();
  lost.dispatcher = flip;
  Status outcome = run(deliver(lost, message));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().to_string(), "socket gateway lease expired");
  // The dispatcher did answer with a send to "c1", so an empty queue shows that the reply was
  // thrown away.
  EXPECT_EQ(outbound_.second.try_recv(), std::nullopt) << "nothing applied";
  EXPECT_TRUE(dispatcher_->notified().empty());

  // A stopped gateway delivers nothing: the dispatcher is never called.
  stop_.cancel();
  outcome = run(deliver(context(), message));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().to_string(), "socket gateway stopping");
  // The one dispatch is from the first delivery above; the stopped one added none.
  EXPECT_EQ(dispatcher_->dispatched(), 1u);
  EXPECT_FALSE(run(apply_reply_effects(context(), message)));
}

TEST_F(DeliveryTest, AMessageOfARemovedConnectionCarriesNoConnections) {
  const ActorSocketEvent message{ActorSocketEvent::Message{"c1", actor::ActorSocketMessage::text("hi")}};
  EXPECT_TRUE(run(apply_reply_effects(context(), message)));
  // A message carries the connection's current record from the registry, looked up at delivery
  // time.
  EXPECT_EQ(dispatcher_->wait_for(0).connections, std::vector<actor::ActorSocketConnection>{connection_});
  registry_.unregister(ticket_->actor, "c1");
  EXPECT_TRUE(run(apply_reply_effects(context(), message)));
  EXPECT_TRUE(dispatcher_->wait_for(1).connections.empty());
  // Removing the connection does not make the delivery fail, so both messages are notified.
  EXPECT_EQ(dispatcher_->notified(), (std::vector<std::string>{"message", "message"}));
}

TEST_F(DeliveryTest, PendingHoldsMessagesInOrderWithinItsByteBound) {
  dispatcher_->hold(true);
  // The bound is 10 bytes. Deliveries are started on io_, which does not run until further down,
  // so the counts in between do not depend on timing.
  Session session(context(), io_.get_executor(), 10);
  session.enqueue(actor::ActorSocketMessage::text("first"));  // idle: started at once
  ASSERT_TRUE(session.in_flight().has_value());
  session.enqueue(actor::ActorSocketMessage::text("12345"));
  session.enqueue(actor::ActorSocketMessage::text("6789"));
  // "first" is in flight and does not count as pending. The two waiting messages make 5 + 4 = 9
  // bytes.
  EXPECT_EQ(session.pending_count(), 2u);
  EXPECT_EQ(session.pending_bytes(), 9u);
  EXPECT_FALSE(session.overflowed());
  session.enqueue(actor::ActorSocketMessage::text("ab"));  // 11 bytes: past the bound
  EXPECT_TRUE(session.overflowed());
  EXPECT_EQ(session.pending_bytes(), 9u) << "the message past the bound is dropped";
  session.enqueue(actor::ActorSocketMessage::text("z"));
  // 9 + 1 = 10 just reaches the bound, which is still allowed. The overflow mark from "ab" is not
  // taken back.
  EXPECT_EQ(session.pending_bytes(), 10u) << "what still fits is kept; the session ends anyway";

  // A finished delivery starts the oldest waiting message; a failed one does not.
  EXPECT_TRUE(session.finish(Result<bool>(true)));
  EXPECT_EQ(session.pending_count(), 2u);
  ASSERT_TRUE(session.in_flight().has_value());
  dispatcher_->release_all();
  io_.restart();
  io_.run();
  EXPECT_EQ(event_text(dispatcher_->wait_for(1)), "message 12345");
  EXPECT_FALSE(session.finish(Result<bool>(false)));
  EXPECT_FALSE(session.in_flight().has_value());
  // An error from the task itself, as opposed to a delivery that reported false, ends the queue in
  // the same way.
  EXPECT_FALSE(session.finish(Result<bool>(std::unexpect, Error("task failed"))));
  // These are "first" and "12345"; the two messages still waiting were not started after the
  // failure.
  EXPECT_EQ(dispatcher_->dispatched(), 2u);
}

}  // namespace browser_test
}  // namespace
}  // namespace ostrel::sockets::browser
