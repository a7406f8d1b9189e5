#include <gtest/gtest.h>

#include "async/task.hpp"
#include "async/timeout.hpp"
#include "host/storage/storage_fixture.hpp"

namespace ostrel::host {
namespace {
namespace persistence_test {

using testing::BucketCall;
using testing::BucketOp;
using testing::FaultKind;

class PersistenceTest : public HostStorageFixture {
 protected:
  void SetUp() override {
    HostStorageFixture::SetUp();
    confirm();
    persistence_ = std::make_shared<ActorPersistence>(storage_);
  }

  boost::asio::awaitable<Status> write(std::uint64_t version, const payload::Bytes& bytes) {
    return persistence_->write_snapshot(plan(version), bytes);
  }

  // Starts the write of `first`, which is held at its store, then that of
  // `second`, which waits for the permit meanwhile.
  boost::asio::awaitable<std::pair<async::TaskHandle<Status>, async::TaskHandle<Status>>> one_held_one_queued(
      std::uint64_t first_version, payload::Bytes first, std::uint64_t second_version, payload::Bytes second) {
    faults_->inject(
        {.kind = FaultKind::hang, .op = BucketOp::compare_and_swap, .prefix = stream().prefix, .times = 1});
    auto ex = co_await boost::asio::this_coro::executor;
    auto held = async::spawn(ex, write(first_version, first));
    co_await faults_->wait_hanging();
    auto queued = async::spawn(ex, write(second_version, second));
    co_await testing::settle();
    EXPECT_EQ(storage_->persistence_permit().waiting(), 1u) << "the second write waits for the permit";
    co_return std::pair(std::move(held), std::move(queued));
  }

  std::shared_ptr<ActorPersistence> persistence_;
};

// Two writes issued together run one after the other: the second, whose
// parent is the first, reads that parent only after the first was stored.
TEST_F(PersistenceTest, WritesRunOneAtATimeInOrder) {
  const payload::Bytes one = snapshot(1);
  const payload::Bytes two = snapshot(2, ref(one));
  run([&]() -> boost::asio::awaitable<void> {
    auto [first, second] = co_await one_held_one_queued(1, one, 2, two);
    faults_->release_hangs();
    Status a = joined(co_await first.join());
    Status b = joined(co_await second.join());
    EXPECT_TRUE(a) << a.error().to_string();
    EXPECT_TRUE(b) << b.error().to_string();
  }());
  std::vector<std::string> snapshot_calls;
  for (const BucketCall& call : faults_->calls()) {
    if (call.key.starts_with(stream().prefix)) {
      snapshot_calls.push_back((call.op == BucketOp::get ? "get " : "put ") + call.key.substr(stream().prefix.size()));
    }
  }
  EXPECT_EQ(snapshot_calls, (std::vector<std::string>{"put 1.json", "get 1.json", "put 2.json"}));
  EXPECT_EQ(runtime_->upload_head(kSession)->head, ref(two));
  EXPECT_FALSE(session_.is_cancelled());
}

TEST_F(PersistenceTest, AWriteAfterTheWindowIsRefusedAndFencesNothing) {
  skew(25s);
  Status late = run(write(1, snapshot(1)));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().to_string(), "host session has no confirmed live lease");
  EXPECT_FALSE(session_.is_cancelled());
  EXPECT_FALSE(runtime_->upload_head(kSession)) << "nothing was published";
}

// A failed publication cancels the session token; the next write is
// refused by the permanent fence.
TEST_F(PersistenceTest, AFailedPublicationFencesTheSessionForGood) {
  faults_->inject({.kind = FaultKind::fail_before, .op = BucketOp::compare_and_swap, .prefix = stream().prefix,
                   .message = "bucket down", .times = 1});
  Status failed = run(write(1, snapshot(1)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "bucket down");
  EXPECT_TRUE(session_.is_cancelled());

  Status next = run(write(1, snapshot(1)));
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().to_string(), "host session is permanently fenced");
  EXPECT_EQ(runtime_->upload_head(kSession)->started, 1u) << "the refused write never reached publication";
}

// A write whose fence closed while it was being stored is stored but not
// acknowledged to its caller, and fences the session.
TEST_F(PersistenceTest, AWindowClosingDuringTheStoreFences) {
  faults_->inject({.kind = FaultKind::hang, .op = BucketOp::compare_and_swap, .prefix = stream().prefix, .times = 1});
  Status result = run([&]() -> boost::asio::awaitable<Status> {
    auto task = async::spawn(co_await boost::asio::this_coro::executor, write(1, snapshot(1)));
    co_await faults_->wait_hanging();
    skew(25s);
    faults_->release_hangs();
    co_return joined(co_await task.join());
  }());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "host session has no confirmed live lease");
  EXPECT_TRUE(session_.is_cancelled());
}

// Abandoning a write during its publication fences the session; abandoning
// one that still waits for the permit changes nothing.
TEST_F(PersistenceTest, CancellingDuringThePublicationFencesWhileWaitingDoesNot) {
  const payload::Bytes one = snapshot(1);
  run([&]() -> boost::asio::awaitable<void> {
    auto [running, waiting] = co_await one_held_one_queued(1, one, 1, one);
    waiting.abort();
    auto abandoned = co_await waiting.join();
    EXPECT_FALSE(abandoned) << "aborted while it waited";
    EXPECT_FALSE(session_.is_cancelled()) << "a write abandoned before the permit changes nothing";
    EXPECT_EQ(storage_->persistence_permit().waiting(), 0u);

    running.abort();
    (void)co_await running.join();  // aborted, or failed by the cancelled bucket call
    EXPECT_TRUE(session_.is_cancelled()) << "a write abandoned during its publication fences";
  }());
  EXPECT_EQ(storage_->persistence_permit().available(), 1u) << "the permit came back";
  Status next = run(write(1, one));
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().to_string(), "host session is permanently fenced");
}

}  // namespace persistence_test
}  // namespace
}  // namespace ostrel::host
