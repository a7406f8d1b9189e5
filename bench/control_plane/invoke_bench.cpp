// Latency of a cached-target invoke through the control plane (the gateway
// component's token check, then the forwarding to the host over the host
// client) to a loopback stub host, beside a direct HTTP round trip to the
// same stub in the same run: the proxy hop's cost.
//
//   invoke_bench [calls per figure, default 2000]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "control_plane/admin_registry.hpp"
#include "control_plane/admin_service.hpp"
#include "control_plane/invocation/invoke.hpp"
#include "control_plane/service/service.hpp"
#include "http/client.hpp"
#include "http/server.hpp"
#include "json/base64.hpp"

#include "figures.hpp"

namespace {

using namespace ostrel;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSession = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";

// Does not return, so callers go on to dereference the result they have just checked. std::exit
// skips the destructors of main's locals, so the io threads are not joined on this path.
void fail_on(const Error& error) {
  std::fprintf(stderr, "invoke_bench: %s\n", error.to_string().c_str());
  std::exit(1);
}

// The gateway component: the token checked with the issuer's verifier.
class BenchGateway final : public control_plane::service::GatewayComponent {
 public:
  explicit BenchGateway(auth::ActorJwtVerifier verifier) : verifier_(std::move(verifier)) {}
  const std::string& route() const override { return route_; }
  Result<auth::ActorAuthorization> verify_invocation(std::string_view authorization) const override {
    return verifier_.authenticate_authorization(authorization);
  }
  // The target comes out of the token itself, with no lookup, once the token is shown to be for
  // this actor and this owner epoch. A token for epoch 1 presented with epoch 2 gives "invocation
  // target mismatch".
  Result<std::string> invocation_route(const actor::ActorKey& actor, std::uint64_t owner_epoch,
                                       const auth::ActorAuthorization& token) const override {
    if (!token.invocation) return fail("invocation capability missing");
    if (token.invocation->actor != actor || token.invocation->owner_epoch != owner_epoch)
      return fail("invocation target mismatch");
    return token.invocation->route;
  }

 private:
  // The .invalid domain is reserved and does not resolve, so a request sent to this route would
  // fail instead of reaching a machine.
  std::string route_ = "http://gateway.invalid";
  auth::ActorJwtVerifier verifier_;
};

// Ignores the request and gives a fixed reply, so the host adds next to no time of its own to
// either figure.
http::awaitable<http::Response> completed(http::Request) {
  co_return http::Response::json(200, R"({"result":1,"type":"completed"})");
}

// The server sits behind a pointer so that its address stays the same when this struct is moved,
// since the running serve coroutine refers to it. The future becomes ready when serving ends.
struct Served {
  std::unique_ptr<http::Server> server;
  std::future<Status> done;
  std::string origin;
};

// Starts a server on a free loopback port and returns at once, while the io threads run it. The
// port is read before the listener is moved into the coroutine.
Served serve(asio::io_context& io, http::Router router) {
  auto listener = http::TcpListener::bind("127.0.0.1:0");
  if (!listener) fail_on(listener.error());
  Served s;
  s.origin = "http://127.0.0.1:" + std::to_string(listener->port());
  s.server = std::make_unique<http::Server>(io.get_executor(), std::move(router));
  s.done = asio::co_spawn(io, s.server->serve(std::move(*listener)), asio::use_future);
  return s;
}

using Figures = bench::CallFigures;

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
  auto signer = auth::Ed25519Signer::generate();
  auto issuer = control_plane::issuer::ActorJwtIssuer::create(Secret(json::base64_encode(signer.pkcs8())), "k1",
                                                              "ostrel-control-plane", "ostrel-authority",
                                                              "ostrel-invoke", std::chrono::hours(24));
  if (!issuer) fail_on(issuer.error());
  // Derived from the issuer that signs the token below; the service and the gateway component both
  // check with it.
  auto verifier = issuer->verifier();
  if (!verifier) fail_on(verifier.error());

  asio::io_context io;
  // Nothing has been posted yet, so without this guard io.run() would return immediately and the
  // threads would be gone before the servers are spawned.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  // These threads drive both servers and the client, leaving the main thread free to block on each
  // response.
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });

  http::Router host_routes;
  if (auto added = host_routes.add("POST", "/v1/projects/{project_id}/actors/{actor_name}/{actor_id}/invoke",
                                   completed);
      !added)
    fail_on(added.error());
  // The host starts before the token is issued, because the token is given its origin.
  Served host = serve(io, std::move(host_routes));

  auto registry = std::make_shared<control_plane::admin::LocalAdminRegistry>();
  auto admin = control_plane::admin::AdminService::create(std::nullopt, registry, *issuer);
  if (!admin) fail_on(admin.error());
  auto service = std::make_shared<control_plane::service::ControlPlaneService>(
      control_plane::service::ControlPlaneService::create(nullptr, std::make_shared<auth::ActorJwtVerifier>(*verifier),
                                                          registry, *issuer, nullptr));
  service->set_gateway_component(std::make_shared<BenchGateway>(*verifier));
  auto host_client = control_plane::public_api::host_http_client();
  if (!host_client) fail_on(host_client.error());
  control_plane::public_api::ApiState state{
      service, std::make_shared<const control_plane::admin::AdminService>(std::move(*admin)), {}, *host_client};
  auto invoke = control_plane::invocation::invoke_handler(*issuer);
  if (!invoke) fail_on(invoke.error());
  control_plane::public_api::PublicHandlers handlers;
  // Invoke is the only handler filled in, as it is the only route the benchmark calls.
  handlers.invoke = std::move(*invoke);
  auto routes = control_plane::public_api::router(state, std::move(handlers));
  if (!routes) fail_on(routes.error());
  Served control_plane = serve(io, std::move(*routes));

  const actor::ActorKey actor{"proj", "counter", "a1"};
  // Issued once, ahead of the timing, so signing is not part of the figures. The actor has to
  // match the path and the epoch of 1 has to match ownerEpoch in the body, or invocation_route
  // refuses it.
  auto token = issuer->issue_invocation_target(actor, "host.v3.cfg.bench.h1", std::string(kSession), std::nullopt,
                                               "north-america-central", 1, std::nullopt, host.origin);
  if (!token) fail_on(token.error());

  auto client = http::HttpClient::create();
  if (!client) fail_on(client.error());
  const std::string path = "/v1/projects/proj/actors/counter/a1/invoke";
  // Sends one request and blocks until its response, so calls never overlap. The time includes
  // building the request and handing it to an io thread, equally for both paths. An error or a
  // status other than 200 ends the program, so failed calls never enter a figure.
  auto call = [&](const std::string& origin, const std::string& body) {
    http::ClientRequest request;
    request.method = "POST";
    request.origin = *http::Origin::parse(origin);
    request.target = path;
    request.headers.emplace_back("content-type", "application/json");
    request.secret_headers.emplace_back("authorization", Secret("Bearer " + token->token));
    request.body = payload::Bytes::copy_of(body);
    auto r = asio::co_spawn(io, (*client)->send(std::move(request)), asio::use_future).get();
    if (!r) fail_on(r.error());
    if (r->status != 200) fail_on(Error("unexpected status " + std::to_string(r->status) + ": " +
                                        std::string(r->body.view())));
  };
  // The direct body has hostState and routingMs on top of the fields in the invoke body. The stub
  // does not look at either, so only the size differs for it.
  const std::string host_body =
      R"({"args":[],"hostState":"warm","method":"add","ownerEpoch":1,"requestId":"r1","routingMs":0.1})";
  const std::string invoke_body = R"({"requestId":"r1","ownerEpoch":1,"method":"add","args":[]})";
  auto direct = [&] { call(host.origin, host_body); };
  auto proxied = [&] { call(control_plane.origin, invoke_body); };
  // Warm the connections first.
  bench::measure_calls(100, direct);
  // The samples of both warm-up runs are dropped.
  bench::measure_calls(100, proxied);
  // The direct run finishes before the proxied one begins. With 2000 calls, the median is sorted
  // sample 1000 and the p99 is sample 1980, counting from 0.
  const Figures direct_figures = bench::measure_calls(calls, direct);
  const Figures proxied_figures = bench::measure_calls(calls, proxied);

  std::printf("cached-target invoke via the control plane: median %.1f us, p99 %.1f us (%d calls)\n",
              proxied_figures.median_us, proxied_figures.p99_us, calls);
  std::printf("direct HTTP round trip to the stub host:    median %.1f us, p99 %.1f us (%d calls)\n",
              direct_figures.median_us, direct_figures.p99_us, calls);
  // This subtracts one median from the other and does not pair up single calls: 50 us direct and
  // 120 us proxied give a hop of 70.0 us and a ratio of 2.40.
  std::printf("proxy hop (median difference): %.1f us, ratio %.2f\n",
              proxied_figures.median_us - direct_figures.median_us,
              proxied_figures.median_us / direct_figures.median_us);

  client->reset();
  // The control plane is told to stop before the host it forwards to.
  control_plane.server->stop();
  host.server->stop();
  // Both waits need the io threads still running, since they resume the serve coroutines. Stopping
  // the context first could leave these futures unready for good.
  control_plane.done.wait();
  host.done.wait();
  state = {};
  work.reset();
  // Makes run() return even if some operation is still pending, where releasing the guard alone
  // would wait for it.
  io.stop();
  // The threads must be joined before they are destroyed, as destroying a joinable std::thread
  // calls std::terminate.
  for (auto& t : threads) t.join();
  return 0;
}
