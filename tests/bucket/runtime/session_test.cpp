/*
 * Checks how the uploads of a session decide its checkpoint and how finishing the session ends its
 * stream. Each test begins with an activated actor and two published snapshots, so version 2 is
 * the head of the uploads. The checkpoint comes from comparing that head with the base in the
 * ownership record, and a finish returns it after the store's own finish has succeeded. Store
 * errors are scripted in the store, upload errors are injected in the bucket below it.
 */
#include <gtest/gtest.h>

#include "bucket/runtime/activation_fixture.hpp"

namespace ostrel::bucket::runtime {
namespace {
namespace session_test {

using testing::BucketOp;
using testing::FaultKind;
using testing::StoreOp;

// Session s-2 of host h-2 holds the actor at epoch 1 and has published
// versions 1 and 2.
class SessionTest : public ActivationFixture {
 protected:
  // The order matters: the stream comes from the record that activated() returns, and version 2
  // names the reference of version 1 as its parent.
  void SetUp() override {
    ActivationFixture::SetUp();
    record_ = activated();
    stream_ = record_.stream().value();
    one_ = publish(1, std::nullopt);
    two_ = publish(2, one_);
  }

  // Publishes the bytes under the write plan for the version, then derives the reference from the
  // same bytes. A failed publish is reported but does not stop the helper.
  storage::SnapshotRef publish(std::uint64_t version, std::optional<storage::SnapshotRef> parent) {
    const payload::Bytes bytes = testing::snapshot_bytes(stream_, version, parent);
    Status published = run(storage_->publish_snapshot(RuntimeStorage::write_plan(record_, version).value(), bytes));
    EXPECT_TRUE(published) << published.error().to_string();
    return state_log::accept(stream_, bytes).value();
  }
  // The defaults name the owner set up above, so a test passes just the part it wants to be wrong.
  Result<std::optional<storage::SnapshotRef>> finish(std::string host = "h-2", std::string session = "s-2",
                                                     actor::ActorKey actor = kActor) {
    return run(storage_->finish_session(std::move(actor), std::move(host), std::move(session),
                                        std::chrono::steady_clock::now()));
  }

  Ownership record_;
  storage::StateStream stream_;
  storage::SnapshotRef one_, two_;
};

TEST_F(SessionTest, TheCheckpointIsTheLaterOfBaseAndHead) {
  // Epoch 5 beats the actor's epoch 1, so this reference is later than version 2 although its own
  // version is 1.
  const storage::SnapshotRef later{"ostrel/v3/snapshots/x/" + storage::owner_nonce(5) + "/1.json", 1, "r", "d"};
  // Keeps the object name of version 2, and so its position, but carries the digest of version 1.
  storage::SnapshotRef rival = two_;
  rival.digest = one_.digest;
  const struct {
    const char* what;
    std::string session;
    std::optional<storage::SnapshotRef> base;
    Result<std::optional<storage::SnapshotRef>> checkpoint;
  } cases[] = {
      {"a session with no uploads keeps its base", "s-9", one_, one_},
      {"a session with no uploads and no base", "s-9", std::nullopt, std::nullopt},
      {"uploads after the base", "s-2", one_, two_},
      {"uploads and no base", "s-2", std::nullopt, two_},
      {"a base later than the uploads", "s-2", later, later},
      {"another snapshot at the head's position", "s-2", rival, fail("conflicting snapshot witnesses")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A copy, so the session and base of one case do not carry over to the next.
    Ownership r = record_;
    r.lease.session_id = c.session;
    r.base = c.base;
    auto checkpoint = storage_->upload_checkpoint(r);
    // The expected value is a Result too: a success is compared by its reference, a failure by its
    // text.
    if (c.checkpoint) {
      ASSERT_TRUE(checkpoint) << checkpoint.error().to_string();
      EXPECT_EQ(*checkpoint, *c.checkpoint);
    } else {
      ASSERT_FALSE(checkpoint);
      EXPECT_EQ(checkpoint.error().to_string(), c.checkpoint.error().to_string());
    }
  }
}

TEST_F(SessionTest, FinishingEndsTheStreamAtTheCheckpoint) {
  auto checkpoint = finish();
  ASSERT_TRUE(checkpoint) << checkpoint.error().to_string();
  EXPECT_EQ(*checkpoint, two_);
  EXPECT_EQ(store_->calls().back(), "finish s-2");

  // A second finish still reaches the store, so the scripted error comes back in place of the
  // checkpoint.
  store_->script(StoreOp::finish, {.error = Error("finish unavailable")});
  auto failed = finish();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "finish unavailable");
}

TEST_F(SessionTest, FinishRefusals) {
  const struct {
    const char* what;
    std::string host, session;
    actor::ActorKey actor;
    std::string message;
  } cases[] = {
      {"an actor never activated here", "h-2", "s-2", {"demo", "counter", "a2"}, "actor is not locally activated"},
      {"another session", "h-2", "s-1", kActor, "actor ownership changed"},
      {"another host", "h-1", "s-2", kActor, "actor ownership changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto refused = finish(c.host, c.session, c.actor);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), c.message);
  }
  // The one recorded start comes from the activation. The ownership checks must refuse before the
  // store is asked to finish anything.
  EXPECT_EQ(store_->calls(), std::vector<std::string>{"start s-2"}) << "no stream finished";
}

TEST_F(SessionTest, AnUnfinishedUploadFailsTheFinish) {
  // Limited to one swap under this stream's prefix, so it is the publish of version 3 that fails.
  faults_->inject({.kind = FaultKind::fail_before, .op = BucketOp::compare_and_swap, .prefix = stream_.prefix,
                   .message = "bucket down", .times = 1});
  const payload::Bytes three = testing::snapshot_bytes(stream_, 3, two_);
  ASSERT_FALSE(run(storage_->publish_snapshot(RuntimeStorage::write_plan(record_, 3).value(), three)));
  // Version 3 was started but the last finished one is 2. That gap makes both the checkpoint and
  // the finish below refuse, instead of quietly falling back to version 2.
  EXPECT_EQ(storage_->upload_head("s-2")->started, 3u);
  EXPECT_EQ(storage_->upload_head("s-2")->finished, 2u);

  const std::string message = "snapshot uploads did not complete successfully";
  auto checkpoint = storage_->upload_checkpoint(record_);
  ASSERT_FALSE(checkpoint);
  EXPECT_EQ(checkpoint.error().to_string(), message);
  auto refused = finish();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), message);
  EXPECT_EQ(store_->calls(), std::vector<std::string>{"start s-2"}) << "the stream is left for recovery";
}

}  // namespace session_test
}  // namespace
}  // namespace ostrel::bucket::runtime
