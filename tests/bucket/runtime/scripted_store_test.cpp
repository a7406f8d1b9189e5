/*
 * Checks a store wrapper that sits in front of a BucketSnapshots and can be scripted to fail or
 * hold single calls. Calls with no step waiting go on to the inner store, and the wrapper keeps a
 * text record of the calls it saw. The tests read that record both to check the order of calls and
 * to find out when a held call has arrived.
 */
#include "support/scripted_snapshot_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "bucket/store_fixture.hpp"
#include "support/snapshot_chain.hpp"

namespace ostrel::bucket {
namespace {

using testing::StoreOp;

class ScriptedSnapshotStoreTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    store_ = std::make_shared<testing::ScriptedSnapshotStore>(std::make_shared<BucketSnapshots>(faults_));
  }
  bool recorded(const std::string& call) const {
    for (const std::string& c : store_->calls()) {
      if (c == call) return true;
    }
    return false;
  }

  std::shared_ptr<testing::ScriptedSnapshotStore> store_;
};

TEST_F(ScriptedSnapshotStoreTest, UnscriptedCallsReachTheInnerStore) {
  Chain chain;
  const StateStream stream = chain.stream("s-0");
  // Written through the file bucket underneath, so this write is not among the calls compared at
  // the end.
  store(chain.key(1), testing::snapshot_bytes(stream, 1).view());
  auto recovered = run(store_->recover(stream));
  ASSERT_TRUE(recovered && recovered->has_value());
  EXPECT_EQ((*recovered)->key, chain.key(1));
  EXPECT_TRUE(run(store_->start(stream)));
  EXPECT_TRUE(run(store_->finish(stream, std::chrono::steady_clock::now())));
  EXPECT_EQ(store_->calls(),
            (std::vector<std::string>{"recover s-0 " + stream.prefix, "start s-0", "finish s-0"}));
}

TEST_F(ScriptedSnapshotStoreTest, StepsFailAndHoldCallsInOrder) {
  const StateStream stream{"s-1", "p/", 1, 0};
  store_->script(StoreOp::finish, {.error = Error("store unavailable")});
  auto failed = run(store_->finish(stream, std::chrono::steady_clock::now()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "store unavailable");
  // The failed call used up the one scripted step, so this one reaches the inner store and
  // succeeds.
  EXPECT_TRUE(run(store_->finish(stream, std::chrono::steady_clock::now()))) << "one step per call";

  // A held start goes on only once the test opens its gate, and then fails.
  auto gate = std::make_shared<testing::Gate>();
  store_->script(StoreOp::start, {.gate = gate, .error = Error("start refused")});
  std::atomic<bool> opened{false};
  // The opener needs its own thread, because run() blocks this one until the held start returns.
  // It waits for the recorded call, so the gate opens after the start has reached the store.
  std::thread opener([&] {
    while (!recorded("start s-1")) std::this_thread::yield();
    opened = true;
    gate->open();
  });
  auto held = run(store_->start(stream));
  // Joined ahead of the fatal assertion: leaving the test with the thread still joinable would end
  // the program.
  opener.join();
  EXPECT_TRUE(opened) << "the call waited for its gate";
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().to_string(), "start refused");
}

}  // namespace
}  // namespace ostrel::bucket
