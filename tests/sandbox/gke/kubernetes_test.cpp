/*
 * Runs the spare-pod cluster against a fake Kubernetes API and checks starting, retiring, listing
 * and cleaning up pods and reading customer secrets. Starts run on the runtime's I/O thread while
 * the test thread plays the kubelet through hooks or direct calls. Two clocks are in use:
 * deadlines and pauses follow a manual clock that tests advance, while eventually() waits in real
 * time for work on other threads. A test must therefore see a timer armed, or a watch open, before
 * it moves the clock or changes a pod.
 */
#include "sandbox/gke/kubernetes/cluster.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "async/runtime.hpp"
#include "async/time.hpp"
#include "json/base64.hpp"
#include "json/text.hpp"
#include "kube/client.hpp"
#include "sandbox/gke/labels.hpp"
#include "support/fake_kube_api.hpp"
#include "support/log_capture.hpp"

namespace ostrel::sandbox::gke::kubernetes {
namespace kubernetes_cluster_test {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kNs = "pelto-sandboxes";

std::string cluster_file_text(const std::string& path) {
  // A file that cannot be opened gives an empty string and no error here.
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Waits (bounded, so that a hang fails) until `done` holds.
template <class F>
bool eventually(F done) {
  // 6000 rounds of 10 ms bound the wait at about a minute of real time, whatever the manual clock
  // shows. The condition is tried once more after the last sleep.
  for (int i = 0; i < 6000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

SpareRequest spare_request(const std::string& name, const std::string& region = "europe-west1") {
  return SpareRequest{name, "runtime@sha256:" + std::string(64, 'a'), region, "https://cp.example", {1000, 256}};
}

class KubernetesClusterTest : public ::testing::Test {
 protected:
  KubernetesClusterTest() {
    kube::Config config;
    config.server = api_.server();
    config.ca_pem = cluster_file_text(api_.ca_file());
    config.token = Secret("fake-kube-token");
    config.source = "test";
    auto made = kube::Client::create(config);
    EXPECT_TRUE(made) << made.error().to_string();
    client_ = *made;
    KubernetesConfig settings;
    settings.namespace_name = kNs;
    // Just one region has zones, so a request for another region such as us-east1 can be used to
    // provoke the missing-zone error.
    settings.zones = {{"europe-west1", {"europe-west1-b", "europe-west1-c"}}};
    // The readiness watch comes back at once after an expired stream, so
    // that no test but the back-off's own has to move time for it.
    Kubernetes::Options options;
    options.readiness_backoff.initial = options.readiness_backoff.max = 0s;
    cluster_ = Kubernetes::create(rt_.executor(), client_, settings, options);
  }
  ~KubernetesClusterTest() override {
    // The hooks capture the fixture, and the API object outlives mu_ and started_env_ because it
    // is declared before them. Clearing the hooks first keeps a late call from touching destroyed
    // members.
    api_.on_pod_started(nullptr);
    api_.on_pod_created(nullptr);
    cluster_.reset();
  }

  // The fake kubelet marks every started pod ready.
  void kubelet_makes_ready() {
    api_.on_pod_started([this](const json& pod, const std::vector<std::string>& env) {
      {
        // The environment is stored before the pod turns ready, so a test whose start has
        // succeeded finds the entry. The lock is released before calling back into the API.
        std::lock_guard lock(mu_);
        started_env_[kube::object_name(pod)] = env;
      }
      api_.set_ready(kNs, kube::object_name(pod), true);
    });
  }

  std::future<Result<SpareHandle>> start(SpareRequest request) {
    // The start runs on the runtime's thread and the caller gets a future at once, which lets a
    // test act on the pod while the start is waiting.
    return asio::co_spawn(rt_.executor(), cluster_->create_spare(std::move(request)), asio::use_future);
  }
  void wait_for_watch() {
    ASSERT_TRUE(eventually([&] { return api_.open_watches() > 0; }));
  }
  template <class T>
  T run(asio::awaitable<T> op) {
    return rt_.block_on(std::move(op));
  }
  std::size_t count(const std::string& method, const std::string& prefix) const {
    std::size_t n = 0;
    // The comparison adds 1 for each match. The target is matched by prefix, so a prefix ending in
    // "pods" also counts requests for single pods and for watches.
    for (const auto& seen : api_.requests()) n += seen.method == method && seen.target.starts_with(prefix);
    return n;
  }
  void add_pod(const std::string& name, std::optional<std::string> managed = std::string("pelto")) {
    json labels = json::object();
    // An empty optional leaves the label out, which makes a pod that the cluster must treat as
    // foreign. The pod is created through the client, so it shows up in the request log too.
    if (managed) labels[std::string(kManagedByLabel)] = *managed;
    json pod = {{"metadata", {{"name", name}, {"labels", labels}}}, {"spec", {{"containers", json::array()}}}};
    auto created = run(client_->create_pod(kNs, pod));
    ASSERT_TRUE(created) << created.error().to_string();
  }
  // Starts qo-spare-1 and cuts the start short once its own watch request
  // was sent: after `arrange` (a fault for the next request), the pod's
  // deletion is the next request.
  void start_cut_short(const std::function<void()>& arrange) {
    // A spawned task can be aborted, unlike the future that start() returns.
    auto start = async::spawn(rt_.executor(), cluster_->create_spare(spare_request("qo-spare-1")));
    const auto watch_sent = [&] {
      for (const auto& seen : api_.requests())
        if (seen.method == "GET" && seen.target.find("watch=true") != std::string::npos) return true;
      return false;
    };
    // The fault set by `arrange` hits whichever request comes next. Arranging it before the watch
    // was sent would spend it on the watch instead of the deletion.
    ASSERT_TRUE(eventually([&] { return watch_sent() && api_.pod(kNs, "qo-spare-1"); }));
    arrange();
    start.abort();
    EXPECT_FALSE(rt_.block_on(start.join()));
  }
  // The same with the deletion's answer held, and stop() begun.
  std::future<void> stop_while_the_deletion_is_held() {
    start_cut_short([&] { api_.hold_next(); });
    // One held request shows that the deletion has reached the server, so stop() begins with a
    // deletion in flight.
    EXPECT_TRUE(eventually([&] { return api_.held() == 1; }));
    auto stopped = asio::co_spawn(rt_.executor(), cluster_->stop(), asio::use_future);
    wait_for_drain(stopped);
    return stopped;
  }
  // Waits until stop() waits for its deletions: its bound (31 s, past each
  // deletion's own) is armed, or it has returned (bounded, so that a stop
  // with another bound fails the test instead of hanging it).
  void wait_for_drain(std::future<void>& stopped) {
    // The manual clock stands still here, so now() + 31 s names the exact deadline that stop()
    // arms. Call this after launching stop() and before advancing the time.
    const auto bound = time_.now() + 31s;
    EXPECT_TRUE(eventually([&] {
      return time_.armed(bound) > 0 || stopped.wait_for(0s) == std::future_status::ready;
    })) << "stop() never waited for its deletions' bound";
  }
  std::string uid_of(const std::string& name) const {
    auto pod = api_.pod(kNs, name);
    // A pod that does not exist gives an empty uid.
    return pod ? kube::object_uid(*pod).value_or("") : "";
  }
  void add_secret(const std::string& name, json data, std::optional<std::string> mark = std::string("true")) {
    // The values in `data` must already be Base64, as the Secret API expects. An empty `mark`
    // leaves the customer label out altogether.
    json labels = json::object();
    if (mark) labels[std::string(kCustomerSecretLabel)] = *mark;
    json secret = {{"metadata", {{"name", name}, {"labels", labels}}}, {"data", data}};
    auto created = run(client_->create_secret(kNs, secret));
    ASSERT_TRUE(created) << created.error().to_string();
  }

  // Members are destroyed in reverse order: the cluster and client references go before the
  // runtime, the runtime before the fake API, and the log capture last. Keep this order when
  // adding members.
  testing::LogCapture logs_;
  test::FakeKubeApi api_;
  async::Runtime rt_{{.io_threads = 1}};
  // Initialised from rt_, so it must stay declared after it.
  async::ManualTime& time_ = async::ManualTime::attach(rt_.context());
  std::shared_ptr<kube::Client> client_;
  std::shared_ptr<Kubernetes> cluster_;
  // Guards started_env_, which the pod hook writes and the test body reads.
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> started_env_;
};

bool is_lower_hex(const std::string& text) {
  // Empty text passes as well, so the caller checks the length separately.
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(KubernetesClusterTest, AReadyPodGivesTheHandleAndItsTokenStaysInTheControlSecret) {
  kubelet_makes_ready();
  auto first = start(spare_request("qo-spare-1")).get();
  ASSERT_TRUE(first) << first.error().to_string();
  auto second = start(spare_request("qo-spare-2")).get();
  ASSERT_TRUE(second) << second.error().to_string();

  const std::string uid = uid_of("qo-spare-1");
  EXPECT_EQ(first->name, "qo-spare-1");
  // The fake hands out a new loopback address for each pod: .2 for the first, .3 for the second.
  // Port 7101 serves the route and 7102 the control route.
  EXPECT_EQ(first->route, "http://127.0.0.2:7101");
  EXPECT_EQ(first->control_route, "http://127.0.0.2:7102");
  EXPECT_EQ(first->resource_id, std::string(kNs) + "/qo-spare-1/" + uid);
  EXPECT_EQ(first->canonical_region, "europe-west1");
  EXPECT_EQ(second->route, "http://127.0.0.3:7101");
  const std::string token = first->control_token.reveal();
  // 64 hexadecimal digits stand for 32 bytes.
  EXPECT_EQ(token.size(), 64u);
  EXPECT_TRUE(is_lower_hex(token)) << token;
  EXPECT_NE(token, second->control_token.reveal());

  // The pod as submitted: the annotation, the three variables with the token
  // taken from the Secret, the probe; the token itself nowhere.
  auto pod = api_.pod(kNs, "qo-spare-1");
  ASSERT_TRUE(pod);
  EXPECT_EQ(ostrel::json::dump_value(*pod).find(token), std::string::npos);
  // The whole object is compared, so any further annotation would fail the test.
  EXPECT_EQ((*pod)["metadata"]["annotations"], (json{{"cluster-autoscaler.kubernetes.io/safe-to-evict", "true"}}));
  const json& container = (*pod)["spec"]["containers"][0];
  EXPECT_EQ(container["env"], ostrel::json::parse_value(R"([{"name":"OSTREL_PROCESS_ROLE","value":"spare"},
                            {"name":"OSTREL_SPARE_TOKEN","valueFrom":{"secretKeyRef":{"name":"qo-spare-1-control","key":"token"}}},
                            {"name":"OSTREL_CONTROL_PLANE_URL","value":"https://cp.example"}])"));
  EXPECT_EQ(container["readinessProbe"],
            ostrel::json::parse_value(R"({"exec":{"command":["/usr/bin/test","-f","/tmp/ostrel-spare-ready"]},
                            "periodSeconds":1,"failureThreshold":3})"));
  EXPECT_EQ((*pod)["metadata"]["labels"][std::string(kPurposeLabel)], "actor");

  // The control Secret: owned by the pod, immutable, holding the token.
  auto secret = api_.secret(kNs, "qo-spare-1-control");
  ASSERT_TRUE(secret);
  EXPECT_EQ((*secret)["immutable"], true);
  // The API assigns the uid when the pod is created, so the pod has to exist before its Secret.
  // This owner reference is what lets garbage collection remove the Secret along with the pod.
  EXPECT_EQ((*secret)["metadata"]["ownerReferences"][0]["uid"], uid);
  EXPECT_EQ((*secret)["metadata"]["ownerReferences"][0]["kind"], "Pod");
  EXPECT_EQ((*secret)["metadata"]["labels"][std::string(kManagedByLabel)], "pelto");
  // Without this label the Secret cannot be read as customer environment, which the refusal
  // further down relies on.
  EXPECT_FALSE((*secret)["metadata"]["labels"].contains(std::string(kCustomerSecretLabel)));
  EXPECT_EQ(ostrel::json::base64_decode((*secret)["data"]["token"].get<std::string>()).value_or(""), token);
  {
    std::lock_guard lock(mu_);
    const auto& env = started_env_["qo-spare-1"];
    // The started container sees the token itself, resolved from the Secret reference, although
    // the pod object holds the reference alone.
    EXPECT_NE(std::find(env.begin(), env.end(), "OSTREL_SPARE_TOKEN=" + token), env.end());
  }
  // As customer environment, the control Secret is refused.
  std::vector<std::string> control = {"qo-spare-1-control"};
  auto refused = run(cluster_->secrets(control));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "secret is not marked for customer code");

  // Retiring the spare deletes the pod, and the Secret goes with it.
  ASSERT_TRUE(run(cluster_->retire_spare(*first)));
  EXPECT_FALSE(api_.pod(kNs, "qo-spare-1"));
  EXPECT_FALSE(api_.secret(kNs, "qo-spare-1-control"));
}

TEST_F(KubernetesClusterTest, RequestsThatCannotBeMetMakeNoCall) {
  auto no_zone = start(spare_request("qo-spare-1", "us-east1")).get();
  ASSERT_FALSE(no_zone);
  EXPECT_EQ(no_zone.error().to_string(), "no GKE zone configured for us-east1");
  SpareRequest no_url = spare_request("qo-spare-1");
  no_url.control_plane_url.reset();
  auto refused = start(no_url).get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "spare control plane URL required");
  // Both requests are refused before anything is sent, so there is no pod or Secret to clean up.
  EXPECT_TRUE(api_.requests().empty());
}

TEST_F(KubernetesClusterTest, APodNeverReadyIsDeletedAfterTheReadinessBound) {
  auto pending = start(spare_request("qo-spare-1"));
  wait_for_watch();
  // The bound is 120 s: the start is still pending after 119 and fails when the last second
  // passes.
  run(time_.advance(119s));
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
  run(time_.advance(1s));
  auto result = pending.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "sandbox pod readiness timed out");
  // The caller gets the error without waiting for the deletion, so the test has to poll for it.
  EXPECT_TRUE(eventually([&] { return !api_.pod(kNs, "qo-spare-1"); }));
  EXPECT_TRUE(eventually([&] { return !api_.secret(kNs, "qo-spare-1-control"); }));
}

TEST_F(KubernetesClusterTest, PodsThatFailOrGoAwayDuringStartup) {
  // Failed before ready: deleted, with the status in the message.
  api_.on_pod_started([this](const json& pod, const std::vector<std::string>&) {
    api_.set_phase(kNs, kube::object_name(pod), "Failed");
  });
  auto failed = start(spare_request("qo-spare-1")).get();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().to_string().starts_with("sandbox pod failed: ")) << failed.error().to_string();
  EXPECT_NE(failed.error().to_string().find("Failed"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return !api_.pod(kNs, "qo-spare-1"); }));
  // With no hook a new pod stays unready, which the next start needs in order to be caught while
  // watching.
  api_.on_pod_started(nullptr);

  // Deleted by someone else while being watched.
  auto pending = start(spare_request("qo-spare-2"));
  wait_for_watch();
  // The removal has to follow the opening of the watch, so that the start learns of it as a
  // deletion event.
  api_.remove_pod(kNs, "qo-spare-2");
  auto gone = pending.get();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().to_string(), "sandbox pod disappeared");

  // Ready without an IP: refused, and the pod is deleted all the same.
  api_.on_pod_started([this](const json& pod, const std::vector<std::string>&) {
    // The address is cleared before the pod turns ready. In the other order the start could see a
    // ready pod that still has its address and succeed.
    api_.set_pod_ip(kNs, kube::object_name(pod), "");
    api_.set_ready(kNs, kube::object_name(pod), true);
  });
  auto no_ip = start(spare_request("qo-spare-3")).get();
  ASSERT_FALSE(no_ip);
  EXPECT_EQ(no_ip.error().to_string(), "ready pod has no IP");
  EXPECT_TRUE(eventually([&] { return !api_.pod(kNs, "qo-spare-3"); }));
  // This covers qo-spare-2 as well: a pod that is already gone when its start ends leaves no
  // cleanup warning.
  EXPECT_TRUE(logs_.messages("sandbox cleanup failed").empty());
}

TEST_F(KubernetesClusterTest, APodReplacedUnderItsNameIsLeftAlone) {
  // The replacement takes place right after creation, so the start holds the uid of a pod that no
  // longer exists under that name.
  api_.on_pod_created([this](const json& pod) { api_.replace_pod(kNs, kube::object_name(pod)); });
  auto pending = start(spare_request("qo-spare-1"));
  wait_for_watch();
  const std::string new_uid = uid_of("qo-spare-1");
  api_.set_ready(kNs, "qo-spare-1", true);
  auto result = pending.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "sandbox pod was replaced during startup");
  ASSERT_TRUE(eventually([&] { return logs_.messages("sandbox cleanup failed").size() == 1; }));
  auto warning = logs_.messages("sandbox cleanup failed")[0];
  EXPECT_EQ(warning["level"], "WARN");
  EXPECT_EQ(warning["name"], "qo-spare-1");
  // Kubernetes answers 409 Conflict when a deletion names a uid that the current pod does not
  // have. That precondition is what keeps the replacement alive.
  EXPECT_NE(warning["error"].get<std::string>().find("409"), std::string::npos)
      << ostrel::json::dump_value(warning);
  EXPECT_EQ(uid_of("qo-spare-1"), new_uid);
}

TEST_F(KubernetesClusterTest, AbandoningTheCreationDeletesThePodAndItsSecret) {
  auto task = async::spawn(rt_.executor(), cluster_->create_spare(spare_request("qo-spare-1")));
  // An open watch means that the pod and its Secret were both created, which the next two checks
  // confirm before the abort.
  wait_for_watch();
  ASSERT_TRUE(api_.pod(kNs, "qo-spare-1"));
  ASSERT_TRUE(api_.secret(kNs, "qo-spare-1-control"));
  task.abort();
  auto ended = rt_.block_on(task.join());
  EXPECT_FALSE(ended);
  // The deletion outlives the aborted task: join() has already returned, so the pod may still be
  // there for a moment.
  EXPECT_TRUE(eventually([&] { return !api_.pod(kNs, "qo-spare-1"); }));
  EXPECT_FALSE(api_.secret(kNs, "qo-spare-1-control"));
}

TEST_F(KubernetesClusterTest, StopWaitsForTheDeletionsOfStartsCutShort) {
  // The API answers: when stop() returns, the pod of the start cut short is
  // deleted and nothing is left running.
  auto first = async::spawn(rt_.executor(), cluster_->create_spare(spare_request("qo-spare-1")));
  wait_for_watch();
  first.abort();
  EXPECT_FALSE(rt_.block_on(first.join()));
  run(cluster_->stop());
  EXPECT_FALSE(api_.pod(kNs, "qo-spare-1"));
  EXPECT_FALSE(api_.secret(kNs, "qo-spare-1-control"));
  // Exactly one DELETE: stop() waits for the deletion already under way and does not send its own.
  EXPECT_EQ(count("DELETE", "/api/v1/namespaces/pelto-sandboxes/pods/qo-spare-1"), 1u);
  EXPECT_TRUE(logs_.messages("sandbox cleanup abandoned").empty());
  EXPECT_TRUE(logs_.messages("sandbox cleanup failed").empty());
}

TEST_F(KubernetesClusterTest, ADeletionStillRunningPastTenSecondsEndsBeforeStopReturns) {
  auto stopped = stop_while_the_deletion_is_held();
  // 20 s lies past the ten of the test's name but below the deletion's own 30 s and stop()'s 31 s,
  // so neither bound may act yet.
  run(time_.advance(20s));
  EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout) << "the deletion is not cut short";
  EXPECT_TRUE(logs_.messages("sandbox cleanup abandoned").empty());
  api_.release_held();
  // This limit is real time. It turns a stop() that hangs into a failed assertion.
  ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready);
  stopped.get();
  EXPECT_FALSE(api_.pod(kNs, "qo-spare-1"));
  EXPECT_EQ(count("DELETE", "/api/v1/namespaces/pelto-sandboxes/pods/qo-spare-1"), 1u);
  EXPECT_TRUE(logs_.messages("sandbox cleanup failed").empty());
  EXPECT_TRUE(logs_.messages("sandbox cleanup abandoned").empty());
}

TEST_F(KubernetesClusterTest, ADeletionThatFailsMayPassIsTriedAgainWithGrowingPauses) {
  // The next three requests fail with 503, 503 and 500, so the fourth attempt is the first that
  // can succeed.
  start_cut_short([&] {
    api_.fail_next(2, 503);
    api_.fail_next(1, 500);
  });
  const std::string pod = "/api/v1/namespaces/pelto-sandboxes/pods/qo-spare-1";
  auto stopped = asio::co_spawn(rt_.executor(), cluster_->stop(), asio::use_future);
  // Attempts after pauses of 200, 400 and 800 ms.
  std::size_t attempts = 1;
  for (auto pause : {200ms, 400ms, 800ms}) {
    const auto again_at = time_.now() + pause;
    // The pause must be armed before the clock moves. If the time were advanced first, the pause
    // would be counted from the later instant and would not run out.
    ASSERT_TRUE(eventually([&] { return time_.armed(again_at) > 0; })) << "no pause of " << pause.count() << " ms";
    EXPECT_EQ(count("DELETE", pod), attempts);
    run(time_.advance(pause));
    ++attempts;
    // `attempts` starts at 1 for the deletion already sent and reaches 4 after the three pauses,
    // one new request for each.
    ASSERT_TRUE(eventually([&] { return count("DELETE", pod) == attempts; }));
  }
  ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready);
  stopped.get();
  EXPECT_FALSE(api_.pod(kNs, "qo-spare-1"));
  EXPECT_FALSE(api_.secret(kNs, "qo-spare-1-control"));
  EXPECT_TRUE(logs_.messages("sandbox cleanup failed").empty());
}

TEST_F(KubernetesClusterTest, ADeletionWithoutAnAnswerEndsAtItsBoundAndIsLogged) {
  auto stopped = stop_while_the_deletion_is_held();
  // 29,999 ms leave the deletion 1 ms short of its 30 s bound. The next step reaches it, still a
  // second before stop() would give up at 31 s.
  run(time_.advance(29999ms));
  EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout);
  run(time_.advance(1ms));
  ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready);
  stopped.get();
  // The deletion ends by itself within stop()'s wait, so it is logged as failed and not as
  // abandoned.
  auto failed = logs_.messages("sandbox cleanup failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "WARN");
  EXPECT_EQ(failed[0]["name"], "qo-spare-1");
  EXPECT_TRUE(logs_.messages("sandbox cleanup abandoned").empty()) << "it ended within its own bound";
  EXPECT_EQ(time_.armed(), 0u) << "nothing of the deletion is left waiting";
}

TEST_F(KubernetesClusterTest, AnExpiredWatchListsAgainAndIPv6RoutesAreBracketed) {
  api_.use_ipv6_pod_ips(true);
  auto pending = start(spare_request("qo-spare-1"));
  wait_for_watch();
  // A watch request starts with the same text as a plain listing, so the watches are counted
  // separately and subtracted. The second prefix depends on the order of the query parameters.
  auto lists = [&] {
    return count("GET", "/api/v1/namespaces/pelto-sandboxes/pods?fieldSelector=") -
           count("GET", "/api/v1/namespaces/pelto-sandboxes/pods?fieldSelector=metadata.name%3Dqo-spare-1&watch=true");
  };
  EXPECT_EQ(lists(), 1u);
  // Ending the stream before the pod turns ready forces a second listing, which the count of 2
  // below confirms. With the back-off set to zero, no manual time has to pass for it.
  api_.expire_watches();
  api_.set_ready(kNs, "qo-spare-1", true);
  auto spare = pending.get();
  ASSERT_TRUE(spare) << spare.error().to_string();
  EXPECT_EQ(lists(), 2u);
  // The brackets separate the colons of an IPv6 address from the one before the port.
  EXPECT_EQ(spare->route, "http://[::1]:7101");
  EXPECT_EQ(spare->control_route, "http://[::1]:7102");
}

TEST_F(KubernetesClusterTest, RetirementChecksTheIdentity) {
  add_pod("qo-spare-1");
  add_pod("foreign", std::nullopt);
  add_pod("other-tool", std::string("helm"));
  // The uid is read while the pod exists, because the last row still needs it after the pod has
  // been deleted.
  const std::string uid = uid_of("qo-spare-1");
  struct Case {
    std::string name, resource_id, error;
  };
  // The order of the rows matters: those for qo-spare-1 that must be refused come before the one
  // that deletes it, and the repeat comes last. An empty error means success; other texts need
  // only occur within the message.
  const Case cases[] = {
      {"qo-spare-1", "elsewhere/qo-spare-1/" + uid, "sandbox resource identity mismatch"},
      {"qo-spare-1", std::string(kNs) + "/qo-spare-2/" + uid, "sandbox resource identity mismatch"},
      {"qo-spare-1", std::string(kNs) + "/qo-spare-1", "pod UID missing"},
      {"qo-spare-1", std::string(kNs) + "/qo-spare-1/other-uid", "pods \"qo-spare-1\""},
      {"foreign", "", "refusing to retire an unmanaged pod"},
      {"other-tool", "", "refusing to retire an unmanaged pod"},
      {"never-made", "", ""},
      {"qo-spare-1", std::string(kNs) + "/qo-spare-1/" + uid, ""},
      {"qo-spare-1", std::string(kNs) + "/qo-spare-1/" + uid, ""},  // already gone: 404 is success
  };
  for (const Case& c : cases) {
    SpareHandle spare;
    spare.name = c.name;
    spare.resource_id = c.resource_id;
    auto retired = run(cluster_->retire_spare(spare));
    if (c.error.empty()) {
      EXPECT_TRUE(retired) << c.name << " " << c.resource_id << ": " << retired.error().to_string();
    } else {
      ASSERT_FALSE(retired) << c.name << " " << c.resource_id;
      EXPECT_NE(retired.error().to_string().find(c.error), std::string::npos) << retired.error().to_string();
    }
  }
  EXPECT_FALSE(api_.pod(kNs, "qo-spare-1"));
  EXPECT_TRUE(api_.pod(kNs, "foreign"));
  EXPECT_TRUE(api_.pod(kNs, "other-tool"));

  // By name only: the managed pod of that name is deleted.
  add_pod("qo-spare-9");
  SpareHandle by_name;
  by_name.name = "qo-spare-9";
  ASSERT_TRUE(run(cluster_->retire_spare(by_name)));
  EXPECT_FALSE(api_.pod(kNs, "qo-spare-9"));
}

TEST(PodIdentityTest, Forms) {
  struct Case {
    std::string text, error;
  };
  // Too few parts are reported by naming the missing one, while an empty or surplus part makes the
  // identity invalid. So "ns/name" lacks its uid, but "ns/name/" has three parts with an empty
  // last one.
  const Case cases[] = {
      {"", "pod name missing"},           {"ns", "pod name missing"},
      {"ns/name", "pod UID missing"},     {"ns/name/uid/x", "invalid pod identity"},
      {"/name/uid", "invalid pod identity"}, {"ns//uid", "invalid pod identity"},
      {"ns/name/", "invalid pod identity"},  {"ns/name/uid/", "invalid pod identity"},
      {"ns/name/uid", ""},
  };
  for (const Case& c : cases) {
    auto identity = pod_identity(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(identity) << c.text;
      EXPECT_EQ(identity->namespace_name, "ns");
      EXPECT_EQ(identity->name, "name");
      EXPECT_EQ(identity->uid, "uid");
    } else {
      ASSERT_FALSE(identity) << c.text;
      EXPECT_EQ(identity.error().to_string(), c.error) << c.text;
    }
  }
}

TEST(PodPredicatesTest, ReadyAndTerminal) {
  auto pod = [](json status) { return json{{"metadata", {{"name", "p"}}}, {"status", status}}; };
  json ready_cond = json::array({{{"type", "Ready"}, {"status", "True"}}});
  EXPECT_TRUE(is_ready(pod({{"phase", "Running"}, {"conditions", ready_cond}})));
  // The condition's status is matched exactly, so lower-case "true" does not count. A pod without
  // any status is not ready either.
  EXPECT_FALSE(is_ready(pod({{"conditions", json::array({{{"type", "Ready"}, {"status", "true"}}})}})));
  EXPECT_FALSE(is_ready(json{{"metadata", {{"name", "p"}}}}));
  EXPECT_TRUE(terminal_or_ready(pod({{"phase", "Failed"}})));
  EXPECT_TRUE(terminal_or_ready(pod({{"phase", "Succeeded"}})));
  EXPECT_FALSE(terminal_or_ready(pod({{"phase", "failed"}})));
  EXPECT_FALSE(terminal_or_ready(pod({{"phase", "Running"}})));
  // Readiness is enough by itself: this status has no phase at all.
  EXPECT_TRUE(terminal_or_ready(pod({{"conditions", ready_cond}})));
}

TEST_F(KubernetesClusterTest, StoppedSparesWithOneListing) {
  for (const char* name : {"running", "succeeded", "failed", "replaced", "pending"}) add_pod(name);
  api_.set_phase(kNs, "running", "Running");
  api_.set_phase(kNs, "succeeded", "Succeeded");
  api_.set_phase(kNs, "failed", "Failed");
  auto spare = [&](const std::string& name, std::string uid = "") {
    SpareHandle s;
    s.name = name;
    // Without an explicit uid the handle takes that of the live pod. "gone" has no pod, so its uid
    // must be given.
    s.resource_id = std::string(kNs) + "/" + name + "/" + (uid.empty() ? uid_of(name) : uid);
    return s;
  };
  std::vector<SpareHandle> spares = {spare("running"),  spare("succeeded"), spare("gone", "uid-x"),
                                     spare("pending"),  spare("failed"),    spare("replaced")};
  // Replaced after the handles were built, so the last handle carries the old uid while the name
  // is in use by another pod.
  api_.replace_pod(kNs, "replaced");
  const std::size_t before = count("GET", "/api/v1/namespaces/pelto-sandboxes/pods");
  auto stopped = run(cluster_->stopped_spares(spares));
  ASSERT_TRUE(stopped) << stopped.error().to_string();
  // Indices 1, 2, 4 and 5 are the succeeded, missing, failed and replaced spares, in the order
  // they were passed in. Running (0) and pending (3) are left out.
  EXPECT_EQ(*stopped, (std::vector<std::string>{spares[1].resource_id, spares[2].resource_id, spares[4].resource_id,
                                                spares[5].resource_id}));
  // Six spares cost one request, so the pods are not looked up one by one.
  EXPECT_EQ(count("GET", "/api/v1/namespaces/pelto-sandboxes/pods"), before + 1);

  std::vector<SpareHandle> no_spares;
  auto empty = run(cluster_->stopped_spares(no_spares));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // An empty list of spares still sends its one listing, hence + 2.
  EXPECT_EQ(count("GET", "/api/v1/namespaces/pelto-sandboxes/pods"), before + 2);

  // One malformed handle fails the whole call, even though the six before it are valid.
  spares.push_back(SpareHandle{});
  spares.back().name = "bad";
  spares.back().resource_id = "";
  auto bad = run(cluster_->stopped_spares(spares));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "pod name missing");
  spares.back().resource_id = "elsewhere/bad/uid";
  bad = run(cluster_->stopped_spares(spares));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "sandbox resource identity mismatch");
}

TEST_F(KubernetesClusterTest, CustomerSecrets) {
  using ostrel::json::base64_encode;
  add_secret("api-keys", {{"API_KEY", base64_encode("k1")}, {"B", base64_encode("b")}});
  // \xc3\xa9 is a valid two-byte UTF-8 sequence and must come through unchanged. The bytes of the
  // "binary" secret below are not valid UTF-8.
  add_secret("more", {{"C", base64_encode("c\xc3\xa9")}});
  add_secret("empty", json::object());
  add_secret("unmarked", {{"X", base64_encode("x")}}, std::nullopt);
  add_secret("marked-cap", {{"X", base64_encode("x")}}, std::string("True"));
  add_secret("again", {{"API_KEY", base64_encode("k2")}});
  add_secret("binary", {{"BIN", base64_encode("\xff\xfe")}});

  std::vector<std::string> names = {"api-keys", "more", "empty"};
  auto env = run(cluster_->secrets(names));
  ASSERT_TRUE(env) << env.error().to_string();
  // The variables of all named secrets are merged into one map, and the empty secret adds nothing.
  EXPECT_EQ(*env, (Environment{{"API_KEY", "k1"}, {"B", "b"}, {"C", "c\xc3\xa9"}}));

  struct Case {
    std::vector<std::string> names;
    std::string error;
  };
  // The mark must be exactly "true", so "True" is refused. A variable may come from one secret
  // only: naming the same secret twice fails too, although both values agree.
  const Case cases[] = {
      {{"api-keys", "unmarked"}, "secret is not marked for customer code"},
      {{"marked-cap"}, "secret is not marked for customer code"},
      {{"api-keys", "again"}, "duplicate customer environment variable API_KEY"},
      {{"api-keys", "api-keys"}, "duplicate customer environment variable API_KEY"},
      {{"binary"}, "customer secret must be UTF-8: "},
      {{"missing"}, "secrets \"missing\""},
  };
  for (const Case& c : cases) {
    auto failed = run(cluster_->secrets(c.names));
    ASSERT_FALSE(failed) << c.error;
    EXPECT_TRUE(failed.error().to_string().starts_with(c.error) ||
                failed.error().to_string().find(c.error) != std::string::npos)
        << failed.error().to_string();
    // The raw bytes of a rejected value must not end up in the message.
    EXPECT_EQ(failed.error().to_string().find("\xff"), std::string::npos);
  }

  // Names that are no object names are refused before any request.
  const std::size_t before = api_.requests().size();
  for (const char* name : {".", "..", "Bad_Name", "a/b", "-a", ""}) {
    // A valid name comes first, yet the request count stays the same: the names are all checked
    // before the first secret is fetched.
    std::vector<std::string> with_bad = {"api-keys", name};
    auto refused = run(cluster_->secrets(with_bad));
    ASSERT_FALSE(refused) << name;
    EXPECT_TRUE(refused.error().to_string().starts_with("invalid customer secret name \"")) << refused.error().to_string();
  }
  std::vector<std::string> no_names;
  auto none = run(cluster_->secrets(no_names));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(api_.requests().size(), before);
}

TEST_F(KubernetesClusterTest, CompletedPodCleanupRunsEverySixtySeconds) {
  // The pods are created in a different order from the deletions expected below, so that result
  // cannot simply follow the creation order.
  for (const char* name : {"s1", "f1", "s2", "f2", "running"}) add_pod(name);
  add_pod("foreign-failed", std::nullopt);
  for (const char* name : {"s1", "s2"}) api_.set_phase(kNs, name, "Succeeded");
  for (const char* name : {"f1", "f2", "foreign-failed"}) api_.set_phase(kNs, name, "Failed");
  api_.set_phase(kNs, "running", "Running");

  // The first pass fails at its first listing: everything waits.
  api_.fail_next(1, 503);
  run(time_.advance(60s));
  ASSERT_TRUE(eventually([&] { return logs_.messages("completed pod cleanup failed").size() == 1; }));
  EXPECT_EQ(api_.pod_count(), 6u);

  const std::size_t before = api_.requests().size();
  // The failed pass does not end the schedule, and the next one runs after another 60 s.
  run(time_.advance(60s));
  // Of six pods four are removed: the running one is not finished, and the foreign one lacks the
  // managed-by label although it failed.
  ASSERT_TRUE(eventually([&] { return api_.pod_count() == 2; }));
  EXPECT_TRUE(api_.pod(kNs, "running"));
  EXPECT_TRUE(api_.pod(kNs, "foreign-failed"));
  std::vector<std::string> deleted;
  const auto seen = api_.requests();
  for (std::size_t i = before; i < seen.size(); ++i) {
    // The text after the last slash is the pod's name. Starting at `before` leaves out the
    // requests of the setup and of the failed pass.
    if (seen[i].method == "DELETE") deleted.push_back(seen[i].target.substr(seen[i].target.rfind('/') + 1));
  }
  EXPECT_EQ(deleted, (std::vector<std::string>{"f1", "f2", "s1", "s2"}));
  // The log accumulates over the test, so a count still at 1 means that the second pass reported
  // no failure.
  EXPECT_EQ(logs_.messages("completed pod cleanup failed").size(), 1u);
}

}  // namespace kubernetes_cluster_test
}  // namespace ostrel::sandbox::gke::kubernetes
