// A redeployment on the development control plane stops the local hosts of
// the deployment it replaces: real child host processes (the stub host
// program) started through the local sandbox provider, a real local build
// with the SDK stand-in's build tool.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "async/task.hpp"
#include "control_plane/deployment/deployment_fixture.hpp"
#include "control_plane/deployment/sequence.hpp"
#include "control_plane/local/build.hpp"
#include "sandbox/local/local_host_fixture.hpp"
#include "sandbox/local/provider.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

namespace ostrel::control_plane::deployment {
namespace {
namespace local_hosts_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using service::fixture::kNowMs;

using service::fixture::SettableOwner;

class LocalHostsTest : public sandbox::local::testing::LocalHostFixture {
 protected:
  void SetUp() override {
    LocalHostFixture::SetUp();
    project_ = dir_ / "project";
    fs::copy(fs::path(OSTREL_SOURCE_DIR) / "tests/sdk/fixtures/projects/py", project_, fs::copy_options::recursive);
    project_ = fs::canonical(project_);
  }

  asio::awaitable<void> redeploy_stops_the_running_host() {
    auto builds = std::make_shared<const local_build::ProjectBuilds>(
        project_, dir_ / "data" / "code", std::make_shared<local_build::ActorCodeCompiler>(std::nullopt));
    sandbox::local::LocalRuntime& runtime = make_runtime({"STUB_EPOCH=5"});
    auto owner = std::make_shared<SettableOwner>();
    auto provider = std::make_shared<sandbox::local::LocalSandboxProvider>(runtime, project_, owner, clock_);
    service::SandboxHostSettings settings{"http://127.0.0.1:7100", "ostrel-control-plane", "ostrel-invoke", 10000,
                                          std::nullopt};
    auto provisioner = std::make_shared<service::SandboxHostProvisioner>(settings, service::fixture::make_issuer(),
                                                                         provider, clock_);
    auto registry = std::make_shared<admin::LocalAdminRegistry>();
    auto admin = fixture::make_admin(registry);
    auto service = fixture::make_service(registry, provisioner, builds);

    // The development runtime's own launch configuration; the first deployment
    // stops nothing.
    admin::HostLaunchSpec own;
    own.project_id = "proj";
    own.image_ref = "local";
    own.working_directory = project_.string();
    Result<bool> first = co_await register_launch_spec(service, admin, own, std::nullopt);
    EXPECT_TRUE(first && *first) << (first ? "" : first.error().to_string());
    auto registered = co_await admin->launch_spec("proj");
    EXPECT_TRUE(registered && *registered);
    if (!registered || !*registered) co_return;

    // A host of that deployment, started and ready.
    Result<sandbox::ActorHostRequest> request = provisioner->request(**registered, "local", actor_);
    EXPECT_TRUE(request) << (request ? "" : request.error().to_string());
    if (!request) co_return;
    const std::string host_id = request->host_id;
    placement::ObjectPlacement placed;
    placed.lease = host_leases::HostLease{host_id, request->session_id, "http://127.0.0.1:9", kNowMs + 30000};
    placed.owner_host_id = host_id;
    placed.storage_key = actor_.storage_key();
    placed.region = "local";
    placed.owner_epoch = 5;
    owner->set(placed);
    auto executor = co_await asio::this_coro::executor;
    auto ensure = async::spawn(executor, provider->ensure_host(*request));
    (void)co_await stubs_.expect(host_id, "started");
    co_await become_ready(host_id);
    auto ensured = co_await ensure.join();
    EXPECT_TRUE(ensured && *ensured) << (ensured ? ensured->error().to_string() : ensured.error().to_string());

    // The redeployment (a source change) stops it before registering.
    Result<bool> again = co_await register_launch_spec(service, admin, own, std::nullopt);
    EXPECT_TRUE(again && *again) << (again ? "" : again.error().to_string());
    (void)co_await stubs_.expect(host_id, "eof");  // its parent let it go: the host stops
    std::vector<nlohmann::ordered_json> events = logs_.events("actor_hosts_terminated");
    EXPECT_EQ(events.size(), 1u);
    if (!events.empty()) {
      EXPECT_EQ(events[0]["provider"], "local");
      EXPECT_EQ(events[0]["resource_count"], 1);
    }
    auto now = co_await admin->launch_spec("proj");
    EXPECT_TRUE(now && *now && (*now)->actor_entrypoint != (*registered)->actor_entrypoint);
  }

  ostrel::testing::ScopedEnv env_{{{"PYTHONPATH", std::string(OSTREL_SOURCE_DIR) + "/sdk/python"},
                                   {"PYTHONDONTWRITEBYTECODE", "1"},
                                   {"OSTREL_PYTHON", std::nullopt}}};
  fs::path project_;
  const actor::ActorKey actor_{"proj", "greeter", "a1"};
  std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>(kNowMs);
  ostrel::testing::LogCapture logs_;
};

TEST_F(LocalHostsTest, ARedeploymentStopsTheHostsOfThePreviousBuild) { run(redeploy_stops_the_running_host()); }

}  // namespace local_hosts_test
}  // namespace
}  // namespace ostrel::control_plane::deployment
