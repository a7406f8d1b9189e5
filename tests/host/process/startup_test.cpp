// Pieces of the host's start-up that need no running host: the reuse of a
// spare's prewarmed control-plane client, and the executor child's exit.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "control_plane/client/grpc.hpp"
#include "host/serve.hpp"
#include "host/startup.hpp"

namespace ostrel::host::process {
namespace {

namespace asio = boost::asio;
using control_plane::client::GrpcControlPlaneClient;

TEST(ConnectControlPlane, ReusesThePrewarmedClientOnlyForTheSameUrlByteForByte) {
  const std::string url = "http://127.0.0.1:7100";
  auto endpoint = control_plane::client::control_plane_endpoint(url);
  ASSERT_TRUE(endpoint) << endpoint.error().to_string();
  ActorHostConfig config;
  config.host_token = Secret("host-token");
  struct Case {
    std::string assigned;
    bool reused;
  } cases[] = {{url, true}, {url + "/", false}, {"http://localhost:7100", false}};
  for (auto& test : cases) {
    SCOPED_TRACE(test.assigned);
    // The client is built with the URL it was warmed for, and that text is what the assigned URL
    // is held against.
    auto prewarmed = std::make_shared<GrpcControlPlaneClient>(endpoint->channel().value(), url);
    config.control_plane_url = test.assigned;
    auto client = connect_control_plane(prewarmed, config);
    ASSERT_TRUE(client) << client.error().to_string();
    EXPECT_EQ(*client == prewarmed, test.reused);
  }
  // Without a spare the client is new, and connects only on its first call.
  config.control_plane_url = url;
  auto fresh = connect_control_plane(nullptr, config);
  ASSERT_TRUE(fresh) << fresh.error().to_string();
  EXPECT_TRUE((*fresh)->prewarmed_url().empty());
  // A URL that can't be parsed fails at once, before a call is made, and the front context names
  // the step that refused it.
  config.control_plane_url = "not a url";
  auto refused = connect_control_plane(nullptr, config);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().contexts().front(), "parse actor control-plane endpoint");
}

TEST(ExecutorExit, TheChildsExitStatusEndsTheHostWithItsText) {
  sys::SpawnOptions options;
  options.program = "/bin/sh";
  options.argv = {"sh", "-c", "exit 3"};
  auto child = sys::Child::spawn(options);
  ASSERT_TRUE(child) << child.error().to_string();
  asio::io_context io;
  // Nothing runs until run() drives the io_context on this thread. Calling get() before it would
  // block forever, as no other thread would complete the future.
  auto exited = asio::co_spawn(io, wait_for_executor_exit(std::make_shared<sys::Child>(std::move(*child))),
                               asio::use_future);
  io.run();
  Status status = exited.get();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().to_string(), "JavaScript actor executor exited with exit status: 3");
}

}  // namespace
}  // namespace ostrel::host::process
