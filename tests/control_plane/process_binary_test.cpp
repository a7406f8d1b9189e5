// The control_plane role of the real executable, against the private
// PostgreSQL cluster and the fake Cloud Storage and metadata servers of this
// process.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "auth/jws.hpp"
#include "json/base64.hpp"
#include "support/fake_gcs.hpp"
#include "support/fake_google_auth.hpp"
#include "support/fake_kube_api.hpp"
#include "support/postgres_cluster.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::control_plane::process {
namespace {

using namespace std::chrono_literals;

const std::string kOstrel = std::string(OSTREL_BINARY_DIR) + "/ostrel";

std::size_t occurrences(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class ControlPlaneProcess : public ::testing::Test {
 protected:
  testing::Completed run_role(const std::string& postgres_url,
                              std::vector<std::pair<std::string, std::string>> extra_env = {}) {
    testing::SubprocessOptions o = role_options(postgres_url);
    for (const auto& [name, value] : extra_env) {
      o.env[name] = value;
      std::erase(o.unset_env, name);
    }
    return testing::run_to_completion(o, 90s);  // bounded only so that a hang fails
  }

  testing::SubprocessOptions role_options(const std::string& postgres_url) {
    const std::string digest(64, 'a');
    testing::SubprocessOptions o;
    o.argv = {kOstrel};
    o.env = {
        {"OSTREL_PROCESS_ROLE", "control_plane"},
        {"OSTREL_CONTROL_PLANE_BIND", "0.0.0.0:0"},
        {"OSTREL_JWT_SIGNING_KEY",
         json::base64_encode(auth::Ed25519Signer::generate().pkcs8(), json::kBase64Standard)},
        {"OSTREL_BUCKET", "state-bucket"},
        {"OSTREL_GOOGLE_SERVICE_ACCOUNT", "cp@project.iam.gserviceaccount.com"},
        {"OSTREL_POSTGRES_URL", postgres_url},
        {"OSTREL_GKE_ZONES", R"({"north-america-central":["us-central1-a"]})"},
        {"OSTREL_PUBLIC_URL", "https://gateway.example.com"},
        {"OSTREL_CONTROL_PLANE_URL", "http://127.0.0.1:7100"},
        {"OSTREL_TYPESCRIPT_IMAGE", "registry/ts@sha256:" + digest},
        {"OSTREL_PYTHON_IMAGE", "registry/py@sha256:" + digest},
        {"OSTREL_GATEWAY_ROUTE", "http://127.0.0.1:7100"},
        {"OSTREL_SPARE_IDLE", "0"},
        {"STORAGE_EMULATOR_HOST", gcs_.emulator_host()},
        {"GCE_METADATA_HOST", auth_.host()},
        {"CLOUDSDK_CONFIG", config_dir_.path().string()},
        {"HOME", config_dir_.path().string()},  // no $HOME/.kube/config
    };
    o.unset_env = {"OSTREL_SECRET", "OSTREL_LOG_MODE", "OSTREL_PERSISTENCE", "OSTREL_SOCKET_EVENT_URL",
                   "OSTREL_REGION", "GOOGLE_APPLICATION_CREDENTIALS", "SPDLOG_LEVEL", "KUBECONFIG",
                   "KUBERNETES_SERVICE_HOST", "KUBERNETES_SERVICE_PORT"};
    return o;
  }

  test::FakeGcs gcs_;
  test::FakeGoogleAuth auth_;
  testing::TempDir config_dir_;
};

TEST_F(ControlPlaneProcess, UnreachablePostgresFailsOnceTheListenerBoundHasPassed) {
  auto run = run_role("postgresql://postgres@127.0.0.1:1/none?sslmode=disable");
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("\"message\":\"ostrel process failed\",\"error\":\"PostgreSQL change listener startup "
                         "timed out\""),
            std::string::npos)
      << run.out << "\nstderr: " << run.err;
  EXPECT_EQ(run.out.find("ostrel control plane is ready"), std::string::npos);
}

TEST_F(ControlPlaneProcess, StartUpReachesTheProviderStepAfterTheGatewayRegistered) {
  auto& cluster = test::PostgresCluster::shared();
  const std::string url = cluster.create_database();
  std::string database = url.substr(url.rfind('/') + 1);
  database = database.substr(0, database.find('?'));

  auto run = run_role(url);
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("\"error\":\"no Kubernetes configuration found (looked at "),
            std::string::npos)
      << run.out << "\nstderr: " << run.err;
  // The open API is reported once, by the run.
  EXPECT_EQ(occurrences(run.out, "Authentication is disabled."), 1u) << run.out;
  EXPECT_EQ(run.out.find("ostrel control plane is ready"), std::string::npos);
  // The schema was migrated and the socket gateway had registered its row.
  auto rows = cluster.query(database, "SELECT count(*) FROM socket_gateways");
  ASSERT_TRUE(rows) << rows.error().to_string();
  EXPECT_EQ(rows->at(0).at(0), "1");
}

TEST_F(ControlPlaneProcess, RapidPersistenceBuildsItsStoreAndReachesTheProviderStep) {
  auto& cluster = test::PostgresCluster::shared();
  const std::string url = cluster.create_database();
  gcs_.set_bucket_metadata("archive", {{"storageClass", "STANDARD"}});
  for (const auto& [bucket, zone] : {std::pair{"rapid-a", "us-central1-a"}, std::pair{"rapid-b", "us-central1-b"}})
    gcs_.set_bucket_metadata(bucket, {{"storageClass", "RAPID"}, {"customPlacementConfig", {{"dataLocations", {zone}}}}});

  auto run = run_role(url, {{"OSTREL_PERSISTENCE", "rapid"},
                            {"OSTREL_ARCHIVE_BUCKET", "archive"},
                            {"OSTREL_ARTIFACT_BUCKET", "artifacts"},
                            {"OSTREL_RAPID_BUCKETS", R"([{"bucket":"rapid-a","zone":"us-central1-a"},)"
                                                     R"({"bucket":"rapid-b","zone":"us-central1-b"}])"}});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("\"error\":\"no Kubernetes configuration found (looked at "), std::string::npos)
      << run.out << "\nstderr: " << run.err;
  EXPECT_EQ(run.out.find("append-log"), std::string::npos) << run.out;
}

// Waits (bounded, so that a hang fails) until `done` holds.
template <class F>
bool binary_eventually(F done, std::chrono::seconds bound = 60s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// Against the fake Kubernetes API server, whose kubelet marks every started
// pod ready: the pool starts its spares as pods with their control Secrets,
// keeps their handles sealed, drops a spare whose pod was deleted behind its
// back, and retires the old spares (and so their Secrets) after a redeploy.
TEST_F(ControlPlaneProcess, ThePoolRunsItsSparesOnTheCluster) {
  test::FakeKubeApi kube;
  kube.on_pod_started([&kube](const nlohmann::json& pod, const std::vector<std::string>&) {
    kube.set_ready("pelto-sandboxes", pod["metadata"]["name"].get<std::string>(), true);
  });
  const std::string kubeconfig = (config_dir_.path() / "kubeconfig").string();
  std::ofstream(kubeconfig) << kube.kubeconfig("fake-kube-token");

  auto& cluster = test::PostgresCluster::shared();
  const std::string url = cluster.create_database();
  std::string database = url.substr(url.rfind('/') + 1);
  database = database.substr(0, database.find('?'));

  testing::SubprocessOptions o = role_options(url);
  o.env["KUBECONFIG"] = kubeconfig;
  o.env["OSTREL_SPARE_IDLE"] = "2";
  o.env["OSTREL_SECRET"] = "control-plane-secret-for-tests-0123456789";
  std::erase(o.unset_env, "KUBECONFIG");
  std::erase(o.unset_env, "OSTREL_SECRET");
  testing::Subprocess role(o);
  ASSERT_TRUE(role.wait_for_output("ostrel control plane is ready", 60s)) << role.out() << role.err();

  auto rows = [&](const std::string& sql) {
    auto got = cluster.query(database, sql);
    return got ? *got : std::vector<std::vector<std::string>>{};
  };
  // A deployment with a code snapshot, whose image the pool keeps spares of.
  auto deployed = cluster.query(database,
                                "INSERT INTO ostrel_deployment (project_id, image_ref, working_directory, code_snapshot) "
                                "VALUES ('proj', 'registry/ts@sha256:" + std::string(64, 'a') + "', '/srv', 'gcs:e30')");
  ASSERT_TRUE(deployed) << deployed.error().to_string();
  ASSERT_TRUE(binary_eventually([&] {
    return rows("SELECT name FROM ostrel_spares WHERE status = 'ready'").size() == 2;
  })) << role.out() << kube.pod_count();
  for (const auto& row : rows("SELECT name, handle FROM ostrel_spares WHERE status = 'ready'")) {
    const std::string& name = row.at(0);
    ASSERT_TRUE(kube.pod("pelto-sandboxes", name)) << name;
    auto secret = kube.secret("pelto-sandboxes", name + "-control");
    ASSERT_TRUE(secret) << name;
    auto token = json::base64_decode((*secret)["data"]["token"].get<std::string>());
    ASSERT_TRUE(token);
    EXPECT_EQ(token->size(), 64u);
    EXPECT_EQ(row.at(1).find(*token), std::string::npos) << "the stored handle holds the token in the clear";
    EXPECT_EQ(kube.pod("pelto-sandboxes", name)->dump().find(*token), std::string::npos);
  }

  // A pod deleted behind the pool's back is reported stopped; its row goes
  // and a new spare takes its place.
  const std::string gone = rows("SELECT name FROM ostrel_spares ORDER BY name").at(0).at(0);
  kube.remove_pod("pelto-sandboxes", gone);
  EXPECT_TRUE(binary_eventually(
      [&] { return rows("SELECT name FROM ostrel_spares WHERE name = '" + gone + "'").empty(); }, 90s))
      << role.out();
  EXPECT_TRUE(binary_eventually([&] {
    return rows("SELECT name FROM ostrel_spares WHERE status = 'ready'").size() == 2;
  })) << role.out();

  // A redeploy with another image retires the old spares: their pods go,
  // and their control Secrets with them.
  std::vector<std::string> old_names;
  for (const auto& row : rows("SELECT name FROM ostrel_spares")) old_names.push_back(row.at(0));
  auto redeployed = cluster.query(database, "UPDATE ostrel_deployment SET image_ref = 'registry/ts@sha256:" +
                                                std::string(64, 'b') + "' WHERE project_id = 'proj'");
  ASSERT_TRUE(redeployed) << redeployed.error().to_string();
  EXPECT_TRUE(binary_eventually([&] {
    for (const auto& name : old_names) {
      if (kube.pod("pelto-sandboxes", name) || kube.secret("pelto-sandboxes", name + "-control")) return false;
    }
    return true;
  }, 90s)) << role.out();
  EXPECT_TRUE(binary_eventually([&] {
    return rows("SELECT name FROM ostrel_spares WHERE status = 'ready'").size() == 2;
  })) << role.out();
  // The ready spares (a replacement may be starting beside them, its pod
  // not created yet).
  for (const auto& row : rows("SELECT name FROM ostrel_spares WHERE status = 'ready'")) {
    auto pod = kube.pod("pelto-sandboxes", row.at(0));
    ASSERT_TRUE(pod) << row.at(0);
    EXPECT_EQ((*pod)["spec"]["containers"][0]["image"], "registry/ts@sha256:" + std::string(64, 'b'));
  }

  role.signal(SIGTERM);
  EXPECT_EQ(role.wait(60s), 0) << role.out() << role.err();
  kube.on_pod_started(nullptr);
}

}  // namespace
}  // namespace ostrel::control_plane::process
