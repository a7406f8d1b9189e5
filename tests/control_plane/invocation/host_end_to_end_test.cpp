// A discovery invoke through the control plane to a real actor host: the
// host's HTTP endpoints, dispatcher and actor runtime over the Python
// stand-in executor, started when the provisioner ensures a host for the
// actor. The first call starts the host (cold); the next one reuses it.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "actor/executor_connection/startup.hpp"
#include "async/runtime.hpp"
#include "host/actor_host.hpp"
#include "host/executor_launch.hpp"
#include "host/http.hpp"
#include "host/http/fakes.hpp"
#include "host/sockets.hpp"
#include "proxy_fixture.hpp"
#include "support/fake_actor_storage.hpp"
#include "support/python_stand_in.hpp"
#include "walship.hpp"

namespace ostrel::control_plane::invocation::proxy {
namespace {

namespace ec = actor::executor_connection;
namespace fs = std::filesystem;

// One host's parts around a running stand-in executor.
struct RealHost {
  // Declared first so that it is destroyed last: the executor connection and the actor host below
  // are built on this runtime's executor.
  async::Runtime rt{async::RuntimeOptions{2, 2}};
  std::optional<ec::StartedExecutor> started;
  std::shared_ptr<walship::Walship> walship = std::make_shared<walship::Walship>();
  std::optional<host::ActorHost> actor_host;
  std::unique_ptr<testing::LoopbackHost> server;
};

// Replaces the provider's answer to ensure with start_host(), so the control plane's own
// resolution decides when the host comes up. The host runs inside the test process and is reached
// over loopback HTTP.
class HostEndToEnd : public ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    // mkdtemp writes the unique name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/ostrel-proxy-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const std::string bundle = (dir_ / "actors.pyz").string();
    ASSERT_TRUE(testing::pack_python_test_bundle(bundle));
    // Held in an optional because its values depend on the bundle path, which is known only once
    // the directory exists.
    python_env_.emplace(testing::python_executor_env(bundle));
    provider_->set_default(testing::FakeSandboxProvider::Op::ensure,
                           {.host = [this](const sandbox::ActorHostRequest& request) { return start_host(request); }});
  }
  void TearDown() override {
    ProxyTest::TearDown();
    // Empty when no call got as far as ensuring a host. Otherwise the drain needs the runtime
    // still alive, and the server goes before the actor host because its service holds an invoker
    // made from that host.
    if (real_) {
      auto drained = real_->rt.block_on(real_->actor_host->drain(std::chrono::seconds(5)));
      EXPECT_TRUE(drained.has_value()) << drained.error().to_string();
      real_->server.reset();
      real_->actor_host.reset();
      real_->started.reset();
      real_.reset();
    }
    fs::remove_all(dir_);
  }

  // The provider's answer: a real host with the request's identity, its
  // ownership of the actor recorded as the host would record it.
  Result<sandbox::ActorHostHandle> start_host(const sandbox::ActorHostRequest& request) {
    // real_ is filled before the remaining steps, so any second ensure is refused, including one
    // that follows a failed start.
    if (real_) return fail("one host only");
    real_ = std::make_unique<RealHost>();
    RealHost& h = *real_;
    ec::StartupOptions options;
    options.executor = ec::ExecutorOptions{h.rt.executor(), {}};
    options.spawn = host::process::executor_spawner();
    // The socket lives in the test's own directory, which TearDown removes after the host has been
    // taken down.
    ec::ExecutorStartConfig config{(dir_ / "executor.sock").string(), std::nullopt, {}};
    auto started = h.rt.block_on(ec::start_executor(std::nullopt, "", config, {}, options));
    if (!started) return fail(std::move(started).error());
    h.started.emplace(std::move(*started));
    // One HostSockets object is shared by the executor's ready step, the runtime services and the
    // HTTP service, so the three work on the same sockets.
    auto sockets = std::make_shared<host::HostSockets>(std::make_shared<testing::FakeAuthority>(),
                                                       std::make_shared<testing::FakeOperations>());
    auto ready = h.rt.block_on(h.started->connection.mark_ready(host::walship_commit_handler(h.walship), sockets));
    if (!ready) return fail(std::move(ready).error());
    host::RuntimeServices services{host::HostId{request.host_id}, request.session_id,
                                   h.started->connection.executor(), storage_, storage_, sockets,
                                   host::walship_captures(h.walship), nullptr};
    h.actor_host.emplace(host::ActorHost::create(h.rt.executor(), std::move(services)));
    // The host checks tokens on the control plane's simulated wall time.
    auto verifier = auth::ActorJwtVerifier::from_public_keys(
        issuer_->verifier_keys_json(), issuer_->issuer(), issuer_->invocation_audience(), true,
        std::chrono::hours(24), [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(kNowMs)); });
    // The verifier is built from the issuer's public keys, issuer name and invocation audience, so
    // tokens the control plane issues for a call can be checked by the host.
    if (!verifier) return fail(std::move(verifier).error());
    host::http::ActorHostHttpService service{request.session_id,
                                             std::make_shared<auth::ActorJwtVerifier>(std::move(*verifier)),
                                             host::http_invoker(*h.actor_host), sockets};
    h.server = std::make_unique<testing::LoopbackHost>(host::http::ActorHostHttpService::router(std::move(service)));

    sandbox::ActorHostHandle handle = testing::FakeSandboxProvider::host_for(request, kNowMs + 30000);
    // The server's port is known only once it is running. The route goes into both the handle and
    // its lease, and must be set before the lease is copied into the placement below.
    handle.route = "http://127.0.0.1:" + std::to_string(h.server->port());
    handle.lease->route = handle.route;
    // Recording the owner is what lets the second call find the host by reading placements. The
    // lease and epoch are copied from the handle, so the record and the provider's answer agree.
    placement::ObjectPlacement owner;
    owner.lease = *handle.lease;
    owner.owner_host_id = request.host_id;
    owner.storage_key = request.actor->storage_key();
    owner.region = request.region;
    owner.owner_epoch = handle.owner_epoch;
    placements_->set(owner);
    return handle;
  }

  fs::path dir_;
  std::optional<testing::ScopedEnv> python_env_;
  // Must stay above storage_, whose initializer uses it; members are initialized in declaration
  // order.
  std::shared_ptr<testing::EventLog> log_ = std::make_shared<testing::EventLog>();
  std::shared_ptr<testing::FakeActorStorage> storage_ = std::make_shared<testing::FakeActorStorage>(log_);
  std::unique_ptr<RealHost> real_;
};

TEST_F(HostEndToEnd, TheFirstCallStartsTheHostColdAndTheNextFindsItWarm) {
  start();
  admin::HostLaunchSpec launch = spec();
  // No published contract: the base one does not declare `counter`, and an
  // actor a contract does not declare is not found.
  deploy(launch, std::nullopt);
  const std::string path = "/v1/projects/proj/actors/counter/c1/invoke";
  const std::string call = R"({"requestId":"r1","method":"increment","args":[]})";
  const testing::RawResponse first = post(path, call);
  ASSERT_EQ(first.status, 200) << first.body;
  const nlohmann::json one = parsed(first);
  EXPECT_EQ(one["outcome"]["type"], "completed") << first.body;
  // The counter starts at 0 in fresh storage, so the first increment gives 1. The 2 from the next
  // call shows that the count was kept between them.
  EXPECT_EQ(one["outcome"]["result"], 1);
  EXPECT_EQ(one["outcome"]["metadata"]["hostState"], "cold");

  const testing::RawResponse second = post(path, R"({"requestId":"r2","method":"increment","args":[]})");
  ASSERT_EQ(second.status, 200) << second.body;
  const nlohmann::json two = parsed(second);
  EXPECT_EQ(two["outcome"]["result"], 2);
  EXPECT_EQ(two["outcome"]["metadata"]["hostState"], "warm");
  EXPECT_EQ(two["target"]["token"].is_string(), true);
  // Both calls together made one ensure: the second was answered by the host already recorded as
  // owner.
  EXPECT_EQ(provider_->counts(testing::FakeSandboxProvider::Op::ensure).calls, 1u);
}

}  // namespace
}  // namespace ostrel::control_plane::invocation::proxy
