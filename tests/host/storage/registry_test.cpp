#include <gtest/gtest.h>

#include "async/task.hpp"
#include "host/storage/storage_fixture.hpp"

namespace ostrel::host {
namespace {
namespace registry_test {

using host_leases::ActivationInventory;
using host_leases::ActorQueueInventory;
using host_leases::HostLease;
using host_leases::WaitingOperation;
using testing::BucketOp;
using testing::FaultKind;

constexpr const char* kLate = "host lease response arrived after the safe lease window";

class RegistryTest : public HostStorageFixture {
 protected:
  // Registers with the owner write held while the storage's monotonic time
  // moves by `during`.
  Result<HostLease> register_slowly(std::chrono::nanoseconds during, const actor::ActorKey& actor = kActor,
                                   std::uint64_t duration_ms = kLeaseMs) {
    faults_->inject({.kind = FaultKind::hang, .op = BucketOp::compare_and_swap, .prefix = owner_key(actor),
                     .times = 1});
    return run([&]() -> boost::asio::awaitable<Result<HostLease>> {
      auto task = async::spawn(co_await boost::asio::this_coro::executor, storage_->register_lease(request(duration_ms)));
      co_await faults_->wait_hanging();
      skew(during);
      faults_->release_hangs();
      co_return joined(co_await task.join());
    }());
  }
};

// The window is 5 s short of the lease, counted from before the record was
// written: a write that took the whole window confirms nothing.
TEST_F(RegistryTest, TheSafeWindowStartsBeforeTheWrite) {
  const struct {
    const char* what;
    std::chrono::nanoseconds during;
    const char* registered;
  } cases[] = {
      {"a write returning just inside the window", 25s - 1ms, "ok"},
      {"a write returning 25 s after the start", 25s, kLate},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const actor::ActorKey actor{"demo", "window", "w" + std::to_string(++n)};
    fresh_stack(actor);
    const int notified = observer_->count;
    auto lease = register_slowly(c.during, actor);
    EXPECT_EQ(outcome(lease), c.registered);
    EXPECT_EQ(stored(actor).lease.session_id, kSession) << "the record holds the new lease either way";
    if (lease) {
      EXPECT_EQ(outcome(storage_->ensure_authority()), "ok");
      skew(1ms);  // now start + 25 s
      EXPECT_EQ(outcome(storage_->ensure_authority()), "host session has no confirmed live lease");
      EXPECT_EQ(observer_->count, notified + 1);
    } else {
      EXPECT_EQ(outcome(storage_->ensure_authority()), "host lease is not confirmed yet");
      EXPECT_EQ(outcome(run(storage_->register_lease(request()))), "host session is permanently fenced");
      EXPECT_EQ(observer_->count, notified);
    }
  }
}

TEST_F(RegistryTest, ALeaseOfFiveSecondsOrLessIsNeverConfirmed) {
  int n = 0;
  for (std::uint64_t duration : {std::uint64_t{5000}, std::uint64_t{1}}) {
    SCOPED_TRACE(duration);
    const actor::ActorKey actor{"demo", "short", "s" + std::to_string(++n)};
    fresh_stack(actor);
    EXPECT_EQ(outcome(run(storage_->register_lease(request(duration)))), kLate);
    EXPECT_EQ(outcome(run(storage_->register_lease(request()))), "host session is permanently fenced");
  }
}

// Renewals move the window forward from their own start; one that confirms
// too late fences the session, and every registration after it fails.
TEST_F(RegistryTest, RenewalsMoveTheWindowUntilOneArrivesLate) {
  confirm();
  skew(20s);
  ASSERT_EQ(outcome(run(storage_->register_lease(request()))), "ok");
  skew(24s);  // 44 s after the first start, 24 s after the renewal's
  EXPECT_EQ(outcome(storage_->ensure_authority()), "ok");
  ASSERT_EQ(outcome(run(storage_->register_lease(request()))), "ok");  // open until 69 s

  // A renewal asking for 10 s, answered 6 s after it started: its window
  // (5 s) has passed although the previous one is still open.
  EXPECT_EQ(outcome(register_slowly(6s, kActor, 10'000)), kLate);
  EXPECT_EQ(outcome(storage_->ensure_authority()), "host session has no confirmed live lease");
  EXPECT_EQ(outcome(run(storage_->register_lease(request()))), "host session has no confirmed live lease");
  EXPECT_EQ(outcome(storage_->current_lease()), "host session has no confirmed live lease");
}

// A renewal writes the inventory it is given: absent members for absent
// lists, `resident` false and `waiting` empty for empty ones.
TEST_F(RegistryTest, AbsentAndEmptyInventoriesDiffer) {
  confirm();
  EXPECT_EQ(stored().inventory, ActivationInventory{}) << "the first record's inventory is empty";
  const WaitingOperation one{"00000000-0000-4000-8000-000000000001", "increment"};
  const WaitingOperation two{"00000000-0000-4000-8000-000000000002", "reset"};
  const struct {
    const char* what;
    std::optional<std::vector<actor::ActorKey>> residents;
    std::optional<std::vector<ActorQueueInventory>> waiting;
    ActivationInventory written;
  } cases[] = {
      {"both absent", std::nullopt, std::nullopt, {std::nullopt, std::nullopt}},
      {"both empty", std::vector<actor::ActorKey>{}, std::vector<ActorQueueInventory>{},
       {false, std::vector<WaitingOperation>{}}},
      {"the actor resident, two queues", std::vector<actor::ActorKey>{kActor},
       std::vector<ActorQueueInventory>{{kActor, {one}}, {kActor, {two}}},
       {true, std::vector<WaitingOperation>{one, two}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto lease = run(storage_->register_with_inventory(request(), c.residents, c.waiting));
    ASSERT_TRUE(lease) << lease.error().to_string();
    EXPECT_EQ(stored().inventory, c.written);
    EXPECT_EQ(storage_->current_lease().value(), *lease);
  }
}

// Refused registrations change nothing: no write, no lease, no window.
TEST_F(RegistryTest, ScopeRefusals) {
  const actor::ActorKey other{"demo", "counter", "a2"};
  using Residents = std::optional<std::vector<actor::ActorKey>>;
  using Waiting = std::optional<std::vector<ActorQueueInventory>>;
  const struct {
    const char* what;
    host_leases::HostLeaseRequest request;
    Residents residents;
    Waiting waiting;
    const char* message;
  } cases[] = {
      {"another session", request(kLeaseMs, "s-9"), std::nullopt, std::nullopt, "host lease scope mismatch"},
      {"another host", {"h-9", kSession, "http://h-9:7101", kLeaseMs}, std::nullopt, std::nullopt,
       "host lease scope mismatch"},
      {"two residents, both the actor", request(), std::vector<actor::ActorKey>{kActor, kActor}, std::nullopt,
       "resident actor scope mismatch"},
      {"a resident of another actor", request(), std::vector<actor::ActorKey>{other}, std::nullopt,
       "resident actor scope mismatch"},
      {"a queue of another actor", request(), std::nullopt,
       std::vector<ActorQueueInventory>{{kActor, {}}, {other, {}}}, "inventory actor scope mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcome(run(storage_->register_with_inventory(c.request, c.residents, c.waiting))), c.message);
  }
  storage_ = make_storage(std::nullopt);
  EXPECT_EQ(outcome(run(storage_->register_lease(request()))), "host actor identity missing");
  EXPECT_EQ(faults_->count(BucketOp::compare_and_swap), 0u);
  EXPECT_EQ(outcome(storage_->ensure_authority()), "host lease is not confirmed yet");
}

// The scope is checked before the permit: a mismatch is answered while
// another registration holds it, and unregister of another session leaves
// the storage running.
TEST_F(RegistryTest, AScopeMismatchDoesNotWaitForThePermit) {
  faults_->inject({.kind = FaultKind::hang, .op = BucketOp::compare_and_swap, .prefix = owner_key(), .times = 1});
  auto held = run([&]() -> boost::asio::awaitable<Result<HostLease>> {
    auto first = async::spawn(co_await boost::asio::this_coro::executor, storage_->register_lease(request()));
    co_await faults_->wait_hanging();
    EXPECT_EQ(outcome(co_await storage_->register_lease(request(kLeaseMs, "s-9"))), "host lease scope mismatch");
    EXPECT_EQ(outcome(co_await storage_->unregister(kHost, "s-9")), "host lease scope mismatch");
    EXPECT_EQ(faults_->hanging(), 1u) << "the first registration still holds the permit";
    faults_->release_hangs();
    co_return joined(co_await first.join());
  }());
  EXPECT_EQ(outcome(held), "ok");
  EXPECT_EQ(outcome(storage_->ensure_authority()), "ok") << "the storage was not finished";
}

}  // namespace registry_test
}  // namespace
}  // namespace ostrel::host
