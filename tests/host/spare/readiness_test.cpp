/*
 * Checks the order in which activate_host drives a HostActivation: mark_ready first, then activate
 * for an assigned actor, whose epoch becomes the result. A failure in either step is returned as
 * it is.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "host/readiness.hpp"

namespace ostrel::host::process {
namespace {

namespace asio = boost::asio;

// Counts and records the calls and returns preset results; by default readiness succeeds and the
// epoch is 7.
class FakeActivation final : public HostActivation {
 public:
  asio::awaitable<Status> mark_ready() override {
    ++readied;
    co_return ready;
  }
  asio::awaitable<Result<std::uint64_t>> activate(actor::ActorKey actor) override {
    activated.push_back(std::move(actor));
    co_return epoch;
  }
  int readied = 0;
  Status ready;
  std::vector<actor::ActorKey> activated;
  Result<std::uint64_t> epoch = std::uint64_t{7};
};

struct ReadinessFixture : ::testing::Test {
  FakeActivation host;

  Result<std::uint64_t> run(std::optional<actor::ActorKey> assigned) {
    // A fresh context for each call lets a test run the activation twice against the same host.
    asio::io_context io;
    auto done = asio::co_spawn(io, activate_host(std::move(assigned), host), asio::use_future);
    io.run();
    return done.get();
  }
};

TEST_F(ReadinessFixture, WithoutAnAssignedActorOnlyReadinessRuns) {
  auto epoch = run(std::nullopt);
  ASSERT_TRUE(epoch) << epoch.error().to_string();
  // 0 is the result without an actor, so it must differ from the fake's 7.
  EXPECT_EQ(*epoch, 0u);
  EXPECT_EQ(host.readied, 1);
  EXPECT_TRUE(host.activated.empty());
}

TEST_F(ReadinessFixture, TheAssignedActorIsActivatedAfterReadinessAndGivesItsEpoch) {
  const actor::ActorKey key{"p", "counter", "a1"};
  auto epoch = run(key);
  ASSERT_TRUE(epoch) << epoch.error().to_string();
  EXPECT_EQ(*epoch, 7u);
  ASSERT_EQ(host.activated.size(), 1u);
  EXPECT_EQ(host.activated[0], key);
  host.epoch = fail("actor activation was not completed");
  auto failed = run(key);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "actor activation was not completed");
}

TEST_F(ReadinessFixture, AConnectionFailureStopsBeforeActivation) {
  host.ready = fail("actor executor disconnected before readiness");
  auto failed = run(actor::ActorKey{"p", "counter", "a1"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "actor executor disconnected before readiness");
  // The error alone would not prove that activation was skipped; the empty record does.
  EXPECT_TRUE(host.activated.empty());
}

}  // namespace
}  // namespace ostrel::host::process
