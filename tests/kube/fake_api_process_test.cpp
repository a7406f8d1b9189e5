// The fake API server's own binary: it reports where it listens, serves a
// client in this process and stops on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <iterator>

#include "async/runtime.hpp"
#include "kube/client.hpp"
#include "support/subprocess.hpp"

namespace ostrel::kube {
namespace {

TEST(FakeKubeApiProcess, ServesUntilStopped) {
  testing::Subprocess server({.argv = {OSTREL_BINARY_DIR "/fake_kube_api", "--token", "process-token"}});
  // The three lines come in one write: once "server" is there, so are the
  // port and CA lines before it.
  ASSERT_TRUE(server.wait_for_output("server https://127.0.0.1:")) << server.err();
  const std::string& out = server.out();
  auto line = [&](const std::string& key) {
    auto at = out.find(key + " ");
    auto end = out.find('\n', at);
    return out.substr(at + key.size() + 1, end - at - key.size() - 1);
  };
  ASSERT_TRUE(server.wait_for_output("\nserver https://127.0.0.1:" + line("port") + "\n"));
  Config config;
  config.server = line("server");
  std::ifstream ca(line("ca"));
  config.ca_pem = std::string(std::istreambuf_iterator<char>(ca), {});
  config.token = Secret("process-token");
  async::Runtime rt({.io_threads = 1});  // outlives the client's connections
  auto client = *Client::create(config);
  auto listed = rt.block_on(client->list_pods("ns", {}));
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_TRUE(listed->items.empty());
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0);
}

}  // namespace
}  // namespace ostrel::kube
