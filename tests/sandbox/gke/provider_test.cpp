/*
 * Runs GkeSandboxProvider against a scripted cluster and a local HTTP stub that plays the spare
 * pod's control endpoint. ensure_host() takes the claimed spare or creates a pod, reads the
 * secrets, posts the assignment to the stub and checks the handle that comes back. The tests set
 * the cluster's results and the stub's reply first, then look at the returned handle or error, the
 * recorded calls and the list of retired pods. A manual clock fixes the time that leases and
 * provisioning stamps are measured against.
 */
#include "sandbox/gke/provider.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>

#include "gke_test_records.hpp"
#include "http/client.hpp"
#include "json/text.hpp"
#include "sandbox/gke/assignment.hpp"
#include "support/fake_gcs.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"

namespace ostrel::sandbox::gke {
namespace gke_provider_test {

namespace asio = boost::asio;
using nlohmann::json;

// Milliseconds. The manual clock starts here, so lease expiries can be placed exactly on either
// side of the current time.
constexpr std::uint64_t kNow = 1'000'000;

// The Kubernetes side, scripted: records what the provider asks of it.
class ScriptedCluster final : public SandboxCluster {
 public:
  asio::awaitable<Result<std::vector<std::string>>> stopped_spares(std::vector<SpareHandle> spares) override {
    // Each method notes its name before it answers, so calls shows the order across methods and
    // includes the calls that were scripted to fail.
    calls.push_back("stopped_spares");
    std::vector<std::string> ids;
    for (auto& s : spares) ids.push_back(s.resource_id);
    co_return ids;
  }
  asio::awaitable<Result<SpareHandle>> create_spare(SpareRequest request) override {
    calls.push_back("create_spare");
    created.push_back(request);
    // The member is copied out, so the same scripted result answers every later call until a test
    // assigns another one.
    co_return created_spare;
  }
  asio::awaitable<Status> retire_spare(SpareHandle spare) override {
    calls.push_back("retire_spare");
    retired.push_back(spare);
    co_return retire_result;
  }
  asio::awaitable<Result<Environment>> secrets(std::vector<std::string> names) override {
    calls.push_back("secrets");
    secret_names = names;
    co_return secrets_result;
  }

  // Nothing clears these records between calls, so a test that calls ensure() several times sees
  // running totals.
  std::vector<std::string> calls;
  std::vector<SpareRequest> created;
  std::vector<SpareHandle> retired;
  std::vector<std::string> secret_names;
  Result<SpareHandle> created_spare = gke_test::spare();
  Status retire_result;
  Result<Environment> secrets_result = Environment{{"API_KEY", "k1"}};
};

class GkeProviderTest : public ::testing::Test {
 protected:
  GkeProviderTest() {
    // The body runs after the member initializers, so cluster_ and clock_ already exist although
    // they are declared further down. The assignment is given only its 300 ms bound and not
    // clock_, so moving the manual clock does not use up that bound.
    auto assignment = HttpAssignment::create(std::chrono::milliseconds(300));
    EXPECT_TRUE(assignment) << assignment.error().to_string();
    provider_ = std::make_shared<GkeSandboxProvider>(cluster_, *assignment, clock_);
  }

  // The spare's answer: the host as asked for, with a provisioning record of
  // its own that the provider must replace.
  static ActorHostHandle good_handle(const SpareHandle& spare = gke_test::spare()) {
    ActorHostHandle handle;
    handle.host_id = "host-7";
    handle.route = spare.route;
    handle.canonical_region = "europe-west1";
    // The lease repeats the host ID and route of the handle, and HandleChecks breaks these pairs
    // one at a time. It ends at 1,030,000, 30 seconds after the clock's time.
    handle.lease = host_leases::HostLease{"host-7", "session-7", spare.route, kNow + 30'000};
    handle.owner_epoch = 4;
    ActorHostProvisioning own;
    own.provider = "spare";
    own.resource_id = "elsewhere";
    own.started_at_ms = 1;
    own.completed_at_ms = 2;
    own.sdk_loaded_at_ms = 3;
    handle.provisioning = own;
    return handle;
  }

  // The reply stays in force for all later requests until the next answer(), so it must be set
  // before the ensure() it is meant for.
  void answer(test::FakeReply reply) {
    std::lock_guard lock(mu_);
    reply_ = std::move(reply);
  }
  // Returns a copy taken under the lock, so a test can index it while the stub is still able to
  // record requests.
  std::vector<test::FakeRequest> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // A spare whose routes point at the stub.
  SpareHandle stub_spare(const std::string& control_suffix = "") const {
    // Only the second address leads to the stub. The first stays a fixed one that the tests expect
    // back in the handle, so the POST goes to a different place from the host route.
    return gke_test::spare("http://10.4.0.17:7101", stub_.origin() + control_suffix);
  }
  ActorHostRequest claimed(const SpareHandle& spare) const {
    ActorHostRequest request = gke_test::request();
    request.claimed_spare = spare;
    return request;
  }
  // Drives the coroutine to its end before returning, so the records can be checked right after
  // the call.
  Result<ActorHostHandle> ensure(ActorHostRequest request) { return runner_.run(provider_->ensure_host(std::move(request))); }

  testing::TaskRunner runner_;
  // Guards seen_ and reply_, which the stub's handler and the test body both use. It is mutable
  // because seen() is const.
  mutable std::mutex mu_;
  std::vector<test::FakeRequest> seen_;
  test::FakeReply reply_ = test::FakeReply::json(200, to_json(good_handle()));
  // Declared after mu_, seen_ and reply_ because the handler uses them: members are destroyed in
  // reverse order, so the server goes first.
  test::FakeHttpServer stub_{[this](const test::FakeRequest& r) {
    std::lock_guard lock(mu_);
    seen_.push_back(r);
    return reply_;
  }};
  std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>(kNow);
  // Shared with the provider, so a test can change the scripted results between two calls on the
  // same provider.
  std::shared_ptr<ScriptedCluster> cluster_ = std::make_shared<ScriptedCluster>();
  std::shared_ptr<GkeSandboxProvider> provider_;
  testing::LogCapture logs_;
};

TEST_F(GkeProviderTest, ClaimedSpareBecomesTheHostAndProvisioningIsReplaced) {
  const SpareHandle spare = stub_spare();
  // Whitespace after the JSON is accepted; AnswersThatAreNoHandleFailAndRetire shows that other
  // trailing text is not.
  answer(test::FakeReply::json(200, to_json(good_handle(spare)) + " \n"));
  clock_->set(kNow);
  auto handle = ensure(claimed(spare));
  ASSERT_TRUE(handle) << handle.error().to_string();

  EXPECT_EQ(cluster_->calls, (std::vector<std::string>{"secrets"}));
  EXPECT_EQ(cluster_->secret_names, (std::vector<std::string>{"api-keys"}));
  auto requests = seen();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/assign");
  // Two tokens are in play: the control token authorizes this POST, while the host token travels
  // inside the body.
  EXPECT_EQ(requests[0].header("authorization"), "Bearer control-token-1");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  json body = ostrel::json::parse_value(requests[0].body);
  EXPECT_EQ(body.size(), 19u);
  // The customer environment is a JSON object encoded as a string within the JSON body, so the
  // value is compared as text.
  EXPECT_EQ(body["OSTREL_CUSTOMER_ENV"], "{\"API_KEY\":\"k1\"}");
  EXPECT_EQ(body["OSTREL_HOST_ROUTE"], spare.route);
  EXPECT_EQ(body["OSTREL_HOST_TOKEN"], "host-token-7");

  ActorHostHandle expected = good_handle(spare);
  // Built from an empty record, so anything left over from the spare's own one, such as its
  // sdk_loaded_at_ms of 3, would break the equality. The three stamps are equal because the clock
  // does not move during the call.
  ActorHostProvisioning provisioning;
  provisioning.provider = "gke";
  provisioning.resource_id = spare.resource_id;
  provisioning.reused = true;
  provisioning.started_at_ms = kNow;
  provisioning.host_ready_observed_at_ms = kNow;
  provisioning.completed_at_ms = kNow;
  expected.provisioning = provisioning;
  EXPECT_EQ(*handle, expected);
  EXPECT_TRUE(cluster_->retired.empty());
}

TEST_F(GkeProviderTest, RegionMismatchReadsNothingSendsNothingAndRetires) {
  SpareHandle spare = stub_spare();
  spare.canonical_region = "europe-west4";
  auto handle = ensure(claimed(spare));
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().to_string(), "spare region mismatch");
  // The missing "secrets" entry shows that the region is compared before any secret is read.
  EXPECT_EQ(cluster_->calls, (std::vector<std::string>{"retire_spare"}));
  ASSERT_EQ(cluster_->retired.size(), 1u);
  EXPECT_EQ(cluster_->retired[0], spare);
  EXPECT_TRUE(seen().empty());
}

TEST_F(GkeProviderTest, WithoutSpareItCreatesItsOwnPodThroughTheImageCheck) {
  const SpareHandle own = stub_spare();
  cluster_->created_spare = own;
  answer(test::FakeReply::json(200, to_json(good_handle(own))));
  ActorHostRequest request = gke_test::request();
  auto handle = ensure(request);
  ASSERT_TRUE(handle) << handle.error().to_string();
  ASSERT_EQ(cluster_->created.size(), 1u);
  // The pod name is "qo-actor-" followed by the session ID, here session-7.
  EXPECT_EQ(cluster_->created[0],
            (SpareRequest{"qo-actor-session-7", request.image, "europe-west1", "https://cp.example", {1000, 256}}));
  EXPECT_EQ(cluster_->calls, (std::vector<std::string>{"create_spare", "secrets"}));
  EXPECT_FALSE(handle->provisioning->reused);

  // An unpinned image fails before the cluster is asked, and nothing is retired.
  request.image = "runtime:latest";
  handle = ensure(request);
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().to_string(), "container image must be pinned to a sha256 digest");
  EXPECT_EQ(cluster_->created.size(), 1u);
  EXPECT_TRUE(cluster_->retired.empty());

  // A cluster failure comes back unchanged, with nothing to retire.
  request = gke_test::request();
  // The scripted cluster still records this request, but no pod handle comes back, so there is
  // nothing that could be retired.
  cluster_->created_spare = fail("no GKE zone configured for europe-west1");
  handle = ensure(request);
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().to_string(), "no GKE zone configured for europe-west1");
  EXPECT_TRUE(cluster_->retired.empty());
}

TEST_F(GkeProviderTest, TrailingSlashesOfTheControlRouteAreDropped) {
  // "/ctl///" must lose its slashes but keep its path, giving "/ctl/assign"; the other two
  // suffixes leave plain "/assign".
  for (std::string suffix : {"///", "/ctl///", "/"}) {
    const SpareHandle spare = stub_spare(suffix);
    answer(test::FakeReply::json(200, to_json(good_handle(spare))));
    auto handle = ensure(claimed(spare));
    ASSERT_TRUE(handle) << suffix << ": " << handle.error().to_string();
  }
  auto requests = seen();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/assign");
  EXPECT_EQ(requests[1].target, "/ctl/assign");
  EXPECT_EQ(requests[2].target, "/assign");

  // A control route that is no URL fails before anything is sent.
  auto handle = ensure(claimed(gke_test::spare("http://10.4.0.17:7101", "not a url")));
  ASSERT_FALSE(handle);
  EXPECT_EQ(seen().size(), 3u);
  // The three successful rounds retired nothing, so this one entry belongs to the failed call.
  EXPECT_EQ(cluster_->retired.size(), 1u);
}

TEST_F(GkeProviderTest, AnswersThatAreNoHandleFailAndRetire) {
  const SpareHandle spare = stub_spare();
  answer(test::FakeReply::json(500, "{\"error\":\"boom\"}"));
  auto handle = ensure(claimed(spare));
  ASSERT_FALSE(handle);
  // The expected text comes from the HTTP client's own helper; the next check makes sure that it
  // really contains the full URL.
  EXPECT_EQ(handle.error().to_string(), http::status_error("POST", *http::Origin::parse(stub_.origin()), "/assign", 500)
                                            .to_string());
  EXPECT_NE(handle.error().to_string().find(stub_.origin() + "/assign"), std::string::npos);
  EXPECT_EQ(cluster_->retired.size(), 1u);

  answer(test::FakeReply::json(200, "{\"route\":"));
  handle = ensure(claimed(spare));
  ASSERT_FALSE(handle);
  EXPECT_TRUE(handle.error().to_string().starts_with("decode host assignment: ")) << handle.error().to_string();

  // A complete, valid handle followed by one stray character: the whole body has to parse, not
  // just its beginning.
  answer(test::FakeReply::json(200, to_json(good_handle(spare)) + " x"));
  handle = ensure(claimed(spare));
  ASSERT_FALSE(handle);
  EXPECT_TRUE(handle.error().to_string().starts_with("decode host assignment: ")) << handle.error().to_string();

  // A redirect is not followed: it is the answer, and it is no handle.
  const std::size_t before = seen().size();
  test::FakeReply redirect = test::FakeReply::text(307, "");
  redirect.headers.emplace_back("Location", stub_.origin() + "/elsewhere");
  answer(redirect);
  handle = ensure(claimed(spare));
  ASSERT_FALSE(handle);
  // A 307 gives a decode error and not a status error like the 500 above, because its empty body
  // is read as if it were the handle.
  EXPECT_TRUE(handle.error().to_string().starts_with("decode host assignment: ")) << handle.error().to_string();
  EXPECT_EQ(seen().size(), before + 1);
  // One retirement for each of the four bad answers: the 500, the cut-off JSON, the trailing text
  // and the redirect.
  EXPECT_EQ(cluster_->retired.size(), 4u);
}

TEST_F(GkeProviderTest, HandleChecks) {
  const SpareHandle spare = stub_spare();
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing; kNow is a namespace
    // constant. Each one changes a single field of a good handle, so a rejection can only come
    // from that field.
    void (*change)(ActorHostHandle&);
    const char* error;
  };
  const Case cases[] = {
      {"no lease", [](ActorHostHandle& h) { h.lease.reset(); }, "assigned host did not acquire ownership"},
      {"expiry now", [](ActorHostHandle& h) { h.lease->expires_at_ms = kNow; }, "assigned host identity mismatch"},
      {"expired", [](ActorHostHandle& h) { h.lease->expires_at_ms = kNow - 1; }, "assigned host identity mismatch"},
      {"epoch 0", [](ActorHostHandle& h) { h.owner_epoch = 0; }, "assigned host identity mismatch"},
      {"host ID", [](ActorHostHandle& h) { h.host_id = "host-8"; }, "assigned host identity mismatch"},
      {"lease ID", [](ActorHostHandle& h) { h.lease->id = "host-70"; }, "assigned host identity mismatch"},
      {"session", [](ActorHostHandle& h) { h.lease->session_id = "session-8"; }, "assigned host identity mismatch"},
      {"route", [](ActorHostHandle& h) { h.route = "http://10.4.0.18:7101"; }, "assigned host identity mismatch"},
      {"lease route", [](ActorHostHandle& h) { h.lease->route += "/"; }, "assigned host identity mismatch"},
      {"region", [](ActorHostHandle& h) { h.canonical_region = "europe-west4"; }, "assigned host identity mismatch"},
      {"expiry one later", [](ActorHostHandle& h) { h.lease->expires_at_ms = kNow + 1; }, nullptr},
  };
  std::size_t failures = 0;
  for (const Case& c : cases) {
    ActorHostHandle handle = good_handle(spare);
    c.change(handle);
    answer(test::FakeReply::json(200, to_json(handle)));
    auto result = ensure(claimed(spare));
    if (c.error == nullptr) {
      EXPECT_TRUE(result) << c.what << ": " << result.error().to_string();
      continue;
    }
    ++failures;
    // Stops the test at the first bad handle that is accepted, since the retirement count would be
    // off in the cases after it.
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().to_string(), c.error) << c.what;
    // Grows by one with each rejected case, so every rejection retires the spare exactly once.
    EXPECT_EQ(cluster_->retired.size(), failures) << c.what;
  }
}

TEST_F(GkeProviderTest, AFailedRetirementKeepsTheFirstErrorAndIsLoggedOnce) {
  SpareHandle spare = stub_spare();
  spare.canonical_region = "europe-west4";
  cluster_->retire_result = fail("pods \"qo-spare-1\" is forbidden");
  auto handle = ensure(claimed(spare));
  ASSERT_FALSE(handle);
  // The caller still gets the reason the assignment failed; the cleanup error appears only in the
  // log entry checked below.
  EXPECT_EQ(handle.error().to_string(), "spare region mismatch");
  auto warnings = logs_.messages("failed to retire assigned pod");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["level"], "WARN");
  EXPECT_EQ(warnings[0]["resource"], "pelto-sandboxes/qo-spare-1/uid-1");
  EXPECT_EQ(warnings[0]["cleanup"], "pods \"qo-spare-1\" is forbidden");
}

TEST_F(GkeProviderTest, SecretFailuresRetireAndSpareOperationsPassThrough) {
  cluster_->secrets_result = fail("secret is not marked for customer code");
  auto handle = ensure(claimed(stub_spare()));
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().to_string(), "secret is not marked for customer code");
  EXPECT_EQ(cluster_->retired.size(), 1u);
  // The secrets are read before the POST, so the spare never received an assignment, yet it is
  // retired all the same.
  EXPECT_TRUE(seen().empty());

  std::vector<SpareHandle> spares = {gke_test::spare()};
  auto stopped = runner_.run(provider_->stopped_spares(spares));
  ASSERT_TRUE(stopped);
  // The scripted cluster reports every spare it is given as stopped, so getting the ID back shows
  // that the list went through in both directions.
  EXPECT_EQ(*stopped, (std::vector<std::string>{"pelto-sandboxes/qo-spare-1/uid-1"}));
  EXPECT_TRUE(runner_.run(provider_->retire_spare(gke_test::spare())));
  EXPECT_TRUE(runner_.run(provider_->wait_ready("host-7")));
  HostTerminationRequest termination{"config-1", {"europe-west1"}};
  auto terminated = runner_.run(provider_->terminate_hosts(termination));
  // Termination by configuration and region is refused with a fixed message, whereas retiring a
  // single spare just above succeeds.
  ASSERT_FALSE(terminated);
  EXPECT_EQ(terminated.error().to_string(), "GKE hosts must be retired through the durable spare registry");
}

TEST_F(GkeProviderTest, ASpareThatNeverAnswersIsCutAtTheCallBound) {
  auto never = std::make_shared<test::FakeStream>();
  test::FakeReply reply;
  reply.status = 200;
  // The reply has a good status but a stream that this test never feeds, so only the 300 ms bound
  // can end the call.
  reply.stream = never;
  answer(reply);
  auto handle = ensure(claimed(stub_spare()));
  // Comes before the assertions because a failing ASSERT returns from the test at once and would
  // skip it.
  never->drop();
  ASSERT_FALSE(handle);
  EXPECT_TRUE(handle.error().is(ErrorKind::timed_out)) << handle.error().to_string();
  EXPECT_EQ(cluster_->retired.size(), 1u);
}

}  // namespace gke_provider_test
}  // namespace ostrel::sandbox::gke
