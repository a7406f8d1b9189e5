/*
 * Checks that HostSockets turns socket queries and effects into control-plane operations, and only
 * while the host may act. The fake authority decides the fence and the ownership and records what
 * was asked; the fake operations record each call and give a preset reply. Delivery goes through
 * the fence and the ownership check and then into publish, which checks the fence again. A refusal
 * at any of these steps must leave the list of calls unchanged.
 */
#include <gtest/gtest.h>

#include "host/http/fakes.hpp"

namespace ostrel::host {
namespace {

using testing::FakeAuthority;
using testing::FakeOperations;
using testing::run_sync;

const actor::ActorKey kActor{"proj", "counter", "a1"};

std::vector<actor::ActorSocketEffect> effects(std::string_view text) {
  // An effect list that does not parse fails the test here and yields an empty list, because
  // ASSERT macros cannot be used in a function that returns a value.
  auto parsed = actor::deserialize_socket_effects(text);
  EXPECT_TRUE(parsed) << parsed.error().to_string();
  return parsed ? *parsed : std::vector<actor::ActorSocketEffect>{};
}

constexpr std::string_view kSend =
    R"([{"type":"send","connection_id":"c1","message":{"type":"text","data":"hi"}}])";

// The tests keep their own pointers to both fakes, so they can change a reply or a refusal after
// HostSockets was built. The sockets member is declared last because it is initialised from the
// other two.
struct SocketsFixture : ::testing::Test {
  std::shared_ptr<FakeAuthority> authority = std::make_shared<FakeAuthority>();
  std::shared_ptr<FakeOperations> operations = std::make_shared<FakeOperations>();
  HostSockets sockets{authority, operations};
};

TEST_F(SocketsFixture, CountOnlyQuerySendsCountWithoutTheTag) {
  operations->reply = sockets::SocketOperationReply{sockets::SocketOperationReply::Count{7}};
  // The tag is given on purpose: count_only decides the kind of operation, and the reply's number
  // comes back as the other alternative of the result.
  auto result = run_sync(sockets.query(kActor, {.tag = "blue", .count_only = true}));
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(std::get<std::uint64_t>(*result), 7u);
  ASSERT_EQ(operations->calls.size(), 1u);
  EXPECT_EQ(operations->calls[0].second.type(), "count");
}

TEST_F(SocketsFixture, ConnectionsQueryPassesTheTagAndRefusesAPublishedReply) {
  operations->reply = sockets::SocketOperationReply{
      sockets::SocketOperationReply::Connections{{actor::ActorSocketConnection{"c1", nullptr, {"blue"}}}}};
  auto result = run_sync(sockets.query(kActor, {.tag = "blue", .count_only = false}));
  ASSERT_TRUE(result) << result.error().to_string();
  // Alternative 0 of the result is the connection list; the count is held as a std::uint64_t.
  EXPECT_EQ(std::get<0>(*result).size(), 1u);
  auto& op = std::get<sockets::SocketOperation::Connections>(operations->calls[0].second.value);
  EXPECT_EQ(op.tag, "blue");

  // A published reply answers neither kind of lookup, so the query must turn it into an error
  // although the operation itself succeeded.
  operations->reply = sockets::SocketOperationReply{sockets::SocketOperationReply::Published{}};
  auto refused = run_sync(sockets.query(kActor, {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "unexpected connection lookup reply");
}

TEST_F(SocketsFixture, PublishOfAnEmptyListSendsNothingButStillChecksTheFence) {
  EXPECT_TRUE(run_sync(sockets.publish(kActor, {})));
  EXPECT_TRUE(operations->calls.empty());
  // The same empty list now fails, which shows that the fence is asked before the list is found to
  // be empty.
  authority->fence = fail("host session has no confirmed live lease");
  auto fenced = run_sync(sockets.publish(kActor, {}));
  ASSERT_FALSE(fenced);
  EXPECT_EQ(fenced.error().to_string(), "host session has no confirmed live lease");
}

TEST_F(SocketsFixture, AFencedHostSendsNoQueryOrPublish) {
  authority->fence = fail("host lease is not confirmed yet");
  EXPECT_FALSE(run_sync(sockets.query(kActor, {})));
  EXPECT_FALSE(run_sync(sockets.publish(kActor, effects(kSend))));
  // Delivery stops at the fence too: the ownership check comes after it, so its record stays empty
  // below.
  EXPECT_FALSE(run_sync(sockets.deliver_effects(effects(kSend), kActor, "h1", 3)));
  EXPECT_TRUE(operations->calls.empty());
  EXPECT_TRUE(authority->ownership_checks.empty());
}

TEST_F(SocketsFixture, PublishTakesAnyReplyAsDelivered) {
  // A count is no natural answer to a publish, yet it passes: the kind of reply is not looked at,
  // and only an error makes publish fail.
  operations->reply = sockets::SocketOperationReply{sockets::SocketOperationReply::Count{1}};
  EXPECT_TRUE(run_sync(sockets.publish(kActor, effects(kSend))));
  ASSERT_EQ(operations->calls.size(), 1u);
  EXPECT_EQ(operations->calls[0].second.type(), "publish");
  operations->reply = fail("control plane unreachable");
  auto failed = run_sync(sockets.publish(kActor, effects(kSend)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "control plane unreachable");
}

TEST_F(SocketsFixture, DeliverChecksOwnershipAtTheEpochBeforePublishing) {
  EXPECT_TRUE(run_sync(sockets.deliver_effects(effects(kSend), kActor, "h1", 3)));
  ASSERT_EQ(authority->ownership_checks.size(), 1u);
  // The host id and the epoch reach the authority as the caller gave them.
  EXPECT_EQ(authority->ownership_checks[0], (std::pair<std::string, std::uint64_t>{"h1", 3}));
  EXPECT_EQ(authority->fence_checks, 2);  // delivery, then the publish itself
  // The fence still passes here, so the refusal can come only from the ownership check.
  authority->ownership = fail("actor ownership changed");
  auto refused = run_sync(sockets.deliver_effects(effects(kSend), kActor, "h1", 3));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "actor ownership changed");
  // Still the one call of the first delivery; the refused one added none.
  EXPECT_EQ(operations->calls.size(), 1u);
}

// The one object serves the executor connection and the dispatcher through
// their interfaces, with the same fence and forwarding.
TEST_F(SocketsFixture, ServesAsTheExecutorConnectionsSourceAndPublisher) {
  auto shared = std::make_shared<HostSockets>(authority, operations);
  // These conversions compile only if HostSockets implements each interface. All three pointers
  // share one object, so a fence set later holds whichever of them is used.
  std::shared_ptr<actor::executor_connection::HostSockets> both = shared;
  std::shared_ptr<actor::executor_connection::ActorSocketPublisher> publisher = shared;
  std::shared_ptr<actor::ActorSocketSource> source = shared;
  EXPECT_TRUE(run_sync(publisher->publish(kActor, effects(kSend))));
  operations->reply = sockets::SocketOperationReply{sockets::SocketOperationReply::Count{2}};
  auto counted = run_sync(source->query(kActor, {.tag = std::nullopt, .count_only = true}));
  ASSERT_TRUE(counted) << counted.error().to_string();
  EXPECT_EQ(std::get<std::uint64_t>(*counted), 2u);
  // The two calls arrive in the order in which they were made, although they came through
  // different interfaces.
  ASSERT_EQ(operations->calls.size(), 2u);
  EXPECT_EQ(operations->calls[0].second.type(), "publish");
  EXPECT_EQ(operations->calls[1].second.type(), "count");
  authority->fence = fail("host lease is not confirmed yet");
  EXPECT_FALSE(run_sync(both->publish(kActor, effects(kSend))));
  EXPECT_EQ(operations->calls.size(), 2u);
}

TEST_F(SocketsFixture, InvalidEffectsAreRefusedBeforeAnyCommand) {
  const auto invalid = effects(R"([{"type":"close","connection_id":"c1","code":999,"reason":""}])");
  // The effect has to survive parsing. With an empty list there would be nothing to refuse, and
  // validation would not be tested.
  ASSERT_EQ(invalid.size(), 1u);
  // The expected text is taken from the validator itself, so publish and delivery must pass its
  // error on without adding context, and a reworded message does not break the test.
  const Status expected = actor::validate_socket_effects(invalid);
  ASSERT_FALSE(expected);
  auto published = run_sync(sockets.publish(kActor, invalid));
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().to_string(), expected.error().to_string());
  auto delivered = run_sync(sockets.deliver_effects(invalid, kActor, "h1", 3));
  ASSERT_FALSE(delivered);
  EXPECT_EQ(delivered.error().to_string(), expected.error().to_string());
  EXPECT_TRUE(operations->calls.empty());
}

TEST_F(SocketsFixture, QueryErrorsOfTheControlPlaneComeBackUnchanged) {
  // The error arrives in place of a reply, so it must be passed on before the kind of reply is
  // examined.
  operations->reply = fail("control plane unreachable");
  auto failed = run_sync(sockets.query(kActor, {.tag = std::nullopt, .count_only = false}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "control plane unreachable");
  // Without a tag the lookup asks for all connections.
  ASSERT_EQ(operations->calls.size(), 1u);
  // The tag must be absent, not an empty string, which would be a tag value of its own.
  EXPECT_FALSE(std::get<sockets::SocketOperation::Connections>(operations->calls[0].second.value).tag);
}

}  // namespace
}  // namespace ostrel::host
