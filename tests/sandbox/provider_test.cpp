/*
 * Runs a minimal provider through the coroutine helper run_task to pin down what SandboxProvider
 * answers when an implementation overrides just its three required methods. The provider is held
 * through an interface pointer, so wait_ready, create_spare and retire_spare land in the base
 * class defaults. Readiness succeeds by default, while both spare operations fail with the same
 * message.
 */
#include "sandbox/provider.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "support/run_task.hpp"

namespace ostrel::sandbox {
namespace {
namespace provider_test {

// A provider that defines only what every provider must, so the defaults of
// the interface answer the rest.
class HostsOnlyProvider final : public SandboxProvider {
 public:
  boost::asio::awaitable<Result<std::vector<std::string>>> stopped_spares(std::vector<SpareHandle>) override {
    co_return std::vector<std::string>{};
  }
  boost::asio::awaitable<Result<ActorHostHandle>> ensure_host(ActorHostRequest request) override {
    co_return ActorHostHandle{request.host_id, "http://h:1", request.region, std::nullopt, 1, std::nullopt};
  }
  boost::asio::awaitable<Result<HostTermination>> terminate_hosts(HostTerminationRequest) override {
    co_return HostTermination{"test", {}};
  }
};

using testing::run_task;

TEST(SandboxProviderTest, DefaultsRefuseSparesAndFindEveryHostReady) {
  const std::shared_ptr<SandboxProvider> provider = std::make_shared<HostsOnlyProvider>();
  EXPECT_TRUE(run_task(provider->wait_ready("h1")));

  auto created = run_task(provider->create_spare(SpareRequest{"spare-1", "img@sha256:0", "europe-west1-b", std::nullopt, {}}));
  // An ASSERT, since the next line reads the error, which a successful result does not hold.
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().to_string(), "provider does not support generic spares");

  auto retired = run_task(provider->retire_spare(SpareHandle{"http://s:9", Secret("t"), "spare-1", "r", "u", "c"}));
  ASSERT_FALSE(retired);
  EXPECT_EQ(retired.error().to_string(), "provider does not support generic spares");
}

}  // namespace provider_test
}  // namespace
}  // namespace ostrel::sandbox
