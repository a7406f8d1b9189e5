/*
 * Checks that a semaphore serves waiters in order and loses no permits, and that an async mutex
 * excludes. The first two tests run on one thread and settle after starting each waiter, so the
 * queue order is known and can be compared exactly. The other two run competing tasks on a
 * four-thread Runtime, where interleaving is unknown, and check totals and limits after joining.
 * Semaphores and mutexes are passed by value, yet the copies act on one shared state.
 */
#include "async/semaphore.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "async/runtime.hpp"
#include "async/task.hpp"
#include "async/timeout.hpp"
#include "test_util.hpp"

namespace ostrel::async {
namespace {

using namespace std::chrono_literals;

// The permit belongs to the coroutine frame, so it goes back when the coroutine ends, right after
// the id is recorded.
asio::awaitable<int> take_and_record(Semaphore sem, std::size_t n, int id, std::vector<int>* order) {
  Semaphore::Permit permit = co_await sem.acquire(n);
  order->push_back(id);
  co_return static_cast<int>(permit.count());
}

asio::awaitable<void> serves_waiters_in_arrival_order() {
  auto ex = co_await asio::this_coro::executor;
  Semaphore sem(0);
  std::vector<int> order;
  std::vector<std::unique_ptr<test::Probe<int>>> probes;
  const std::size_t wants[] = {1, 3, 1, 2};
  for (int id = 0; id < 4; ++id) {
    probes.push_back(std::make_unique<test::Probe<int>>());
    test::spawn_probe(ex, take_and_record(sem, wants[id], id, &order), *probes.back());
    // Lets the new waiter join the queue before the next one starts; without it, arrival order
    // would not be tied to id.
    co_await test::settle();
  }
  EXPECT_EQ(sem.waiting(), 4u);

  // Waiter 0 takes one permit and returns it on finishing, so 2 are free while waiter 1 wants 3.
  // Waiters 2 and 3 would fit but must stay queued.
  sem.add_permits(2);
  co_await test::settle();
  EXPECT_EQ(order, (std::vector<int>{0})) << "the waiter wanting 3 holds back the ones behind it";
  EXPECT_FALSE(sem.try_acquire(1).has_value()) << "try_acquire never jumps the queue";

  sem.add_permits(1);  // 3 free: waiter 0 returned its permit when it finished
  co_await test::settle();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(sem.available(), 3u);
  EXPECT_EQ(sem.waiting(), 0u);
}

TEST(Semaphore, ServesWaitersInArrivalOrder) { test::run_here(serves_waiters_in_arrival_order()); }

asio::awaitable<void> cancelled_waiters_leak_nothing() {
  auto ex = co_await asio::this_coro::executor;
  Semaphore sem(2);
  auto held = sem.try_acquire(2);
  EXPECT_TRUE(held.has_value());
  // ASSERT macros use a plain return, which a coroutine may not contain, so the early exit is
  // written out.
  if (!held) co_return;

  std::vector<int> order;
  test::Probe<int> big, small, last;
  test::spawn_probe(ex, take_and_record(sem, 2, 1, &order), big);
  co_await test::settle();
  test::spawn_probe(ex, take_and_record(sem, 1, 2, &order), small);
  co_await test::settle();
  test::spawn_probe(ex, take_and_record(sem, 1, 3, &order), last);
  co_await test::settle();

  held->release();
  held.reset();
  co_await test::settle();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

  // Now hold one, queue a waiter for 2 in front of a waiter for 1 and cancel
  // the front one: the one behind must get the free permit at once.
  order.clear();
  auto one = sem.try_acquire(1);
  test::Probe<int> front, behind;
  test::spawn_probe(ex, take_and_record(sem, 2, 4, &order), front);
  co_await test::settle();
  test::spawn_probe(ex, take_and_record(sem, 1, 5, &order), behind);
  co_await test::settle();
  EXPECT_TRUE(order.empty());
  front.signal.emit(asio::cancellation_type::terminal);
  co_await test::settle();
  EXPECT_TRUE(front.aborted());
  EXPECT_EQ(order, (std::vector<int>{5}));
  one.reset();
  co_await test::settle();
  EXPECT_EQ(sem.available(), 2u) << "no permit is lost to a cancelled waiter";
  EXPECT_EQ(sem.waiting(), 0u);
}

TEST(Semaphore, CancelledWaitersLeaveWithoutLeakingOrBlocking) { test::run_here(cancelled_waiters_leak_nothing()); }

struct Occupancy {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> entered{0};
  std::atomic<int> timed_out{0};
};

// Each round either enters with a permit or counts a timeout. Deadlines range from 0 to 299
// microseconds: seed 2 in round 5 gives 14 + 65 = 79.
asio::awaitable<void> contend(Semaphore sem, Occupancy* occ, int rounds, int seed) {
  for (int i = 0; i < rounds; ++i) {
    // Deadlines short enough that many expire while a permit is handed over.
    auto permit = co_await with_timeout(std::chrono::microseconds((seed * 7 + i * 13) % 300), sem.acquire());
    if (!permit) {
      EXPECT_TRUE(permit.error().is(ErrorKind::timed_out));
      ++occ->timed_out;
      continue;
    }
    int now = ++occ->inside;
    int prev = occ->most.load();
    // A failed exchange reloads prev, so the loop ends once another thread has stored a value at
    // least as high.
    while (now > prev && !occ->most.compare_exchange_weak(prev, now)) {
    }
    ++occ->entered;
    // Suspends while holding the permit so that tasks overlap. The decrement comes before the
    // permit is destroyed at the end of the iteration, so inside never counts a permit already
    // returned.
    co_await test::settle(1);
    --occ->inside;
  }
}

asio::awaitable<int> run_contenders(Semaphore sem, Occupancy* occ, int tasks, int rounds) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<TaskHandle<void>> handles;
  for (int t = 0; t < tasks; ++t) handles.push_back(spawn(ex, contend(sem, occ, rounds, t)));
  int ok = 0;
  for (auto& h : handles) ok += (co_await h.join()).has_value() ? 1 : 0;
  co_return ok;
}

TEST(Semaphore, PermitsSurviveCancellationRacesAcrossThreads) {
  Runtime rt(RuntimeOptions{.io_threads = 4});
  Semaphore sem(3);
  Occupancy occ;
  EXPECT_EQ(rt.block_on(run_contenders(sem, &occ, 16, 200)), 16);
  EXPECT_LE(occ.most.load(), 3);
  EXPECT_GT(occ.entered.load(), 0);
  EXPECT_EQ(occ.entered.load() + occ.timed_out.load(), 16 * 200);
  EXPECT_EQ(sem.available(), 3u) << "every permit came back";
  EXPECT_EQ(sem.waiting(), 0u);
}

// A suspension splits the read from the write of a plain int, so two holders at once could both
// read 5 and both write 6, leaving the total below 800.
asio::awaitable<void> count_under_lock(AsyncMutex mu, int* shared, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    auto guard = co_await mu.lock();
    int seen = *shared;
    co_await test::settle(1);  // a suspension inside the critical section
    *shared = seen + 1;
  }
}

asio::awaitable<bool> run_lockers(AsyncMutex mu, int* shared) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<TaskHandle<void>> handles;
  for (int t = 0; t < 8; ++t) handles.push_back(spawn(ex, count_under_lock(mu, shared, 100)));
  bool all = true;
  // The join stands left of && so that one failed task does not keep the later ones from being
  // joined.
  for (auto& h : handles) all = (co_await h.join()).has_value() && all;
  co_return all;
}

TEST(AsyncMutex, ExcludesAcrossSuspensionsAndThreads) {
  Runtime rt(RuntimeOptions{.io_threads = 4});
  AsyncMutex mu;
  int shared = 0;
  EXPECT_TRUE(rt.block_on(run_lockers(mu, &shared)));
  EXPECT_EQ(shared, 800);
  EXPECT_FALSE(mu.is_locked());
  auto guard = mu.try_lock();
  EXPECT_TRUE(guard.has_value());
  EXPECT_FALSE(mu.try_lock().has_value());
}

}  // namespace
}  // namespace ostrel::async
