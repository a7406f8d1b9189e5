// Two control planes on one PostgreSQL socket directory, each with its own
// listener (HTTP/1.1 routes and gRPC on one port), gateway, command service
// and database pool, and one signing key: a host's socket operation sent to
// the control plane whose gateway does not own the actor's room is forwarded
// to the one that does, which checks the host again and applies it there.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>

#include "control_plane/client/grpc.hpp"
#include "control_plane/socket_gateway/gateway_access.hpp"
#include "control_plane/socket_gateway/host_fixture.hpp"
#include "control_plane/socket_gateway/socket_operation.hpp"
#include "http/grpc_server.hpp"
#include "http/server.hpp"
#include "postgres/database.hpp"
#include "support/postgres_cluster.hpp"

namespace ostrel::control_plane::socket_gateway {
namespace {
namespace forwarded_operation_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::chat_actor;
using testing::ControlPlaneParts;
using testing::kNow;
using testing::kSession;

// Runs both planes in one process on a shared io_context and shows, through the gateways'
// registries, where a host's publish and count take effect. Setup stores the host's placement,
// then builds each plane over the same new database. The test lets the second gateway take the
// room before a host client calls the first plane over gRPC. The region below goes into both the
// placement and the host's token. Teardown stops the planes while the io threads still run,
// because its waits depend on them.
constexpr const char* kRegion = "north-america-central";

// One control plane: its listener, gateway, command service and routes.
struct ControlPlane {
  std::string route;
  std::shared_ptr<GatewayKeeper> keeper;
  std::shared_ptr<SocketGateway> gateway;  // the keeper's first
  std::shared_ptr<http::GrpcServer> grpc;
  std::unique_ptr<http::Server> server;
  // Holds the result of serve(); it stays invalid if assemble() returns early, which is why
  // TearDown checks it before waiting.
  std::future<Status> served;
};

class ForwardedSocketOperation : public ::testing::Test {
 protected:
  void SetUp() override {
    // The threads start before any coroutine is spawned, and work_ keeps io_.run() from returning
    // while there is nothing to do.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    run(parts_.register_spec());
    parts_.placements->set(parts_.placement_on(parts_.host_id(), kRegion, kNow + 30000));
    const std::string url = test::PostgresCluster::shared().create_database();
    // A failed ASSERT inside assemble() leaves only that function, so this loop goes on and
    // TearDown can meet a partly built plane.
    for (auto* plane : {&first_, &second_}) assemble(*plane, url);
  }

  void TearDown() override {
    run_token_.cancel();
    for (auto* plane : {&first_, &second_}) {
      if (plane->server) plane->server->stop();
      if (plane->served.valid()) plane->served.wait();
      if (plane->grpc) asio::co_spawn(io_, plane->grpc->shutdown(std::chrono::steady_clock::now()), asio::use_future).wait();
    }
    // This comes after the waits above: the io threads complete those futures, so stopping io_
    // earlier could leave a wait blocked forever. The threads must then be joined, since
    // destroying a joinable std::thread ends the process.
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Blocks the calling thread until the coroutine ends and rethrows what it threw. Call it from
  // the test thread only, as it would tie up an io thread that the coroutine may need.
  template <class T>
  T run(asio::awaitable<T> op) {
    return asio::co_spawn(io_, std::move(op), asio::use_future).get();
  }

  void assemble(ControlPlane& plane, const std::string& url) {
    // Port 0 lets the system pick a free port. The listener is bound before the gateway starts
    // because the route given to the keeper contains that port.
    auto listener = http::TcpListener::bind("127.0.0.1:0");
    ASSERT_TRUE(listener) << listener.error().to_string();
    plane.route = "http://127.0.0.1:" + std::to_string(listener->port());
    auto directory = std::make_shared<socket_directory::PostgresSocketDirectory>(
        postgres::PostgresDatabase::lazy(url).value());
    auto started = run(GatewayKeeper::start(plane.route, directory, run_token_, 64, true));
    ASSERT_TRUE(started) << started.error().to_string();
    plane.keeper = *started;
    plane.gateway = plane.keeper->current();

    auto service = service::ControlPlaneService::create(parts_.placements, parts_.verifier, parts_.registry,
                                                        *parts_.issuer, parts_.provisioner)
                       .with_clock(parts_.clock);
    service.set_gateway(std::make_shared<GatewayAccess>(plane.keeper));
    // The gateway is set before this copy is made, so the HTTP routes and the gRPC service both
    // have it. The copy must precede the move into the gRPC server below.
    auto shared = std::make_shared<const service::ControlPlaneService>(service);
    auto grpc = http::GrpcServer::start(io_.get_executor(), std::move(service).into_internal_service());
    ASSERT_TRUE(grpc) << grpc.error().to_string();
    plane.grpc = *grpc;
    http::ServerOptions options;
    options.http2 = plane.grpc;
    plane.server = std::make_unique<http::Server>(
        io_.get_executor(), testing::production_routes(plane.keeper, shared, *parts_.issuer), options);
    plane.served = asio::co_spawn(io_, plane.server->serve(std::move(*listener)), asio::use_future);
  }

  // Builds a client that speaks as the placed host, with a token from the issuer both planes
  // share. It uses EXPECT because ASSERT cannot be used in a function that returns a value.
  std::shared_ptr<client::GrpcControlPlaneClient> host_client(const ControlPlane& plane) {
    auto issued = parts_.issuer->issue_host(parts_.host_id(), kSession, parts_.config_key(), kRegion, chat_actor());
    EXPECT_TRUE(issued);
    auto endpoint = client::control_plane_endpoint(plane.route);
    EXPECT_TRUE(endpoint);
    auto made = client::GrpcControlPlaneClient::from_channel(endpoint->channel().value(), Secret(issued->token));
    EXPECT_TRUE(made) << made.error().to_string();
    return *made;
  }

  // Declared first so that it is destroyed last, after the work guard and the planes that use its
  // executor.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  async::CancellationToken run_token_;
  ControlPlaneParts parts_;
  ControlPlane first_, second_;
};

TEST_F(ForwardedSocketOperation, APublishSentToTheFirstReachesTheRoomOnTheSecond) {
  const actor::ActorKey actor = chat_actor();
  // The second gateway owns the room and holds a browser connection in it.
  auto owner = run(second_.gateway->room_owner(actor));
  ASSERT_TRUE(owner) << owner.error().to_string();
  ASSERT_EQ(owner->id, second_.gateway->owner().id);
  // Asked only after the second gateway has taken the room; in a new database, asking the first
  // gateway earlier could have made it the owner.
  auto seen_by_first = run(first_.gateway->room_owner(actor));
  ASSERT_TRUE(seen_by_first);
  EXPECT_EQ(seen_by_first->id, second_.gateway->owner().id) << "the first gateway sees the second as owner";
  auto [sender, receiver] = sockets::outbound_queue(1 << 20);
  // Registers the connection directly, without a WebSocket. The test keeps the receiving end, so
  // it can read what the room sends to "c1".
  ASSERT_TRUE(second_.gateway->registry().register_(actor, {"c1", nullptr, {}}, std::move(sender)));
  second_.gateway->registry().accept(actor, "c1");

  auto client = host_client(first_);
  sockets::SocketOperation publish{sockets::SocketOperation::Publish{{actor::ActorSocketEffect{
      actor::ActorSocketEffect::Send{"c1", actor::ActorSocketMessage{actor::ActorSocketMessage::Kind::text, "hi"}}}}}};
  auto published = run(client->execute(actor, publish));
  ASSERT_TRUE(published) << published.error().to_string();
  EXPECT_EQ(sockets::to_json(*published), R"({"type":"published"})");
  // try_recv() does not wait, so the message must already be queued when the published answer
  // returns.
  EXPECT_TRUE(receiver.try_recv().has_value()) << "the message reached the room on the second gateway";

  // A count through the first is answered from the second's room.
  auto counted = run(client->execute(actor, sockets::SocketOperation{sockets::SocketOperation::Count{}}));
  ASSERT_TRUE(counted) << counted.error().to_string();
  // The one connection counted is "c1", which exists only in the second registry; an answer from
  // the first plane's own registry would be 0.
  EXPECT_EQ(sockets::to_json(*counted), R"({"type":"count","count":1})");
  EXPECT_EQ(first_.gateway->registry().count(actor), 0u) << "nothing was applied on the first";
}

}  // namespace forwarded_operation_test
}  // namespace
}  // namespace ostrel::control_plane::socket_gateway
