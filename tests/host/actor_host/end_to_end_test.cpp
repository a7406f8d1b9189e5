// One host end to end: real HTTP on loopback with Ed25519 tickets, the
// dispatcher and actor runtime, the Python stand-in executor as a child
// process, write-ahead-log capture through the replication registry, and the
// in-memory storage. A second host over the same storage restores the state.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "actor/executor_connection/startup.hpp"
#include "async/runtime.hpp"
#include "host/actor_host.hpp"
#include "host/executor_launch.hpp"
#include "host/http.hpp"
#include "host/http/fakes.hpp"
#include "host/sockets.hpp"
#include "json/text.hpp"
#include "support/fake_actor_storage.hpp"
#include "support/python_stand_in.hpp"
#include "support/raw_client.hpp"
#include "support/test_tokens.hpp"
#include "walship.hpp"

namespace ostrel::testing {
namespace {

namespace asio = boost::asio;
namespace ec = actor::executor_connection;
namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kInvoke = "/v1/projects/proj/actors/counter/c1/invoke";

constexpr std::string_view kHost = "host.v3.cfg.test.e2e";
constexpr std::string_view kSession = "0e7d2c4a-5b6f-4a1e-9c3d-2b1a0f9e8d7c";

// An invocation token for actor proj/counter/c1 at `epoch` on this host.
json ticket_claims(std::uint64_t epoch) {
  json actor = {{"project_id", "proj"}, {"actor_name", "counter"}, {"actor_id", "c1"}};
  json claims = testing::host_token_claims(kHost, kSession, testing::unix_now());
  claims["actor"] = actor;
  claims["scope"] = "actor:invoke";
  claims["invocation"] = {
      {"route", "http://127.0.0.1:7101/"}, {"actor", actor}, {"hostId", kHost}, {"ownerEpoch", epoch}};
  return claims;
}

// One host process's worth of parts around a running stand-in executor.
struct Host {
  std::optional<ec::StartedExecutor> started;
  std::shared_ptr<walship::Walship> walship = std::make_shared<walship::Walship>();
  std::optional<host::ActorHost> actor_host;
  std::unique_ptr<LoopbackHost> server;
};

class HostEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ostrel-host-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    bundle = (dir / "actors.pyz").string();
    ASSERT_TRUE(pack_python_test_bundle(bundle));
    python_env.emplace(python_executor_env(bundle));
  }
  void TearDown() override { fs::remove_all(dir); }

  // Starts an executor, the dispatcher over `storage` and the endpoints.
  void start(Host& h, const std::string& name) {
    ec::StartupOptions options;
    options.executor = ec::ExecutorOptions{rt.executor(), {}};
    options.spawn = host::process::executor_spawner();
    ec::ExecutorStartConfig config{(dir / name / "executor.sock").string(), std::nullopt, {}};
    auto started = rt.block_on(ec::start_executor(std::nullopt, "", config, {}, options));
    ASSERT_TRUE(started.has_value()) << started.error().to_string();
    h.started.emplace(std::move(*started));
    // One host socket service for the executor connection, the dispatcher and the endpoints.
    auto sockets =
        std::make_shared<host::HostSockets>(std::make_shared<FakeAuthority>(), std::make_shared<FakeOperations>());
    auto ready = rt.block_on(h.started->connection.mark_ready(host::walship_commit_handler(h.walship), sockets));
    ASSERT_TRUE(ready.has_value()) << ready.error().to_string();

    host::RuntimeServices services{host::HostId{std::string(kHost)}, std::string(kSession), h.started->connection.executor(),
                                   storage,                storage,    sockets,
                                   host::walship_captures(h.walship), nullptr};
    h.actor_host.emplace(host::ActorHost::create(rt.executor(), std::move(services)));
    host::http::ActorHostHttpService service{
        std::string(kSession), std::make_shared<auth::ActorJwtVerifier>(key.verifier()),
        host::http_invoker(*h.actor_host), sockets};
    h.server = std::make_unique<LoopbackHost>(host::http::ActorHostHttpService::router(std::move(service)));
  }

  void stop(Host& h) {
    auto drained = rt.block_on(h.actor_host->drain(std::chrono::seconds(5)));
    EXPECT_TRUE(drained.has_value()) << drained.error().to_string();
    h.server.reset();
    h.actor_host.reset();
    h.started.reset();  // closes the connection; the executor exits
  }

  RawResponse invoke(const Host& h, const std::string& request_id, std::uint64_t epoch = 1) {
    json body = {{"requestId", request_id}, {"ownerEpoch", epoch}, {"method", "increment"}, {"args", json::array()}, {"routingMs", 0.5}};
    return raw_exchange(h.server->port(), post_request(std::string(kInvoke), ostrel::json::dump_value(body),
                                                       "Bearer " + key.token(ticket_claims(epoch))));
  }

  // The "type" and "result" of an invocation reply.
  static std::string outcome(const RawResponse& r) {
    auto reply = ostrel::json::parse_value_or_discarded(r.body);
    if (reply.is_discarded() || !reply.is_object()) return "unreadable: " + r.body;
    std::string out = reply.value("type", "?");
    if (reply.contains("result")) out += " " + ostrel::json::dump_value(reply["result"]);
    if (reply.contains("code")) out += " " + reply.value("code", "") + ": " + reply.value("message", "");
    if (reply.contains("reason")) out += " " + reply.value("reason", "");
    return out;
  }

  async::Runtime rt{async::RuntimeOptions{2, 2}};
  fs::path dir;
  std::string bundle;
  std::optional<ScopedEnv> python_env;  // restored after the test
  testing::TestTokenKey key;
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  std::shared_ptr<FakeActorStorage> storage = std::make_shared<FakeActorStorage>(log);
};

TEST_F(HostEndToEnd, InvocationsAreStoredBeforeTheyAreAnsweredAndSurviveANewHost) {
  {
    Host first;
    ASSERT_NO_FATAL_FAILURE(start(first, "first"));
    RawResponse a = invoke(first, "r1");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(outcome(a), "completed 1");
    // The answer came after the state was stored.
    EXPECT_EQ(storage->acknowledged_version(), 1u);
    EXPECT_EQ(outcome(invoke(first, "r2")), "completed 2");
    EXPECT_EQ(storage->acknowledged_version(), 2u);
    stop(first);
  }

  Host second;
  ASSERT_NO_FATAL_FAILURE(start(second, "second"));
  // The last committed request is answered again from the restored state,
  // and the next one continues from it.
  EXPECT_EQ(outcome(invoke(second, "r2")), "completed 2");
  EXPECT_EQ(outcome(invoke(second, "r3")), "completed 3");
  EXPECT_EQ(storage->acknowledged_version(), 3u);
  stop(second);
}

}  // namespace
}  // namespace ostrel::testing
