/*
 * Checks when the host storage lets an operation through and which refusal it gives otherwise. The
 * tests share the fixture's storage, session token, fault-injecting bucket and movable clock:
 * confirm() opens a lease window, skew() moves time against it, and cancelling the token closes
 * the fence for good. Outcomes are compared as text, "ok" or the error message, so the order of
 * the checks inside an operation shows in which message wins. Hung bucket reads let a test close
 * the window in the middle of an operation.
 */
#include <gtest/gtest.h>

#include <limits>

#include "async/task.hpp"
#include "host/storage/storage_fixture.hpp"

namespace ostrel::host {
namespace {
namespace fence_test {

using testing::BucketOp;
using testing::FaultKind;

// The tests compare these texts for equality, so a reworded refusal in the storage has to be
// changed here too.
constexpr const char* kUnconfirmed = "host lease is not confirmed yet";
constexpr const char* kNoLiveLease = "host session has no confirmed live lease";
constexpr const char* kPermanent = "host session is permanently fenced";

class FenceTest : public HostStorageFixture {};

// The four states of the fence, each reached on a storage of its own.
TEST_F(FenceTest, StateMachine) {
  // The window is half-open: 25s - 1ns after the registration still gives "ok", exactly 25s is
  // refused. Cancellation outranks the other refusals, so the unconfirmed and the expired row both
  // expect kPermanent once the token is cancelled.
  const struct {
    const char* what;
    bool confirm;
    std::chrono::nanoseconds after;  // moved after the registration
    bool cancel;
    const char* expected;
  } cases[] = {
      {"unconfirmed", false, 0ns, false, kUnconfirmed},
      {"unconfirmed, token cancelled", false, 0ns, true, kPermanent},
      {"live, just before safe-until", true, 25s - 1ns, false, "ok"},
      {"safe-until equal to now", true, 25s, false, kNoLiveLease},
      {"past safe-until", true, 40s, false, kNoLiveLease},
      {"live, token cancelled", true, 0ns, true, kPermanent},
      {"fenced, token cancelled", true, 25s, true, kPermanent},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row needs a storage without history, under its own key f1, f2 and so on, because a
    // fence closed by one row would otherwise refuse the next.
    storage_ = make_storage(actor::ActorKey{"demo", "fence", "f" + std::to_string(++n)});
    if (c.confirm) confirm();
    skew(c.after);
    if (c.cancel) session_.cancel();
    EXPECT_EQ(outcome(storage_->ensure_authority()), c.expected);
    skew(-c.after);  // the fenced flag is sticky: going back opens nothing
    // In the 40s row the clock is back at the moment of registration, inside the window, and the
    // refusal must still stand. In the live row the same move must leave "ok" as it was.
    EXPECT_EQ(outcome(storage_->ensure_authority()), c.expected);
  }
}

// Before the first registration every operation is refused by the fence,
// after its actor and host checks.
TEST_F(FenceTest, EveryOperationChecksScopeThenFence) {
  const actor::ActorKey other{"demo", "counter", "a2"};
  const actor::ActorKey invalid{"", "counter", "a1"};
  auto refusals = [&](const actor::ActorKey& actor, const std::string& host) {
    const HostId id{host};
    std::vector<std::string> out;
    out.push_back(outcome(run(storage_->acquire_actor(actor, id))));
    out.push_back(outcome(run(storage_->verify_actor_ownership(actor, id, 1))));
    out.push_back(outcome(run(storage_->load_actor_state(actor, id, 1))));
    out.push_back(outcome(run(storage_->prepare_state_write(actor, id, 1, 0))));
    return out;
  };
  // The 4 matches the number of operations pushed by refusals(); an operation added there needs it
  // raised.
  auto all = [](std::string message) { return std::vector<std::string>(4, message); };
  EXPECT_EQ(refusals(kActor, kHost), all(kUnconfirmed));
  // No lease is confirmed in this test, so a mismatch message instead of kUnconfirmed shows that
  // the scope check runs before the fence.
  EXPECT_EQ(refusals(other, kHost), all("actor identity mismatch"));
  EXPECT_EQ(refusals(kActor, "h-9"), all("host storage scope mismatch"));
  // This key is not the storage's own either, so getting the validation message shows that
  // validation precedes the identity comparison.
  EXPECT_EQ(refusals(invalid, kHost), all(outcome(invalid.validate())));
  EXPECT_EQ(outcome(run(storage_->read_sqlite(kActor, payload::Bytes::copy_of("{}")))), kUnconfirmed);
  EXPECT_EQ(outcome(run(storage_->read_sqlite(other, payload::Bytes::copy_of("{}")))), "actor identity mismatch");
  EXPECT_EQ(outcome(storage_->current_lease()), kUnconfirmed);
  EXPECT_TRUE(faults_->calls().empty()) << "nothing reached the bucket";
}

// The first acquisition after the first registration is the registration's
// own, without a read; the next one reads the record.
TEST_F(FenceTest, ThePendingActivationIsUsedOnce) {
  confirm();
  // Taken after confirm(), so that reads made by the registration itself do not count against the
  // acquisition.
  const std::size_t gets = faults_->count(BucketOp::get);
  auto first = run(storage_->acquire_actor(kActor, HostId{kHost}));
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->owner_epoch, 1u);
  EXPECT_EQ(first->state_version, 0u);
  EXPECT_FALSE(first->snapshot);
  EXPECT_EQ(faults_->count(BucketOp::get), gets) << "the pending activation needs no read";

  auto second = run(storage_->acquire_actor(kActor, HostId{kHost}));
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(second->owner_epoch, 1u);
  EXPECT_EQ(calls(BucketOp::get, owner_key()), 1u) << "the second acquisition reads the record";
}

// Each operation that waits on storage checks the fence again afterwards:
// a result is refused when the window closed while the bucket held the call.
TEST_F(FenceTest, AfterChecksRefuseAResultWhenTheWindowClosedMeanwhile) {
  const HostId host{kHost};
  // Drops the value of a result, so that operations with different result types fit the table's
  // one signature.
  auto status_of = [](auto result) -> Status { return result ? Status{} : std::unexpected(result.error()); };
  const struct {
    const char* what;
    // The coroutine lambdas reach their captures through the closure stored here, so the table
    // must outlive every awaitable made from it.
    std::function<boost::asio::awaitable<Status>(const actor::ActorKey&)> op;
  } cases[] = {
      {"acquire_actor",
       [&](const actor::ActorKey& a) -> boost::asio::awaitable<Status> {
         co_return status_of(co_await storage_->acquire_actor(a, host));
       }},
      {"verify_actor_ownership", [&](const actor::ActorKey& a) { return storage_->verify_actor_ownership(a, host, 1); }},
      {"load_actor_state",
       [&](const actor::ActorKey& a) -> boost::asio::awaitable<Status> {
         co_return status_of(co_await storage_->load_actor_state(a, host, 1));
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const actor::ActorKey actor{"demo", "after", "c" + std::to_string(++n)};
    fresh_stack(actor);
    confirm();
    // Were the activation still pending, the acquire_actor row would be served without a get and
    // never reach the hang injected below.
    ASSERT_TRUE(run(storage_->acquire_actor(actor, host)));  // takes the pending activation
    EXPECT_EQ(outcome(run(c.op(actor))), "ok") << "passes while the window is open";

    faults_->inject({.kind = FaultKind::hang, .op = BucketOp::get, .prefix = owner_key(actor), .times = 1});
    Status result = run([&]() -> boost::asio::awaitable<Status> {
      // Spawned rather than awaited, because this same coroutine has to move the clock and release
      // the held read.
      auto task = async::spawn(co_await boost::asio::this_coro::executor, c.op(actor));
      // The clock may move only once the read is held, when the operation is past its first check.
      // Moved earlier, that first check would refuse and the later one would go untested.
      co_await faults_->wait_hanging();
      EXPECT_EQ(outcome(storage_->ensure_authority()), "ok") << "still open while the read is held";
      skew(25s);
      faults_->release_hangs();
      co_return joined(co_await task.join());
    }());
    EXPECT_EQ(outcome(result), kNoLiveLease);
  }
}

// prepare_state_write waits on no bucket call; its check after building
// the plan still refuses when the window closed after its first check.
TEST_F(FenceTest, PrepareChecksTheFenceAfterThePlan) {
  confirm();
  auto plan = run(storage_->prepare_state_write(kActor, HostId{kHost}, 1, 0));
  ASSERT_TRUE(plan) << plan.error().to_string();
  EXPECT_EQ(plan->version, 1u);
  EXPECT_EQ(plan->stream, stream());

  skew_after(1, 25s);  // the first check passes, the one after the plan does not
  EXPECT_EQ(outcome(run(storage_->prepare_state_write(kActor, HostId{kHost}, 1, 0))), kNoLiveLease);
}

// The operations over a stored state, and their refusals.
TEST_F(FenceTest, OperationsOverAStoredState) {
  const host_leases::HostLease lease = confirm();
  EXPECT_EQ(storage_->current_lease().value(), lease);
  const HostId host{kHost};
  ActorPersistence persistence(storage_);
  const payload::Bytes one = snapshot(1);
  ASSERT_TRUE(run(persistence.write_snapshot(plan(1), one)));

  auto state = run(storage_->load_actor_state(kActor, host, 1));
  ASSERT_TRUE(state) << state.error().to_string();
  EXPECT_EQ(state->state_version, 1u);
  EXPECT_EQ(state->snapshot.view(), one.view());
  auto restored = run(storage_->read_sqlite(kActor, state->snapshot));
  ASSERT_TRUE(restored) << restored.error().to_string();
  EXPECT_EQ(restored->txid, 1u);
  EXPECT_EQ(restored->files.size(), 1u);

  // The plan's version is the given one plus one, which would wrap to 0 from here.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The calls run in row order while the table is built; the loop below only compares their texts.
  const struct {
    const char* what;
    std::string got;
    const char* expected;
  } cases[] = {
      {"verify under another epoch", outcome(run(storage_->verify_actor_ownership(kActor, host, 2))),
       "actor ownership changed"},
      {"load under another epoch", outcome(run(storage_->load_actor_state(kActor, host, 2))),
       "actor ownership changed"},
      {"prepare under another epoch", outcome(run(storage_->prepare_state_write(kActor, host, 2, 1))),
       "actor ownership changed"},
      {"prepare at the last version", outcome(run(storage_->prepare_state_write(kActor, host, 1, max))),
       "state version overflow"},
      {"read_sqlite of bytes that are no snapshot",
       outcome(run(storage_->read_sqlite(kActor, payload::Bytes::copy_of("[]")))),
       "decode actor SQLite commit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the start is compared, which leaves room for detail after the message.
    EXPECT_TRUE(c.got.starts_with(c.expected)) << c.got;
  }
  EXPECT_FALSE(session_.is_cancelled()) << "refusals fence nothing";
  // The token alone would not reveal a closed fence flag, so the fence is asked as well.
  EXPECT_EQ(outcome(storage_->ensure_authority()), "ok");
}

// Start-up's code artifact fetch is there exactly when the storage was given
// an artifact client.
TEST_F(FenceTest, TheArtifactFetchFollowsTheArtifactClient) {
  EXPECT_FALSE(storage_->artifacts().artifact_client);
  // The client wraps a null pointer because only its presence matters; nothing is fetched. Neither
  // storage has a confirmed lease here, so artifacts() answers without one.
  HostStorage with_client(HostStorageServices{
      .host_id = kHost,
      .session_id = kSession,
      .region = kRegion,
      .actor = kActor,
      .runtime = runtime_,
      .executor = io_.get_executor(),
      .artifact_client = std::make_shared<const bucket::StorageClient>(nullptr),
  });
  EXPECT_TRUE(with_client.artifacts().artifact_client);
}

}  // namespace fence_test
}  // namespace
}  // namespace ostrel::host
