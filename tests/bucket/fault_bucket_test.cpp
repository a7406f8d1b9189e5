/*
 * Checks how a compare-and-swap that settles by content behaves when the write or its read-back
 * fails, and checks the fault-injecting bucket used to bring that about. Tests inject faults into
 * faults_, send operations through it, and look at the results and recorded calls, or read file_
 * directly to see what was stored. Matching calls use up a fault that has a count, so the order of
 * injections and calls within a test matters.
 */
#include "async/timeout.hpp"
#include "store_fixture.hpp"

namespace ostrel::bucket {
namespace {

using testing::BucketFault;
using testing::BucketOp;
using testing::FaultKind;

class FaultBucketTest : public StoreFixture {
 protected:
  // Goes through faults_, so an injected fault can hit the write as well as the read that follows
  // it.
  Result<bool> cas_or_match(const std::string& key, std::optional<std::int64_t> expected, std::string_view bytes) {
    return run(compare_and_swap_or_match(faults_, key, expected, Bytes::copy_of(bytes)));
  }
};

TEST_F(FaultBucketTest, WriteErrorsAreSettledByReadingBack) {
  // Failed before applying, nothing there: the write's error.
  faults_->inject({.kind = FaultKind::fail_before, .op = BucketOp::compare_and_swap, .message = "write lost", .times = 1});
  auto lost = cas_or_match("k/a", std::nullopt, "bytes");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().to_string(), "write lost");

  // Applied, answer lost: the read finds the bytes.
  faults_->inject({.kind = FaultKind::fail_after, .op = BucketOp::compare_and_swap, .times = 1});
  // The write takes effect and then reports an error. The read-back finds the offered bytes, which
  // turns that error into true.
  EXPECT_EQ(cas_or_match("k/a", std::nullopt, "bytes"), true);
  EXPECT_EQ(run(file_->get("k/a")).value()->bytes.view(), "bytes");

  // Failed, other bytes stored: the write's error, not false.
  faults_->inject({.kind = FaultKind::fail_before, .op = BucketOp::compare_and_swap, .message = "write lost", .times = 1});
  // k/a still holds "bytes" from the step before, so the read-back succeeds but does not match.
  auto other = cas_or_match("k/a", std::nullopt, "different");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().to_string(), "write lost");

  // The read-back itself fails: its error wins over the write's.
  faults_->inject({.kind = FaultKind::fail_before, .op = BucketOp::compare_and_swap, .message = "write lost", .times = 1});
  // The two faults name different operations, so the write takes the first and the read-back the
  // second.
  faults_->inject({.kind = FaultKind::fail_before, .op = BucketOp::get, .message = "read failed", .times = 1});
  auto unreadable = cas_or_match("k/a", std::nullopt, "bytes");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().to_string(), "read failed");

  // A successful write is not read back.
  const std::size_t gets = faults_->count(BucketOp::get);
  EXPECT_EQ(cas_or_match("k/b", std::nullopt, "new"), true);
  EXPECT_EQ(faults_->count(BucketOp::get), gets);
}

TEST_F(FaultBucketTest, FaultsMatchOperationPrefixAndCount) {
  store("a/x", "ax");
  store("b/x", "bx");
  // Without an operation the fault matches any call on a key below "a/". The get and the range use
  // up its two times, and the third call goes through.
  faults_->inject({.kind = FaultKind::fail_before, .prefix = "a/", .times = 2});
  EXPECT_FALSE(run(faults_->get("a/x")));
  EXPECT_FALSE(run(faults_->range("a/x", 0, 1)));
  EXPECT_TRUE(run(faults_->get("a/x"))) << "the fault was used up";
  EXPECT_TRUE(run(faults_->get("b/x")));
  // This fault has no count and lasts until clear_faults. Its prefix is tested against the listed
  // prefix: "b/" starts with "b", "a" does not.
  faults_->inject({.kind = FaultKind::fail_before, .op = BucketOp::list, .prefix = "b"});
  EXPECT_TRUE(run(faults_->list("a")));
  EXPECT_FALSE(run(faults_->list("b/")));
  faults_->clear_faults();
  EXPECT_TRUE(run(faults_->list("b/")));
  // A delay only postpones the call, which then gives its normal result.
  faults_->inject({.kind = FaultKind::delay, .op = BucketOp::get, .delay = std::chrono::milliseconds(20)});
  EXPECT_EQ(run(faults_->get("b/x")).value()->bytes.view(), "bx");
  auto calls = faults_->calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().op, BucketOp::get);
  EXPECT_EQ(calls.back().key, "b/x");
}

// The bucket and key are taken by value so that they live in the coroutine's frame while it is
// suspended; references could dangle by then.
boost::asio::awaitable<Result<std::optional<BucketObject>>> get_within(std::shared_ptr<testing::FaultBucket> bucket,
                                                                       std::string key,
                                                                       std::chrono::milliseconds limit) {
  co_return co_await async::with_timeout(limit, bucket->get(std::move(key)));
}

TEST_F(FaultBucketTest, HungCallsEndOnCancellationOrRelease) {
  store("h/x", "hx");
  faults_->inject({.kind = FaultKind::hang, .op = BucketOp::get});
  auto cancelled = run(get_within(faults_, "h/x", std::chrono::milliseconds(50)));
  ASSERT_FALSE(cancelled);
  // The error is the one the cancelled bucket call reports, which shows that the timeout cancelled
  // the call and did not just abandon it.
  EXPECT_EQ(cancelled.error().to_string(), "bucket operation cancelled");

  // The main thread is blocked in run, so another thread must do the release. It first waits for a
  // hanging call, so that the release has one to wake.
  std::thread releaser([&] {
    while (faults_->hanging() == 0) std::this_thread::yield();
    faults_->release_hangs();
  });
  auto released = run(faults_->get("h/x"));
  releaser.join();
  ASSERT_TRUE(released && released->has_value());
  EXPECT_EQ((*released)->bytes.view(), "hx");
  EXPECT_TRUE(run(faults_->get("h/x"))) << "after release hangs no longer block";
}

}  // namespace
}  // namespace ostrel::bucket
