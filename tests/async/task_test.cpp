#include "async/task.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "async/runtime.hpp"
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

asio::awaitable<int> survives_abort() {
  try {
    co_await test::sleep_for(10s);
  } catch (const boost::system::system_error&) {
  }
  co_return 7;
}

struct Ends {
  Result<int> value, failed, aborted, survived, again;
  Status unit;
};

asio::awaitable<Ends> task_ends() {
  auto ex = co_await asio::this_coro::executor;
  Ends e;
  auto a = spawn(ex, answer());
  e.value = co_await a.join();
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
    asio::io_context never_run;
    task = spawn(never_run.get_executor(), answer());
    EXPECT_FALSE(task.is_finished());
  }
  EXPECT_TRUE(task.is_finished());
  Result<int> result = test::run_here(task.join());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "task was dropped before it finished");
}

asio::awaitable<bool> joined(TaskHandle<void> task) { co_return (co_await task.join()).has_value(); }

asio::awaitable<void> withdrawn_join_leaves_the_task_running() {
  auto ex = co_await asio::this_coro::executor;
  auto task = spawn(ex, test::sleep_for(20ms));
  test::Probe<bool> probe;
  test::spawn_probe(ex, joined(task), probe);
  // Few rounds: the task runs on a real 20 ms timer that must not expire yet.
  co_await test::settle(8);
  probe.signal.emit(asio::cancellation_type::terminal);
  co_await test::settle(8);
  EXPECT_TRUE(probe.aborted());
  EXPECT_FALSE(task.is_finished());
  Status end = co_await task.join();
  EXPECT_TRUE(end.has_value());
}

TEST(TaskHandle, CancelledJoinDoesNotAbortTheTask) { test::run_here(withdrawn_join_leaves_the_task_running()); }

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
  EXPECT_GE(rt.block_on(abort_storm()), 100) << "every sleeping task is aborted";
}

}  // namespace
}  // namespace ostrel::async
