// The fake kubelet: a pod's program starts once the secrets its
// environment references exist, with those values and its bind address,
// and stops with the pod; Ready waits for the same secrets when asked.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "async/runtime.hpp"
#include "kube/client.hpp"
#include "support/fake_kube_api.hpp"

namespace ostrel::test {
namespace {

using nlohmann::json;

TEST(FakeKubelet, StartsAPodsProgramOnceItsSecretsExist) {
  FakeKubeApi api;
  api.hold_ready_for_secrets(true);
  FakeKubelet kubelet(api, {.argv = {"/bin/sh", "-c",
                                     "echo \"bind=$OSTREL_SPARE_BIND token=$OSTREL_SPARE_TOKEN plain=$PLAIN\"; "
                                     "exec sleep 1000"},
                            .bind_variable = "OSTREL_SPARE_BIND",
                            .port = "7102"});
  async::Runtime rt({.io_threads = 1});
  kube::Config config;
  config.server = api.server();
  std::ifstream ca(api.ca_file());
  config.ca_pem = std::string(std::istreambuf_iterator<char>(ca), {});
  config.token = Secret("fake-kube-token");
  auto client = *kube::Client::create(config);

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

}  // namespace
}  // namespace ostrel::test
