// Another client on the same configuration file: Debian's python3-kubernetes
// (for Debian's own /usr/bin/python3)
// lists, creates, deletes and watches pods on the fake API server, so the
// fake speaks what a real client expects.
#include <gtest/gtest.h>

#include "support/fake_kube_api.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::test {
namespace {

TEST(FakeKubeApiInterop, PythonKubernetesClient) {
  FakeKubeApi api;
  testing::TempDir dir("ostrel-kube-python");
  const std::string kubeconfig = dir.write("config", api.kubeconfig("fake-kube-token"));
  auto done = testing::run_to_completion(
      {.argv = {"/usr/bin/python3", OSTREL_SOURCE_DIR "/tests/kube/python_client.py", kubeconfig},
       .env = {{"PYTHONDONTWRITEBYTECODE", "1"}}},
      std::chrono::seconds(60));
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  const std::string& out = done.out;
  EXPECT_NE(out.find("listed 0 rv "), std::string::npos) << out;
  EXPECT_NE(out.find("created py-"), std::string::npos) << out;
  EXPECT_NE(out.find("selected 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("refused 409 Conflict\n"), std::string::npos) << out;
  EXPECT_NE(out.find("watched DELETED py-"), std::string::npos) << out;
  EXPECT_NE(out.find("left 0\n"), std::string::npos) << out;
  EXPECT_EQ(api.pod_count(), 0u);
}

}  // namespace
}  // namespace ostrel::test
