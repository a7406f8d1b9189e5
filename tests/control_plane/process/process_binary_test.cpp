// The control_plane role of the real executable, against the private
// PostgreSQL cluster and the fake Cloud Storage and metadata servers of this
// process.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "auth/jws.hpp"
#include "core/sha256.hpp"
#include "json/base64.hpp"
#include "json/text.hpp"
#include "support/fake_gcs.hpp"
#include "support/fake_google_auth.hpp"
#include "support/fake_kube_api.hpp"
#include "support/postgres_cluster.hpp"
#include "support/python_stand_in.hpp"
#include "support/raw_client.hpp"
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

  // A role on the fake cluster `kube` keeping two spares, over a database
  // of its own (its name into `database`).
  testing::SubprocessOptions pool_role_options(const test::FakeKubeApi& kube, std::string& database) {
    const std::string kubeconfig = (config_dir_.path() / "kubeconfig").string();
    std::ofstream(kubeconfig) << kube.kubeconfig("fake-kube-token");
    const std::string url = test::PostgresCluster::shared().create_database();
    database = url.substr(url.rfind('/') + 1);
    database = database.substr(0, database.find('?'));
    testing::SubprocessOptions o = role_options(url);
    o.env["KUBECONFIG"] = kubeconfig;
    o.env["OSTREL_SPARE_IDLE"] = "2";
    std::erase(o.unset_env, "KUBECONFIG");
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
  auto& cluster = test::PostgresCluster::shared();
  std::string database;
  testing::SubprocessOptions o = pool_role_options(kube, database);
  o.env["OSTREL_SECRET"] = "control-plane-secret-for-tests-0123456789";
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
    EXPECT_EQ(json::dump_value(*kube.pod("pelto-sandboxes", name)).find(*token), std::string::npos);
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

  // Stopped whatever the pool is doing (a replacement may be starting).
  role.signal(SIGTERM);
  EXPECT_EQ(role.wait(60s), 0) << role.out() << role.err();
  kube.on_pod_started(nullptr);
}

// Stopped while its spares start (no pod ever becomes ready): the starts cut
// short delete their pods, and the process waits for those deletions to be
// answered before it ends, with nothing left in flight (exit status 0 under
// AddressSanitizer, whose leak check fails the exit otherwise).
TEST_F(ControlPlaneProcess, AStopDuringSpareStartsDeletesTheirPodsBeforeTheProcessEnds) {
  test::FakeKubeApi kube;
  auto& cluster = test::PostgresCluster::shared();
  std::string database;
  testing::Subprocess role(pool_role_options(kube, database));
  ASSERT_TRUE(role.wait_for_output("ostrel control plane is ready", 60s)) << role.out() << role.err();
  auto deployed = cluster.query(database,
                                "INSERT INTO ostrel_deployment (project_id, image_ref, working_directory, code_snapshot) "
                                "VALUES ('proj', 'registry/ts@sha256:" + std::string(64, 'a') + "', '/srv', 'gcs:e30')");
  ASSERT_TRUE(deployed) << deployed.error().to_string();
  // Both starts are waiting for their pods to become ready.
  ASSERT_TRUE(binary_eventually([&] { return kube.pod_count() == 2 && kube.open_watches() == 2; }))
      << role.out() << kube.pod_count();

  // The deletions' answers come a little late, so that they are still
  // awaited when everything else has stopped (the wait's bound is 10 s).
  kube.delay_next(500ms, 2);
  role.signal(SIGTERM);
  EXPECT_EQ(role.wait(60s), 0) << role.out() << role.err();
  EXPECT_EQ(kube.pod_count(), 0u) << role.out();
  std::size_t deletions = 0;
  for (const auto& seen : kube.requests()) deletions += seen.method == "DELETE";
  EXPECT_EQ(deletions, 2u);
  // Each deletion got its answer: none was cut short.
  EXPECT_EQ(occurrences(role.out(), "sandbox cleanup failed"), 0u) << role.out();
  EXPECT_EQ(occurrences(role.out(), "sandbox cleanup abandoned"), 0u) << role.out();
}

// Whether a TCP connection to `port` on the IPv4 loopback address `host`
// (host byte order) is accepted.
bool loopback_accepts(std::uint32_t host, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(host);
  address.sin_port = htons(port);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// The fake kubelet runs the executable itself in its spare mode for every
// pod, on the pod's loopback address with the Python stand-in as its
// executor, and marks the pod ready once its readiness probe passes.
// Invoking a new actor claims a ready spare, resolves the deployment's
// customer Secret, assigns the spare, which becomes the actor's host and
// answers through the control plane; its row turns 'active'.
TEST_F(ControlPlaneProcess, ANewActorIsServedByAClaimedSpareOnTheCluster) {
  namespace fs = std::filesystem;
  // Hosts fetch their code into /customer (the bundle's one file, actors.pyz),
  // as in their pods. As root (as CI runs) the directory can always be made,
  // so there this test runs or fails, never skips.
  std::error_code made;
  fs::create_directories("/customer", made);
  if (made || ::access("/customer", W_OK) != 0) {
    if (::geteuid() == 0) FAIL() << "cannot write /customer as root: " << made.message();
    GTEST_SKIP() << "cannot write /customer without root: " << made.message();
  }
  // Runs of this test on one machine share /customer: one at a time.
  struct Locked {
    int fd = ::open("/customer/.ostrel-test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ~Locked() {
      if (fd >= 0) ::close(fd);
    }
  } locked;
  ASSERT_GE(locked.fd, 0) << std::strerror(errno);
  ASSERT_EQ(::flock(locked.fd, LOCK_EX), 0) << std::strerror(errno);
  struct Removed {
    fs::path path;
    ~Removed() {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  } removed{"/customer/actors.pyz"};

  // The compiled bundle in the artifact bucket.
  const fs::path bundle = config_dir_.path() / "actors.pyz";
  ASSERT_TRUE(testing::pack_python_test_bundle(bundle));
  std::ifstream bundle_file(bundle, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(bundle_file)), {});
  const std::string object = "ostrel/v3/artifacts/6f1c2b8e-5d4a-4f3e-9a7b-0c1d2e3f4a5b/actors.pyz";
  gcs_.put("state-bucket", object, bytes);
  const auto digest = sha256(bytes);
  const nlohmann::json manifest = {
      {"bucket", "state-bucket"},
      {"files", {{{"path", "actors.pyz"},
                  {"object", object},
                  {"generation", gcs_.generation("state-bucket", object).value_or(0)},
                  {"sha256", json::base64_encode(std::string(digest.begin(), digest.end()), json::kBase64Url)}}}}};

  // Pod addresses of this run's own (the spare and host ports are fixed).
  // The control plane takes the first of them, on a fixed port: the spares
  // must be told its URL before it listens, and an address of this run's
  // own cannot be taken by another process meanwhile.
  std::random_device random;
  const unsigned subnet_a = 1 + random() % 250, subnet_b = random() % 256;
  const std::string prefix = "127." + std::to_string(subnet_a) + "." + std::to_string(subnet_b) + ".";
  const std::uint32_t control_plane_host = (127u << 24) | (subnet_a << 16) | (subnet_b << 8) | 1u;
  const std::uint16_t port = 7100;
  test::FakeKubeApi kube;
  kube.use_pod_ip_prefix(prefix);
  kube.add_secret("pelto-sandboxes", {{"metadata",
                                       {{"name", "api-token"},
                                        {"labels", {{"ostrel.dev/customer-secret", "true"}}}}},
                                      {"data", {{"API_TOKEN", json::base64_encode("s3cret-value")}}}});
  const std::string kubeconfig = (config_dir_.path() / "kubeconfig").string();
  std::ofstream(kubeconfig) << kube.kubeconfig("fake-kube-token");
  // The image's environment: where the pod's ports and /tmp are on this
  // machine, and the executor it holds.
  std::optional<test::FakeKubelet> kubelet;
  kubelet.emplace(kube, test::FakeKubelet::Options{
                            .argv = {kOstrel},
                            .env = {{"OSTREL_SPARE_BIND", "{ip}:7102"},
                                    {"OSTREL_HOST_BIND", "{ip}:7101"},
                                    {"OSTREL_SPARE_READY_FILE", "{tmp}/ostrel-spare-ready"},
                                    {"OSTREL_EXECUTOR_SOCKET", "{tmp}/ostrel-executor.sock"},
                                    {"OSTREL_EXECUTOR_RUNTIME", "python"},
                                    {"OSTREL_PYTHON", OSTREL_TEST_PYTHON},
                                    {"PYTHONPATH", OSTREL_TEST_SOURCE_DIR "/sdk/python"},
                                    {"PYTHONDONTWRITEBYTECODE", "1"},
                                    {"STORAGE_EMULATOR_HOST", gcs_.emulator_host()}},
                            .probe = true});

  auto& cluster = test::PostgresCluster::shared();
  const std::string url = cluster.create_database();
  std::string database = url.substr(url.rfind('/') + 1);
  database = database.substr(0, database.find('?'));
  const std::string origin = "http://" + prefix + "1:" + std::to_string(port);
  testing::SubprocessOptions o = role_options(url);
  o.env["OSTREL_CONTROL_PLANE_BIND"] = prefix + "1:" + std::to_string(port);
  o.env["OSTREL_CONTROL_PLANE_URL"] = origin;
  o.env["OSTREL_GATEWAY_ROUTE"] = origin;
  o.env["OSTREL_STS_ENDPOINT"] = auth_.origin();
  o.env["OSTREL_SPARE_IDLE"] = "1";
  o.env["KUBECONFIG"] = kubeconfig;
  o.env["OSTREL_SECRET"] = "control-plane-secret-for-tests-0123456789";
  std::erase(o.unset_env, "KUBECONFIG");
  std::erase(o.unset_env, "OSTREL_SECRET");
  testing::Subprocess role(o);
  ASSERT_TRUE(role.wait_for_output("ostrel control plane is ready", 60s)) << role.out() << role.err();
  // It binds its listener right after saying so.
  ASSERT_TRUE(binary_eventually([&] { return loopback_accepts(control_plane_host, port); }, 30s)) << role.out();
  const std::string admin = "Bearer control-plane-secret-for-tests-0123456789";
  auto send = [&](const std::string& method, const std::string& target, const std::string& body) {
    return testing::raw_exchange_at(control_plane_host, port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                       "Authorization: " + admin + "\r\nContent-Type: application/json\r\n"
                                       "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  auto rows = [&](const std::string& sql) {
    auto got = cluster.query(database, sql);
    return got ? *got : std::vector<std::vector<std::string>>{};
  };

  // The contract of the bundle's counter: its two methods used here.
  nlohmann::json methods = nlohmann::json::array();
  for (const char* name : {"increment", "env"}) {
    methods.push_back({{"name", name},
                       {"parameters", {{{"name", "args"}, {"optional", false}, {"rest", true},
                                        {"type", {{"$ref", "#/definitions/Args"}}}}}},
                       {"result", {{"kind", "value"}, {"type", {{"$ref", "#/definitions/Any"}}}}}});
  }
  const nlohmann::json contract = {
      {"version", 1},
      {"actors",
       {{{"actorName", "counter"},
         {"socket", {{"version", 1}, {"actorName", "counter"},
                     {"schema", {{"definitions", {{"Metadata", nlohmann::json::object()},
                                                  {"Incoming", nlohmann::json::object()},
                                                  {"Outgoing", nlohmann::json::object()},
                                                  {"State", {{"type", "object"}, {"properties", nlohmann::json::object()}}}}}}},
                     {"emittable", nlohmann::json::array()}}},
         {"rpc", {{"schema", {{"definitions", {{"Any", nlohmann::json::object()}, {"Args", {{"type", "array"}}}}}}},
                  {"methods", methods}}}}}}};
  auto deployed = send("PUT", "/v1/projects/proj/deployment",
                       json::dump_value(nlohmann::json{
                           {"bundle", manifest}, {"contract", contract}, {"secretRefs", {"api-token"}}}));
  ASSERT_EQ(deployed.status, 200) << deployed.body << role.out();
  // A spare started by the kubelet and found ready by its probe.
  ASSERT_TRUE(binary_eventually([&] { return !rows("SELECT name FROM ostrel_spares WHERE status = 'ready'").empty(); },
                                90s))
      << role.out();
  std::set<std::string> ready_spares;
  for (const auto& row : rows("SELECT name FROM ostrel_spares WHERE status = 'ready'")) ready_spares.insert(row.at(0));

  auto invoke = [&](const std::string& request_id, const std::string& method, nlohmann::json args) {
    auto reply =
        send("POST", "/v1/projects/proj/actors/counter/a1/invoke",
             json::dump_value(nlohmann::json{{"requestId", request_id}, {"method", method}, {"args", args}}));
    auto body = json::parse_value_or_discarded(reply.body);
    return std::pair{reply, body};
  };
  auto [first, first_body] = invoke("r1", "increment", nlohmann::json::array());
  ASSERT_EQ(first.status, 200) << first.body << role.out();
  EXPECT_EQ(first_body["outcome"]["type"], "completed") << first.body;
  EXPECT_EQ(first_body["outcome"]["result"], 1) << first.body;
  // The customer Secret reached the actor's environment.
  auto [second, second_body] = invoke("r2", "env", nlohmann::json::array({"API_TOKEN"}));
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second_body["outcome"]["result"], "s3cret-value") << second.body;

  // The claimed spare is the actor's host now; its stored handle keeps its
  // control token sealed.
  auto active = rows("SELECT name, handle, host_id FROM ostrel_spares WHERE status = 'active'");
  ASSERT_EQ(active.size(), 1u) << role.out();
  EXPECT_TRUE(ready_spares.contains(active[0].at(0))) << active[0].at(0);  // claimed, not launched for the call
  EXPECT_FALSE(active[0].at(2).empty());
  auto secret = kube.secret("pelto-sandboxes", active[0].at(0) + "-control");
  ASSERT_TRUE(secret);
  auto token = json::base64_decode((*secret)["data"]["token"].get<std::string>());
  ASSERT_TRUE(token);
  EXPECT_EQ(active[0].at(1).find(*token), std::string::npos) << "the stored handle holds the token in the clear";
  EXPECT_TRUE(kubelet->wait_for_output(active[0].at(0), "\"message\":\"ostrel host is ready\"", 30s))
      << kubelet->output(active[0].at(0));

  // Stopped at once, while the pool may still be replacing the claimed spare.
  role.signal(SIGTERM);
  EXPECT_EQ(role.wait(60s), 0) << role.out() << role.err();
  // The kubelet stops what it runs: no spare, host or executor is left.
  std::set<pid_t> started;
  for (pid_t pid : kubelet->started_pids()) {
    if (!testing::process_alive(pid)) continue;
    started.insert(pid);
    for (pid_t below : testing::live_descendants(pid)) started.insert(below);
  }
  EXPECT_FALSE(started.empty());
  kubelet.reset();
  for (pid_t pid : started) EXPECT_FALSE(testing::process_alive(pid)) << pid;
}

}  // namespace
}  // namespace ostrel::control_plane::process
