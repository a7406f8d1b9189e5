// The gateway's front door and relay through real WebSockets on loopback, on
// manual time: the refusals and their statuses, a room served here, rooms
// relayed between control planes (over ws and over wss), the browser's size
// limit, closes relayed both ways, an owner that drops; and the gateway's
// routes with their body rules.
#include "control_plane/socket_gateway/front_door.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/channel.hpp"
#include "async/task.hpp"
#include "async/test_util.hpp"
#include "control_plane/socket_gateway/gateway_keeper.hpp"
#include "control_plane/socket_gateway/socket_directory.hpp"
#include "control_plane/socket_gateway/socket_gateway.hpp"
#include "http/server.hpp"
#include "http/websocket_stream.hpp"
#include "json/base64.hpp"
#include "postgres/database.hpp"
#include "support/fake_gcs.hpp"
#include "support/postgres_cluster.hpp"
#include "support/scoped_env.hpp"

namespace ostrel::control_plane::socket_gateway {
namespace {
namespace front_door_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;
using actor::ActorKey;
using async::ManualTime;
using socket_directory::MemorySocketDirectory;
using socket_directory::SocketDirectory;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// ---- The control planes ----------------------------------------------------------

// One signing key for every control plane of a test.
const issuer::ActorJwtIssuer& shared_issuer() {
  static const issuer::ActorJwtIssuer issuer = [] {
    const auth::Ed25519Signer signer = auth::Ed25519Signer::generate();
    return issuer::ActorJwtIssuer::create(Secret(json::base64_encode(signer.pkcs8(), json::kBase64Standard)),
                                          "k1", "ostrel-control-plane", "ostrel-authority", "ostrel-invoke",
                                          std::chrono::seconds(3600))
        .value();
  }();
  return issuer;
}

std::shared_ptr<const admin::AdminService> shared_admin() {
  static const auto admin = std::make_shared<const admin::AdminService>(
      admin::AdminService::create(std::nullopt, std::make_shared<admin::LocalAdminRegistry>(), shared_issuer())
          .value());
  return admin;
}

// The actor behind every room: a message "close-me" makes it close the
// connection with 4000; any other is broadcast back to the room as
// "actor:<text>" (long ones as their length). Every event is recorded.
class EchoActor final : public sockets::browser::SocketDispatcher {
 public:
  Status ensure_authority() override { return {}; }
  asio::awaitable<Result<std::vector<actor::ActorSocketEffect>>> dispatch(
      const sockets::SocketTicket&, actor::ActorSocketInvocation invocation) override {
    std::vector<actor::ActorSocketEffect> effects;
    if (auto* message = std::get_if<actor::ActorSocketEvent::Message>(&invocation.event.value)) {
      const std::string& text = message->message.data;
      if (text == "close-me") {
        effects.push_back(
            actor::ActorSocketEffect{actor::ActorSocketEffect::Close{message->connection_id, 4000, "actor bye"}});
      } else {
        const std::string echoed = text.size() > 64 ? "len=" + std::to_string(text.size()) : text;
        effects.push_back(actor::ActorSocketEffect{
            actor::ActorSocketEffect::Broadcast{actor::ActorSocketMessage::text("actor:" + echoed), {}, {}}});
      }
    }
    (void)events_tx.try_send(std::move(invocation.event));
    co_return effects;
  }
  void notify(const sockets::SocketTicket&, const actor::ActorSocketEvent&) override {}

  // The next disconnect event the actor got.
  asio::awaitable<actor::ActorSocketEvent::Disconnect> next_disconnect() {
    for (;;) {
      std::optional<actor::ActorSocketEvent> event = co_await events_rx.recv();
      if (!event) break;
      if (auto* gone = std::get_if<actor::ActorSocketEvent::Disconnect>(&event->value)) co_return *gone;
    }
    co_return actor::ActorSocketEvent::Disconnect{};
  }

  EchoActor() {
    auto [tx, rx] = async::channel<actor::ActorSocketEvent>(1024);
    events_tx = std::move(tx);
    events_rx = std::move(rx);
  }
  async::Sender<actor::ActorSocketEvent> events_tx;
  async::Receiver<actor::ActorSocketEvent> events_rx;
};

struct Plane {
  async::CancellationToken run;
  std::shared_ptr<GatewayKeeper> sockets;
  std::shared_ptr<EchoActor> actor;
  std::shared_ptr<http::Server> server;
  std::optional<async::TaskHandle<Status>> serving;
  std::uint16_t port = 0;

  asio::awaitable<void> stop() {
    run.cancel();
    server->stop();
    co_await serving->join();
  }
};

// A control plane's gateway on its own loopback listener. Its route is its
// listener's origin unless `route` is given (a TLS front, for one).
asio::awaitable<Plane> start_plane(std::shared_ptr<SocketDirectory> directory, http::TcpListener listener,
                                   std::string route, GatewayRoutes routes) {
  const auto executor = co_await asio::this_coro::executor;
  Plane plane;
  plane.port = listener.port();
  if (route.empty()) route = "http://127.0.0.1:" + std::to_string(plane.port);
  auto sockets = co_await GatewayKeeper::start(route, directory, plane.run, 64, true);
  EXPECT_TRUE(sockets) << sockets.error().to_string();
  plane.sockets = *sockets;
  plane.actor = std::make_shared<EchoActor>();
  auto gateway = gateway::Gateway::create(shared_issuer(), route, plane.sockets);
  EXPECT_TRUE(gateway) << gateway.error().to_string();
  if (!routes.dispatcher) routes.dispatcher = plane.actor;
  auto router = gateway_router(std::move(*gateway), public_api::ApiState{}, shared_admin(), std::move(routes));
  EXPECT_TRUE(router) << router.error().to_string();
  plane.server = std::make_shared<http::Server>(executor, std::move(*router));
  plane.serving = async::spawn(executor, plane.server->serve(std::move(listener)));
  co_return plane;
}
asio::awaitable<Plane> start_plane(std::shared_ptr<SocketDirectory> directory) {
  co_return co_await start_plane(std::move(directory), http::TcpListener::bind("127.0.0.1:0").value(), "",
                                 GatewayRoutes{});
}

// (Keys are made by functions: g++ 12 frees a braced temporary's strings
// wrongly when it is an argument of a co_await expression.)
ActorKey room(std::string id) { return ActorKey{"p", "chat", std::move(id)}; }

// The "/v1/socket?key=..." target of a ticket issued for the actor.
std::string socket_target(const ActorKey& actor) {
  admin::SocketTicketRequest request{actor, "local", std::nullopt, nlohmann::json{{"user", "u"}}};
  auto grant = shared_admin()->issue_socket(request, "http://127.0.0.1:1");
  EXPECT_TRUE(grant) << grant.error().to_string();
  return grant->websocket_url.substr(grant->websocket_url.find("/v1/socket"));
}
std::string ticket_of(const std::string& target) { return target.substr(target.find("key=") + 4); }

// Registers an owner of its own for the actor's room in the directory.
asio::awaitable<void> owned_elsewhere(MemorySocketDirectory& directory, ActorKey actor, std::string route) {
  socket_directory::GatewayOwner owner{"ffffffff-" + actor.actor_id, std::move(route)};
  EXPECT_TRUE(co_await directory.register_(owner, true));
  auto claimed = co_await directory.claim(actor, owner);
  EXPECT_TRUE(claimed && *claimed == owner);
}

// ---- Browsers ----------------------------------------------------------------------

struct Browser {
  explicit Browser(asio::any_io_executor executor) : ws(executor) {}
  http::WebSocketStream ws;
  int status = 0;  // the handshake answer's
  std::string body;
  int pongs = 0;
};

asio::awaitable<std::unique_ptr<Browser>> open_browser(std::uint16_t port, std::string target) {
  auto browser = std::make_unique<Browser>(co_await asio::this_coro::executor);
  const boost::system::error_code cec =
      co_await browser->ws.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  EXPECT_FALSE(cec) << cec.message();
  browser->ws.read_message_max(0);
  Browser* raw = browser.get();
  browser->ws.control_callback([raw](http::WebSocketStream::Frame kind, std::string_view) {
    if (kind == http::WebSocketStream::Frame::pong) ++raw->pongs;
  });
  http::WebSocketStream::HandshakeAnswer response;
  (void)co_await browser->ws.handshake(&response, "127.0.0.1:" + std::to_string(port), target);
  browser->status = response.status;
  browser->body = response.body;
  co_return browser;
}

asio::awaitable<int> status_of(std::uint16_t port, std::string target) {
  auto browser = co_await open_browser(port, std::move(target));
  co_return browser->status;
}

asio::awaitable<bool> send_text(Browser& browser, std::string text) {
  browser.ws.text(true);
  const boost::system::error_code ec = co_await browser.ws.write(asio::buffer(text));
  co_return !ec;
}

// The next text message, or "closed <code> <reason>" / "error".
asio::awaitable<std::string> next_text(Browser& browser) {
  auto [ec, text] = co_await browser.ws.read();
  if (http::websocket_closed(ec)) {
    const http::WebSocketCloseReason reason = browser.ws.reason();
    co_return "closed " + std::to_string(reason.code) + " " + reason.reason;
  }
  if (ec) co_return "error " + ec.message();
  co_return text;
}

// A request written as given, and the answer's status and body.
asio::awaitable<std::pair<int, std::string>> raw_http(std::uint16_t port, std::string request) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  auto [cec] = co_await stream.async_connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), tuple_awaitable);
  EXPECT_FALSE(cec);
  // (A server may answer before the whole request is written.)
  (void)co_await asio::async_write(stream, asio::buffer(request), tuple_awaitable);
  beast::flat_buffer buffer;
  beast::http::response<beast::http::string_body> response;
  auto [rec, read] = co_await beast::http::async_read(stream, buffer, response, tuple_awaitable);
  EXPECT_FALSE(rec) << rec.message();
  co_return std::pair<int, std::string>{static_cast<int>(response.result_int()), response.body()};
}

std::string upgrade_request(std::string target, std::string headers) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}

// Lets connections whose browsers went away finish their closing steps
// (each bounded on manual time) before the servers stop.
asio::awaitable<void> let_connections_end(ManualTime* time) {
  co_await testing::settle();
  co_await time->advance(10s);
}

// ---- The front door's refusals -------------------------------------------------------

asio::awaitable<void> refusals(ManualTime*) {
  auto directory = std::make_shared<MemorySocketDirectory>();
  Plane a = co_await start_plane(directory);
  const std::string valid = socket_target(room("r1"));

  auto no_key = co_await open_browser(a.port, "/v1/socket");
  EXPECT_EQ(no_key->status, 401);
  EXPECT_EQ(no_key->body, "");
  EXPECT_EQ(co_await status_of(a.port, "/v1/socket?key=abc.def.ghi"), 401);
  std::string tampered = valid;
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  EXPECT_EQ(co_await status_of(a.port, tampered), 401) << "a bad signature";
  auto twice = co_await open_browser(a.port, valid + "&key=x");
  EXPECT_EQ(twice->status, 400);
  EXPECT_TRUE(twice->body.starts_with("Failed to deserialize query string")) << twice->body;
  EXPECT_EQ(co_await status_of(a.port, "/v1/socket?Key=" + ticket_of(valid)), 401) << "names match exactly";
  EXPECT_EQ(co_await status_of(a.port, "/v1/socket?other=1&key=" + ticket_of(valid) + "&Key=x"), 101);

  // The upgrade checks, in order, before the ticket is looked at.
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Case {
    std::string headers;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n" + key, 400,
       "Connection header did not include 'upgrade'"},
      {"Connection: keep-alive, Upgrade\r\nUpgrade: h2c\r\nSec-WebSocket-Version: 13\r\n" + key, 400,
       "`Upgrade` header did not include 'websocket'"},
      {"Connection: upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 8\r\n" + key, 400,
       "`Sec-WebSocket-Version` header did not include '13'"},
      {"Connection: upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n", 400,
       "`Sec-WebSocket-Key` header missing"},
  };
  for (const Case& c : cases) {
    auto answer = co_await raw_http(a.port, upgrade_request("/v1/socket", c.headers + "Connection: close\r\n"));
    EXPECT_EQ(answer.first, c.status) << c.body;
    EXPECT_EQ(answer.second, c.body);
  }
  auto post = co_await raw_http(a.port, "POST /v1/socket HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(post.first, 405);
  http::Request head;
  head.method = "HEAD";
  auto refusal = upgrade_refusal(head);
  EXPECT_TRUE(refusal && refusal->status == 405 && refusal->body == "Request method must be `GET`");

  // A gateway without authority cannot resolve owners.
  a.run.cancel();
  EXPECT_EQ(co_await status_of(a.port, socket_target(room("r2"))), 503);
  co_await a.stop();
}

TEST(FrontDoor, RefusesWithTheStatusOfEachCheck) { async::test::run_on_manual_time(refusals); }

asio::awaitable<http::Response> not_found(http::Request) { co_return http::Response::empty(404); }

asio::awaitable<void> unusable_owners(ManualTime* time) {
  auto directory = std::make_shared<MemorySocketDirectory>();
  Plane a = co_await start_plane(directory);
  const auto executor = co_await asio::this_coro::executor;

  // A route that is no origin.
  co_await owned_elsewhere(*directory, room("not-origin"), "http://127.0.0.1:1/x");
  EXPECT_EQ(co_await status_of(a.port, socket_target(room("not-origin"))), 502);
  // Nothing listening.
  const std::uint16_t closed_port = http::TcpListener::bind("127.0.0.1:0").value().port();
  co_await owned_elsewhere(*directory, room("refused"), "http://127.0.0.1:" + std::to_string(closed_port));
  EXPECT_EQ(co_await status_of(a.port, socket_target(room("refused"))), 502);
  // An HTTP server that declines the handshake.
  http::Router plain;
  EXPECT_TRUE(plain.add("GET", "/v1/socket", not_found));
  auto listener = http::TcpListener::bind("127.0.0.1:0").value();
  const std::string plain_route = "http://127.0.0.1:" + std::to_string(listener.port());
  auto plain_server = std::make_shared<http::Server>(executor, std::move(plain));
  auto plain_serving = async::spawn(executor, plain_server->serve(std::move(listener)));
  co_await owned_elsewhere(*directory, room("declined"), plain_route);
  EXPECT_EQ(co_await status_of(a.port, socket_target(room("declined"))), 502);

  // A peer that takes the TCP connection and never answers the handshake:
  // 504 once the 5 s pass.
  auto silent = http::TcpListener::bind("127.0.0.1:0").value();
  co_await owned_elsewhere(*directory, room("silent"), "http://127.0.0.1:" + std::to_string(silent.port()));
  auto waiting = async::spawn(executor, status_of(a.port, socket_target(room("silent"))));
  co_await time->wait_armed_at(time->now() + 5s);
  EXPECT_FALSE(waiting.is_finished());
  co_await time->advance(5s);
  auto timed_out = co_await waiting.join();
  EXPECT_TRUE(timed_out && *timed_out == 504);

  plain_server->stop();
  (void)co_await plain_serving.join();
  co_await a.stop();
}

TEST(FrontDoor, AnOwnerThatCannotBeReachedIs502OrAfterFiveSeconds504) {
  async::test::run_on_manual_time(unusable_owners);
}

// ---- Relays between control planes ----------------------------------------------------

// Browser 1 on the owning plane `a`, browsers 2 and 3 on `b`, relayed.
asio::awaitable<void> relay_between(Plane& a, Plane& b) {
  const std::string target = socket_target(room("r1"));
  auto direct = co_await open_browser(a.port, target);
  EXPECT_EQ(direct->status, 101);
  auto relayed = co_await open_browser(b.port, target);
  EXPECT_EQ(relayed->status, 101);

  // The relayed browser's message reaches the actor on a; its broadcast
  // reaches both.
  EXPECT_TRUE(co_await send_text(*relayed, "hello"));
  EXPECT_EQ(co_await next_text(*relayed), "actor:hello");
  EXPECT_EQ(co_await next_text(*direct), "actor:hello");
  EXPECT_TRUE(co_await send_text(*direct, "hi"));
  EXPECT_EQ(co_await next_text(*direct), "actor:hi");
  EXPECT_EQ(co_await next_text(*relayed), "actor:hi");
  EXPECT_EQ(a.sockets->current()->registry().count(room("r1")), 2u);
  EXPECT_EQ(b.sockets->current()->registry().count(room("r1")), 0u) << "the room stays on its owner";

  // A ping is answered by the relay and forwarded to the owner, whose pong
  // comes back too.
  const boost::system::error_code pec = co_await relayed->ws.ping("p1");
  EXPECT_FALSE(pec);
  EXPECT_TRUE(co_await send_text(*relayed, "after-ping"));
  EXPECT_EQ(co_await next_text(*relayed), "actor:after-ping");
  EXPECT_EQ(relayed->pongs, 2);
  EXPECT_EQ(co_await next_text(*direct), "actor:after-ping");

  // The owner closes a relayed connection with 4000: the code and reason
  // reach the browser.
  auto third = co_await open_browser(b.port, target);
  EXPECT_EQ(third->status, 101);
  EXPECT_TRUE(co_await send_text(*third, "close-me"));
  EXPECT_EQ(co_await next_text(*third), "closed 4000 actor bye");
  (void)co_await a.actor->next_disconnect();

  // The browser closes with 4000: the owner's session sees the code and
  // reason, and the browser gets the closing reply.
  const boost::system::error_code cec =
      co_await relayed->ws.close(http::websocket_close_reason(4000, "browser bye"));
  EXPECT_FALSE(cec) << cec.message();
  // (The relay's WebSocket layer answers the browser's close frame itself,
  // with its code.)
  EXPECT_EQ(relayed->ws.reason().code, 4000);
  auto gone = co_await a.actor->next_disconnect();
  EXPECT_EQ(gone.code, 4000);
  EXPECT_EQ(gone.reason, "browser bye");
  EXPECT_TRUE(gone.was_clean);
}

asio::awaitable<void> relay_in_memory(ManualTime*) {
  auto directory = std::make_shared<MemorySocketDirectory>();
  Plane a = co_await start_plane(directory);
  Plane b = co_await start_plane(directory);
  co_await relay_between(a, b);
  co_await a.stop();
  co_await b.stop();
}

TEST(FrontDoorRelay, CarriesMessagesPingsAndClosesBothWays) { async::test::run_on_manual_time(relay_in_memory); }

// (Made outside the coroutine: g++ 12 destroys the temporaries of a default
// argument twice inside a co_await expression.)
std::shared_ptr<SocketDirectory> postgres_directory(const std::string& url) {
  return std::make_shared<socket_directory::PostgresSocketDirectory>(postgres::PostgresDatabase::lazy(url).value());
}

asio::awaitable<void> relay_on_postgres(ManualTime*) {
  const std::string url = test::PostgresCluster::shared().create_database();
  Plane a = co_await start_plane(postgres_directory(url));
  Plane b = co_await start_plane(postgres_directory(url));
  co_await relay_between(a, b);
  co_await a.stop();
  co_await b.stop();
}

TEST(FrontDoorRelay, TwoControlPlanesOnOnePostgresDirectory) { async::test::run_on_manual_time(relay_on_postgres); }

asio::awaitable<void> size_limit(ManualTime* time) {
  auto directory = std::make_shared<MemorySocketDirectory>();
  Plane a = co_await start_plane(directory);
  Plane b = co_await start_plane(directory);
  const std::string target = socket_target(room("big"));
  auto direct = co_await open_browser(a.port, target);
  auto relayed = co_await open_browser(b.port, target);
  EXPECT_EQ(relayed->status, 101);
  if (relayed->status != 101) co_return;

  EXPECT_TRUE(co_await send_text(*relayed, std::string(std::size_t{32} << 20, 'a')));
  EXPECT_EQ(co_await next_text(*relayed), "actor:len=33554432");

  // One byte more: the relay closes with 1009 and its reason, the owner
  // side is dropped.
  const auto executor = co_await asio::this_coro::executor;
  auto writing = async::spawn(executor, send_text(*relayed, std::string((std::size_t{32} << 20) + 1, 'b')));
  EXPECT_EQ(co_await next_text(*relayed), "closed 1009 message exceeds 32 MiB");
  (void)co_await writing.join();
  auto gone = co_await a.actor->next_disconnect();
  EXPECT_EQ(gone.code, 1006) << "the owner's connection was dropped without a close";
  EXPECT_EQ(a.sockets->current()->registry().count(room("big")), 1u);
  direct.reset();
  relayed.reset();
  co_await let_connections_end(time);
  co_await a.stop();
  co_await b.stop();
}

TEST(FrontDoorRelay, ABrowserMessageOver32MiBEndsTheRelayWith1009) { async::test::run_on_manual_time(size_limit); }

// A browser's connection upgraded by hand at `port` with `ticket`, its 101
// answer read and nothing after it.
asio::awaitable<beast::tcp_stream> upgraded_by_hand(std::uint16_t port, std::string ticket) {
  beast::tcp_stream raw(co_await asio::this_coro::executor);
  auto [cec] = co_await raw.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                          tuple_awaitable);
  EXPECT_FALSE(cec);
  const std::string handshake = upgrade_request(
      "/v1/socket?key=" + ticket,
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n");
  (void)co_await asio::async_write(raw, asio::buffer(handshake), tuple_awaitable);
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    char byte = 0;
    auto [rec, n] = co_await asio::async_read(raw, asio::buffer(&byte, 1), tuple_awaitable);
    if (rec) break;
    head.push_back(byte);
  }
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
  co_return raw;
}

// An owner that completes the handshake and then drops the connection.
asio::awaitable<void> accept_then_drop(asio::ip::tcp::acceptor* acceptor) {
  auto [aec, socket] = co_await acceptor->async_accept(tuple_awaitable);
  if (aec) co_return;
  http::WebSocketStream ws(std::move(socket));
  const boost::system::error_code ec = co_await ws.accept();
  EXPECT_FALSE(ec);
  ws.close_transport();
}

asio::awaitable<void> owner_drops(ManualTime* time) {
  auto directory = std::make_shared<MemorySocketDirectory>();
  Plane a = co_await start_plane(directory);
  const auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(executor, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string route = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());

  // A browser that answers the close: the relay's close has no code.
  co_await owned_elsewhere(*directory, room("d1"), route);
  auto owner = async::spawn(executor, accept_then_drop(&acceptor));
  auto browser = co_await open_browser(a.port, socket_target(room("d1")));
  EXPECT_EQ(browser->status, 101);
  (void)co_await owner.join();
  EXPECT_EQ(co_await next_text(*browser), "closed 0 ");

  // A browser that never answers: the relay ends when its 5 s grace passes.
  co_await owned_elsewhere(*directory, room("d2"), route);
  auto second = async::spawn(executor, accept_then_drop(&acceptor));
  beast::tcp_stream raw = co_await upgraded_by_hand(a.port, ticket_of(socket_target(room("d2"))));
  (void)co_await second.join();
  // After the answer, the close frame without a payload.
  std::array<char, 4096> chunk;
  std::string frame(2, '\0');
  auto [fec, framed] = co_await asio::async_read(raw, asio::buffer(frame), tuple_awaitable);
  EXPECT_FALSE(fec) << fec.message();
  EXPECT_EQ(frame, std::string("\x88\x00", 2));
  auto reading = async::spawn(executor, raw.async_read_some(asio::buffer(chunk), tuple_awaitable));
  co_await time->wait_armed_at(time->now() + 5s);
  co_await testing::settle();
  EXPECT_FALSE(reading.is_finished()) << "the relay waits for the browser's close";
  co_await time->advance(5s);
  auto ended = co_await reading.join();
  EXPECT_TRUE(ended && std::get<0>(*ended)) << "the browser's connection is closed";
  co_await a.stop();
}

TEST(FrontDoorRelay, AnOwnerThatDropsGivesTheBrowserACloseAndTheRelayEnds) {
  async::test::run_on_manual_time(owner_drops);
}

// The owner's next disconnect event, or none within 30 s of real time.
asio::awaitable<std::optional<actor::ActorSocketEvent::Disconnect>> disconnect_within_bound(EchoActor& actor) {
  using namespace asio::experimental::awaitable_operators;
  auto either = co_await (actor.next_disconnect() || async::test::sleep_for(30000ms));
  if (either.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(either));
}

asio::awaitable<void> browser_stream_ends(ManualTime* time) {
  auto directory = std::make_shared<MemorySocketDirectory>();
  Plane a = co_await start_plane(directory);
  Plane b = co_await start_plane(directory);
  const std::string target = socket_target(room("e1"));
  auto direct = co_await open_browser(a.port, target);  // the room lives on a
  EXPECT_EQ(direct->status, 101);

  // The browser ends its stream without a close frame: the relay closes the
  // owner's side without a status, as the browser closed its own, and the
  // owner's session ends at once with 1005 (not with 1006 once the relay's
  // 5 s grace has passed).
  beast::tcp_stream ended = co_await upgraded_by_hand(b.port, ticket_of(target));
  ended.socket().shutdown(asio::ip::tcp::socket::shutdown_send);
  auto gone = co_await disconnect_within_bound(*a.actor);
  EXPECT_TRUE(gone) << "the owner's session did not end";
  if (gone) {
    EXPECT_EQ(gone->code, 1005);
    EXPECT_EQ(gone->reason, "");
    EXPECT_TRUE(gone->was_clean);
  }

  // The browser's connection breaks: nothing is closed, and the owner's side
  // is cut once the grace has passed.
  beast::tcp_stream broken = co_await upgraded_by_hand(b.port, ticket_of(target));
  co_await testing::settle();
  broken.socket().set_option(asio::socket_base::linger(true, 0));
  broken.close();  // a reset
  co_await time->wait_armed_at(time->now() + 5s);
  co_await testing::settle();
  co_await time->advance(5s);
  auto cut = co_await disconnect_within_bound(*a.actor);
  EXPECT_TRUE(cut) << "the owner's session did not end";
  if (cut) {
    EXPECT_EQ(cut->code, 1006);
    EXPECT_FALSE(cut->was_clean);
  }
  direct.reset();
  co_await let_connections_end(time);
  co_await a.stop();
  co_await b.stop();
}

TEST(FrontDoorRelay, ABrowserStreamEndingWithoutACloseClosesTheOwnersSideWithoutAStatus) {
  async::test::run_on_manual_time(browser_stream_ends);
}

// ---- Over TLS ---------------------------------------------------------------------------

// A TLS front of a plain listener: each connection's TLS handshake (the test
// CA's certificate for 127.0.0.1), then bytes piped both ways.
asio::awaitable<void> pipe_bytes(auto* from, auto* to) {
  std::array<char, 16384> chunk;
  while (true) {
    auto [rec, n] = co_await from->async_read_some(asio::buffer(chunk), tuple_awaitable);
    if (rec) break;
    auto [wec, m] = co_await asio::async_write(*to, asio::buffer(chunk.data(), n), tuple_awaitable);
    if (wec) break;
  }
  boost::system::error_code ignored;
  beast::get_lowest_layer(*to).socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> tls_front(asio::ip::tcp::acceptor* acceptor, asio::ssl::context* context,
                                std::uint16_t backend) {
  const auto executor = co_await asio::this_coro::executor;
  while (true) {
    auto [aec, socket] = co_await acceptor->async_accept(tuple_awaitable);
    if (aec) co_return;
    auto tls = std::make_shared<beast::ssl_stream<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)), *context);
    auto [hec] = co_await tls->async_handshake(asio::ssl::stream_base::server, tuple_awaitable);
    if (hec) continue;
    auto plain = std::make_shared<beast::tcp_stream>(executor);
    auto [cec] = co_await plain->async_connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), backend), tuple_awaitable);
    if (cec) continue;
    asio::co_spawn(executor, [](auto t, auto p) -> asio::awaitable<void> { co_await pipe_bytes(t.get(), p.get()); }(tls, plain),
                   asio::detached);
    asio::co_spawn(executor, [](auto t, auto p) -> asio::awaitable<void> { co_await pipe_bytes(p.get(), t.get()); }(tls, plain),
                   asio::detached);
  }
}

asio::awaitable<void> relay_over_tls(ManualTime* time) {
  const test::TestCa& ca = test::TestCa::shared();
  testing::ScopedEnv trust("SSL_CERT_FILE", ca.ca_file);
  const auto executor = co_await asio::this_coro::executor;
  asio::ssl::context context(asio::ssl::context::tls_server);
  context.use_certificate_chain_file(ca.server_ip.cert_file);
  context.use_private_key_file(ca.server_ip.key_file, asio::ssl::context::pem);
  asio::ip::tcp::acceptor acceptor(executor, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));

  // a's route is its TLS front; b reaches it over wss.
  auto directory = std::make_shared<MemorySocketDirectory>();
  auto listener = http::TcpListener::bind("127.0.0.1:0").value();
  const std::uint16_t backend = listener.port();
  Plane a = co_await start_plane(directory, std::move(listener),
                                 "https://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()),
                                 GatewayRoutes{});
  asio::co_spawn(executor, tls_front(&acceptor, &context, backend), asio::detached);
  Plane b = co_await start_plane(directory);

  const std::string target = socket_target(room("tls"));
  auto direct = co_await open_browser(a.port, target);
  EXPECT_EQ(direct->status, 101);
  auto relayed = co_await open_browser(b.port, target);
  EXPECT_EQ(relayed->status, 101);
  EXPECT_TRUE(co_await send_text(*relayed, "secret"));
  EXPECT_EQ(co_await next_text(*relayed), "actor:secret");
  EXPECT_EQ(co_await next_text(*direct), "actor:secret");

  // Without the test CA trusted the owner's certificate is refused: 502.
  {
    testing::ScopedEnv untrusted("SSL_CERT_FILE", ca.other_ca_file);
    auto refused = co_await open_browser(b.port, target);
    EXPECT_EQ(refused->status, 502);
  }
  acceptor.close();
  direct.reset();
  relayed.reset();
  co_await let_connections_end(time);
  co_await a.stop();
  co_await b.stop();
}

TEST(FrontDoorRelay, AnHttpsOwnerIsReachedOverVerifiedWss) { async::test::run_on_manual_time(relay_over_tls); }

// ---- The gateway's routes -------------------------------------------------------------

asio::awaitable<http::Response> count_body(public_api::ApiState, http::Request request) {
  auto body = co_await request.read_body();
  co_return http::Response::text(200, body ? std::to_string(body->size()) : "error");
}

asio::awaitable<void> routes_and_limits(ManualTime*) {
  auto directory = std::make_shared<MemorySocketDirectory>();
  GatewayRoutes routes;
  routes.socket_operation = count_body;
  Plane a = co_await start_plane(directory, http::TcpListener::bind("127.0.0.1:0").value(), "", routes);
  Plane bare = co_await start_plane(directory);

  const std::string five_mib(std::size_t{5} << 20, 'x');
  auto operation = co_await raw_http(a.port, "POST /internal/socket-operation HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                                 std::to_string(five_mib.size()) + "\r\nConnection: close\r\n\r\n" +
                                                 five_mib);
  EXPECT_EQ(operation.first, 200);
  EXPECT_EQ(operation.second, std::to_string(five_mib.size()));

  // Refused from its announced length, before any of the body is read.
  const std::string three_mib(std::size_t{3} << 20, 'x');
  auto inventory = co_await raw_http(
      a.port, "POST /internal/socket-inventory HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
              "Content-Length: " + std::to_string(three_mib.size()) + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(inventory.first, 413);

  auto missing = co_await raw_http(bare.port, "POST /internal/socket-operation HTTP/1.1\r\nHost: x\r\n"
                                              "Content-Length: 2\r\nConnection: close\r\n\r\n{}");
  EXPECT_EQ(missing.first, 500);
  EXPECT_NE(missing.second.find("socket operation handler"), std::string::npos) << missing.second;
  auto other_method = co_await raw_http(a.port, "GET /internal/socket-operation HTTP/1.1\r\nHost: x\r\n"
                                                "Connection: close\r\n\r\n");
  EXPECT_EQ(other_method.first, 405);
  co_await a.stop();
  co_await bare.stop();
}

TEST(GatewayRouter, MountsTheThreeRoutesWithTheirBodyRules) { async::test::run_on_manual_time(routes_and_limits); }

}  // namespace front_door_test
}  // namespace
}  // namespace ostrel::control_plane::socket_gateway
