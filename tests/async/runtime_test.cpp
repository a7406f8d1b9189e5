/*
 * Checks that a runtime runs root coroutines for ordinary threads, moves blocking work to a
 * separate pool and brings the result back to the caller's executor. A test thread enters through
 * `block_on`, the coroutine awaits `spawn_blocking`, and a result or an exception travels back the
 * same way. Later tests load the pool with several callers at once, including jobs that wait for
 * one another. The last one works on a bare io_context and destroys it while a blocking job is
 * still running.
 */
#include "async/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_util.hpp"

namespace ostrel::async {
namespace {

asio::awaitable<int> add(int a, int b) { co_return a + b; }

asio::awaitable<int> throws_runtime_error() {
  // Suspends first, so the exception is thrown from a resumed coroutine and not during its first
  // step.
  co_await test::settle(1);
  throw std::runtime_error("root failed");
}

TEST(Runtime, BlockOnReturnsTheRootResultOrRethrows) {
  Runtime rt(RuntimeOptions{.io_threads = 2});
  EXPECT_EQ(rt.io_threads(), 2u);
  EXPECT_EQ(rt.block_on(add(2, 3)), 5);
  EXPECT_THROW(rt.block_on(throws_runtime_error()), std::runtime_error);
  // The calling thread has no current runtime, even right after block_on; inside the root
  // coroutine, current() gives the runtime that runs it.
  EXPECT_EQ(Runtime::current(), nullptr);
}

// Returns true if the inner block_on is refused with std::logic_error. With a single I/O thread, a
// real wait here would occupy the one thread able to run the inner coroutine.
asio::awaitable<bool> nested_block_on(Runtime* rt) {
  try {
    rt->block_on(add(1, 2));
  } catch (const std::logic_error&) {
    co_return true;
  }
  co_return false;
}

TEST(Runtime, BlockOnFromItsOwnThreadIsRefusedInsteadOfDeadlocking) {
  Runtime rt(RuntimeOptions{.io_threads = 1});
  EXPECT_TRUE(rt.block_on(nested_block_on(&rt)));
}

TEST(Runtime, DefaultsToOneIoThreadPerCore) {
  Runtime rt;
  // hardware_concurrency() may return 0 when the count is unknown, hence the floor of one thread.
  EXPECT_EQ(rt.io_threads(), std::max(1u, std::thread::hardware_concurrency()));
}

struct BlockingProbe {
  std::thread::id caller_before, worker, caller_after;
  bool on_strand_after = false;
  Runtime* current_inside = nullptr;
  std::string value;
};

asio::awaitable<BlockingProbe> blocking_round_trip() {
  BlockingProbe probe;
  probe.caller_before = std::this_thread::get_id();
  probe.current_inside = Runtime::current();
  // The job may write to `probe` by reference because this coroutine, whose frame holds it, stays
  // suspended until the job has finished.
  probe.value = co_await spawn_blocking([&probe] {
    probe.worker = std::this_thread::get_id();
    return std::string("from the pool");
  });
  probe.caller_after = std::this_thread::get_id();
  auto ex = co_await asio::this_coro::executor;
  // With three I/O threads the coroutine may resume on a different one, so thread ids prove
  // nothing about the return. Being inside the strand does. target() gives null for any other
  // executor type, so this line depends on the root running directly on an io_context strand.
  probe.on_strand_after = ex.target<asio::strand<asio::io_context::executor_type>>()->running_in_this_thread();
  co_return probe;
}

TEST(Runtime, SpawnBlockingRunsOnThePoolAndResumesOnTheCallersExecutor) {
  Runtime rt(RuntimeOptions{.io_threads = 3, .blocking_threads = 2});
  BlockingProbe probe = rt.block_on(blocking_round_trip());
  EXPECT_EQ(probe.value, "from the pool");
  EXPECT_EQ(probe.current_inside, &rt);
  // The job must have run neither on the I/O thread that started it nor on the test's own thread.
  EXPECT_NE(probe.worker, probe.caller_before);
  EXPECT_NE(probe.worker, std::this_thread::get_id());
  EXPECT_TRUE(probe.on_strand_after);
}

asio::awaitable<std::string> blocking_failure_and_void() {
  std::atomic<int> ran{0};
  co_await spawn_blocking([&ran] { ran.fetch_add(1); });
  try {
    // The exception leaves the job on a pool thread and comes out of the co_await here. The
    // returned text also carries the counter, so "bad row after 1" shows that the void job ran
    // once before it.
    co_await spawn_blocking([]() -> int { throw std::invalid_argument("bad row"); });
  } catch (const std::invalid_argument& e) {
    co_return std::string(e.what()) + " after " + std::to_string(ran.load());
  }
  co_return "no exception";
}

TEST(Runtime, SpawnBlockingRethrowsAndSupportsVoid) {
  Runtime rt(RuntimeOptions{.io_threads = 1});
  EXPECT_EQ(rt.block_on(blocking_failure_and_void()), "bad row after 1");
  // Outside a runtime the process-wide pool serves.
  EXPECT_EQ(test::run_here(blocking_failure_and_void()), "bad row after 1");
}

asio::awaitable<int> many_blocking_jobs(int n) {
  int total = 0;
  // The jobs of one root run one after another, each awaited before the next starts; the
  // concurrency comes from the four callers.
  for (int i = 0; i < n; ++i) total += co_await spawn_blocking([i] { return i; });
  co_return total;
}

TEST(Runtime, ManyConcurrentRootsShareThePools) {
  Runtime rt(RuntimeOptions{.io_threads = 4, .blocking_threads = 3});
  std::vector<std::thread> callers;
  std::atomic<int> sum{0};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] { sum += rt.block_on(many_blocking_jobs(100)); });
  }
  for (auto& c : callers) c.join();
  // Each root adds 0 to 99, which is 4950, so four of them give 19800.
  EXPECT_EQ(sum.load(), 4 * (99 * 100 / 2));
}

// Jobs that wait together (as fsyncs do): more of them at once than the pool
// started with threads each get a thread, and none waits for another's.
struct BlockingRendezvous {
  std::mutex mu;
  std::condition_variable arrived_cv;
  int arrived = 0;
  int expected = 0;
};

asio::awaitable<bool> meet_on_the_pool(std::shared_ptr<BlockingRendezvous> meeting) {
  auto job = [meeting] {
    std::unique_lock lock(meeting->mu);
    // The count changes under the mutex, and wait_for releases that mutex while waiting, which is
    // what lets the next job in. The last arrival finds the predicate already true, and its
    // notify_all wakes the others.
    ++meeting->arrived;
    meeting->arrived_cv.notify_all();
    // Bounded only so that a pool that does not grow fails instead of hanging.
    return meeting->arrived_cv.wait_for(lock, std::chrono::seconds(60),
                                        [&] { return meeting->arrived == meeting->expected; });
  };
  co_return co_await spawn_blocking(std::move(job));
}

TEST(Runtime, BlockingPoolGrowsWhileEveryThreadWaits) {
  Runtime rt(RuntimeOptions{.io_threads = 1, .blocking_threads = 2});
  auto meeting = std::make_shared<BlockingRendezvous>();
  // Eight jobs against two starting threads: if the pool stayed at two, those two would wait for
  // six that can't start. The value is set before any caller thread exists, so reading it later
  // needs no lock.
  meeting->expected = 8;
  std::vector<std::thread> callers;
  std::atomic<int> met{0};
  for (int i = 0; i < meeting->expected; ++i) {
    callers.emplace_back([&] {
      if (rt.block_on(meet_on_the_pool(meeting))) ++met;
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(met.load(), meeting->expected);
}

// A blocking job still running when its io_context is destroyed: the
// context's destruction waits for the job, and the job's completion is
// destroyed with the context (the waiting coroutine never resumes) instead
// of being posted into freed memory.
struct ContextGoing final : asio::execution_context::service {
  // Asio looks services up by this static id, and make_service registers the service under it.
  static inline asio::execution_context::id id;
  ContextGoing(asio::execution_context& context, std::promise<void>* going) : service(context), going_(going) {}
  // Made after the blocking pool, so shut down before it is joined.
  void shutdown() override { going_->set_value(); }
  std::promise<void>* going_;
};

// Counts the end of the coroutine frame that holds it. The counter is shared, so it can still be
// read after the context and the frame are gone.
struct FrameEnd {
  std::shared_ptr<std::atomic<int>> destroyed;
  ~FrameEnd() { ++*destroyed; }
};

asio::awaitable<void> wait_on_blocking_job(std::shared_ptr<std::atomic<int>> destroyed,
                                           std::shared_ptr<std::atomic<bool>> resumed, std::promise<void>* started,
                                           std::shared_future<void> going) {
  FrameEnd frame{destroyed};
  // Reports that it is running, then holds its pool thread until the context's shutdown has begun.
  // The job is therefore certain to finish during the destruction and not before it.
  auto job = [started, going] {
    started->set_value();
    going.wait();
  };
  co_await spawn_blocking(std::move(job));
  *resumed = true;
}

TEST(Runtime, DestroyingAContextWaitsForItsBlockingJobsAndDropsTheirCompletions) {
  auto destroyed = std::make_shared<std::atomic<int>>(0);
  auto resumed = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> started;
  std::promise<void> going;
  auto io = std::make_unique<asio::io_context>();
  asio::co_spawn(*io, wait_on_blocking_job(destroyed, resumed, &started, going.get_future().share()),
                 asio::detached);
  std::thread runner([&io] { io->run(); });
  started.get_future().wait();
  // An io_context must not be destroyed while a thread is in run(), and the pending coroutine
  // keeps run() from returning by itself. So it is stopped and the thread joined first.
  io->stop();
  runner.join();
  // Asio shuts services down in reverse order of creation. Added last, this one goes first and
  // releases the job; without it, io.reset() would wait for a job that is itself waiting for the
  // destruction.
  asio::make_service<ContextGoing>(*io, &going);
  io.reset();
  EXPECT_FALSE(*resumed) << "a completion reached a context being destroyed";
  EXPECT_EQ(*destroyed, 1) << "the waiting coroutine's frame is destroyed with the context";
}

}  // namespace
}  // namespace ostrel::async
