/*
 * Tests how RuntimeStorage writes, verifies and releases an actor's ownership record, and how it
 * decides whether a state write is allowed. Records live in one bucket object per actor and change
 * by compare-and-swap on its generation, so most cases create a record, alter the bucket, the
 * clock or the arguments, and compare the stored result. Write authority is different: it rests on
 * what remember has kept in the storage object plus the current time, so remember must come before
 * authorize_write. The fixture sends storage calls through faults_, which injects failures and
 * counts calls, and inspects results through file_.
 */
#include "bucket/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "async/time.hpp"
#include "bucket/store_fixture.hpp"
#include "support/forwarding_bucket.hpp"
#include "support/snapshot_chain.hpp"
#include "support/test_clock.hpp"

namespace ostrel::bucket::runtime {
namespace {

namespace asio = boost::asio;
using testing::BucketOp;
using testing::FaultKind;

const actor::ActorKey kActor{"demo", "counter", "a1"};
// Written out rather than computed, so a change in the naming of owner objects shows up here. It
// must stay in step with kActor.
const std::string kOwnerKey = "ostrel/v3/owners/ec/ZGVtbw/Y291bnRlcg/YTE.json";

// Another writer that gets in first: before every compare-and-swap of an
// owner object it rewrites that object (with a new lease route), so the
// swap finds a newer generation.
class RacingBucket final : public testing::ForwardingBucket {
 public:
  using ForwardingBucket::ForwardingBucket;

  // The caller's expected generation is passed on unchanged after the rival write, which has
  // already made it stale, so the final swap reports false. If the object does not exist there is
  // nothing to race and the call goes straight through. Any existing object swapped through this
  // bucket must decode as an ownership record.
  asio::awaitable<Result<bool>> compare_and_swap(std::string key, std::optional<std::int64_t> expected,
                                                 Bytes bytes) const override {
    CO_TRY(std::optional<BucketObject> current, co_await inner()->get(key));
    if (current) {
      Ownership other = decode_ownership(current->bytes).value();
      other.lease.route += "+";
      // This swap uses the generation read a moment ago, so it must succeed; if it did not, the
      // caller would not be facing a newer object and the race would prove nothing.
      CO_TRY(bool raced, co_await inner()->compare_and_swap(key, current->generation, encode_ownership(other).value()));
      EXPECT_TRUE(raced);
      ++races_;
    }
    co_return co_await inner()->compare_and_swap(std::move(key), expected, std::move(bytes));
  }
  int races() const { return races_; }

 private:
  // Mutable because the bucket interface makes compare_and_swap const while the count still has to
  // grow.
  mutable std::atomic<int> races_{0};
};

class RuntimeStorageTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // The time starts at 1000 and record() holds its lease until 10000, so a test begins with a
    // live lease unless it moves the clock.
    clock_ = std::make_shared<testing::FaultClock>(1000);
    storage_ = std::make_unique<RuntimeStorage>(faults_, clock_);
  }

  // A live record of session s-1 on host h-1, epoch 2, lease until 10000.
  static Ownership record() {
    // The mutation is left unset, since write_ownership fills it in. There is no base either, so
    // tests that need an acknowledged snapshot add one themselves.
    Ownership r;
    r.lease = {"h-1", "s-1", "http://h-1:7101", 10000};
    r.actor = kActor;
    r.epoch = 2;
    r.region = "europe-west";
    return r;
  }
  // Writes `r` as the actor's first record, returning its generation.
  std::int64_t create(Ownership& r) {
    // An unset expected generation means the object must not exist yet. The record is taken by
    // reference so that the caller sees the mutation stamped on it and can compare it with the
    // stored copy.
    EXPECT_EQ(run(storage_->write_ownership(r, std::nullopt)), true);
    return stored_generation();
  }
  // Reading through file_ keeps these checks out of the call counts and away from faults injected
  // into faults_.
  std::int64_t stored_generation() { return run(file_->get(kOwnerKey)).value().value().generation; }
  std::string stored_bytes() { return std::string(run(file_->get(kOwnerKey)).value().value().bytes.view()); }
  Ownership stored() { return decode_ownership(stored_bytes()).value(); }
  std::size_t calls(BucketOp op, const std::string& key) const {
    std::size_t n = 0;
    for (const auto& call : faults_->calls()) n += call.op == op && call.key == key;
    return n;
  }

  std::shared_ptr<testing::FaultClock> clock_;
  std::unique_ptr<RuntimeStorage> storage_;
};

TEST_F(RuntimeStorageTest, WritesAndLoadsTheRecordByGeneration) {
  auto none = run(storage_->load_ownership(kActor));
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_FALSE(none->has_value()) << "no owner object is no record, not an error";

  Ownership r = record();
  const std::int64_t first = create(r);
  // The length of a UUID in text form: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(r.mutation.size(), 36u) << "the caller's record keeps the stamped mutation";
  auto loaded = run(storage_->load_ownership(kActor));
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ((*loaded)->record, r);
  EXPECT_EQ((*loaded)->generation, first);

  const std::string before = r.mutation;
  EXPECT_EQ(run(storage_->write_ownership(r, first)), true);
  EXPECT_NE(r.mutation, before) << "every write stamps a fresh mutation";
  EXPECT_EQ(stored(), r);
}

TEST_F(RuntimeStorageTest, ASwapAppliedButReportedFailedHasLanded) {
  Ownership r = record();
  const std::int64_t generation = create(r);
  faults_->inject({.kind = FaultKind::fail_after, .op = BucketOp::compare_and_swap, .message = "reply lost", .times = 1});
  r.lease.expires_at_ms = 20000;
  // The swap took effect but its reply was an error, so the outcome has to be settled from the
  // object's contents. The fresh mutation in every write is what makes a byte match conclusive:
  // another writer's record would differ even with the same lease.
  auto written = run(storage_->write_ownership(r, generation));
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_TRUE(*written) << "the object holds exactly this write's bytes";
  EXPECT_EQ(stored(), r);

  // A swap that failed without writing keeps its own error.
  faults_->inject({.kind = FaultKind::fail_before, .op = BucketOp::compare_and_swap, .message = "bucket down", .times = 1});
  r.lease.expires_at_ms = 30000;
  // The first swap landed, so the generation from create is stale and the current one is fetched.
  // This time nothing is written, the contents do not match, and the original error comes back;
  // the expiry stays at 20000.
  auto failed = run(storage_->write_ownership(r, stored_generation()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "bucket down");
  EXPECT_EQ(stored().lease.expires_at_ms, 20000u);
}

TEST_F(RuntimeStorageTest, AStaleGenerationWritesNothing) {
  Ownership mine = record();
  const std::int64_t generation = create(mine);
  RuntimeStorage other(file_, clock_);
  Ownership theirs = mine;
  theirs.lease = {"h-2", "s-2", "http://h-2:7101", 50000};
  ASSERT_EQ(run(other.write_ownership(theirs, generation)), true);
  const std::string their_bytes = stored_bytes();

  mine.lease.expires_at_ms = 99999;
  // Losing to another writer is a successful result holding false, not an error, which lets a
  // caller tell a lost race from a failing bucket.
  EXPECT_EQ(run(storage_->write_ownership(mine, generation)), false);
  EXPECT_EQ(stored_bytes(), their_bytes) << "the other writer's bytes stay";
  EXPECT_EQ(run(storage_->write_ownership(mine, std::nullopt)), false) << "a first record when one exists";
  EXPECT_EQ(stored_bytes(), their_bytes);
}

TEST_F(RuntimeStorageTest, ARecordOfAnotherBackendIsRefused) {
  Ownership rapid = record();
  rapid.persistence.value = RapidPersistence{{{"rapid-a", "z-a"}, {"rapid-b", "z-b"}}, "archive", {}};
  // Stored as bytes instead of through write_ownership, so the count of swaps at the end is zero
  // unless one of the calls under test tries to write.
  store(kOwnerKey, encode_ownership(rapid).value().view());
  const std::string text = "actor persistence backend changed; an explicit state migration is required";

  auto loaded = run(storage_->load_ownership(kActor));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().to_string(), text);
  auto verified = run(storage_->verify_ownership(kActor, rapid.lease, rapid.epoch));
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().to_string(), text) << "even when everything else matches";
  // Host and session match the holder, so this release would otherwise write. The persistence
  // check has to come first and leave the record alone.
  auto released = run(storage_->release(kActor, "h-1", "s-1", std::nullopt));
  ASSERT_FALSE(released);
  EXPECT_EQ(released.error().to_string(), text);
  EXPECT_EQ(faults_->count(BucketOp::compare_and_swap), 0u);
}

TEST_F(RuntimeStorageTest, WithPersistenceValidatesFirst) {
  PersistenceConfig no_buckets;
  // An empty value names no buckets and does not validate. The expected text below comes from
  // validate itself, so the test shows that with_persistence passes the error on.
  no_buckets.value = RapidPersistence{};
  const Status refused = storage_->with_persistence(no_buckets, storage_->reader().snapshots());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), no_buckets.validate().error().to_string());
  EXPECT_FALSE(storage_->reader().persistence().is_rapid()) << "nothing replaced";
}

TEST_F(RuntimeStorageTest, VerifyOwnershipComparesActorLeaseAndEpoch) {
  const host_leases::HostLease lease = record().lease;
  auto missing = run(storage_->verify_ownership(kActor, lease, 2));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "actor has no ownership");

  Ownership r = record();
  create(r);
  // The given expiry of 1 lies before the clock's 1000, and the call still succeeds: this check
  // compares identity and epoch and does not judge whether the lease is live.
  EXPECT_EQ(run(storage_->verify_ownership(kActor, {"h-1", "s-1", "other-route", 1}, 2)).value(), r)
      << "route and expiry are not compared";
  // One compared field changes in each row. The empty routes and zero expiries have no effect, as
  // the call above shows, so the refusal comes from the host, the session or the epoch.
  const struct {
    const char* what;
    host_leases::HostLease lease;
    std::uint64_t epoch;
  } changed[] = {
      {"another host", {"h-2", "s-1", "", 0}, 2},
      {"another session", {"h-1", "s-2", "", 0}, 2},
      {"another epoch", lease, 3},
  };
  for (const auto& c : changed) {
    SCOPED_TRACE(c.what);
    auto refused = run(storage_->verify_ownership(kActor, c.lease, c.epoch));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "actor ownership changed");
  }
}

TEST_F(RuntimeStorageTest, AcquireResolvesTheAcknowledgedSnapshot) {
  Ownership r = record();
  const storage::StateStream stream = r.stream().value();

  // acquire works from the record it is handed; no owner object is stored anywhere in this test.
  auto fresh = run(storage_->acquire(r));
  ASSERT_TRUE(fresh) << fresh.error().to_string();
  EXPECT_FALSE(fresh->snapshot) << "no base and nothing in the stream";
  EXPECT_EQ(fresh->placement, r.placement());

  // With a base equal to the newest snapshot, the object is read once.
  const payload::Bytes one = testing::snapshot_bytes(stream, 1);
  const std::string key = stream.prefix + "1.json";
  store(key, one.view());
  // The reference is derived from the very bytes stored above, so its digest and position match
  // the object that acquire will fetch.
  r.base = state_log::accept(stream, one).value();
  auto based = run(storage_->acquire(r));
  ASSERT_TRUE(based) << based.error().to_string();
  ASSERT_TRUE(based->snapshot);
  EXPECT_EQ(based->snapshot->view(), one.view());
  // The object serves both as the base and as the newest in the stream, and one read covers both
  // roles.
  EXPECT_EQ(calls(BucketOp::get, key), 1u);

  // A newer snapshot in the stream than the base moves the head to it.
  const payload::Bytes two = testing::snapshot_bytes(stream, 2, r.base);
  store(stream.prefix + "2.json", two.view());
  auto newer = run(storage_->acquire(r));
  ASSERT_TRUE(newer) << newer.error().to_string();
  EXPECT_EQ(newer->snapshot->view(), two.view());
  EXPECT_EQ(newer->placement.acknowledged_state_version, 2u);
  EXPECT_EQ(newer->placement.acknowledged_object, stream.prefix + "2.json");
  EXPECT_EQ(newer->placement.acknowledged_request_id, "req-2");
}

TEST_F(RuntimeStorageTest, LoadAcknowledgedSnapshotFailures) {
  Ownership r = record();
  const storage::StateStream stream = r.stream().value();
  const payload::Bytes one = testing::snapshot_bytes(stream, 1);
  r.base = state_log::accept(stream, one).value();

  // The record names a base whose object has not been stored yet. The unset second argument says
  // that no newer snapshot is known, so the base itself must be fetched.
  auto unavailable = run(storage_->load_acknowledged_snapshot(r, std::nullopt));
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().to_string(), "acknowledged snapshot is unavailable");

  // Building from the same stream and version gives identical bytes, so the digest held in the
  // record still matches.
  store(r.base->object, testing::snapshot_bytes(stream, 1, std::nullopt).view());
  EXPECT_TRUE(run(storage_->load_acknowledged_snapshot(r, std::nullopt))) << "the same bytes verify";

  // A latest snapshot at the base's position with another digest.
  AcknowledgedSnapshot rival{r.base.value(), one};
  // Object and version equal the base's and the digest alone differs. Neither can be preferred at
  // the same position, so the call fails instead of choosing one.
  rival.ref.digest = "another-digest";
  auto conflict = run(storage_->load_acknowledged_snapshot(r, rival));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().to_string(), "conflicting snapshot witnesses");

  // Here the stored object is unchanged and the record's digest is wrong. With no latest snapshot
  // passed in, the disagreement shows as a checksum mismatch and not as a conflict.
  Ownership tampered = r;
  tampered.base->digest = "not-the-digest";
  auto mismatch = run(storage_->load_acknowledged_snapshot(tampered, std::nullopt));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().to_string(), "snapshot checksum mismatch");
}

TEST_F(RuntimeStorageTest, AuthorizeWriteNeedsTheLocalActivationAndALiveLease) {
  Ownership r = record();
  const StateWriteTicket plan = RuntimeStorage::write_plan(r, 1).value();
  Status inactive = storage_->authorize_write(plan);
  ASSERT_FALSE(inactive);
  EXPECT_EQ(inactive.error().to_string(), "actor is not locally activated");

  // The same ticket was refused a moment ago; registering the activation in this storage object is
  // all that changes. No owner object is written in this test, so the authority does not come from
  // the bucket.
  storage_->remember(r, std::nullopt);
  clock_->set(9999);
  EXPECT_TRUE(storage_->authorize_write(plan)) << "one millisecond before expiry";

  const std::string expired = "actor write authority expired or changed";
  clock_->set(10000);
  Status at_expiry = storage_->authorize_write(plan);
  ASSERT_FALSE(at_expiry);
  EXPECT_EQ(at_expiry.error().to_string(), expired) << "a lease that expires now has expired";

  // Back inside the lease, so the refusals below come from the altered tickets and not from the
  // time.
  clock_->set(5000);
  StateWriteTicket other_base = plan;
  other_base.stream.base_version = 1;
  StateWriteTicket other_session = plan;
  other_session.stream.session = "s-2";
  for (const StateWriteTicket& changed : {other_base, other_session}) {
    Status refused = storage_->authorize_write(changed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), expired);
  }

  // A later activation under a new epoch replaces the entry.
  Ownership next = r;
  next.epoch = 3;
  // The old ticket still carries epoch 2 and is refused from here on, while a ticket planned from
  // the epoch 3 record passes.
  storage_->remember(next, std::nullopt);
  EXPECT_FALSE(storage_->authorize_write(plan));
  EXPECT_TRUE(storage_->authorize_write(RuntimeStorage::write_plan(next, 1).value()));

  clock_->fail_with("clock unreadable");
  Status no_clock = storage_->authorize_write(RuntimeStorage::write_plan(next, 1).value());
  ASSERT_FALSE(no_clock);
  EXPECT_EQ(no_clock.error().to_string(), "clock unreadable");

  // The clock is still failing and the ticket still has the old epoch, yet the error concerns the
  // object name, so that check is reported ahead of both.
  StateWriteTicket not_a_snapshot = plan;
  not_a_snapshot.object = "elsewhere/1.json";
  Status bad_name = storage_->authorize_write(not_a_snapshot);
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().to_string(), "invalid snapshot root");
}

// A test that moves monotonic time moves the wall clock the leases are read
// from with it.
TEST_F(RuntimeStorageTest, ManualTimeMovesTheLeaseClock) {
  boost::asio::io_context io;
  async::ManualTime& time = async::ManualTime::attach(io);
  clock_->follow(time);
  Ownership r = record();
  storage_->remember(r, std::nullopt);
  const StateWriteTicket plan = RuntimeStorage::write_plan(r, 1).value();
  // This leaves 1000 ms until the lease ends at 10000, which the coroutine uses up in two steps:
  // 9000 + 999 = 9999 is still live, and 1 ms more reaches the expiry.
  clock_->set(9000);
  std::vector<bool> authorized;
  // The lambda takes what it needs as parameters, not captures: the closure is a temporary that is
  // gone before io.run() resumes the coroutine, whereas parameters are kept in the coroutine's
  // frame. The pointers refer to objects that outlive the run.
  boost::asio::co_spawn(
      io,
      [](async::ManualTime* time, RuntimeStorage* storage, StateWriteTicket plan,
         std::vector<bool>* out) -> boost::asio::awaitable<void> {
        co_await time->advance(std::chrono::milliseconds(999));
        out->push_back(storage->authorize_write(plan).has_value());
        co_await time->advance(std::chrono::milliseconds(1));
        out->push_back(storage->authorize_write(plan).has_value());
      }(&time, storage_.get(), plan, &authorized),
      boost::asio::detached);
  io.run();
  // The tie is cleared while io still exists, as clock_ belongs to the fixture and outlives it.
  time.tie_wall_clock({});
  EXPECT_EQ(authorized, (std::vector<bool>{true, false})) << "live at 9999 ms, expired at 10000 ms";
}

TEST_F(RuntimeStorageTest, ReleaseEndsTheLeaseAndSealsOnRequest) {
  // No object is stored under this name and release still succeeds, so it records the reference
  // without needing the snapshot to be present.
  const storage::SnapshotRef final_snapshot{"ostrel/v3/snapshots/x/7.json", 7, "req-7", "d"};
  const struct {
    const char* what;
    std::optional<SealRequest> seal;
    bool sealed;
    std::optional<storage::SnapshotRef> base;
  } cases[] = {
      {"no seal keeps sealed and base", std::nullopt, false, storage::SnapshotRef{"b/1.json", 1, "r", "d"}},
      {"sealed with no snapshot", SealRequest{}, true, std::nullopt},
      {"sealed with the final snapshot", SealRequest{final_snapshot}, true, final_snapshot},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Ownership r = record();
    r.base = storage::SnapshotRef{"b/1.json", 1, "r", "d"};
    // The cases share one owner object. The first creates it; later ones overwrite the released
    // record at its current generation, which restores the lease and clears the seal left by the
    // case before.
    if (auto existing = run(storage_->load_ownership(kActor)).value()) {
      ASSERT_EQ(run(storage_->write_ownership(r, existing->generation)), true);
    } else {
      create(r);
    }
    Status released = run(storage_->release(kActor, "h-1", "s-1", c.seal));
    ASSERT_TRUE(released) << released.error().to_string();
    const Ownership after = stored();
    EXPECT_EQ(after.lease.expires_at_ms, 0u);
    EXPECT_EQ(after.lease.route, r.lease.route) << "the lease stays in place";
    EXPECT_EQ(after.sealed, c.sealed);
    EXPECT_EQ(after.base, c.base);
    EXPECT_NE(after.mutation, r.mutation);
  }
}

TEST_F(RuntimeStorageTest, ReleaseWritesNothingForAnotherHolder) {
  EXPECT_TRUE(run(storage_->release(kActor, "h-1", "s-1", SealRequest{}))) << "no owner object";
  Ownership r = record();
  create(r);
  const std::string before = stored_bytes();
  const struct {
    const char* what;
    std::string host, session;
  } others[] = {{"another session", "h-1", "s-2"}, {"another host", "h-2", "s-1"}};
  for (const auto& c : others) {
    SCOPED_TRACE(c.what);
    // A caller that no longer holds the actor gets success, not an error, and its seal request is
    // dropped; the byte comparison below shows that the holder's record is untouched.
    EXPECT_TRUE(run(storage_->release(kActor, c.host, c.session, SealRequest{})));
  }
  EXPECT_EQ(stored_bytes(), before);

  ASSERT_TRUE(run(storage_->release(kActor, "h-1", "s-1", std::nullopt)));
  const std::string released = stored_bytes();
  const std::size_t swaps = faults_->count(BucketOp::compare_and_swap);
  // The earlier release did not seal, and asking for a seal now does not add one. The unchanged
  // swap count shows that no write was even attempted.
  EXPECT_TRUE(run(storage_->release(kActor, "h-1", "s-1", SealRequest{}))) << "already released";
  EXPECT_EQ(stored_bytes(), released);
  EXPECT_EQ(faults_->count(BucketOp::compare_and_swap), swaps);
}

TEST_F(RuntimeStorageTest, ThreeLostRacesFailTheRelease) {
  Ownership r = record();
  create(r);
  // The record was created through storage_, outside this wrapper, so the races counted are those
  // met by the release alone.
  auto racing = std::make_shared<RacingBucket>(faults_);
  RuntimeStorage contended(racing, clock_);
  Status released = run(contended.release(kActor, "h-1", "s-1", SealRequest{}));
  ASSERT_FALSE(released);
  EXPECT_EQ(released.error().to_string(), "actor activation kept changing during release");
  EXPECT_EQ(racing->races(), 3);
  EXPECT_EQ(stored().lease.expires_at_ms, r.lease.expires_at_ms) << "every attempt lost";
  // Each rival write starts from the record then stored and adds one plus sign, so three lost
  // attempts leave three of them, with the original expiry intact.
  EXPECT_EQ(stored().lease.route, r.lease.route + "+++");
}

}  // namespace
}  // namespace ostrel::bucket::runtime
