// One WebSocket message's round trip through the socket gateway, beside a
// raw Beast WebSocket echo on loopback, in the same run: the browser sends a
// text message, the gateway's session delivers it to the actor (a stub host
// in this process that answers with a send to that connection) and writes
// the answer back. Measured on the owning gateway itself and through a
// second gateway that relays the connection to the owner.
//
//   gateway_bench [ROUND_TRIPS] [MESSAGE_BYTES]
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "async/task.hpp"
#include "control_plane/admin_service.hpp"
#include "control_plane/gateway.hpp"
#include "control_plane/socket_gateway/front_door.hpp"
#include "control_plane/socket_gateway/gateway_keeper.hpp"
#include "control_plane/socket_gateway/socket_directory.hpp"
#include "control_plane/socket_gateway/socket_gateway.hpp"
#include "http/server.hpp"
#include "json/base64.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace cp = ostrel::control_plane;
using namespace ostrel;
// With this token an awaited operation hands back its error code in a tuple instead of throwing,
// so a closed or refused connection ends a coroutine through a plain co_return.
constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);

// The stub host: every message comes back to its sender.
class EchoHost final : public sockets::browser::SocketDispatcher {
 public:
  Status ensure_authority() override { return {}; }
  // Only a Message event is answered: its payload goes back unchanged in one Send effect addressed
  // to the connection it came from. Every other event yields an empty list, so the client reads
  // exactly one reply for each message it writes.
  asio::awaitable<Result<std::vector<actor::ActorSocketEffect>>> dispatch(
      const sockets::SocketTicket&, actor::ActorSocketInvocation invocation) override {
    std::vector<actor::ActorSocketEffect> effects;
    if (auto* message = std::get_if<actor::ActorSocketEvent::Message>(&invocation.event.value)) {
      effects.push_back(actor::ActorSocketEffect{actor::ActorSocketEffect::Send{message->connection_id, message->message}});
    }
    co_return effects;
  }
  void notify(const sockets::SocketTicket&, const actor::ActorSocketEvent&) override {}
};

// Serves a single connection and ends when its peer closes or an operation fails, so each round
// has to spawn a new one. The acceptor is only borrowed and must stay alive until the accept
// completes.
asio::awaitable<void> raw_echo(asio::ip::tcp::acceptor* acceptor) {
  auto [aec, socket] = co_await acceptor->async_accept(as_tuple);
  if (aec) co_return;
  websocket::stream<beast::tcp_stream> ws(std::move(socket));
  if (auto [ec] = co_await ws.async_accept(as_tuple); ec) co_return;
  beast::flat_buffer buffer;
  while (true) {
    auto [rec, n] = co_await ws.async_read(buffer, as_tuple);
    if (rec) co_return;
    // The reply takes the frame type of the message just read, which is known only after the read
    // and must be set before the write.
    ws.text(ws.got_text());
    auto [wec, m] = co_await ws.async_write(buffer.data(), as_tuple);
    if (wec) co_return;
    // A read appends to the buffer, so without this the next echo would carry the earlier messages
    // as well.
    buffer.consume(buffer.size());
  }
}

// The mean microseconds of one round trip over a connection to `target`.
asio::awaitable<double> round_trips(std::uint16_t port, std::string target, int count, std::size_t bytes) {
  websocket::stream<beast::tcp_stream> ws(co_await asio::this_coro::executor);
  auto [cec] = co_await beast::get_lowest_layer(ws).async_connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), as_tuple);
  // Failing to connect, shake hands, write or read gives -1, which cannot be mistaken for a mean
  // because elapsed time is never negative.
  if (cec) co_return -1;
  if (auto [ec] = co_await ws.async_handshake("127.0.0.1", target, as_tuple); ec) co_return -1;
  const std::string message(bytes, 'm');
  beast::flat_buffer buffer;
  // A few unmeasured trips first.
  const int warm = 20;
  std::chrono::steady_clock::time_point start;
  for (int i = 0; i < warm + count; ++i) {
    // The clock starts on the first counted trip. With a count of 2000 the loop makes 2020 trips,
    // starts timing at i = 20 and divides by 2000.
    if (i == warm) start = std::chrono::steady_clock::now();
    ws.text(true);
    // The next message is written only after the previous reply has been read, so one message is
    // in flight at a time and the figure is latency, not throughput.
    if (auto [wec, n] = co_await ws.async_write(asio::buffer(message), as_tuple); wec) co_return -1;
    if (auto [rec, n] = co_await ws.async_read(buffer, as_tuple); rec) co_return -1;
    buffer.consume(buffer.size());
  }
  // Taken before the closing handshake, which would otherwise be counted as part of the trips.
  const double elapsed =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  (void)co_await ws.async_close(websocket::close_code::normal, as_tuple);
  co_return elapsed / count;
}

// One running gateway with what is needed to end it: the token to cancel, the server to stop and
// the task to join. The server is held here so that it outlives the serving task.
struct Plane {
  async::CancellationToken run;
  std::shared_ptr<cp::socket_gateway::GatewayKeeper> sockets;
  std::shared_ptr<http::Server> server;
  std::optional<async::TaskHandle<Status>> serving;
  std::uint16_t port = 0;
};

// Brings up one gateway on loopback and returns while it is serving in the background. Both planes
// are given the same directory, issuer and admin service, so a ticket issued once can be presented
// to either.
asio::awaitable<Plane> start_plane(std::shared_ptr<cp::socket_directory::SocketDirectory> directory,
                                   const cp::issuer::ActorJwtIssuer* issuer,
                                   std::shared_ptr<const cp::admin::AdminService> admin) {
  const auto executor = co_await asio::this_coro::executor;
  // Port 0 lets the system choose a free port. Binding comes first because the route handed to the
  // keeper and the gateway contains the chosen port.
  auto listener = http::TcpListener::bind("127.0.0.1:0").value();
  Plane plane;
  plane.port = listener.port();
  const std::string route = "http://127.0.0.1:" + std::to_string(plane.port);
  plane.sockets = (co_await cp::socket_gateway::GatewayKeeper::start(route, directory, plane.run, 64, true)).value();
  auto gateway = cp::gateway::Gateway::create(*issuer, route, plane.sockets).value();
  cp::socket_gateway::GatewayRoutes routes;
  routes.dispatcher = std::make_shared<EchoHost>();
  auto router = cp::socket_gateway::gateway_router(std::move(gateway), cp::public_api::ApiState{}, std::move(admin),
                                                   std::move(routes))
                    .value();
  plane.server = std::make_shared<http::Server>(executor, std::move(router));
  // The task is kept rather than detached, so that the shutdown can wait for it to end.
  plane.serving = async::spawn(executor, plane.server->serve(std::move(listener)));
  co_return plane;
}

// Sets up the key, issuer, directory and two gateways, then takes the three figures in turn.
// Clients, echo and gateways are all spawned on this one executor, which main drives from a single
// thread.
asio::awaitable<void> run(int count, std::size_t bytes) {
  const auto executor = co_await asio::this_coro::executor;
  const auth::Ed25519Signer signer = auth::Ed25519Signer::generate();
  const auto issuer = cp::issuer::ActorJwtIssuer::create(
                          Secret(json::base64_encode(signer.pkcs8(), json::kBase64Standard)), "k1", "ostrel",
                          "ostrel-authority", "ostrel-invoke", std::chrono::seconds(3600))
                          .value();
  auto admin = std::make_shared<const cp::admin::AdminService>(
      cp::admin::AdminService::create(std::nullopt, std::make_shared<cp::admin::LocalAdminRegistry>(), issuer)
          .value());
  auto directory = std::make_shared<cp::socket_directory::MemorySocketDirectory>();
  Plane owner = co_await start_plane(directory, &issuer, admin);
  Plane relay = co_await start_plane(directory, &issuer, admin);

  cp::admin::SocketTicketRequest request{actor::ActorKey{"p", "bench", "a"}, "local", std::nullopt, nullptr};
  const std::string url = admin->issue_socket(request, "http://127.0.0.1:1").value().websocket_url;
  // Keeps only the path and what follows it, so the placeholder origin given to issue_socket drops
  // out and one target serves both ports. If the URL lacked that path, find would return npos and
  // substr would throw std::out_of_range.
  const std::string target = url.substr(url.find("/v1/socket"));

  asio::ip::tcp::acceptor acceptor(executor, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  for (int round = 0; round < 3; ++round) {
    // The echo takes one connection, so it is spawned anew each round. The acceptor is already
    // listening, so the client may connect before the coroutine reaches its accept.
    asio::co_spawn(executor, raw_echo(&acceptor), asio::detached);
    const double raw = co_await round_trips(acceptor.local_endpoint().port(), "/", count, bytes);
    const double direct = co_await round_trips(owner.port, target, count, bytes);
    // Same target as the direct figure but on the relay's port, so the two differ only in the
    // gateway the client enters through.
    const double relayed = co_await round_trips(relay.port, target, count, bytes);
    // The factors are relative to the raw echo of the same round: 20 us raw and 50 us through the
    // gateway print as x2.5.
    std::printf("round %d: raw Beast echo %.1f us, gateway %.1f us (x%.1f), relayed gateway %.1f us (x%.1f)\n", round,
                raw, direct, direct / raw, relayed, relayed / raw);
  }
  acceptor.close();
  // Each gateway is told to stop before its task is joined, as the join waits for serving to end.
  // Both joins finish before the planes go out of scope.
  for (Plane* plane : {&owner, &relay}) {
    plane->run.cancel();
    plane->server->stop();
    (void)co_await plane->serving->join();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
  const std::size_t bytes = argc > 2 ? static_cast<std::size_t>(std::atol(argv[2])) : 64;
  std::printf("WebSocket round trips of a %zu-byte text message, %d per figure (mean)\n", bytes, count);
  asio::io_context io;
  // This only queues the coroutine; nothing runs until io.run(), which returns once no work is
  // left on the context.
  auto done = asio::co_spawn(io, run(count, bytes), asio::use_future);
  io.run();
  // Rethrows here an exception that escaped from run, which the future would otherwise keep to
  // itself.
  done.get();
  return 0;
}
