// The hosted control plane on a private PostgreSQL cluster: the sandbox
// provisioner's preparation refuses local deployments and fills in the
// runtime image, and two control planes sharing one database serialise
// their registrations of a project on its advisory lock.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "control_plane/deployment/deployment_fixture.hpp"
#include "postgres/test_db.hpp"
#include "support/fake_sandbox_provider.hpp"
#include "support/postgres_cluster.hpp"
#include "support/run_task.hpp"

namespace ostrel::control_plane::deployment {
namespace {
namespace hosted_deployment_test {

using namespace fixture;
using testing::RawResponse;

std::shared_ptr<admin::AdminRegistry> postgres_registry(const std::string& url) {
  return std::make_shared<admin::PostgresAdminRegistry>(postgres::PostgresDatabase::lazy(url).value());
}

// The pools' connections live on the served control plane's I/O context, so
// every test declares its servers before the registries and drops them last.

TEST(HostedDeployment, TheSandboxProvisionerPreparesBundlesAndRefusesLocalSources) {
  std::optional<Served> served_plane;
  const std::string url = test::PostgresCluster::shared().create_database();
  auto registry = postgres_registry(url);
  service::SandboxHostSettings settings{"https://cp.example", "ostrel-control-plane", "ostrel-invoke", 10000,
                                        service::RuntimeImages{"registry.example/ts:2", "registry.example/py:2"}};
  auto provider = std::make_shared<testing::FakeSandboxProvider>();
  auto provisioner = std::make_shared<service::SandboxHostProvisioner>(
      service::SandboxHostProvisioner(settings, service::fixture::make_issuer(), provider)
          .with_runtime_access(
              service::fixture::gcs_access(std::make_shared<service::fixture::ScriptedTokenSource>())));
  auto admin = make_admin(registry);
  const Served& served = served_plane.emplace(public_api::ApiState{make_service(registry, provisioner), admin, {}});

  RawResponse local = served.put("proj", R"({"localSource":{"workingDirectory":"/work/app"}})");
  EXPECT_EQ(local.status, 400);
  EXPECT_EQ(local.body, error_body("invalid_request", "hosted deployments require a compiled bundle"));

  RawResponse bundle = served.put("proj", bundle_body(manifest(), contract_text(), {"api-token"}));
  EXPECT_EQ(bundle.status, 200) << bundle.body;
  EXPECT_EQ(bundle.body, kChangedTrue);
  testing::TaskRunner runner;
  const admin::HostLaunchSpec stored = runner.run(admin->launch_spec("proj")).value().value();
  EXPECT_EQ(stored.image_ref, "registry.example/ts:2");
  EXPECT_EQ(stored.working_directory, "/customer");
  EXPECT_EQ(stored.actor_entrypoint, "actors.mjs");
  EXPECT_EQ(served.get("proj").body,
            R"({"bundle":)" + manifest_json(manifest()) + R"(,"secretRefs":["api-token"]})");
  EXPECT_EQ(runner.run(admin->deployment_contract("proj")).value()->contract_hash, contract_of().contract_hash());
}

TEST(HostedDeployment, TwoControlPlanesOnOneDatabaseTakeTurnsOnAProject) {
  std::optional<Served> served_a;
  std::optional<Served> served_b;
  const std::string url = test::PostgresCluster::shared().create_database();
  const std::string database = test::database_of(url);
  // Each control plane with its own registry, and so its own pool.
  auto registry_a = postgres_registry(url);
  auto registry_b = postgres_registry(url);
  auto provisioner_a = std::make_shared<RecordingProvisioner>();
  auto provisioner_b = std::make_shared<RecordingProvisioner>();
  const Served& a = served_a.emplace(public_api::ApiState{make_service(registry_a, provisioner_a), make_admin(registry_a), {}});
  const Served& b = served_b.emplace(public_api::ApiState{make_service(registry_b, provisioner_b), make_admin(registry_b), {}});

  ASSERT_EQ(a.put("proj", bundle_body(manifest(1), contract_text())).body, kChangedTrue);
  // The first replacement stops the hosts of version 1 while it holds the
  // lock; the second control plane's registration waits for it in PostgreSQL.
  auto [first, second] = overlapping(
      *provisioner_a, [&] { return a.put("proj", bundle_body(manifest(2), contract_text())); },
      [&] { return b.put("proj", bundle_body(manifest(3), contract_text())); },
      [&] {
        EXPECT_TRUE(test::eventually([&] { return test::scalar(database, test::kWaitingOnLockSql) == "1"; },
                                     std::chrono::seconds(60)));
        EXPECT_TRUE(provisioner_b->terminations().empty());
      });
  EXPECT_EQ(first.body, kChangedTrue);
  EXPECT_EQ(second.body, kChangedTrue);

  // The second control plane found version 2 in place and stopped its hosts.
  admin::HostLaunchSpec v2;
  v2.project_id = "proj";
  v2.image_ref = kHostedImage;
  v2.working_directory = "/customer";
  v2.actor_entrypoint = "actors.mjs";
  v2.code_snapshot = manifest(2).encode().value();
  std::vector<Termination> stopped = provisioner_b->terminations();
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].host_config_key, v2.host_config_key());
  EXPECT_EQ(test::scalar(database, "SELECT code_snapshot FROM ostrel_deployment WHERE project_id = 'proj'"),
            manifest(3).encode().value());
}

}  // namespace hosted_deployment_test
}  // namespace
}  // namespace ostrel::control_plane::deployment
