#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/log.hpp"
#include "host/http/fakes.hpp"
#include "host/readiness.hpp"

namespace ostrel::host::process {
namespace {

namespace asio = boost::asio;

class FakeActivation final : public FirstActivation {
 public:
  asio::awaitable<Status> activate(actor::ActorKey actor) const override {
    activated.push_back(std::move(actor));
    co_return result;
  }
  mutable std::vector<actor::ActorKey> activated;
  Status result;
};

// The connection's side: takes one request and answers it as told.
enum class Answer { names, error, drop };

asio::awaitable<void> connection_task(async::Receiver<ReadinessRequestBox> requests, Answer answer,
                                      std::shared_ptr<HostSockets> expected) {
  auto request = co_await requests.recv();
  if (!request) co_return;
  EXPECT_EQ((*request)->sockets, expected);
  EXPECT_EQ((*request)->publisher, expected);
  if (answer == Answer::names) (*request)->reply.send(std::vector<std::string>{"counter", "chat"});
  if (answer == Answer::error) (*request)->reply.send(fail("executor refused the host"));
  // Answer::drop: the request (and its reply) is dropped here.
}

struct ReadinessFixture : ::testing::Test {
  std::shared_ptr<HostSockets> sockets = std::make_shared<HostSockets>(
      std::make_shared<testing::FakeAuthority>(), std::make_shared<testing::FakeOperations>());
  FakeActivation host;

  Status run(Answer answer, std::optional<actor::ActorKey> assigned, bool close_first = false) {
    asio::io_context io;
    auto [sender, receiver] = async::channel<ReadinessRequestBox>(4);
    if (close_first)
      receiver = {};
    else
      asio::co_spawn(io, connection_task(std::move(receiver), answer, sockets), asio::detached);
    auto done =
        asio::co_spawn(io, activate_host(std::move(assigned), sender, host, sockets), asio::use_future);
    io.run();
    return done.get();
  }
};

TEST_F(ReadinessFixture, WithoutAnAssignedActorOnlyReadinessRuns) {
  std::string logs;
  log::capture_for_tests(&logs, false, "info");
  EXPECT_TRUE(run(Answer::names, std::nullopt));
  log::capture_for_tests(nullptr, false, "info");
  EXPECT_TRUE(host.activated.empty());
  EXPECT_NE(logs.find(R"("actor_names":"[\"counter\", \"chat\"]")"), std::string::npos) << logs;
}

TEST_F(ReadinessFixture, TheAssignedActorIsActivatedAfterReadiness) {
  const actor::ActorKey key{"p", "counter", "a1"};
  EXPECT_TRUE(run(Answer::names, key));
  ASSERT_EQ(host.activated.size(), 1u);
  EXPECT_EQ(host.activated[0], key);
  host.result = fail("actor activation was not completed");
  auto failed = run(Answer::names, key);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "actor activation was not completed");
}

TEST_F(ReadinessFixture, ConnectionFailuresStopBeforeActivation) {
  const actor::ActorKey key{"p", "counter", "a1"};
  std::string logs;
  log::capture_for_tests(&logs, false, "info");
  EXPECT_EQ(run(Answer::drop, key).error().to_string(), "actor executor disconnected before readiness");
  EXPECT_EQ(run(Answer::error, key).error().to_string(), "executor refused the host");
  auto stopped = run(Answer::names, key, /*close_first=*/true);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().contexts().front(), "actor executor stopped");
  log::capture_for_tests(nullptr, false, "info");
  EXPECT_TRUE(host.activated.empty());
  EXPECT_EQ(logs.find("customer JavaScript process attached"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::host::process
