// The control_plane role of the real executable, against the private
// PostgreSQL cluster and the fake Cloud Storage and metadata servers of this
// process.
#include <gtest/gtest.h>

#include "auth/jws.hpp"
#include "json/base64.hpp"
#include "support/fake_gcs.hpp"
#include "support/fake_google_auth.hpp"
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
    };
    o.unset_env = {"OSTREL_SECRET", "OSTREL_LOG_MODE", "OSTREL_SOCKET_EVENT_URL",
                   "OSTREL_REGION", "GOOGLE_APPLICATION_CREDENTIALS", "SPDLOG_LEVEL", "KUBECONFIG"};
    bool persistence = false;
    for (const auto& [name, value] : extra_env) {
      persistence = persistence || name == "OSTREL_PERSISTENCE";
      o.env[name] = value;
    }
    if (!persistence) o.unset_env.push_back("OSTREL_PERSISTENCE");
    // Bounded only so that a hang fails; the listener's own bound is 10 s.
    return testing::run_to_completion(o, 90s);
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
  EXPECT_NE(run.out.find("\"error\":\"GKE sandboxes are not available in this build: the Kubernetes sandbox "
                         "provider is missing\""),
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
  EXPECT_NE(run.out.find("\"error\":\"GKE sandboxes are not available in this build: the Kubernetes sandbox "
                         "provider is missing\""),
            std::string::npos)
      << run.out << "\nstderr: " << run.err;
  EXPECT_EQ(run.out.find("append-log"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace ostrel::control_plane::process
