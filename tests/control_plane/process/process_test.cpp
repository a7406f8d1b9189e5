// The control plane's assembly and run in process: the private PostgreSQL
// cluster, the fake Cloud Storage and metadata servers (reached through
// STORAGE_EMULATOR_HOST and GCE_METADATA_HOST) and the provider fake as the
// sandbox provider.
#include "control_plane/process/process.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "auth/jws.hpp"
#include "bucket/rapid/gcs.hpp"
#include "bucket/rapid/prepared.hpp"
#include "bucket/rapid/store.hpp"
#include "control_plane/event_sink/event_sink.hpp"
#include "control_plane/socket_gateway/gateway_keeper.hpp"
#include "control_plane/socket_gateway/socket_gateway.hpp"
#include "core/log.hpp"
#include "http/grpc_client.hpp"
#include "json/base64.hpp"
#include "support/fake_gcs.hpp"
#include "support/fake_google_auth.hpp"
#include "support/fake_sandbox_provider.hpp"
#include "support/postgres_cluster.hpp"
#include "support/raw_client.hpp"
#include "support/run_task.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::control_plane::process {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ScopedEnv;

// Sixty-four characters is the length of a SHA-256 digest in hex, so the image settings built from
// it read as pinned references, for example registry/ts@sha256: followed by 64 times the letter a.
const std::string kDigest(64, 'a');

// Generates a new key on each call, so two environments from base_env() never share a signing key
// and no private key has to be kept in the source.
std::string signing_key() {
  return json::base64_encode(auth::Ed25519Signer::generate().pkcs8(), json::kBase64Standard);
}

// The settings common to the runs below, returned by value so that a test can add or overwrite
// entries before read_config(). Port 0 lets the kernel pick a free port, which the test then
// learns through port(). OSTREL_SOCKET_EVENT_URL is left out: a test that wants an event sink adds
// it.
config::EnvMap base_env(const std::string& postgres_url) {
  return {
      {"OSTREL_CONTROL_PLANE_BIND", "127.0.0.1:0"},
      {"OSTREL_JWT_SIGNING_KEY", signing_key()},
      {"OSTREL_BUCKET", "state-bucket"},
      {"OSTREL_GOOGLE_SERVICE_ACCOUNT", "cp@project.iam.gserviceaccount.com"},
      {"OSTREL_POSTGRES_URL", postgres_url},
      {"OSTREL_GKE_ZONES", R"({"north-america-central":["us-central1-a"]})"},
      {"OSTREL_PUBLIC_URL", "https://gateway.example.com"},
      {"OSTREL_CONTROL_PLANE_URL", "http://127.0.0.1:7100"},
      {"OSTREL_TYPESCRIPT_IMAGE", "registry/ts@sha256:" + kDigest},
      {"OSTREL_PYTHON_IMAGE", "registry/py@sha256:" + kDigest},
      {"OSTREL_GATEWAY_ROUTE", "http://127.0.0.1:7100"},
      {"OSTREL_SPARE_IDLE", "0"},
  };
}

// Uses EXPECT because ASSERT returns without a value and so cannot stand in a function that
// returns one. The error text is evaluated on failure alone.
ControlPlaneProcessConfig read_config(config::EnvMap env) {
  auto config = ControlPlaneProcessConfig::read(config::EnvSource::of(env));
  EXPECT_TRUE(config) << config.error().to_string();
  return std::move(config).value();
}

// The expected start-up order, compared with what on_step recorded. A step added, removed or moved
// in the assembly has to be changed here too, since steps_through() cuts its expected prefixes
// from this list.
const std::vector<std::string_view> kAllSteps = {
    step::issuer,          step::verifier_keys,   step::host_verifier,    step::database,
    step::trace_persistence, step::change_feed,   step::trace_store,      step::bucket,
    step::admin_registry,  step::storage_reader,  step::runtime_access,   step::socket_gateway,
    step::gateway,         step::sandbox_provider, step::spare_pool,      step::host_provisioner,
    step::socket_event_sink, step::command_service, step::gateway_inventory, step::admin_service,
    step::inspector,       step::router,
};

// The prefix of kAllSteps up to and including the given step: step::database gives issuer,
// verifier_keys, host_verifier and database. A name that is not in the list gives the whole list.
std::vector<std::string_view> steps_through(std::string_view last) {
  std::vector<std::string_view> out;
  for (auto s : kAllSteps) {
    out.push_back(s);
    if (s == last) break;
  }
  return out;
}

// One control-plane run on its own runtime thread, with a recording of the
// steps and the handles the test looks at afterwards.
class ControlPlaneRun : public ::testing::Test {
 protected:
  // Everything a run reads from outside is in place before a test calls start(): the log capture,
  // a database of its own, and the environment that points at the fakes. The loop thread starts
  // last and idles until then.
  void SetUp() override {
    log::capture_for_tests(&logs_, false, "ostrel=info");
    url_ = test::PostgresCluster::shared().create_database();
    database_ = url_.substr(url_.rfind('/') + 1);
    database_ = database_.substr(0, database_.find('?'));
    // With no credentials file named and the gcloud configuration directory pointed at an empty
    // one, credentials of the developer's own machine are not picked up and the lookup goes on to
    // the fake metadata server.
    env_.emplace(ScopedEnv::Vars{{"STORAGE_EMULATOR_HOST", gcs_.emulator_host()},
                                 {"GCE_METADATA_HOST", auth_.host()},
                                 {"GOOGLE_APPLICATION_CREDENTIALS", std::nullopt},
                                 {"CLOUDSDK_CONFIG", config_dir_.path().string()}});
    provider_ = std::make_shared<testing::FakeSandboxProvider>();
    runner_ = std::thread([this] { io_.run(); });
  }

  // The order matters. The run is cancelled and awaited while the loop still turns, since it could
  // not finish on a stopped one. The log capture is released after the join, because the loop
  // thread may write to logs_ until then.
  void TearDown() override {
    stop_.cancel();
    // The future is no longer valid once finish() or port() has taken the result, and was never
    // valid if the test did not call start(); get() must not be called in either case.
    if (served_.valid()) (void)served_.get();
    work_.reset();
    io_.stop();
    runner_.join();
    log::capture_for_tests(nullptr, false, "ostrel=info");
  }

  const std::string& url() const { return url_; }

  // The production options with the sandbox provider replaced and recording hooks added. The hooks
  // capture this, so the fixture must outlive the run, which TearDown ensures by waiting for it.
  // They write from the run while the test thread may read, hence mu_. The tests read the handles
  // without the lock, but after port() or finish(), whose futures order those writes before the
  // read.
  ServeOptions options() {
    ServeOptions o;
    // Hands out the fixture's own fake, so a test can check by pointer that the assembly passed
    // this provider on. The base environment sets no namespace, so the name expected here is the
    // default.
    o.assembly.sandbox_provider = [provider = provider_](ClusterSettings cluster)
        -> asio::awaitable<Result<std::shared_ptr<sandbox::SandboxProvider>>> {
      EXPECT_EQ(cluster.namespace_name, "pelto-sandboxes");
      co_return std::shared_ptr<sandbox::SandboxProvider>(provider);
    };
    // Records the settings and then calls the production factory, so the test sees both what was
    // asked for and the real sink. The lock covers the recording and is released before the
    // factory runs.
    o.assembly.socket_event_sink = [this](const SocketEventSinkSettings& settings)
        -> Result<std::shared_ptr<const event_sink::SocketMessageEventSink>> {
      {
        std::lock_guard lock(mu_);
        sinks_.push_back(settings);
      }
      return production_socket_event_sink()(settings);
    };
    // Handles are copied at the step that makes them available. If start-up fails earlier, the
    // matching member stays empty, so a test may use a handle only when its step was reached.
    o.assembly.on_step = [this](std::string_view name, const ControlPlaneParts& parts) {
      std::lock_guard lock(mu_);
      steps_.push_back(name);
      if (name == step::change_feed) changes_ = parts.changes;
      if (name == step::socket_gateway) gateway_ = parts.socket_gateway->current();
      if (name == step::spare_pool) pool_provider_ = parts.sandbox_provider;
      if (name == step::socket_event_sink) sink_ = parts.socket_event_sink;
    };
    // This is the run's own token, not stop_. Keeping it lets the failure tests see that a run
    // cancels its work even though nobody asked it to stop.
    o.on_run_token = [this](const async::CancellationToken& token) { run_token_ = token; };
    // A promise can be fulfilled once, so a fixture supports one listening run; a second would
    // throw here.
    o.on_listening = [this](const std::string& address) { listening_.set_value(address); };
    return o;
  }

  // Starts the run; `stop_` ends it.
  void start(ControlPlaneProcessConfig config, ServeOptions o) {
    // The coroutine runs on runner_'s thread and its result arrives in served_. An exception that
    // escapes it is rethrown by get() on the test thread.
    served_ = asio::co_spawn(io_, serve_control_plane(std::move(config), stop_.cancelled(), std::move(o)),
                             asio::use_future);
  }
  // Blocks until the run has ended and consumes the result, so it may be called once per start()
  // and not after port() returned 0.
  Status finish() { return served_.get(); }

  // The bound port once the run listens (0 when it ended first).
  std::uint16_t port() {
    // Waits on two futures in turn, because a run that fails before it listens would never fulfil
    // listening_. get_future() throws on a second call, so port() can be used once per test.
    auto listening = listening_.get_future();
    // Bounded only so that a hang fails.
    while (listening.wait_for(10ms) != std::future_status::ready) {
      // Taking the result here uses up served_. Callers therefore check for 0 with ASSERT and
      // leave the test before they reach finish().
      if (served_.wait_for(0s) == std::future_status::ready) {
        auto served = served_.get();
        ADD_FAILURE() << "the run ended: " << (served ? "ok" : served.error().to_string()) << "\n" << logs_;
        return 0;
      }
    }
    const std::string address = listening.get();
    return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  }

  // Runs a task on the fixture's loop and blocks the calling thread for its result. It must be
  // called from the test thread: on the loop's single thread it would wait for work that this same
  // thread has to do.
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

  std::vector<std::string_view> steps() {
    std::lock_guard lock(mu_);
    return steps_;
  }

  // The first column of the first row as text. An empty string stands for no rows and also for a
  // failed query, which is recorded as a test failure as well.
  std::string scalar(const std::string& sql) {
    auto rows = test::PostgresCluster::shared().query(database_, sql);
    EXPECT_TRUE(rows) << rows.error().to_string();
    return rows && !rows->empty() ? rows->front().front() : "";
  }

  // Requests that read a bucket's metadata resource.
  std::size_t metadata_requests() const {
    // The query is cut off first, so its contents cannot affect the match.
    // /storage/v1/b/state-bucket counts, while /storage/v1/b/state-bucket/o/key addresses an
    // object and does not.
    std::size_t n = 0;
    for (const auto& seen : gcs_.requests()) {
      const auto path = seen.target.substr(0, seen.target.find('?'));
      if (path.starts_with("/storage/v1/b/") && path.find("/o") == std::string::npos) ++n;
    }
    return n;
  }

  std::string logs_;
  test::FakeGcs gcs_;
  test::FakeGoogleAuth auth_;
  testing::TempDir config_dir_;
  // Declared after the fakes and the directory it names: members are destroyed in reverse order,
  // so the environment is restored before those go away.
  std::optional<ScopedEnv> env_;
  std::string url_;
  std::string database_;
  std::shared_ptr<testing::FakeSandboxProvider> provider_;

  // Declared before the work guard and the handles further down, so those are destroyed while the
  // loop object still exists.
  asio::io_context io_;
  // Keeps io_.run() from returning while no task is pending, as between SetUp and start().
  // TearDown releases it.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread runner_;
  async::CancellationToken stop_;
  std::future<Status> served_;
  std::promise<std::string> listening_;

  // Guards what the hooks from options() write: the steps, the sink settings and the handles
  // copied in on_step.
  std::mutex mu_;
  std::vector<std::string_view> steps_;
  std::vector<SocketEventSinkSettings> sinks_;
  std::optional<postgres::ChangeFeed> changes_;
  std::shared_ptr<socket_gateway::SocketGateway> gateway_;
  std::shared_ptr<sandbox::SandboxProvider> pool_provider_;
  std::shared_ptr<const event_sink::SocketMessageEventSink> sink_;
  std::optional<async::CancellationToken> run_token_;
};

TEST_F(ControlPlaneRun, AssemblesInOrderAndServesHttpAndGrpcOnOnePort) {
  auto env = base_env(url());
  env["OSTREL_SOCKET_EVENT_URL"] = "http://127.0.0.1:9/events";
  start(read_config(env), options());
  const std::uint16_t p = port();
  ASSERT_NE(p, 0);

  EXPECT_EQ(steps(), kAllSteps);
  // The ready event comes before the listener; the bind field is the
  // configured address.
  EXPECT_NE(logs_.find("\"message\":\"ostrel control plane is ready\",\"bind\":\"127.0.0.1:0\""), std::string::npos)
      << logs_;
  // Migrated, the gateway registered, the pool on the provider given, the
  // sink built from the URL without a token, no bucket metadata read.
  EXPECT_EQ(scalar("SELECT count(*) FROM socket_gateways"), "1");
  // Compares pointers: the pool must hold the very provider the factory returned, not another one.
  EXPECT_EQ(pool_provider_, provider_);
  ASSERT_EQ(sinks_.size(), 1u);
  EXPECT_EQ(sinks_[0].url, "http://127.0.0.1:9/events");
  EXPECT_FALSE(sinks_[0].token);
  // The assembly hands out the base interface; the cast reaches the HTTP sink's own accessors and
  // fails if another kind of sink was built.
  auto* http_sink = dynamic_cast<const event_sink::HttpSocketMessageEventSink*>(sink_.get());
  ASSERT_NE(http_sink, nullptr);
  EXPECT_EQ(http_sink->url(), "http://127.0.0.1:9/events");
  EXPECT_FALSE(http_sink->has_token());
  // Bucket metadata is read by the Rapid checks, and this environment configures no Rapid
  // persistence. The count is taken before the test sends any request of its own.
  EXPECT_EQ(metadata_requests(), 0u);

  // HTTP/1.1 reaches the merged router (public, observe and gateway routes).
  auto health = testing::raw_exchange(p, "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok");
  auto observe = testing::raw_exchange(
      p, "GET /v1/projects/p/observe/metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(observe.status, 200) << observe.body;
  auto unknown = testing::raw_exchange(p, "GET /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(unknown.status, 404);
  // The deployment resource and the contract API are served: a project not
  // yet deployed has neither.
  auto deployment = testing::raw_exchange(
      p, "GET /v1/projects/p/deployment HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(deployment.status, 404) << deployment.body;
  EXPECT_NE(deployment.body.find("deployment not found"), std::string::npos) << deployment.body;
  auto contract = testing::raw_exchange(
      p, "GET /v1/projects/p/deployment/contract HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(contract.status, 404) << contract.body;
  EXPECT_NE(contract.body.find("no public actor contract is published"), std::string::npos) << contract.body;

  // A host's Execute on the same port reaches the command service, whose
  // verifier refuses a token it did not sign.
  auto client = http::GrpcClient::connect("http://127.0.0.1:" + std::to_string(p), Secret("not-a-token"));
  // Connecting succeeds with a meaningless token, because the client does not judge it. The
  // refusal arrives with the reply to execute().
  ASSERT_TRUE(client) << client.error().to_string();
  auto reply = run((*client)->execute(R"({"type":"inventory_changed"})"));
  ASSERT_FALSE(reply);
  // The code separates a refusal by the verifier from a transport failure, which would also leave
  // the reply without a value.
  EXPECT_EQ(reply.error().grpc_code(), static_cast<int>(http::GrpcCode::unauthenticated)) << reply.error().to_string();

  // The stop signal: the run returns success and its token is cancelled,
  // and with it the change listener and the gateway.
  stop_.cancel();
  auto served = finish();
  EXPECT_TRUE(served) << served.error().to_string();
  ASSERT_TRUE(run_token_);
  EXPECT_TRUE(run_token_->is_cancelled());
  EXPECT_TRUE(gateway_->cancellation().is_cancelled());
  // Returns once the change listener has ended. A listener that outlived the run would show as a
  // hang here, not as a failed expectation.
  run(changes_->listener_ended());
}

TEST_F(ControlPlaneRun, TheStopEndsOpenStreamsWithTheDrainBoundOutOfReach) {
  auto o = options();
  // With an hour allowed for draining, a server that merely waited for open streams to finish
  // would hold finish() for that long. A prompt return thus shows that the stop itself ends them.
  o.server.drain_bound = std::chrono::hours(1);
  start(read_config(base_env(url())), std::move(o));
  const std::uint16_t p = port();
  ASSERT_NE(p, 0);
  // Two open observe streams: the project's requests and its inventory.
  testing::StreamClient requests(
      p, "GET /v1/projects/p/observe/requests/events HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n");
  testing::StreamClient inventory(
      p, "GET /v1/projects/p/observe/events HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n");
  ASSERT_EQ(requests.head().status, 200);
  ASSERT_EQ(inventory.head().status, 200);
  // Reading one event proves that the stream is producing, not just that its headers were sent,
  // before the stop is given.
  ASSERT_TRUE(inventory.next_chunk());  // the first inventory event

  // At the stop both streams are told to end, so the run returns.
  stop_.cancel();
  auto served = finish();
  EXPECT_TRUE(served) << served.error().to_string();
  // Both streams are read until no chunk is left, since whether a body ended properly can be
  // judged only after its last chunk.
  while (requests.next_chunk()) {
  }
  while (inventory.next_chunk()) {
  }
  EXPECT_TRUE(requests.complete());
  EXPECT_TRUE(inventory.complete());
}

TEST_F(ControlPlaneRun, AFailedStepEndsStartUpAndStopsWhatHadStarted) {
  auto o = options();
  // Replaces the fake from options() and keeps the recording hooks. The message has to come out of
  // the run unchanged, without a prefix.
  o.assembly.sandbox_provider =
      [](ClusterSettings) -> asio::awaitable<Result<std::shared_ptr<sandbox::SandboxProvider>>> {
    co_return fail("no Kubernetes client configuration");
  };
  start(read_config(base_env(url())), std::move(o));
  auto served = finish();
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().to_string(), "no Kubernetes client configuration");
  // The failed step is missing from the record: on_step is called after a step has succeeded, so
  // the list ends with the one before sandbox_provider.
  EXPECT_EQ(steps(), steps_through(step::gateway));
  // The gateway had registered itself; that work is not undone.
  EXPECT_EQ(scalar("SELECT count(*) FROM socket_gateways"), "1");
  // stop_ has not been cancelled at this point, so the cancellation can only come from the run's
  // own failure path.
  EXPECT_TRUE(run_token_->is_cancelled());
  EXPECT_TRUE(gateway_->cancellation().is_cancelled());
  run(changes_->listener_ended());
  EXPECT_EQ(logs_.find("ostrel control plane is ready"), std::string::npos);

  // The production provider needs a Kubernetes configuration; without any,
  // the client's discovery says where it looked.
  testing::TempDir home{"ostrel-no-kube-home"};
  // Hides the usual sources of a Kubernetes configuration: the named file, the one under the home
  // directory and the in-cluster variables. The environment is changed after the run has ended, so
  // the run cannot see it.
  ostrel::testing::ScopedEnv no_kube({{"KUBECONFIG", std::nullopt},
                                      {"HOME", home.path().string()},
                                      {"KUBERNETES_SERVICE_HOST", std::nullopt},
                                      {"KUBERNETES_SERVICE_PORT", std::nullopt}});
  ClusterSettings cluster;
  cluster.namespace_name = "pelto-sandboxes";
  // The factory is a temporary that lives to the end of this statement. run() blocks inside it, so
  // the coroutine finishes before its factory is destroyed.
  auto missing = run(production_sandbox_provider()(cluster));
  ASSERT_FALSE(missing);
  // Only the start is compared, because the places listed after it depend on the temporary home
  // directory.
  EXPECT_TRUE(missing.error().to_string().starts_with("no Kubernetes configuration found (looked at "))
      << missing.error().to_string();
}

TEST_F(ControlPlaneRun, AListenerThatCannotSubscribeFailsStartUp) {
  auto o = options();
  // The timeout is several times the reconnect delay, so the listener has room for repeated
  // attempts before start-up gives up, and the test still ends quickly.
  o.assembly.change_feed.startup_timeout = 300ms;  // 10 s in production
  o.assembly.change_feed.reconnect_delay = 50ms;
  start(read_config(base_env("postgresql://postgres@127.0.0.1:1/none?sslmode=disable")), std::move(o));
  auto served = finish();
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().to_string(), "PostgreSQL change listener startup timed out");
  // The database and trace_persistence steps succeed although nothing answers at that address. The
  // change feed is the first step that needs a working connection.
  EXPECT_EQ(steps(), steps_through(step::trace_persistence));
  EXPECT_TRUE(run_token_->is_cancelled());
  EXPECT_EQ(logs_.find("ostrel control plane is ready"), std::string::npos);
}

TEST_F(ControlPlaneRun, ABindAddressInUseFailsAfterTheReadyEvent) {
  // Stays in scope for the whole test and so holds the port while the run tries to bind it.
  auto taken = http::TcpListener::bind("127.0.0.1:0");
  ASSERT_TRUE(taken) << taken.error().to_string();
  auto env = base_env(url());
  env["OSTREL_CONTROL_PLANE_BIND"] = taken->local_address();
  start(read_config(env), options());
  // Waits with finish() instead of port(), which would record the early end as a test failure.
  auto served = finish();
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().to_string(), "bind ostrel control plane: Address already in use (os error 98)");
  EXPECT_NE(logs_.find("ostrel control plane is ready"), std::string::npos);
  EXPECT_TRUE(run_token_->is_cancelled());
  // Without OSTREL_SOCKET_EVENT_URL no sink is built.
  EXPECT_TRUE(sinks_.empty());
  // The socket_event_sink step is reported even though it built nothing, so the list does not
  // depend on whether a URL is set.
  EXPECT_EQ(steps(), kAllSteps);
}

// The URL decides whether there are settings at all. The API key is optional and becomes the
// sink's token when present.
TEST(SocketEventSinkSettings, FromTheUrlAndTheApiKey) {
  ControlPlaneProcessConfig config;
  EXPECT_FALSE(socket_event_sink_settings(config));
  config.socket_event_url = "https://hooks.example.com/";
  auto without = socket_event_sink_settings(config);
  ASSERT_TRUE(without);
  EXPECT_EQ(without->url, "https://hooks.example.com/");
  EXPECT_FALSE(without->token);
  config.secret = Secret("api-key");
  EXPECT_EQ(socket_event_sink_settings(config)->token->reveal(), "api-key");
}

// ---- The Rapid bucket checks ---------------------------------------------------

nlohmann::json bucket_resource(std::string storage_class, std::optional<std::string> zone,
                               nlohmann::json lifecycle = nullptr) {
  // Optional parts are left out of the object, not written as null, so a missing placement looks
  // like a bucket that has none. With a zone the placement holds a list of one, for example
  // dataLocations with us-central1-a.
  nlohmann::json body = {{"storageClass", storage_class}};
  if (zone) body["customPlacementConfig"] = {{"dataLocations", {*zone}}};
  if (!lifecycle.is_null()) body["lifecycle"] = lifecycle;
  return body;
}

class RapidChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    bucket::GcsClientOptions options;
    options.endpoint = gcs_.origin();
    // One attempt per call keeps the request counts below exact: a retried failure would appear as
    // extra requests.
    options.max_attempts = 1;
    clients_ = runner_.run(bucket::build_clients(google::anonymous_credentials(), options)).value();
    // The three buckets match rapid() and pass the checks. Each test starts from this state and
    // spoils one bucket at a time.
    gcs_.set_bucket_metadata("archive", bucket_resource("STANDARD", std::nullopt));
    gcs_.set_bucket_metadata("rapid-a", bucket_resource("RAPID", "us-central1-a"));
    gcs_.set_bucket_metadata("rapid-b", bucket_resource("RAPID", "us-central1-b"));
  }

  // The zones stand in the order in which they are expected to be checked and, later, to appear in
  // the built log.
  static bucket::PersistenceConfig rapid() {
    return {bucket::RapidPersistence{{{"rapid-a", "us-central1-a"}, {"rapid-b", "us-central1-b"}}, "archive", {}}};
  }

  // One full pass over the buckets, three requests when nothing is wrong. The fake keeps its
  // request list across passes.
  Status check() { return runner_.run(check_rapid_buckets(clients_, rapid())); }

  // Removes the 14 characters of the common prefix, so /storage/v1/b/rapid-a becomes rapid-a. It
  // relies on all recorded requests being metadata reads; a query string would stay in the result
  // and fail the comparison. The list covers the whole test so far.
  std::vector<std::string> buckets_read() const {
    std::vector<std::string> out;
    for (const auto& seen : gcs_.requests()) out.push_back(seen.target.substr(std::string("/storage/v1/b/").size()));
    return out;
  }

  test::FakeGcs gcs_;
  // One runtime for the fixture: the clients keep connections on it.
  testing::TaskRunner runner_;
  // Declared after the runner, so the clients and their connections are destroyed before the loop
  // they live on.
  bucket::GcsClients clients_;
};

TEST_F(RapidChecks, EachBucketInOrderWithTheFirstViolationReported) {
  // The streamed message is evaluated on failure alone. In the passing case the second check()
  // does not run and the list below holds one pass.
  ASSERT_TRUE(check()) << check().error().to_string();
  EXPECT_EQ(buckets_read(), (std::vector<std::string>{"archive", "rapid-a", "rapid-b"}));

  // A single rule that deletes objects older than seven days. It has no condition on object names,
  // so it covers the log objects too.
  const nlohmann::json delete_everything = {{"rule", {{{"action", {{"type", "Delete"}}}, {"condition", {{"age", 7}}}}}}};
  struct Case {
    const char* name;
    std::string bucket;
    nlohmann::json metadata;
    std::string error;
  };
  // Each case spoils one property of one bucket and leaves the other two valid, so the message can
  // come from that property alone. In the last case the configured zone is among the two listed,
  // which shows that merely containing it is not enough.
  const Case cases[] = {
      {"archive not Standard", "archive", bucket_resource("NEARLINE", std::nullopt),
       "archive bucket must use Standard GCS"},
      {"Rapid bucket of another class", "rapid-b", bucket_resource("STANDARD", "us-central1-b"),
       "Rapid bucket has the wrong storage class"},
      {"lifecycle deletes the log", "rapid-a", bucket_resource("RAPID", "us-central1-a", delete_everything),
       "Rapid log objects must be excluded from automatic lifecycle deletion"},
      {"placement missing", "rapid-a", bucket_resource("RAPID", std::nullopt), "Rapid bucket zone missing"},
      {"another zone", "rapid-b", bucket_resource("RAPID", "us-central1-c"),
       "Rapid bucket does not occupy its configured zone"},
      {"two zones", "rapid-b",
       {{"storageClass", "RAPID"}, {"customPlacementConfig", {{"dataLocations", {"us-central1-b", "us-central1-c"}}}}},
       "Rapid bucket does not occupy its configured zone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The valid metadata for this bucket, the same as in SetUp. It is put back right after the
    // check, so the next case starts with three good buckets.
    const nlohmann::json good = c.bucket == "archive" ? bucket_resource("STANDARD", std::nullopt)
                                                      : bucket_resource("RAPID", c.bucket == "rapid-a"
                                                                                     ? "us-central1-a"
                                                                                     : "us-central1-b");
    gcs_.set_bucket_metadata(c.bucket, c.metadata);
    auto checked = check();
    gcs_.set_bucket_metadata(c.bucket, good);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().to_string(), c.error);
  }

  // The archive is checked before any Rapid bucket is looked at.
  gcs_.set_bucket_metadata("archive", bucket_resource("COLDLINE", std::nullopt));
  // The count so far is the baseline. One more request after the failed check means that neither
  // Rapid bucket was asked for.
  const std::size_t before = gcs_.requests().size();
  ASSERT_FALSE(check());
  EXPECT_EQ(buckets_read().size(), before + 1);
  EXPECT_EQ(buckets_read().back(), "archive");
  gcs_.set_bucket_metadata("archive", bucket_resource("STANDARD", std::nullopt));

  // The zone is compared without regard to letter case.
  gcs_.set_bucket_metadata("rapid-a", bucket_resource("RAPID", "US-CENTRAL1-A"));
  EXPECT_TRUE(check());

  // A failed metadata request ends the checks with the client's error.
  gcs_.set_bucket_metadata("rapid-b", nullptr);
  // The null metadata makes the fake answer 404. rapid-b is the last bucket, so the other two pass
  // first; the error keeps the upstream status instead of a message from the checks.
  auto missing = check();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().upstream_status(), 404) << missing.error().to_string();
}

// Step 10's store from the production factory; its background tasks are
// stopped before the runner's loop is asked to end.
asio::awaitable<Result<std::shared_ptr<const bucket::SnapshotStore>>> built_then_stopped(
    std::shared_ptr<bucket::GcsBucket> bucket, bucket::PersistenceConfig persistence) {
  async::CancellationToken run;
  // The token is cancelled after the build whether or not it succeeded, so no task bound to it is
  // left running when the result is returned.
  auto built = co_await build_snapshot_store(std::move(bucket), std::move(persistence), run,
                                             production_append_log_store());
  run.cancel();
  co_return built;
}

TEST_F(RapidChecks, TheSnapshotStoreOfEachPersistence) {
  auto bucket = bucket::GcsBucket::with_clients("state-bucket", clients_).value();
  async::CancellationToken run;

  // Standard persistence: the bucket's snapshots, without any request.
  auto standard = runner_.run(build_snapshot_store(bucket, {bucket::LocalPersistence{}}, run, nullptr));
  ASSERT_TRUE(standard) << standard.error().to_string();
  EXPECT_NE(dynamic_cast<const bucket::BucketSnapshots*>(standard->get()), nullptr);
  EXPECT_TRUE(gcs_.requests().empty());

  // Rapid persistence: the checks, then the append-log store from the
  // settings, the bucket's clients and the run token.
  auto store = std::make_shared<bucket::BucketSnapshots>(bucket);
  std::vector<bucket::PersistenceConfig> asked;
  // Stands in for the production factory and records its arguments. It captures locals by
  // reference, which holds because runner_.run() finishes the coroutine before this test goes on.
  AppendLogStoreFactory factory = [&](bucket::PersistenceConfig config, bucket::GcsClients clients,
                                      async::CancellationToken token)
      -> asio::awaitable<Result<std::shared_ptr<const bucket::SnapshotStore>>> {
    asked.push_back(config);
    EXPECT_EQ(clients.control, clients_.control);
    // The caller's own token must be passed through, since cancelling it is how the store's
    // background work is ended.
    EXPECT_TRUE(token == run);
    co_return std::shared_ptr<const bucket::SnapshotStore>(store);
  };
  auto built = runner_.run(build_snapshot_store(bucket, rapid(), run, factory));
  ASSERT_TRUE(built) << built.error().to_string();
  EXPECT_EQ(built->get(), store.get());
  EXPECT_EQ(asked, (std::vector<bucket::PersistenceConfig>{rapid()}));
  EXPECT_EQ(buckets_read().size(), 3u);

  // A failed check never reaches the store.
  gcs_.set_bucket_metadata("rapid-a", bucket_resource("RAPID", "europe-west1-b"));
  // The zone mismatch at rapid-a ends the build. The factory's record stays at the one call from
  // before.
  EXPECT_FALSE(runner_.run(build_snapshot_store(bucket, rapid(), run, factory)));
  EXPECT_EQ(asked.size(), 1u);

  // The production factory: the append-log store without an actor, built
  // without a request; nothing is prepared.
  gcs_.set_bucket_metadata("rapid-a", bucket_resource("RAPID", "us-central1-a"));
  // Baseline for the count below. The earlier builds have already left requests in the fake's
  // list.
  const std::size_t requests = gcs_.requests().size();
  auto production = runner_.run(built_then_stopped(bucket, rapid()));
  ASSERT_TRUE(production) << production.error().to_string();
  EXPECT_EQ(gcs_.requests().size(), requests + 3) << "the three bucket checks only";
  const auto* rapid_store = dynamic_cast<const bucket::rapid::RapidSnapshots*>(production->get());
  ASSERT_NE(rapid_store, nullptr);
  EXPECT_FALSE(rapid_store->log()->take_prepared());
  EXPECT_FALSE(rapid_store->session()->session);
  EXPECT_EQ(rapid_store->log()->zones.size(), 2u);
  // The log names buckets by the full resource name of the gRPC storage API, with an underscore
  // for the project. The order follows rapid().
  EXPECT_EQ(rapid_store->log()->zones[0]->bucket(), "projects/_/buckets/rapid-a");
  EXPECT_EQ(rapid_store->log()->zones[1]->bucket(), "projects/_/buckets/rapid-b");
  // Called directly, the checks refuse a local configuration. build_snapshot_store() accepted the
  // same one above, so it does not run them for local persistence.
  auto local = runner_.run(check_rapid_buckets(clients_, {bucket::LocalPersistence{}}));
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().to_string(), "Rapid persistence configuration required");
}

}  // namespace
}  // namespace ostrel::control_plane::process
