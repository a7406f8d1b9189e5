#include "async/background.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "test_util.hpp"

namespace ostrel::async {
namespace {
namespace background_test {

using namespace std::chrono_literals;

// Sleeps `d` of the context's time holding `frame`, so the test sees when
// the coroutine frame is gone.
asio::awaitable<void> hold_for(std::shared_ptr<int> frame, SteadyClock::duration d) {
  (void)frame;
  co_await async::sleep_for(d);
}

// Lets the context run until `done` holds (bounded, so that a hang fails).
template <class F>
asio::awaitable<bool> settled(F done) {
  for (int i = 0; i < 1000 && !done(); ++i) co_await test::settle(1);
  co_return done();
}

asio::awaitable<void> drain_waits_within_its_bound(ManualTime* time) {
  auto ex = co_await asio::this_coro::executor;
  BackgroundTasks tasks;
  auto quick = std::make_shared<int>(0);
  auto stuck = std::make_shared<int>(0);
  auto late_stuck = std::make_shared<int>(0);
  std::weak_ptr<int> quick_seen = quick, stuck_seen = stuck, late_stuck_seen = late_stuck;
  tasks.spawn(ex, hold_for(std::move(quick), 4s), "quick");
  tasks.spawn(ex, hold_for(std::move(stuck), 1h), "stuck");
  tasks.spawn(ex, hold_for(nullptr, 1s), "first");
  co_await test::settle(3);
  EXPECT_EQ(tasks.running(), 3u);

  test::Probe<std::vector<std::string>> drained;
  test::spawn_probe(ex, tasks.drain(10s), drained);
  co_await time->advance(4s);
  EXPECT_FALSE(drained.done);
  EXPECT_TRUE(co_await settled([&] { return quick_seen.expired(); }));
  EXPECT_EQ(tasks.running(), 1u);

  // Started while the drain runs: waited for too, and cut at the same bound.
  tasks.spawn(ex, hold_for(nullptr, 3s), "late");
  tasks.spawn(ex, hold_for(std::move(late_stuck), 1h), "late-stuck");
  co_await time->advance(5s);  // 9 s into the drain
  EXPECT_FALSE(drained.done);
  EXPECT_EQ(tasks.running(), 2u);
  EXPECT_FALSE(stuck_seen.expired());

  co_await time->advance(1s);
  EXPECT_TRUE(co_await settled([&] { return drained.done; }));
  EXPECT_TRUE(drained.value) << "the drain itself failed";
  if (!drained.value) co_return;
  EXPECT_EQ(*drained.value, (std::vector<std::string>{"stuck", "late-stuck"}));
  EXPECT_TRUE(stuck_seen.expired() && late_stuck_seen.expired()) << "an aborted task's frame outlived the drain";
  EXPECT_EQ(tasks.running(), 0u);
  EXPECT_EQ(time->armed(), 0u) << "nothing is left waiting";

  // An empty set drains at once, arming nothing.
  test::Probe<std::vector<std::string>> empty;
  test::spawn_probe(ex, tasks.drain(10s), empty);
  EXPECT_TRUE(co_await settled([&] { return empty.done; }));
  EXPECT_TRUE(empty.value && empty.value->empty());
  EXPECT_EQ(time->armed(), 0u);
}

TEST(BackgroundTasks, DrainWaitsForItsTasksWithinTheBoundAndAbortsTheRest) {
  test::run_on_manual_time(drain_waits_within_its_bound);
}

asio::awaitable<void> dropping_aborts(ManualTime* time) {
  auto ex = co_await asio::this_coro::executor;
  auto stuck = std::make_shared<int>(0);
  std::weak_ptr<int> seen = stuck;
  {
    BackgroundTasks tasks;
    tasks.spawn(ex, hold_for(std::move(stuck), 1h), "stuck");
    co_await test::settle(2);
    EXPECT_EQ(time->armed(), 1u);
  }
  EXPECT_TRUE(co_await settled([&] { return seen.expired(); }));
  EXPECT_EQ(time->armed(), 0u);
}

TEST(BackgroundTasks, DroppingTheSetAbortsItsTasks) { test::run_on_manual_time(dropping_aborts); }

}  // namespace background_test
}  // namespace
}  // namespace ostrel::async
