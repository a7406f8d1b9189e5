// The command service through real gRPC on the shared listener, beside the
// HTTP/1.1 routes of a stub gateway on the same port, with the hosts' client.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <future>
#include <mutex>

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "async/runtime.hpp"
#include "async/time.hpp"
#include "auth/verifier.hpp"
#include "control_plane/client/grpc.hpp"
#include "control_plane/service/service.hpp"
#include "host/storage.hpp"
#include "http/grpc_server.hpp"
#include "http/loopback_server.hpp"
#include "json/base64.hpp"
#include "support/grpc_library.hpp"
#include "support/unused_trace_persistence.hpp"

namespace ostrel::control_plane::service {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using client::GrpcControlPlaneClient;
using http::GrpcCode;
using protocol::ControlPlaneCommand;
using protocol::ControlPlaneCommandReply;

// The time of the manual clock, which these tests do not move. Lease expiries are offsets from it:
// kNow + 1 is still live, kNow itself is not.
constexpr std::uint64_t kNow = 1'700'000'000'000;
// Used for both the host token and the placement, since the service refuses most calls when the
// two regions differ.
constexpr std::string_view kRegion = "north-america-central";
// The host token is issued for kSession. kOtherSession appears only in placements that the service
// has to refuse.
const std::string kSession = "6f1d2c3b-4a5e-4f60-8a7b-9c0d1e2f3a4b";
const std::string kOtherSession = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";

// The placement store of the tests: one actor's placement, reads counted.
class CountingPlacements final : public placement::ObjectPlacementStore {
 public:
  // Counts a read even when there is no placement, so a test can show that a call was refused
  // before the store was asked. The actor key is ignored: whichever actor is asked for gets the
  // same placement.
  asio::awaitable<Result<std::optional<placement::PlacementWithHint>>> get_owner_with_hint(
      actor::ActorKey) override {
    ++reads;
    std::lock_guard lock(mutex);
    if (!current) co_return std::nullopt;
    co_return placement::PlacementWithHint{*current, nullptr};
  }
  void set(std::optional<placement::ObjectPlacement> placement) {
    std::lock_guard lock(mutex);
    current = std::move(placement);
  }

  // Atomic because it is raised outside the mutex and read by the test thread without it.
  std::atomic<int> reads{0};
  std::mutex mutex;
  // Empty stands for an actor without a placement. The service reads it on its own threads while
  // tests replace it through set().
  std::optional<placement::ObjectPlacement> current;
};

// Keeps what the store appends; nothing else is used.
class RecordingPersistence final : public ostrel::testing::UnusedTracePersistence {
 public:
  asio::awaitable<Status> record_status(std::string, std::uint64_t dropped, bool) override {
    std::lock_guard lock(mutex);
    // Adds up over the calls, so a test compares the total dropped and not the last value
    // reported.
    dropped_total += dropped;
    co_return Status{};
  }
  asio::awaitable<Status> append(std::vector<request_traces::TraceEvent> batch) override {
    // There is no co_await while the lock is held, so the same thread that took the mutex releases
    // it.
    std::lock_guard lock(mutex);
    for (auto& e : batch) events.push_back(std::move(e));
    co_return Status{};
  }

  // Takes the mutex itself, so a caller that already holds it must read events directly;
  // std::mutex is not recursive.
  std::size_t stored() {
    std::lock_guard lock(mutex);
    return events.size();
  }

  std::mutex mutex;
  std::vector<request_traces::TraceEvent> events;
  std::uint64_t dropped_total = 0;
};

// Stands in for the socket gateway. A test steers it through two switches: authority makes the
// lease check fail, and set_owner decides whether an operation runs here or is forwarded to
// another gateway.
class FakeGateway final : public SocketGatewayAccess {
 public:
  FakeGateway() : client_(http::HttpClient::create().value()) {}
  std::string gateway_id() const override { return id_; }
  Status ensure_authority() const override {
    if (!authority) return fail("socket gateway lease expired");
    return {};
  }
  // Gives the same owner for every actor. The lock lets a test change the owner between calls
  // while the service runs on other threads.
  asio::awaitable<Result<RoomOwner>> room_owner(actor::ActorKey) const override {
    std::lock_guard lock(mutex);
    co_return owner;
  }
  sockets::SocketRegistry registry() const override { return registry_; }
  std::shared_ptr<const http::HttpClient> http_client() const override { return client_; }

  void set_owner(RoomOwner o) {
    std::lock_guard lock(mutex);
    owner = std::move(o);
  }

  std::atomic<bool> authority{true};
  // Mutable because room_owner is const and still has to lock it.
  mutable std::mutex mutex;
  // The id equals id_, so operations run locally until set_owner names another gateway. The
  // reserved .invalid domain does not resolve, so a call forwarded here by mistake would fail.
  RoomOwner owner{"gw-1", "http://gw-1.invalid"};

 private:
  std::string id_ = "gw-1";
  // These tests open no sockets, so a count taken locally is 0.
  sockets::SocketRegistry registry_ = sockets::SocketRegistry::with_max_connections(16);
  std::shared_ptr<const http::HttpClient> client_;
};

// What the stub gateway route received and what it answers.
struct StubGateway {
  std::mutex mutex;
  std::vector<http::Request> received;
  int status = 200;
  // The count of 3 differs from the local count of 0, so a reply shows whether the operation was
  // forwarded.
  std::string body = R"({"type":"count","count":3})";
};

// The image is part of what the host config key depends on: registering another image makes a
// token with the old key stale.
admin::HostLaunchSpec launch_spec(std::string image = "ghcr.io/acme/host:1") {
  admin::HostLaunchSpec spec;
  spec.project_id = "proj";
  spec.image_ref = std::move(image);
  spec.working_directory = "/srv/app";
  spec.actor_entrypoint = "actors.mjs";
  return spec;
}

// A trace that the service accepts for the host token; tests change one field to get a refusal.
request_traces::RequestTrace trace_of(std::string project = "proj") {
  request_traces::RequestTrace trace;
  trace.project_id = std::move(project);
  trace.request_id = "r1";
  trace.actor_name = "counter";
  trace.actor_id = "a1";
  trace.operation = "increment";
  trace.duration_ms = 1.5;
  return trace;
}

// SetUp prepares the token issuer, the verifier, the registered deployment and a live placement;
// start() then builds the service, its server and a client with a host token. A test calls start()
// once, and afterwards changes the placement, gateway, stub or registry while the server runs.
class CommandService : public http::LoopbackServerTest {
 protected:
  void SetUp() override {
    run_threads(2);  // the runtime runs from the start; start() adds the server's thread
    auto signer = auth::Ed25519Signer::generate();
    auto issuer = issuer::ActorJwtIssuer::create(Secret(json::base64_encode(signer.pkcs8())), "k1",
                                                 "ostrel-control-plane", "ostrel-authority", "ostrel-invoke",
                                                 std::chrono::hours(24));
    // A fatal failure in SetUp keeps the test body from running, so the tests can use issuer_ and
    // verifier_ without checking them.
    ASSERT_TRUE(issuer) << issuer.error().to_string();
    issuer_.emplace(*issuer);
    // The verifier takes its keys from the issuer and must name the same two strings as the issuer
    // above, or it would refuse the tokens made here.
    auto verifier = auth::ActorJwtVerifier::from_public_keys(issuer_->verifier_keys_json(), "ostrel-control-plane",
                                                             "ostrel-authority", false, std::chrono::hours(24));
    ASSERT_TRUE(verifier) << verifier.error().to_string();
    verifier_ = std::make_shared<auth::ActorJwtVerifier>(*verifier);

    registry_ = std::make_shared<admin::LocalAdminRegistry>();
    register_spec(launch_spec());
    // Taken from an equal spec to the one just registered, so that the key in the host token
    // matches the deployment.
    config_key_ = launch_spec().host_config_key();
    host_id_ = "host.v3." + config_key_ + ".h1";
    // Owner, session and region agree with the host token and the lease has 30 s left, so calls
    // are authorized unless a test changes something.
    placements_->set(placement_of(host_id_, kSession, kNow + 30000));
  }

  // The order matters: the service has to be fully set up before it is turned into a handler, the
  // gRPC server needs that handler, the HTTP server needs the gRPC server, and the client needs
  // the port of the running server. Without a gateway, an otherwise valid socket operation is
  // refused as unavailable.
  void start(bool with_gateway = true) {
    auto service = ControlPlaneService::create(placements_, verifier_, registry_, *issuer_, nullptr)
                       .with_runtime_access(bucket::access::RuntimeAccess::create(
                                                bucket::FileLocation{"/data/objects"},
                                                bucket::PersistenceConfig{bucket::LocalPersistence{}})
                                                .value())
                       .with_traces(request_traces::TraceStore(persistence_))
                       .with_clock(clock_);
    if (with_gateway) service.set_gateway(gateway_);
    // The test keeps the same feed and subscribes to it to see whether the service sent a
    // notification.
    service.set_change_feed(changes_);
    // This uses up the service, so nothing can be set on it afterwards. The handler is kept as a
    // member so that a test can call admit() without a transport.
    service_handler_ = std::move(service).into_internal_service();
    auto grpc_server = http::GrpcServer::start(io_.get_executor(), service_handler_);
    ASSERT_TRUE(grpc_server) << grpc_server.error().to_string();
    grpc_ = *grpc_server;

    http::Router router;
    // The second path stands for a gateway whose route has a base path of its own.
    for (const char* path : {"/internal/socket-operation", "/base/internal/socket-operation"}) {
      // The handler captures its own shared pointer, so the stub stays alive as long as the route
      // does.
      auto stub = stub_;
      ASSERT_TRUE(router.add("POST", path, [stub](http::Request req) -> http::awaitable<http::Response> {
        std::lock_guard lock(stub->mutex);
        stub->received.push_back(req);
        co_return http::Response::text(stub->status, stub->body);
      }));
    }
    http::ServerOptions options;
    options.http2 = grpc_;
    serve(std::move(router), std::move(options), 1);
    // Kept apart from the client, since a refresh gives the client another token; forwarded
    // requests are compared with this one.
    client_token_ = host_token();
    client_ = client_for(client_token_);
  }

  // The client goes first, then the HTTP server stops, and only then does the gRPC server shut
  // down. That shutdown is a coroutine on io_ and is waited for, so it must run before the base
  // class tears down; with io_ stopped the wait would not end.
  void TearDown() override {
    client_.reset();
    // Null when start() was not called or failed before the gRPC server was up.
    if (grpc_) {
      if (server_) server_->stop();
      // Waiting on a future without a shared state is undefined, so it is checked first.
      if (served_.valid()) served_.wait();
      asio::co_spawn(io_, grpc_->shutdown(std::chrono::steady_clock::now()), asio::use_future).wait();
    }
    LoopbackServerTest::TearDown();
  }

  // Registers the spec for project "proj" under its deployment lock, in place of an earlier one.
  // The update object is dropped on return. A failed ASSERT leaves only this helper, so the caller
  // goes on after it.
  void register_spec(admin::HostLaunchSpec spec) {
    auto update = run(registry_->lock_deployment("proj"));
    ASSERT_TRUE(update);
    ASSERT_TRUE(run((*update)->register_(std::move(spec), std::nullopt)));
  }

  static placement::ObjectPlacement placement_of(std::string host, std::string session, std::uint64_t expires) {
    placement::ObjectPlacement p;
    // The host is copied into the lease here and moved into owner_host_id two lines on; with the
    // order turned round the lease would get a moved-from string.
    p.lease = {host, std::move(session), "http://10.0.0.5:8080/", expires};
    p.storage_key = "object.v4.proj:counter:a1";
    p.owner_host_id = std::move(host);
    p.region = std::string(kRegion);
    p.owner_epoch = 4;
    return p;
  }

  // Issues a token bound to one host, session, region and actor, so a call for actor a2 with it is
  // a scope mismatch. EXPECT is used because ASSERT cannot leave a function that returns a value;
  // a failure gives an empty token.
  std::string host_token(std::optional<std::string> config_key = std::nullopt) {
    auto issued = issuer_->issue_host(host_id_, kSession, config_key.value_or(config_key_), std::string(kRegion),
                                      {"proj", "counter", "a1"});
    EXPECT_TRUE(issued) << issued.error().to_string();
    return issued ? issued->token : std::string();
  }

  std::shared_ptr<GrpcControlPlaneClient> client_for(std::string token) {
    auto endpoint = client::control_plane_endpoint("http://127.0.0.1:" + std::to_string(port_));
    EXPECT_TRUE(endpoint);
    auto client = GrpcControlPlaneClient::from_channel(endpoint->channel().value(), Secret(std::move(token)));
    EXPECT_TRUE(client) << client.error().to_string();
    return *client;
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    // Blocks the test thread until the coroutine has finished on the threads started in SetUp, so
    // call it from the test and not from a coroutine on io_. An exception thrown in the coroutine
    // comes out of get().
    return asio::co_spawn(io_, std::move(op), asio::use_future).get();
  }

  Result<ControlPlaneCommandReply> command(ControlPlaneCommand c) { return run(client_->command(std::move(c))); }
  Result<sockets::SocketOperationReply> socket(actor::ActorKey actor, sockets::SocketOperation op) {
    return run(client_->execute(std::move(actor), std::move(op)));
  }
  // An empty batch is accepted, which makes it a simple probe of whether the host is authorized.
  Status traces(std::vector<request_traces::RequestTrace> batch, std::uint64_t dropped = 0) {
    return run(client_->request_traces(std::move(batch), dropped));
  }

  // A call's gRPC code and status message.
  template <class T>
  static std::pair<int, std::string> status_of(const Result<T>& r) {
    // Success is code 0 with no text. An error without a gRPC code becomes -1, so a failure that
    // did not come from the service cannot match an expected code.
    if (r) return {0, ""};
    return {r.error().grpc_code().value_or(-1), r.error().message()};
  }

  std::optional<issuer::ActorJwtIssuer> issuer_;
  std::shared_ptr<auth::ActorJwtVerifier> verifier_;
  std::shared_ptr<admin::LocalAdminRegistry> registry_;
  std::shared_ptr<CountingPlacements> placements_ = std::make_shared<CountingPlacements>();
  std::shared_ptr<RecordingPersistence> persistence_ = std::make_shared<RecordingPersistence>();
  std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>(kNow);
  std::shared_ptr<FakeGateway> gateway_ = std::make_shared<FakeGateway>();
  std::shared_ptr<StubGateway> stub_ = std::make_shared<StubGateway>();
  postgres::ChangeFeed changes_ = postgres::ChangeFeed::local();
  std::string config_key_;
  std::string host_id_;
  std::string client_token_;  // the token client_ started with
  std::shared_ptr<http::ControlPlaneHandler> service_handler_;
  std::shared_ptr<http::GrpcServer> grpc_;
  std::shared_ptr<GrpcControlPlaneClient> client_;
};

// An int, as grpc_code() is compared as one in the pairs that status_of returns.
const int kFailedPrecondition = static_cast<int>(GrpcCode::failed_precondition);

// A call with raw message bytes and metadata, through grpc++'s generic stub.
grpc::Status raw_call(std::uint16_t port, const std::string& message, const http::Metadata& metadata,
                      bool send_message = true) {
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  grpc::CompletionQueue cq;
  grpc::ClientContext ctx;
  // Limits the whole call, so that a server that does not answer makes the test fail with a
  // deadline status instead of hanging in Next.
  ctx.set_deadline(std::chrono::system_clock::now() + 20s);
  for (const auto& [key, value] : metadata) ctx.AddMetadata(key, value);
  // The generic stub sends the bytes as they are, which allows messages that the typed client
  // would not produce.
  auto call = stub.PrepareCall(&ctx, std::string(http::execute_method_path), &cq);
  void* tag;
  bool ok;
  // The numbers 1 to 4 only tell the operations apart. Each one is waited for before the next
  // starts, so the tag that comes back needs no check.
  call->StartCall(reinterpret_cast<void*>(1));
  cq.Next(&tag, &ok);
  grpc::ByteBuffer buffer;
  // Without a message the client just closes its side, and the server sees a call that ends with
  // no message at all.
  if (send_message) {
    grpc::Slice slice(message);
    buffer = grpc::ByteBuffer(&slice, 1);
    call->Write(buffer, reinterpret_cast<void*>(2));
    // The result in ok is not checked: when the server has already refused the call the write may
    // fail, and Finish still delivers the status.
    cq.Next(&tag, &ok);
  }
  call->WritesDone(reinterpret_cast<void*>(3));
  cq.Next(&tag, &ok);
  grpc::Status status;
  call->Finish(&status, reinterpret_cast<void*>(4));
  cq.Next(&tag, &ok);
  cq.Shutdown();
  // A completion queue has to be drained after Shutdown and before it is destroyed.
  while (cq.Next(&tag, &ok)) {
  }
  return status;
}

TEST_F(CommandService, TheTokenIsCheckedBeforeTheMessage) {
  start();
  const std::string bearer = "Bearer " + client_token_;
  // In the first three rows no token is sent, and the answer is the same whether the message is
  // bad, huge or missing. Only with a valid token does the message decide the status.
  struct Case {
    std::string name;
    std::string message;
    http::Metadata metadata;
    bool send_message;
    grpc::StatusCode code;
    std::string text;  // the status message, or its beginning when it ends in "..."
  } cases[] = {
      {"no authorization beats a bad command", http::encode_request_message({"{"}), {}, true,
       grpc::StatusCode::UNAUTHENTICATED, "actor token is required"},
      {"a 10 MiB undecodable message without a token is never read",
       "\x0a\xff\xff\xff\xff\x0f" + std::string(10 * 1024 * 1024, 'x'), {}, true,
       grpc::StatusCode::UNAUTHENTICATED, "actor token is required"},
      {"no message and no token", "", {}, false, grpc::StatusCode::UNAUTHENTICATED, "actor token is required"},
      {"a token the verifier refuses", http::encode_request_message({"{}"}), {{"authorization", "Bearer x.y.z"}},
       true, grpc::StatusCode::UNAUTHENTICATED, "actor token header is invalid..."},
      {"a valid token and no message", "", {{"authorization", bearer}}, false, grpc::StatusCode::INTERNAL,
       "Missing request message."},
      {"a valid token and an empty command", http::encode_request_message({"{}"}), {{"authorization", bearer}},
       true, grpc::StatusCode::INVALID_ARGUMENT, "invalid command: ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto status = raw_call(port_, c.message, c.metadata, c.send_message);
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    // The three dots are cut off and the rest is compared as a prefix, so "invalid command: ..."
    // accepts whatever detail follows the colon and space.
    if (c.text.ends_with("...")) {
      EXPECT_TRUE(status.error_message().starts_with(c.text.substr(0, c.text.size() - 3))) << status.error_message();
    } else {
      EXPECT_EQ(status.error_message(), c.text);
    }
  }
  // Even the call with a valid token and an empty command fails before the placement store is
  // asked.
  EXPECT_EQ(placements_->reads.load(), 0);

  // grpc++ cannot send a value outside printable ASCII; the handler refuses it.
  auto refused = service_handler_->admit({{"authorization", "Bearer a\tb"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().grpc_code(), static_cast<int>(GrpcCode::unauthenticated));
  EXPECT_EQ(refused.error().message(), "actor token is not valid metadata");
}

TEST_F(CommandService, SocketOperationChecksComeInOrder) {
  start(/*with_gateway=*/false);
  const sockets::SocketOperation count{sockets::SocketOperation::Count{}};
  // One byte over the limit of 128. This id is also outside the token's scope, so the answer shows
  // that the length is checked first.
  auto too_long = socket({"proj", "counter", std::string(129, 'a')}, count);
  EXPECT_EQ(status_of(too_long), std::pair(kFailedPrecondition, std::string("actor ID must be at most 128 bytes")));
  auto other = socket({"proj", "counter", "a2"}, count);
  EXPECT_EQ(status_of(other), std::pair(kFailedPrecondition, std::string("host actor scope mismatch")));
  // Both refusals come from the request and the token alone.
  EXPECT_EQ(placements_->reads.load(), 0);

  auto unavailable = socket({"proj", "counter", "a1"}, count);
  EXPECT_EQ(status_of(unavailable),
            std::pair(static_cast<int>(GrpcCode::unavailable), std::string("socket gateway is unavailable")));
  // message() holds only the status text from the service, while to_string() also has the context
  // added on the way.
  EXPECT_EQ(unavailable.error().to_string(), "execute actor control-plane command: socket gateway is unavailable");
  // With the placement gone the answer changes from unavailable to a missing placement, so the
  // placement is checked before the gateway.
  placements_->set(std::nullopt);
  auto unowned = socket({"proj", "counter", "a1"}, count);
  EXPECT_EQ(status_of(unowned), std::pair(kFailedPrecondition, std::string("actor has no current placement")));
}

TEST_F(CommandService, HostAuthorization) {
  start();
  // An empty message means that the call is accepted. Each refused row departs from the live lease
  // in the first row, and the expired row with another session shows which check comes first.
  struct Case {
    std::string name;
    placement::ObjectPlacement placement;
    std::string message;
  } cases[] = {
      {"a live lease", placement_of(host_id_, kSession, kNow + 1), ""},
      {"a lease expiring exactly now", placement_of(host_id_, kSession, kNow), "host lease is not active"},
      {"another session, expired: the expiry comes first", placement_of(host_id_, kOtherSession, kNow - 1),
       "host lease is not active"},
      {"another session", placement_of(host_id_, kOtherSession, kNow + 1), "host lease belongs to another session"},
      {"another owner", placement_of("host.v3.other.h2", kSession, kNow + 1), "host no longer owns actor"},
      {"a lease of another host", [&] {
         auto p = placement_of(host_id_, kSession, kNow + 1);
         // Only the lease differs, while owner_host_id still names this host: both must match the
         // token.
         p.lease.id = "host.v3.other.h2";
         return p;
       }(), "host no longer owns actor"},
      {"another region", [&] {
         auto p = placement_of(host_id_, kSession, kNow + 1);
         // Host, session and lease are right here; the region alone, compared with the one in the
         // token, causes the refusal.
         p.region = "europe-west";
         return p;
       }(), "host no longer owns actor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    placements_->set(c.placement);
    // The batch is empty, so no check on traces can interfere and the result depends on the
    // placement alone.
    auto r = traces({});
    if (c.message.empty()) {
      EXPECT_TRUE(r) << r.error().to_string();
    } else {
      EXPECT_EQ(status_of(r), std::pair(kFailedPrecondition, c.message));
    }
  }
}

TEST_F(CommandService, InventoryChangesNeedOnlyTheOwnerAndSession) {
  start();
  // Subscribed before the call, so that has_changed() reports the notification this call causes.
  auto receiver = changes_.subscribe();
  placements_->set(placement_of(host_id_, kSession, kNow - 60000));  // expired
  // The expired lease and the other region would each be enough to refuse a trace batch.
  placements_->current->region = "europe-west";
  auto r = run(client_->inventory_changed());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(receiver.has_changed());

  // Another session, another host and no placement at all give the same answer, so the caller
  // cannot tell them apart.
  for (auto placement : {std::optional(placement_of(host_id_, kOtherSession, kNow + 1)),
                         std::optional(placement_of("host.v3.other.h2", kSession, kNow + 1)),
                         std::optional<placement::ObjectPlacement>()}) {
    placements_->set(placement);
    auto refused = run(client_->inventory_changed());
    EXPECT_EQ(status_of(refused), std::pair(kFailedPrecondition, std::string("host session does not match")));
  }
}

TEST_F(CommandService, TraceBatches) {
  start();
  // The largest batch accepted: one more trace is refused further down.
  std::vector<request_traces::RequestTrace> batch(64, trace_of());
  auto stored = traces(batch, 7);
  ASSERT_TRUE(stored) << stored.error().to_string();
  {
    // The lock ends with this block, before stored() below takes the same mutex.
    std::lock_guard lock(persistence_->mutex);
    ASSERT_EQ(persistence_->events.size(), 64u);
    EXPECT_EQ(persistence_->dropped_total, 7u);
    // A set drops duplicates, so a size of 64 at the end proves that each event got an id of its
    // own.
    std::set<std::string> ids;
    for (const auto& e : persistence_->events) {
      ids.insert(e.event_id);
      EXPECT_EQ(e.event_id.size(), 36u);
      // The traces sent name no host or session; the service adds them to each event for the
      // calling host.
      EXPECT_EQ(e.host_id, host_id_);
      EXPECT_EQ(e.session_id, kSession);
      EXPECT_EQ(e.trace, trace_of());
    }
    EXPECT_EQ(ids.size(), 64u);
  }

  batch.push_back(trace_of());
  EXPECT_EQ(status_of(traces(batch)), std::pair(kFailedPrecondition, std::string("trace batch too large")));
  // One bad trace refuses the whole batch. The valid trace in front of it is not stored either, as
  // the unchanged count of 64 shows at the end.
  auto foreign = traces({trace_of(), trace_of("other")});
  EXPECT_EQ(status_of(foreign), std::pair(kFailedPrecondition, std::string("trace project does not match host")));
  auto invalid = trace_of();
  invalid.request_id.clear();
  EXPECT_EQ(status_of(traces({trace_of(), invalid})),
            std::pair(kFailedPrecondition, std::string("invalid trace request ID")));
  EXPECT_EQ(persistence_->stored(), 64u);
}

TEST_F(CommandService, StorageAccessRefresh) {
  start();
  auto access = run(client_->storage_access());
  ASSERT_TRUE(access) << access.error().to_string();
  EXPECT_FALSE(access->token);  // a local directory needs no storage token
  // The replacement is a complete host token: it passes the same verifier and names the same host,
  // session and config key as the first one.
  auto verified = verifier_->authenticate_authorization("Bearer " + access->replacement_token.reveal());
  ASSERT_TRUE(verified) << verified.error().to_string();
  EXPECT_EQ(verified->process_id, host_id_);
  EXPECT_EQ(verified->session_id, kSession);
  EXPECT_EQ(verified->host_config_key, config_key_);

  // The refresh installs the replacement token, with which the next call is made.
  ASSERT_TRUE(run(client_->refresh_storage_access()));
  ASSERT_TRUE(traces({}));

  // Another image gives the deployment another config key, so the key in the host's token no
  // longer matches.
  register_spec(launch_spec("ghcr.io/acme/host:2"));
  EXPECT_EQ(status_of(run(client_->storage_access())),
            std::pair(kFailedPrecondition, std::string("host deployment changed")));
  auto update = run(registry_->lock_deployment("proj"));
  ASSERT_TRUE(update);
  ASSERT_TRUE(run((*update)->remove()));
  // Lets go of the deployment update before the service looks at the deployment again.
  update->reset();
  EXPECT_EQ(status_of(run(client_->storage_access())),
            std::pair(kFailedPrecondition, std::string("deployment removed")));
}

TEST_F(CommandService, SocketOperationsRunLocallyOrAtTheOwner) {
  start();
  const actor::ActorKey actor{"proj", "counter", "a1"};
  const sockets::SocketOperation count{sockets::SocketOperation::Count{}};
  // The owner is gw-1, the gateway's own id, so the count comes from the local registry and is 0.
  auto local = socket(actor, count);
  ASSERT_TRUE(local) << local.error().to_string();
  // The decltype wraps the count in the type of the reply's value, so the comparison covers both
  // the kind of reply and the number.
  EXPECT_EQ(local->value, decltype(local->value)(sockets::SocketOperationReply::Count{0}));
  auto published = socket(actor, {sockets::SocketOperation::Publish{}});
  ASSERT_TRUE(published) << published.error().to_string();
  EXPECT_EQ(published->type(), "published");
  // Stays false for the rest of the test. The forwarded calls below still succeed, so only local
  // operations depend on this gateway's own lease.
  gateway_->authority = false;
  EXPECT_EQ(status_of(socket(actor, count)), std::pair(kFailedPrecondition, std::string("socket gateway lease expired")));
  {
    std::lock_guard lock(stub_->mutex);
    EXPECT_TRUE(stub_->received.empty());
  }

  // The stub routes share the port with the service, so this server also plays the part of the
  // other gateway.
  const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
  const std::string authorization = "Bearer " + client_token_;
  // Slashes at the end of a route are dropped before the path is added: origin + "/base//" becomes
  // /base/internal/socket-operation, with no double slash.
  struct Case {
    std::string route, path;
  } routes[] = {{origin + "/", "/internal/socket-operation"},
                {origin + "///", "/internal/socket-operation"},
                {origin, "/internal/socket-operation"},
                {origin + "/base//", "/base/internal/socket-operation"}};
  for (const auto& c : routes) {
    SCOPED_TRACE(c.route);
    // An owner id other than gw-1 makes the service forward the operation to the given route.
    gateway_->set_owner({"gw-2", c.route});
    auto forwarded = socket(actor, {sockets::SocketOperation::Connections{"blue"}});
    ASSERT_TRUE(forwarded) << forwarded.error().to_string();
    EXPECT_EQ(forwarded->value, decltype(forwarded->value)(sockets::SocketOperationReply::Count{3}));
    // Taken only after the reply is in: the route handler needs the same mutex, so holding it
    // during the call would block the answer.
    std::lock_guard lock(stub_->mutex);
    ASSERT_FALSE(stub_->received.empty());
    const auto& req = stub_->received.back();
    EXPECT_EQ(req.target, c.path);
    // The caller's own token is passed on, so the owning gateway sees the host's authorization and
    // not one of this gateway.
    EXPECT_EQ(req.headers.get("authorization"), authorization);
    // Compared as text, so the order of the fields counts too. The gateway_id names the gateway
    // that is meant to run the operation.
    EXPECT_EQ(req.body,
              R"({"actor":{"project_id":"proj","actor_name":"counter","actor_id":"a1"},"gateway_id":"gw-2",)"
              R"("operation":{"type":"connections","tag":"blue"}})");
  }

  {
    std::lock_guard lock(stub_->mutex);
    // The owner is still gw-2 from the last route above, so the next two answers come from the
    // stub as well. A failure status is reported with its code, reason and body.
    stub_->status = 503;
    stub_->body = "draining";
  }
  EXPECT_EQ(status_of(socket(actor, count)),
            std::pair(kFailedPrecondition, std::string("gateway operation failed (503 Service Unavailable): draining")));
  {
    std::lock_guard lock(stub_->mutex);
    // A success status is not enough: a reply of unknown type fails when it is decoded, and the
    // message tells only which step failed.
    stub_->status = 200;
    stub_->body = R"({"type":"nope"})";
  }
  EXPECT_EQ(status_of(socket(actor, count)), std::pair(kFailedPrecondition, std::string("read gateway operation reply")));
}

// The host's storage credentials, built against the client interface, run
// against this client and the service: the refresh task asks for storage
// access and installs the replacement token; inventory notifications wake
// the change feed.
TEST_F(CommandService, HostCredentialsOverTheClient) {
  start();
  // The host has a runtime of its own, so manual time governs its timers while the server on io_
  // runs in real time.
  async::Runtime host_runtime({.io_threads = 1});
  // Attached before the credentials exist, so that their first timer is already under manual time.
  async::ManualTime& time = async::ManualTime::attach(host_runtime.context());
  auto expiry = client_->token_expiry();
  ASSERT_TRUE(expiry) << expiry.error().to_string();
  async::CancellationToken shutdown;
  // The clock is set 60 s before the token expires. With the refresh due 30 s before expiry, 30 s
  // are left to wait, which is the step advanced below.
  auto credentials = host::HostCredentials::create({.token = std::nullopt,
                                                    .client = client_,
                                                    .shutdown = shutdown,
                                                    .executor = host_runtime.executor(),
                                                    .clock = std::make_shared<clock::ManualClock>(*expiry - 60000)});
  // Due 30 s before the host token expires.
  host_runtime.block_on(time.wait_armed(1));
  // Read after the timer is armed, so the difference below covers only the refresh.
  const int reads = placements_->reads.load();
  host_runtime.block_on(time.advance(30s));
  host_runtime.block_on(time.wait_armed(1));  // the next refresh is planned: this one has ended
  // A single placement read means that the refresh made one storage access call, with no retry.
  EXPECT_EQ(placements_->reads.load(), reads + 1);
  auto headers = host_runtime.block_on(credentials->headers());
  ASSERT_FALSE(headers);
  EXPECT_EQ(headers.error().message(), "GCS credentials missing");  // local storage has no token

  // A new subscription right before the notification, so an earlier change cannot satisfy the
  // check.
  auto receiver = changes_.subscribe();
  host_runtime.block_on(credentials->inventory_changed());
  EXPECT_TRUE(receiver.has_changed());
  // Ends the refresh task while its runtime still exists; locals are destroyed in reverse order,
  // the credentials before host_runtime.
  shutdown.cancel();
}

}  // namespace
}  // namespace ostrel::control_plane::service
