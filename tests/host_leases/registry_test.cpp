/*
 * Tests what the registry's base class adds on top of register_with_inventory, and the helpers
 * that go with it. The fake registry stores the arguments of each registration and returns a
 * preset answer, so the tests can compare what went in with what came out without any storage. The
 * run helper drives one coroutine to its end on a private context, which keeps the tests
 * synchronous. The remaining tests are tables for the activation inventory and the duration bounds
 * and need no registry.
 */
#include "host_leases/records.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace ostrel::host_leases {
namespace {

using actor::ActorKey;

// A registry that keeps what reached register_with_inventory and answers
// with what the test set, so that only the base class's chaining is tested.
class RecordingRegistry final : public HostLeaseRegistry {
 public:
  // One registration as it arrived. The lists stay optional so that a list never given can be told
  // from an empty one.
  struct Call {
    HostLeaseRequest request;
    std::optional<std::vector<ActorKey>> residents;
    std::optional<std::vector<ActorQueueInventory>> inventory;
  };

  // The arguments are taken by value, so the coroutine owns them and can move them into the
  // record. The call is stored before the answer is given, so a refused registration is recorded
  // as well.
  boost::asio::awaitable<Result<HostLease>> register_with_inventory(
      HostLeaseRequest request, std::optional<std::vector<ActorKey>> residents,
      std::optional<std::vector<ActorQueueInventory>> inventory) override {
    calls.push_back({std::move(request), std::move(residents), std::move(inventory)});
    co_return answer;
  }
  boost::asio::awaitable<Status> unregister(std::string, std::string) override { co_return Status{}; }

  // Returned by copy, so one value serves several calls until a test replaces it. Its 1500 differs
  // from the 500 that the test requests, which shows that the lease comes from here and is not
  // made up from the request.
  Result<HostLease> answer = HostLease{"h", "s", "r", 1500};
  std::vector<Call> calls;
};

// Runs the task on its own context until no work is left, then returns its result, or rethrows
// what the task threw. Objects that the task refers to need to live only until this returns.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

// Both shorter forms must end up in register_with_inventory with the request unchanged; they
// differ only in the residents they hand on.
TEST(HostLeaseRegistryTest, RegisterFormsPassTheRequestOnAndReturnTheAnswer) {
  RecordingRegistry registry;
  const HostLeaseRequest request{"h", "s", "r", 500};
  EXPECT_EQ(run(registry.register_lease(request)).value(), (HostLease{"h", "s", "r", 1500}));
  const std::vector<ActorKey> residents{{"p", "n", "i"}};
  ASSERT_TRUE(run(registry.register_with_residents(request, residents)));
  // Stops the test on a wrong count, because the calls are indexed below.
  ASSERT_EQ(registry.calls.size(), 2u);

  for (const auto& call : registry.calls) {
    EXPECT_EQ(call.request.id, "h");
    EXPECT_EQ(call.request.session_id, "s");
    EXPECT_EQ(call.request.route, "r");
    EXPECT_EQ(call.request.duration_ms, 500u);
    EXPECT_EQ(call.inventory, std::nullopt);  // neither form has a queue inventory
  }
  EXPECT_EQ(registry.calls[0].residents, std::nullopt);  // no list, not an empty one
  EXPECT_EQ(registry.calls[1].residents, residents);

  // From here the registry refuses, and the error must come through the shorter form with its text
  // and its kind intact.
  registry.answer = fail("storage unavailable", ErrorKind::unavailable);
  const auto refused = run(registry.register_lease(request));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "storage unavailable");
  EXPECT_TRUE(refused.error().is(ErrorKind::unavailable));
}

// The two lists are judged separately: a known resident list with no queue list gives a known
// `resident` and an unknown `waiting`, and the other way round.
TEST(HostLeaseRegistryTest, InventoryTellsAnAbsentListFromAnEmptyOne) {
  const ActorKey actor{"p", "n", "i"};
  const ActorKey other{"p", "n", "j"};
  const WaitingOperation a{"00000000-0000-4000-8000-000000000001", "increment"};
  const WaitingOperation b{"00000000-0000-4000-8000-000000000002", "read"};
  struct Case {
    const char* name;
    std::optional<std::vector<ActorKey>> residents;
    std::optional<std::vector<ActorQueueInventory>> inventory;
    ActivationInventory expected;
  };
  // In the last case actor queues a and other queues b then a, so the result is a, b, a: entries
  // of other actors count, and duplicates are kept.
  const Case cases[] = {
      {"nothing known", std::nullopt, std::nullopt, {std::nullopt, std::nullopt}},
      {"empty lists", std::vector<ActorKey>{}, std::vector<ActorQueueInventory>{}, {false, std::vector<WaitingOperation>{}}},
      {"resident", std::vector<ActorKey>{other, actor}, std::nullopt, {true, std::nullopt}},
      {"not resident", std::vector<ActorKey>{other}, std::nullopt, {false, std::nullopt}},
      {"every entry's waiting operations, in order",
       std::nullopt,
       std::vector<ActorQueueInventory>{{actor, {a}}, {other, {b, a}}},
       {std::nullopt, std::vector<WaitingOperation>{a, b, a}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(activation_inventory_for(actor, c.residents, c.inventory), c.expected);
  }
  EXPECT_EQ(to_json(activation_inventory_for(actor, std::nullopt, std::nullopt)),
            R"({"resident":null,"waiting":null})");
}

// The limits come from the constant, but the message spells out 60000, so changing kMaxDurationMs
// means changing this text too. An empty string stands for a valid duration.
TEST(HostLeaseRegistryTest, RequestDurationMustBeWithinItsBounds) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "host lease duration must be positive"},
      {1, ""},
      {HostLeaseRequest::kMaxDurationMs, ""},
      {HostLeaseRequest::kMaxDurationMs + 1, "host lease duration must not exceed 60000ms"},
  };
  for (const auto& [duration, error] : cases) {
    SCOPED_TRACE(duration);
    const Status valid = HostLeaseRequest{"h", "s", "r", duration}.validate_duration();
    EXPECT_EQ(valid ? std::string() : valid.error().to_string(), error);
  }
}

}  // namespace
}  // namespace ostrel::host_leases
