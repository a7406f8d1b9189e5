// The fake kubelet: a pod's program starts once the secrets its
// environment references exist, with those values and its bind address,
// and stops with the pod; Ready waits for the same secrets when asked. With
// the probe on, the pod's readiness follows its exec probe, a program that
// ends fails its pod, and a deleted pod's program group is stopped.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "async/runtime.hpp"
#include "kube/client.hpp"
#include "support/fake_kube_api.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::test {
namespace {

using nlohmann::json;

// A client of the fake API server with its token.
std::shared_ptr<const kube::Client> kubelet_test_client(const FakeKubeApi& api) {
  kube::Config config;
  config.server = api.server();
  std::ifstream ca(api.ca_file());
  config.ca_pem = std::string(std::istreambuf_iterator<char>(ca), {});
  config.token = Secret("fake-kube-token");
  return *kube::Client::create(config);
}

TEST(FakeKubelet, StartsAPodsProgramOnceItsSecretsExist) {
  FakeKubeApi api;
  api.hold_ready_for_secrets(true);
  FakeKubelet kubelet(api, {.argv = {"/bin/sh", "-c",
                                     "echo \"bind=$OSTREL_SPARE_BIND token=$OSTREL_SPARE_TOKEN plain=$PLAIN\"; "
                                     "exec sleep 1000"},
                            .bind_variable = "OSTREL_SPARE_BIND",
                            .port = "7102"});
  async::Runtime rt({.io_threads = 1});
  auto client = kubelet_test_client(api);

  json pod = {{"metadata", {{"name", "spare-a"}}},
              {"spec",
               {{"containers",
                 json::array({{{"name", "main"},
                               {"image", "busybox"},
                               {"env", json::array({{{"name", "PLAIN"}, {"value", "v"}},
                                                    {{"name", "OSTREL_SPARE_TOKEN"},
                                                     {"valueFrom", {{"secretKeyRef", {{"name", "spare-a-token"}, {"key", "token"}}}}}}})}}})}}}};
  auto created = rt.block_on(client->create_pod("ns", pod));
  ASSERT_TRUE(created) << created.error().to_string();
  api.set_ready("ns", "spare-a", true);
  EXPECT_TRUE(kubelet.running().empty());
  EXPECT_EQ(kube::pod_condition(*api.pod("ns", "spare-a"), "Ready"), std::nullopt);

  json secret = {{"metadata",
                  {{"name", "spare-a-token"},
                   {"ownerReferences", json::array({{{"apiVersion", "v1"}, {"kind", "Pod"}, {"name", "spare-a"},
                                                     {"uid", *kube::object_uid(*created)}}})}}},
                 {"data", {{"token", "c2VjcmV0LXZhbHVl"}}}};
  ASSERT_TRUE(rt.block_on(client->create_secret("ns", secret)));
  EXPECT_EQ(kube::pod_condition(*api.pod("ns", "spare-a"), "Ready"), "True");
  EXPECT_EQ(kubelet.running(), std::vector<std::string>{"spare-a"});
  EXPECT_TRUE(kubelet.wait_for_output("spare-a", "bind=127.0.0.2:7102 token=secret-value plain=v\n"));

  ASSERT_TRUE(rt.block_on(client->delete_pod("ns", "spare-a", kube::object_uid(*created))));
  EXPECT_TRUE(kubelet.running().empty());
  EXPECT_FALSE(api.secret("ns", "spare-a-token"));
}

// Polls `done` (bounded only so that a hang fails).
template <class F>
bool kubelet_eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(FakeKubelet, TheProbeMarksReadinessAndAnEndedProgramFailsItsPod) {
  FakeKubeApi api;
  testing::TempDir control;
  const std::string ctl = control.path().string();
  // Each step waits for a file the test creates.
  const std::string script =
      "echo \"bind=$BIND scratch=$SCRATCH\"; "
      "until [ -e \"$CTL/ready\" ]; do sleep 0.02; done; touch \"$SCRATCH/ready\"; "
      "until [ -e \"$CTL/unready\" ]; do sleep 0.02; done; rm \"$SCRATCH/ready\"; "
      "until [ -e \"$CTL/exit\" ]; do sleep 0.02; done; "
      "sleep 1000 & echo \"child=$!\"; trap 'exit 0' TERM; "
      "until [ -e \"$CTL/stop\" ]; do sleep 0.02; done; exit 3";
  FakeKubelet kubelet(api, {.argv = {"/bin/sh", "-c", script},
                            .env = {{"BIND", "{ip}:7102"}, {"SCRATCH", "{tmp}"}, {"CTL", ctl}},
                            .probe = true,
                            .probe_period = std::chrono::milliseconds(20)});
  async::Runtime rt({.io_threads = 1});
  auto client = kubelet_test_client(api);
  auto pod_named = [](const std::string& name) {
    return json{{"metadata", {{"name", name}}},
                {"spec",
                 {{"containers",
                   json::array({{{"name", "main"},
                                 {"image", "busybox"},
                                 {"readinessProbe",
                                  {{"exec", {{"command", json::array({"/usr/bin/test", "-f", "/tmp/ready"})}}},
                                   {"failureThreshold", 2}}}}})}}}};
  };
  auto ready = [&](const std::string& name) { return kube::pod_condition(*api.pod("ns", name), "Ready"); };
  auto phase = [&](const std::string& name) { return api.pod("ns", name)->at("status").value("phase", ""); };
  auto touch = [&](const std::string& name) { std::ofstream(control.path() / name) << ""; };

  ASSERT_TRUE(rt.block_on(client->create_pod("ns", pod_named("spare-a"))));
  ASSERT_TRUE(kubelet_eventually([&] { return kubelet.output("spare-a").find("scratch=") != std::string::npos; }));
  const std::string out = kubelet.output("spare-a");
  EXPECT_NE(out.find("bind=127.0.0.2:7102 scratch=/tmp/ostrel-kubelet-"), std::string::npos) << out;
  EXPECT_EQ(ready("spare-a"), std::nullopt);  // the probe has not passed

  touch("ready");
  EXPECT_TRUE(kubelet_eventually([&] { return ready("spare-a") == "True"; }));
  EXPECT_EQ(phase("spare-a"), "Running");
  touch("unready");  // the probe fails from now on: not ready after two failures
  EXPECT_TRUE(kubelet_eventually([&] { return ready("spare-a") == "False"; }));
  touch("exit");
  ASSERT_TRUE(kubelet_eventually([&] { return kubelet.output("spare-a").find("child=") != std::string::npos; }));
  touch("stop");  // exits with status 3
  EXPECT_TRUE(kubelet_eventually([&] { return phase("spare-a") == "Failed"; }));
  EXPECT_EQ(kubelet.running(), std::vector<std::string>{"spare-a"});  // until the pod goes

  // A deleted pod's program gets SIGTERM, and what it left in its group is killed.
  std::filesystem::remove(control.path() / "stop");
  ASSERT_TRUE(rt.block_on(client->create_pod("ns", pod_named("spare-b"))));
  ASSERT_TRUE(kubelet_eventually([&] { return kubelet.output("spare-b").find("child=") != std::string::npos; }));
  const std::string b_out = kubelet.output("spare-b");
  const pid_t child = std::stoi(b_out.substr(b_out.find("child=") + 6));
  const pid_t program = kubelet.started_pids().at(1);
  ASSERT_TRUE(rt.block_on(client->delete_pod("ns", "spare-b", std::nullopt)));
  EXPECT_EQ(kubelet.running(), std::vector<std::string>{"spare-a"});
  EXPECT_TRUE(kubelet_eventually([&] { return !testing::process_alive(program) && !testing::process_alive(child); }));
}

}  // namespace
}  // namespace ostrel::test
