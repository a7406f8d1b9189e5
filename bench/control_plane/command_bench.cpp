// Round-trip latency of inventory_changed through the hosts' client and the
// command service (token verification, placement read, change feed), beside
// a raw unary call of an empty handler on the same shared listener, measured
// in the same run.
//
//   command_bench [calls per figure, default 2000]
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

#include "control_plane/client/grpc.hpp"
#include "control_plane/service/service.hpp"
#include "http/server.hpp"
#include "json/base64.hpp"

#include "figures.hpp"

namespace {

using namespace ostrel;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSession = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";

// Exits the process without unwinding main's stack. After the I/O threads have started, this
// matters: destroying a std::thread that is still joinable would call std::terminate, whereas
// std::exit skips those locals.
void fail_on(const Error& error) {
  std::fprintf(stderr, "command_bench: %s\n", error.to_string().c_str());
  std::exit(1);
}

// The placement of the one actor, owned by the calling host.
class FixedPlacement final : public placement::ObjectPlacementStore {
 public:
  explicit FixedPlacement(placement::ObjectPlacement p) : placement_(std::move(p)) {}
  // The requested key is ignored, so every lookup yields the same placement. The coroutine never
  // suspends, which keeps storage time out of the measured command latency.
  asio::awaitable<Result<std::optional<placement::PlacementWithHint>>> get_owner_with_hint(actor::ActorKey) override {
    co_return placement::PlacementWithHint{placement_, nullptr};
  }

 private:
  placement::ObjectPlacement placement_;
};

// Calls with "x-bench: raw" go to an empty handler; the others to the service.
class BenchHandler final : public http::ControlPlaneHandler {
 public:
  // Completes at once with an empty reply, so a raw call costs only what the transport and the
  // metadata scan in admit add.
  struct Empty final : http::ControlPlaneCall {
    http::awaitable<Result<std::string>> execute(std::string) override { co_return std::string(); }
  };
  explicit BenchHandler(std::shared_ptr<http::ControlPlaneHandler> service) : service_(std::move(service)) {}
  // Chooses per call, so both kinds of call share one listener and one server. The scan reads the
  // metadata by reference and must come before the move that hands it to the service. A raw call
  // returns before the service's own admit runs.
  Result<std::unique_ptr<http::ControlPlaneCall>> admit(http::Metadata metadata) override {
    for (const auto& [k, v] : metadata)
      if (k == "x-bench" && v == "raw") return std::make_unique<Empty>();
    return service_->admit(std::move(metadata));
  }

 private:
  std::shared_ptr<http::ControlPlaneHandler> service_;
};

using Figures = bench::CallFigures;

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
  auto signer = auth::Ed25519Signer::generate();
  auto issuer = control_plane::issuer::ActorJwtIssuer::create(Secret(json::base64_encode(signer.pkcs8())), "k1",
                                                              "ostrel-control-plane", "ostrel-authority",
                                                              "ostrel-invoke", std::chrono::hours(24));
  if (!issuer) fail_on(issuer.error());
  auto verifier = auth::ActorJwtVerifier::from_public_keys(issuer->verifier_keys_json(), "ostrel-control-plane",
                                                           "ostrel-authority", false, std::chrono::hours(24));
  if (!verifier) fail_on(verifier.error());
  const actor::ActorKey actor{"proj", "counter", "a1"};
  const std::string host = "host.v3.cfg.bench.h1";
  placement::ObjectPlacement owned;
  owned.lease = {host, std::string(kSession), "http://10.0.0.5:8080/", std::uint64_t{1} << 62};
  owned.owner_host_id = host;
  owned.region = "north-america-central";
  // The token names the same host, session, region and actor as the placement above. Keep them in
  // step when changing either, since the service is given both.
  auto token = issuer->issue_host(host, std::string(kSession), "cfg.bench", owned.region, actor);
  if (!token) fail_on(token.error());

  asio::io_context io;
  // Without the guard, io.run() could return in the new threads before any work is posted, and
  // later coroutines would have nothing to run them.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });

  auto service = control_plane::service::ControlPlaneService::create(
      std::make_shared<FixedPlacement>(owned), std::make_shared<auth::ActorJwtVerifier>(*verifier),
      std::make_shared<control_plane::admin::LocalAdminRegistry>(), *issuer, nullptr);
  auto handler = std::make_shared<BenchHandler>(std::move(service).into_internal_service());
  auto grpc = http::GrpcServer::start(io.get_executor(), handler);
  if (!grpc) fail_on(grpc.error());
  // Port 0 lets the system pick a free port. The URL has to be built from it before the listener
  // is moved into serve().
  auto listener = http::TcpListener::bind("127.0.0.1:0");
  if (!listener) fail_on(listener.error());
  const std::string url = "http://127.0.0.1:" + std::to_string(listener->port());
  http::ServerOptions options;
  options.http2 = *grpc;
  auto server = std::make_unique<http::Server>(io.get_executor(), http::Router{}, std::move(options));
  // The future is kept so that shutdown can wait for the accept loop to end.
  auto served = asio::co_spawn(io, server->serve(std::move(*listener)), asio::use_future);

  auto endpoint = control_plane::client::control_plane_endpoint(url);
  if (!endpoint) fail_on(endpoint.error());
  auto channel = endpoint->channel();
  if (!channel) fail_on(channel.error());
  auto client = control_plane::client::GrpcControlPlaneClient::from_channel(*channel, Secret(token->token));
  if (!client) fail_on(client.error());
  auto raw = http::GrpcClient::connect(url, Secret(token->token), endpoint->options);
  if (!raw) fail_on(raw.error());

  // Blocks the main thread until the coroutine finishes on an I/O thread, so one call is in flight
  // at a time. Calling it from an I/O thread would tie up that thread while it waits.
  auto inventory = [&] {
    auto r = asio::co_spawn(io, (*client)->inventory_changed(), asio::use_future).get();
    if (!r) fail_on(r.error());
  };
  auto empty = [&] {
    auto r = asio::co_spawn(io, (*raw)->execute("", {{"x-bench", "raw"}}), asio::use_future).get();
    if (!r) fail_on(r.error());
  };
  // Warm both connections first.
  bench::measure_calls(100, inventory);
  bench::measure_calls(100, empty);
  const Figures raw_figures = bench::measure_calls(calls, empty);
  const Figures command_figures = bench::measure_calls(calls, inventory);

  std::printf("inventory_changed round trip: median %.1f us, p99 %.1f us (%d calls)\n", command_figures.median_us,
              command_figures.p99_us, calls);
  std::printf("raw empty unary call:         median %.1f us, p99 %.1f us (%d calls)\n", raw_figures.median_us,
              raw_figures.p99_us, calls);
  // With a command median of 300 us and a raw median of 200 us this prints 1.50.
  std::printf("ratio (median): %.2f\n", command_figures.median_us / raw_figures.median_us);

  // Drops the client held inside the result, not the result itself. Both clients are released
  // before the server stops.
  client->reset();
  raw->reset();
  server->stop();
  // Must come before io.stop(): once the threads leave run(), nothing could complete this future
  // or the shutdown one below, and the wait would hang.
  served.wait();
  asio::co_spawn(io, (*grpc)->shutdown(Clock::now()), asio::use_future).wait();
  work.reset();
  // Makes run() return even if handlers are still pending, so the joins cannot block on leftover
  // work.
  io.stop();
  for (auto& t : threads) t.join();
  return 0;
}
