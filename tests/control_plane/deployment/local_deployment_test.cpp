// The development control plane: the local registry, local builds with the
// SDK stand-in's build tool (Python) and a provisioner that records the
// terminations it is asked for. The local preparation's refusals, the
// compiled contract, the confinement of a request's entry point, builds
// kept and dropped, and registrations taking turns.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "control_plane/deployment/deployment_fixture.hpp"
#include "control_plane/deployment/sequence.hpp"
#include "control_plane/local/build.hpp"
#include "json/text.hpp"
#include "support/run_task.hpp"
#include "support/scoped_env.hpp"

namespace ostrel::control_plane::deployment {
namespace {
namespace local_deployment_test {

namespace fs = std::filesystem;
using namespace fixture;
using testing::RawResponse;

class LocalDeploymentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ostrel-local-deployment-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = fs::canonical(pattern);
    project_ = root_ / "project";
    fs::copy(fs::path(OSTREL_SOURCE_DIR) / "tests/sdk/fixtures/projects/py", project_, fs::copy_options::recursive);
    builds_ = std::make_shared<const local_build::ProjectBuilds>(
        project_, root_ / "data" / "code", std::make_shared<local_build::ActorCodeCompiler>(std::nullopt));
    service_ = make_service(registry_, provisioner_, builds_);
    served_.emplace(public_api::ApiState{service_, admin_, {}});
  }
  void TearDown() override {
    served_.reset();
    fs::remove_all(root_);
  }

  std::string local_body(const std::string& extra = "", std::optional<std::string> entrypoint = std::nullopt,
                         std::optional<fs::path> directory = std::nullopt) const {
    nlohmann::json source{{"workingDirectory", directory.value_or(project_).string()}};
    if (entrypoint) source["actorEntrypoint"] = *entrypoint;
    return R"({"localSource":)" + json::dump_value(source) + extra + "}";
  }
  std::vector<std::string> builds() const {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root_ / "data" / "code" / "proj", ec)) {
      found.push_back(entry.path().filename().string());
    }
    return found;
  }
  std::optional<admin::HostLaunchSpec> stored() { return runner_.run(admin_->launch_spec("proj")).value(); }

  testing::ScopedEnv env_{{{"PYTHONPATH", std::string(OSTREL_SOURCE_DIR) + "/sdk/python"},
                           {"PYTHONDONTWRITEBYTECODE", "1"},
                           {"OSTREL_PYTHON", std::nullopt}}};
  fs::path root_;
  fs::path project_;
  std::shared_ptr<admin::LocalAdminRegistry> registry_ = std::make_shared<admin::LocalAdminRegistry>();
  std::shared_ptr<RecordingProvisioner> provisioner_ = std::make_shared<RecordingProvisioner>();
  std::shared_ptr<const admin::AdminService> admin_ = make_admin(registry_);
  std::shared_ptr<const local_build::LocalBuilds> builds_;
  std::shared_ptr<service::ControlPlaneService> service_;
  std::optional<Served> served_;
  testing::TaskRunner runner_;
};

TEST_F(LocalDeploymentTest, TheLocalPreparationRefusesWhatItCannotBuild) {
  std::ofstream(root_ / "outside.py") << "actors = {}\n";
  struct Case {
    std::string name;
    std::string body;
    std::string message;
  };
  const std::string confined = "actor entrypoint must stay inside the project directory";
  const std::vector<Case> cases = {
      {"a bundle", bundle_body(manifest(), contract_text()), "local control plane requires a local deployment"},
      {"another directory", local_body("", std::nullopt, root_), "local deployments must use the current project directory"},
      {"secret references", local_body(R"(,"secretRefs":["db"])"), "Kubernetes secret references are unavailable in local mode"},
      {"an entry point outside", local_body("", "../outside.py"), confined},
      {"an absolute entry point", local_body("", (root_ / "outside.py").string()), confined},
      {"a differing contract", local_body(R"(,"contract":)" + contract_text()),
       "supplied actor contract differs from compiled actor code"},
  };
  for (const Case& c : cases) {
    const RawResponse r = served_->put("proj", c.body);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(r.body, error_body("invalid_request", c.message)) << c.name;
    // A build made for the request went with it.
    EXPECT_EQ(builds(), std::vector<std::string>{}) << c.name;
  }
  EXPECT_FALSE(stored());
  EXPECT_TRUE(provisioner_->terminations().empty());
}

TEST_F(LocalDeploymentTest, ABuildIsRegisteredWithItsCompiledContractAndReplacesThePreviousOne) {
  RawResponse first = served_->put("proj", local_body());
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, kChangedTrue);
  const admin::HostLaunchSpec built = stored().value();
  ASSERT_EQ(builds().size(), 1u);
  EXPECT_EQ(built.actor_entrypoint, (root_ / "data/code/proj" / builds()[0] / "actors.pyz").string());
  EXPECT_EQ(built.source, (admin::DeploymentSource{admin::LocalSource{project_.string(), std::nullopt}}));
  EXPECT_EQ(served_->get("proj").body, R"({"localSource":{"workingDirectory":")" + project_.string() +
                                           R"(","actorEntrypoint":null},"secretRefs":[]})");

  // The compiled contract is published; supplying it again is accepted.
  RawResponse published = served_->contract("proj");
  ASSERT_EQ(published.status, 200);
  const nlohmann::json document = json::parse_value(published.body);
  EXPECT_NE(json::dump_value(document["contract"]).find(R"("actorName":"greeter")"), std::string::npos);
  RawResponse again = served_->put(
      "proj", local_body(R"(,"contract":)" + json::dump_value(document["contract"]), "src/actors.py"));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.body, kChangedTrue);

  // The first build's hosts stopped, and only the new build is left.
  std::vector<Termination> stopped = provisioner_->terminations();
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].host_config_key, built.host_config_key());
  ASSERT_EQ(builds().size(), 1u);
  EXPECT_NE(stored()->actor_entrypoint, built.actor_entrypoint);
  EXPECT_TRUE(fs::is_regular_file(*stored()->actor_entrypoint));
  EXPECT_FALSE(fs::exists(*built.actor_entrypoint));
}

// A build whose registration fails after it was made is dropped; the
// registered one stays.
TEST_F(LocalDeploymentTest, AFailedRedeploymentDropsItsBuild) {
  ASSERT_EQ(served_->put("proj", local_body()).status, 200);
  const std::vector<std::string> kept = builds();
  const admin::HostLaunchSpec registered = stored().value();
  provisioner_->fail_with(Error("local runtime stopped"));
  RawResponse failed = served_->put("proj", local_body());
  EXPECT_EQ(failed.body, error_body("invalid_request",
                                    "previous actor hosts could not be terminated; retry the deployment update"));
  EXPECT_EQ(builds(), kept);
  EXPECT_EQ(stored(), registered);
  EXPECT_TRUE(fs::is_regular_file(*registered.actor_entrypoint));
}

// The development runtime's own entry point is the developer's choice and
// is used as given; the same one in a request is refused.
TEST_F(LocalDeploymentTest, OnlyARequestsEntryPointIsConfined) {
  fs::copy(project_ / "src", root_ / "elsewhere", fs::copy_options::recursive);
  const std::string outside = (root_ / "elsewhere" / "actors.py").string();
  RawResponse refused = served_->put("proj", local_body("", outside));
  EXPECT_EQ(refused.status, 400);

  admin::HostLaunchSpec own;
  own.project_id = "proj";
  own.image_ref = "local";
  own.working_directory = project_.string();
  own.actor_entrypoint = outside;
  Result<bool> changed = runner_.run(register_launch_spec(service_, admin_, own, std::nullopt));
  ASSERT_TRUE(changed) << changed.error().to_string();
  EXPECT_TRUE(*changed);
  EXPECT_EQ(stored()->source->local.actor_entrypoint, outside);
}

TEST_F(LocalDeploymentTest, ConcurrentRegistrationsTakeTurns) {
  ASSERT_EQ(served_->put("proj", local_body()).status, 200);
  const std::string first_key = stored()->host_config_key();
  auto [first, second] = overlapping(*provisioner_, [&] { return served_->put("proj", local_body()); },
                                     [&] { return served_->put("proj", local_body()); });
  EXPECT_EQ(first.body, kChangedTrue);
  EXPECT_EQ(second.body, kChangedTrue);
  // Each build has its own directory and so its own host configuration: the
  // second registration stopped the hosts of the first one's build.
  std::vector<Termination> stopped = provisioner_->terminations();
  ASSERT_EQ(stopped.size(), 2u);
  EXPECT_EQ(stopped[0].host_config_key, first_key);
  EXPECT_NE(stopped[1].host_config_key, first_key);
  EXPECT_NE(stopped[1].host_config_key, stored()->host_config_key());
  EXPECT_EQ(builds().size(), 1u);
}

}  // namespace local_deployment_test
}  // namespace
}  // namespace ostrel::control_plane::deployment
