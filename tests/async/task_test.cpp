/*
 * Checks how a spawned task's end reaches whoever holds it: as a value, a failure, an abort or a
 * drop. Plain handles are tested on real threads, including aborts that race with completion.
 * Owned tasks and task sets run on manual time, where small coroutines sleep, fail or count their
 * own cancellation, and the test advances the clock to decide which of them has ended. A shared
 * counter then shows whether dropping an owner really cancelled the work.
 */
#include "async/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include "async/channel.hpp"
#include "async/runtime.hpp"
#include "async/time.hpp"
#include "test_util.hpp"

namespace ostrel::async {
namespace {

using namespace std::chrono_literals;

asio::awaitable<int> answer() {
  co_await test::settle(1);
  co_return 42;
}

asio::awaitable<void> nothing() { co_await test::settle(1); }

asio::awaitable<int> boom() {
  co_await test::settle(1);
  throw std::runtime_error("boom");
}

asio::awaitable<int> sleeps_long() {
  co_await test::sleep_for(10s);
  co_return 1;
}

// Swallows the cancellation and returns normally, so the task ends with 7 although it was aborted.
asio::awaitable<int> survives_abort() {
  try {
    co_await test::sleep_for(10s);
  } catch (const boost::system::system_error&) {
  }
  co_return 7;
}

// Carries the results out of the coroutine, so the test body can check them with ASSERT macros,
// which cannot be used inside a coroutine.
struct Ends {
  Result<int> value, failed, aborted, survived, again;
  Status unit;
};

asio::awaitable<Ends> task_ends() {
  auto ex = co_await asio::this_coro::executor;
  Ends e;
  auto a = spawn(ex, answer());
  e.value = co_await a.join();
  // The first join moved the result out, so this one gets an invalid_input error instead of 42
  // again.
  e.again = co_await a.join();
  e.unit = co_await spawn(ex, nothing()).join();
  e.failed = co_await spawn(ex, boom()).join();

  auto sleeper = spawn(ex, sleeps_long());
  co_await test::settle();
  EXPECT_FALSE(sleeper.is_finished());
  sleeper.abort();
  e.aborted = co_await sleeper.join();
  sleeper.abort();  // after the end: no effect

  auto stubborn = spawn(ex, survives_abort());
  co_await test::settle();
  stubborn.abort();
  e.survived = co_await stubborn.join();
  co_return e;
}

TEST(TaskHandle, JoinReportsValueFailureAndAbort) {
  Runtime rt(RuntimeOptions{.io_threads = 3});
  Ends e = rt.block_on(task_ends());
  EXPECT_EQ(e.value, 42);
  EXPECT_TRUE(e.unit.has_value());

  struct Row {
    const char* name;
    const Result<int>* result;
    ErrorKind kind;
    std::string text;
  };
  const Row rows[] = {
      {"second join", &e.again, ErrorKind::invalid_input, "task result already taken"},
      {"exception", &e.failed, ErrorKind::internal, "task failed: boom"},
      {"abort", &e.aborted, ErrorKind::cancelled, "task was aborted"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_FALSE(row.result->has_value());
    EXPECT_EQ(row.result->error().kind(), row.kind);
    EXPECT_EQ(row.result->error().to_string(), row.text);
  }
  EXPECT_EQ(e.survived, 7) << "a task that handles the cancellation reports its value";
}

TEST(TaskHandle, TaskDestroyedUnfinishedIsReportedAsDropped) {
  TaskHandle<int> task;
  {
    // The context is never run, so destroying it destroys the queued coroutine. The handle is
    // declared outside this scope to outlive it, and is later joined on a different context.
    asio::io_context never_run;
    task = spawn(never_run.get_executor(), answer());
    EXPECT_FALSE(task.is_finished());
  }
  EXPECT_TRUE(task.is_finished());
  Result<int> result = test::run_here(task.join());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "task was dropped before it finished");
}

// Turns the outcome into a bool because a probe's completion handler takes a value, which a void
// coroutine does not deliver. The handle is copied in, so the caller can still query and join the
// same task.
asio::awaitable<bool> joined(TaskHandle<void> task) { co_return (co_await task.join()).has_value(); }

// On manual time: the task cannot end before the test moves time, however
// slowly the machine runs the withdrawn join.
asio::awaitable<void> withdrawn_join_leaves_the_task_running(ManualTime* time) {
  auto ex = co_await asio::this_coro::executor;
  // This sleep_for is the one that follows the context's manual time, unlike test::sleep_for,
  // which waits on a steady_timer.
  auto task = spawn(ex, sleep_for(20ms));
  test::Probe<bool> probe;
  test::spawn_probe(ex, joined(task), probe);
  // Few rounds: the task runs on a real 20 ms timer that must not expire yet.
  co_await test::settle(8);
  probe.signal.emit(asio::cancellation_type::terminal);
  co_await test::settle(8);
  EXPECT_TRUE(probe.aborted());
  EXPECT_FALSE(task.is_finished());
  co_await time->advance(20ms);
  Status end = co_await task.join();
  EXPECT_TRUE(end.has_value());
}

TEST(TaskHandle, CancelledJoinDoesNotAbortTheTask) {
  test::run_on_manual_time(withdrawn_join_leaves_the_task_running);
}

// Odd rounds spawn a 10 s sleeper, even rounds a task that ends quickly. Rounds divisible by 3
// abort straight after the spawn; the others settle for i % 4 first, so round 5 settles for 1. The
// abort thus lands before, during or after the task's run, and an even round may end either way.
asio::awaitable<int> abort_storm() {
  auto ex = co_await asio::this_coro::executor;
  int aborted = 0;
  for (int i = 0; i < 200; ++i) {
    auto task = spawn(ex, i % 2 ? sleeps_long() : answer());
    if (i % 3) co_await test::settle(i % 4);
    task.abort();
    Result<int> r = co_await task.join();
    if (!r) {
      EXPECT_EQ(r.error().to_string(), "task was aborted");
      ++aborted;
    } else {
      EXPECT_EQ(*r, 42);
    }
  }
  co_return aborted;
}

TEST(TaskHandle, AbortRacingCompletionReportsOneConsistentEnd) {
  Runtime rt(RuntimeOptions{.io_threads = 4});
  // The 100 odd rounds must all end aborted; even rounds that lose the race can only add to that.
  EXPECT_GE(rt.block_on(abort_storm()), 100) << "every sleeping task is aborted";
}

// Sleeps for an hour of the runtime's time unless cancelled; counts the
// terminal cancellations it observed.
asio::awaitable<int> until_cancelled(std::shared_ptr<std::atomic<int>> terminal_seen) {
  bool aborted = false;
  try {
    co_await sleep_for(1h);
  } catch (const boost::system::system_error& e) {
    // Only notes the abort here, because co_await is not allowed inside a catch block; the
    // cancellation state is read after it.
    aborted = e.code() == asio::error::operation_aborted;
  }
  auto state = co_await asio::this_coro::cancellation_state;
  if (aborted && (state.cancelled() & asio::cancellation_type::terminal) != asio::cancellation_type::none) {
    ++*terminal_seen;
  }
  throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<int> after(SteadyClock::duration d, int value) {
  co_await sleep_for(d);
  if (value < 0) throw std::runtime_error("negative");
  co_return value;
}

asio::awaitable<void> owned_task_ends(ManualTime* time) {
  auto ex = co_await asio::this_coro::executor;
  auto seen = std::make_shared<std::atomic<int>>(0);
  {
    OwnedTask<int> dropped = spawn_owned(ex, until_cancelled(seen));
    co_await time->advance(1s);
    EXPECT_FALSE(dropped.is_finished());
  }
  co_await test::settle();
  EXPECT_EQ(*seen, 1) << "dropping the owner aborts the task";

  OwnedTask<int> waited = spawn_owned(ex, until_cancelled(seen));
  co_await time->advance(1s);
  // Waits for the task's end, so the counter can be checked next without settling, unlike after
  // the plain drop above.
  Result<int> end = co_await waited.abort_and_join();
  EXPECT_EQ(end.error().to_string(), "task was aborted");
  EXPECT_EQ(*seen, 2);

  OwnedTask<int> failing = spawn_owned(ex, after(1s, -1));
  co_await time->advance(1s);
  Result<int> failed = co_await failing.join();
  EXPECT_EQ(failed.error().to_string(), "task failed: negative") << "an abnormal end reaches the owner";

  OwnedTask<int> detached = spawn_owned(ex, after(1s, 5));
  TaskHandle<int> released = std::move(detached).release();
  co_await time->advance(1s);
  EXPECT_EQ(co_await released.join(), 5) << "a released task is not aborted with its old owner";
  EXPECT_EQ(time->armed(), 0u);
}

TEST(OwnedTask, DroppingAbortsAndAbnormalEndsAreReported) { test::run_on_manual_time(owned_task_ends); }

asio::awaitable<void> task_set_ends(ManualTime* time) {
  auto ex = co_await asio::this_coro::executor;
  auto seen = std::make_shared<std::atomic<int>>(0);
  // tx stays alive to the end of the test, so the channel remains open and empty and cannot win
  // the select.
  auto [tx, rx] = channel<int>(1);
  {
    TaskSet<int> set;
    set.spawn(ex, after(2s, -1));
    set.spawn(ex, until_cancelled(seen));
    set.spawn(ex, after(1s, 1));
    set.spawn(ex, until_cancelled(seen));
    co_await time->advance(1s);
    auto first = co_await select(rx, set);  // the channel is empty: the set's finished task
    EXPECT_EQ(first.index(), 1u);
    EXPECT_EQ(*std::get<1>(first), 1);
    // Now at 2 s the task given -1 throws. Of the four tasks two have then been reported, which
    // leaves the two that wait for cancellation.
    co_await time->advance(1s);
    auto failed = co_await set.join_next();
    EXPECT_EQ(failed->error().to_string(), "task failed: negative") << "an abnormal end reaches the owner";
    EXPECT_EQ(set.size(), 2u);
  }
  co_await test::settle();
  EXPECT_EQ(*seen, 2) << "dropping the set aborts the tasks still running";

  TaskSet<int> set;
  set.spawn(ex, until_cancelled(seen));
  set.spawn(ex, after(1s, 3));
  co_await time->advance(1s);
  // One task has already finished unreported and the other still sleeps. Both leave the set, but
  // only the sleeper sees a cancellation, so the counter goes from 2 to 3.
  co_await set.abort_and_join_all();
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(*seen, 3);
  EXPECT_FALSE(co_await set.join_next()) << "an empty set has nothing to report";
  EXPECT_EQ(time->armed(), 0u);
  (void)tx;
}

TEST(TaskSet, ReportsEachEndAndDroppingAbortsTheRest) { test::run_on_manual_time(task_set_ends); }

}  // namespace
}  // namespace ostrel::async
