// The store's shared state: the positions cache, the session slot and the
// cleanup task's handle.
#include "bucket/rapid/store.hpp"

#include <gtest/gtest.h>

#include "async/task.hpp"
#include "rapid_test.hpp"
#include "support/memory_zone.hpp"
#include "support/settle.hpp"

namespace ostrel::bucket::rapid {
namespace {
namespace storage_test {

namespace asio = boost::asio;

// The parts leave out the bucket, the standard store and the compactor, so tests built on this may
// touch the in-memory state alone.
std::shared_ptr<LogStorage> bare_storage() {
  return std::make_shared<LogStorage>(LogStorageParts{
      .zones = {std::make_shared<testing::MemoryZone>("projects/_/buckets/zone-a"),
                std::make_shared<testing::MemoryZone>("projects/_/buckets/zone-b")},
      .batch_bytes = 16,
      .batch_interval_ms = 10,
  });
}

TEST(LogStorage, PositionsKeepTheHighestVersions) {
  auto storage = bare_storage();
  EXPECT_EQ(storage->zones.size(), 2u);
  EXPECT_EQ(storage->operation_bound, kLogOperationBound);
  EXPECT_FALSE(storage->take_prepared()) << "nothing is prepared";

  // Written from 130 down to 1, the cache is full once version 3 is in (130 - 3 + 1 = 128
  // entries). Versions 2 and 1 then arrive below the lowest one kept and are dropped, which leaves
  // 3 to 130.
  for (std::uint64_t version = 130; version >= 1; --version) {
    LivePosition position;
    position.start = version * 100;
    position.length = 100;
    storage->remember_position(version, position);
  }
  const auto positions = storage->positions();
  EXPECT_EQ(positions.size(), LogStorage::kPositionsLimit);
  EXPECT_EQ(positions.begin()->first, 3u) << "the lowest versions went first, whatever the order of writing";
  EXPECT_EQ(positions.rbegin()->first, 130u);
  EXPECT_FALSE(storage->position(2));
  ASSERT_TRUE(storage->position(3));
  EXPECT_EQ(storage->position(3)->start, 300u);

  LivePosition moved;
  moved.start = 7;
  storage->remember_position(130, moved);
  EXPECT_EQ(storage->position(130)->start, 7u) << "a version remembered again is replaced";
  storage->remember_position(1, moved);
  EXPECT_FALSE(storage->position(1)) << "below every remembered version when full: forgotten at once";
  EXPECT_EQ(storage->positions().size(), LogStorage::kPositionsLimit);
}

// The token made here has no other holder, so nothing cancels it and the task ends just by being
// aborted. `alive` sits in the coroutine's frame: its use count is 2 while the task exists and 1
// once the frame is destroyed.
asio::awaitable<void> wait_for_cancellation(std::shared_ptr<int> alive) {
  (void)alive;
  co_await async::CancellationToken().cancelled();
}

asio::awaitable<void> cleanup_tasks_are_replaced() {
  auto ex = co_await asio::this_coro::executor;
  async::CancellationToken cancel;
  auto store = std::make_unique<RapidSnapshots>(bare_storage(), cancel);
  EXPECT_FALSE(store->cleanup_running());
  EXPECT_EQ(store->cancel(), cancel) << "background tasks get clones of the caller's token";

  auto first = std::make_shared<int>(1);
  auto second = std::make_shared<int>(2);
  store->replace_cleanup(async::spawn_owned(ex, wait_for_cancellation(first)));
  // Lets the spawned task reach its wait, so that the replacement below aborts a running task and
  // not one that has yet to begin.
  co_await testing::settle();
  EXPECT_TRUE(store->cleanup_running());
  store->replace_cleanup(async::spawn_owned(ex, wait_for_cancellation(second)));
  co_await testing::settle();
  EXPECT_EQ(first.use_count(), 1) << "the replaced task was aborted";
  EXPECT_EQ(second.use_count(), 2);
  EXPECT_TRUE(store->cleanup_running());

  // Held weakly on purpose: a strong reference here would keep the slot alive and defeat the check
  // after the reset.
  const std::weak_ptr<SessionSlot> slot = store->weak_session();
  {
    // The inner block ends the guard before the store is reset, since the lock it holds is a
    // member of the slot that goes away then.
    auto guard = co_await slot.lock()->lock.lock();
    EXPECT_FALSE(slot.lock()->session) << "no stream is active";
  }
  store.reset();
  co_await testing::settle();
  EXPECT_TRUE(slot.expired()) << "a weak reference does not keep the slot";
  EXPECT_EQ(second.use_count(), 1) << "the store's end aborts its cleanup task";
  // The token is shared with the caller, so the store must end its task by aborting it and leave
  // the token untouched.
  EXPECT_FALSE(cancel.is_cancelled());
}

TEST(RapidSnapshots, CleanupTaskAndSessionSlot) {
  test::on_manual_time([](async::ManualTime*) { return cleanup_tasks_are_replaced(); });
}

}  // namespace storage_test
}  // namespace
}  // namespace ostrel::bucket::rapid
