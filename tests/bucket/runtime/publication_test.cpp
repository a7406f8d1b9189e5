/*
 * Checks what publishing a state snapshot does to the bucket, to the session's head and to its
 * counts of started and finished uploads. The fixture activates one actor; plan(), bytes() and
 * ref() then derive the ticket, the payload and the expected reference for a version, and
 * publish() passes the first two to storage_. The tests stop a publication at successive points:
 * at the checks before the upload, in the put itself, and at the lease check after it. Only a
 * publication that gets through all of them moves the head and the finished count.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bucket/runtime/activation_fixture.hpp"
#include "support/forwarding_bucket.hpp"

namespace ostrel::bucket::runtime {
namespace {
namespace publication_test {

using testing::BucketOp;
using testing::FaultKind;

class PublicationTest : public ActivationFixture {
 protected:
  void SetUp() override {
    // The base fixture has to be set up first, since activating the actor needs its storage. The
    // stream is then taken from the resulting record, so plans and snapshots agree on session and
    // epoch.
    ActivationFixture::SetUp();
    record_ = activated();
    stream_ = record_.stream().value();
  }

  StateWriteTicket plan(std::uint64_t version) const { return RuntimeStorage::write_plan(record_, version).value(); }
  payload::Bytes bytes(std::uint64_t version, std::optional<storage::SnapshotRef> parent = std::nullopt) const {
    return testing::snapshot_bytes(stream_, version, std::move(parent));
  }
  // Works out the reference from the bytes alone, without asking storage_, so tests can compare it
  // with the head that storage_ reports. It must get the same parent as the publication, because
  // the parent is part of the bytes.
  storage::SnapshotRef ref(std::uint64_t version, std::optional<storage::SnapshotRef> parent = std::nullopt) const {
    return state_log::accept(stream_, bytes(version, std::move(parent))).value();
  }
  Status publish(std::uint64_t version, std::optional<storage::SnapshotRef> parent = std::nullopt) {
    return run(storage_->publish_snapshot(plan(version), bytes(version, std::move(parent))));
  }
  // Empty until the session has started an upload. It reads through storage_, so it follows along
  // when a test replaces that object.
  std::optional<UploadHead> uploads() const { return storage_->upload_head("s-2"); }
  // Looks in file_ directly and not through faults_, whose calls and faults the tests control.
  bool stored_object(const std::string& key) { return run(file_->get(key)).value().has_value(); }

  Ownership record_;
  storage::StateStream stream_;
};

TEST_F(PublicationTest, PublicationStoresAndAdvancesTheHead) {
  EXPECT_EQ(uploads(), std::nullopt);
  ASSERT_TRUE(publish(1));
  ASSERT_TRUE(uploads());
  EXPECT_EQ(uploads()->head, ref(1));
  EXPECT_EQ(uploads()->started, 1u);
  EXPECT_EQ(uploads()->finished, 1u);
  EXPECT_EQ(run(file_->get(ref(1).object)).value()->bytes.view(), bytes(1).view());

  // With a parent: the parent is read and the snapshot created, nothing else.
  const std::size_t before = faults_->calls().size();
  // The parent passed here is the current head. It is read back before the new snapshot is stored,
  // which accounts for the first of the two calls checked below.
  Status second = publish(2, ref(1));
  ASSERT_TRUE(second) << second.error().to_string();
  const std::vector<testing::BucketCall> calls = faults_->calls();
  // Has to stop the test on a mismatch, because the checks below index two entries past the
  // earlier calls.
  ASSERT_EQ(calls.size(), before + 2);
  EXPECT_EQ(calls[before].op, BucketOp::get);
  EXPECT_EQ(calls[before].key, ref(1).object);
  EXPECT_EQ(calls[before + 1].op, BucketOp::compare_and_swap);
  EXPECT_EQ(calls[before + 1].key, ref(2, ref(1)).object);
  EXPECT_EQ(uploads()->head, ref(2, ref(1)));
  EXPECT_EQ(uploads()->started, 2u);
  EXPECT_EQ(uploads()->finished, 2u);
  EXPECT_EQ(storage_->upload_head("s-1"), std::nullopt) << "other sessions are not touched";
}

// Every check that fails before the upload starts leaves both counts and the
// store as they were.
TEST_F(PublicationTest, ChecksBeforeTheUploadChangeNothing) {
  // Gives the counts and the head a known state, 1, 1 and version 1, which each refusal below must
  // leave alone.
  ASSERT_TRUE(publish(1));
  const storage::SnapshotRef one = ref(1);
  StateWriteTicket renamed = plan(7);
  // Version 7 matches the snapshot it is used with, so the object name is the only thing left to
  // refuse.
  renamed.object = stream_.prefix + "07.json";
  StateWriteTicket other_base = plan(2);
  other_base.stream.base_version = 1;
  testing::SnapshotChain elsewhere;
  elsewhere.actor = {"demo", "counter", "a2"};
  elsewhere.owner_epoch = 1;
  // Only the reference is computed; version 2 is never published, so a snapshot naming it as
  // parent has nothing to depend on.
  const storage::SnapshotRef missing_parent = ref(2, one);
  storage::SnapshotRef wrong_digest = one;
  // Keeps the object name and version of the stored parent and takes the digest of other bytes.
  // The parent is therefore found, and only the comparison of checksums can fail.
  wrong_digest.digest = storage::SnapshotRef::make(one.object, 1, "req-1", "other bytes").digest;
  storage::StateStream other_epoch = stream_;
  other_epoch.owner_epoch = 9;

  const struct {
    const char* what;
    StateWriteTicket plan;
    payload::Bytes bytes;
    std::string message;
  } cases[] = {
      {"an actor that is not activated",
       state_transport::write_plan(elsewhere.stream("s-2"), 2).value(), testing::snapshot_bytes(elsewhere.stream(), 2),
       "actor is not locally activated"},
      {"another stream", other_base, bytes(2), "actor write authority expired or changed"},
      {"version 7 under a plan for 8", plan(8), bytes(7), "write plan does not match snapshot"},
      {"another object name", renamed, bytes(7), "write plan does not match snapshot"},
      {"another owner epoch", plan(2), testing::snapshot_bytes(other_epoch, 2), "snapshot belongs to another stream"},
      {"a missing parent", plan(3), bytes(3, ref(2, one)), "SQLite dependency missing"},
      {"a parent with other bytes", plan(2), bytes(2, wrong_digest), "snapshot checksum mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken anew for each case, so a stray write is blamed on the case that made it.
    const std::size_t swaps = faults_->count(BucketOp::compare_and_swap);
    Status refused = run(storage_->publish_snapshot(c.plan, c.bytes));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), c.message);
    EXPECT_EQ(uploads()->started, 1u);
    EXPECT_EQ(uploads()->finished, 1u);
    EXPECT_EQ(uploads()->head, one);
    EXPECT_EQ(faults_->count(BucketOp::compare_and_swap), swaps) << "nothing stored";
  }
  EXPECT_FALSE(stored_object(missing_parent.object));

  // Cut off in the middle of the JSON. Only the refusal and the unchanged count are checked, not
  // the wording of the error.
  Status undecodable = run(storage_->publish_snapshot(plan(2), payload::Bytes::copy_of("{\"stateVersion\":")));
  ASSERT_FALSE(undecodable);
  EXPECT_EQ(uploads()->started, 1u);

  // Sets the clock to the expiry itself and not past it: a lease is already over in the
  // millisecond it names.
  clock_->set(record_.lease.expires_at_ms);
  Status expired = publish(2, one);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().to_string(), "actor write authority expired or changed");
  EXPECT_EQ(uploads()->started, 1u);
}

TEST_F(PublicationTest, AFailedPutLeavesStartedAboveFinished) {
  ASSERT_TRUE(publish(1));
  // Only writes under this stream's prefix fail, and only once, so reading the parent still works
  // and the later attempt goes through.
  faults_->inject({.kind = FaultKind::fail_before, .op = BucketOp::compare_and_swap, .prefix = stream_.prefix,
                   .message = "bucket down", .times = 1});
  Status failed = publish(2, ref(1));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "bucket down");
  // The upload was counted before the put and is not taken back: 2 started against 1 finished. The
  // next success makes it 3 and 2, so the gap of one remains.
  EXPECT_EQ(uploads()->started, 2u);
  EXPECT_EQ(uploads()->finished, 1u);
  EXPECT_EQ(uploads()->head, ref(1));
  EXPECT_FALSE(stored_object(ref(2, ref(1)).object));

  ASSERT_TRUE(publish(2, ref(1))) << "a later publication goes on";
  EXPECT_EQ(uploads()->started, 3u);
  EXPECT_EQ(uploads()->finished, 2u) << "the failed upload stays counted";
}

// A bucket whose snapshot writes take until the writer's lease has expired.
class SlowPuts final : public testing::ForwardingBucket {
 public:
  SlowPuts(std::shared_ptr<const Bucket> inner, std::shared_ptr<testing::FaultClock> clock, std::uint64_t until_ms)
      : ForwardingBucket(std::move(inner)), clock_(std::move(clock)), until_ms_(until_ms) {}

  // The write is finished before the clock moves, so the object is in the store by the time the
  // lease runs out. Writes to other keys leave the clock alone. The key is passed on as a copy
  // because it is still needed afterwards.
  boost::asio::awaitable<Result<bool>> compare_and_swap(std::string key, std::optional<std::int64_t> expected,
                                                        Bytes bytes) const override {
    auto written = co_await inner()->compare_and_swap(key, expected, std::move(bytes));
    if (key.starts_with("ostrel/v3/snapshots/")) clock_->set(until_ms_);
    co_return written;
  }

 private:
  std::shared_ptr<testing::FaultClock> clock_;
  std::uint64_t until_ms_;
};

TEST_F(PublicationTest, ALeaseThatExpiresDuringThePutLeavesTheObjectUnacknowledged) {
  auto slow = std::make_shared<SlowPuts>(faults_, clock_, record_.lease.expires_at_ms);
  // The new storage knows nothing of the activation done in SetUp. It needs its snapshot store on
  // the same slow bucket, and the record handed over by remember(), or the publication would be
  // refused before any put.
  storage_ = std::make_unique<RuntimeStorage>(slow, clock_);
  ASSERT_TRUE(storage_->with_persistence(PersistenceConfig{}, std::make_shared<BucketSnapshots>(slow)));
  storage_->remember(record_, std::nullopt);

  Status expired = publish(1);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().to_string(), "actor write authority expired or changed");
  EXPECT_TRUE(stored_object(ref(1).object)) << "the object stays stored";
  EXPECT_EQ(uploads()->head, std::nullopt) << "the head does not move";
  // Started without finished is how this outcome shows in the counts, just as for a failed put,
  // although here the object exists.
  EXPECT_EQ(uploads()->started, 1u);
  EXPECT_EQ(uploads()->finished, 0u);
}

TEST_F(PublicationTest, TheSameSnapshotTwice) {
  ASSERT_TRUE(publish(1));
  ASSERT_TRUE(publish(1)) << "the store takes the identical object again";
  EXPECT_EQ(uploads()->head, ref(1));
  // A repeat is a full upload of its own: both counts go up, while the listing still shows a
  // single object.
  EXPECT_EQ(uploads()->started, 2u);
  EXPECT_EQ(uploads()->finished, 2u);
  EXPECT_EQ(run(file_->list(stream_.prefix)).value(), std::vector<std::string>{ref(1).object});

  // Other bytes under the same name are refused by the store.
  const payload::Bytes other = testing::SnapshotChain{.owner_epoch = 1}
                                   .snapshot(1, {testing::SnapshotChain::txf(1, 1)}, std::nullopt, "another-request")
                                   .encode()
                                   .value();
  Status conflict = run(storage_->publish_snapshot(plan(1), other));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().to_string(), "conflicting immutable snapshot");
  EXPECT_EQ(uploads()->head, ref(1));
  // The conflict is found by the put, after the upload was counted, so started rises to 3, unlike
  // with the checks made beforehand.
  EXPECT_EQ(uploads()->started, 3u);
}

// A put that hangs holds neither lock: the same runtime checks authority,
// reads the counts and publishes for another actor meanwhile.
TEST_F(PublicationTest, AHangingPutHoldsNoLock) {
  faults_->inject({.kind = FaultKind::hang, .op = BucketOp::compare_and_swap, .prefix = stream_.prefix, .times = 1});
  // Runs on the runtime's own threads because run() would block the test until the put returned.
  // The loop below then waits until the put is really hanging; without it the checks could run
  // before the upload had started.
  std::future<Status> hung = boost::asio::co_spawn(runtime_.executor(), storage_->publish_snapshot(plan(1), bytes(1)),
                                                   boost::asio::use_future);
  while (faults_->hanging() == 0) std::this_thread::yield();

  EXPECT_TRUE(storage_->authorize_write(plan(1)));
  EXPECT_EQ(uploads()->started, 1u);
  EXPECT_EQ(uploads()->finished, 0u);
  // The owner record lies outside the snapshot prefix, and the one hang is already used up, so
  // neither this registration nor the publication after it is held back.
  auto other = run(storage_->register_activation({"demo", "counter", "a2"}, kRegion, std::nullopt, true,
                                                 request("h-2", "s-3")));
  ASSERT_TRUE(other) << other.error().to_string();
  testing::SnapshotChain a2;
  a2.actor = {"demo", "counter", "a2"};
  // The first registration of an actor gets epoch 1, and the snapshot must carry the same epoch as
  // the activation.
  a2.owner_epoch = 1;
  Status published = run(storage_->publish_snapshot(state_transport::write_plan(a2.stream("s-3"), 1).value(),
                                                    testing::snapshot_bytes(a2.stream("s-3"), 1)));
  ASSERT_TRUE(published) << published.error().to_string();
  EXPECT_EQ(storage_->upload_head("s-3")->finished, 1u);

  // Must come before get(), which would otherwise wait forever on the hanging put.
  faults_->release_hangs();
  Status first = hung.get();
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(uploads()->finished, 1u);
}

}  // namespace publication_test
}  // namespace
}  // namespace ostrel::bucket::runtime
