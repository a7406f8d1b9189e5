#include "async/timeout.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "async/channel.hpp"
#include "async/runtime.hpp"
#include "test_util.hpp"

namespace ostrel::async {
namespace {

using namespace std::chrono_literals;

asio::awaitable<int> slow(int v, std::chrono::milliseconds d) {
  co_await test::sleep_for(d);
  co_return v;
}

asio::awaitable<Result<int>> slow_result(int v) {
  co_await test::settle(1);
  if (v < 0) co_return fail("negative", ErrorKind::invalid_input);
  co_return v;
}

asio::awaitable<int> throws_logic_error() {
  co_await test::settle(1);
  throw std::logic_error("broken");
}

asio::awaitable<void> timeout_outcomes() {
  // A 10-second wait cut short: the test would hang if cancellation failed.
  Result<int> late = co_await with_timeout(5ms, slow(1, 10s));
  EXPECT_FALSE(late.has_value());
  if (!late) {
    EXPECT_EQ(late.error().to_string(), "timed out");
    EXPECT_TRUE(late.error().is(ErrorKind::timed_out));
  }
  EXPECT_EQ(co_await with_timeout(10s, slow(2, 1ms)), 2);

  // Result-returning operations are not nested.
  Result<int> flat = co_await with_timeout(10s, slow_result(-1));
  EXPECT_TRUE(!flat && flat.error().is(ErrorKind::invalid_input));
  EXPECT_EQ(co_await with_timeout(10s, slow_result(3)), 3);

  Status done = co_await with_timeout(10s, test::settle(2));
  EXPECT_TRUE(done.has_value());

  bool rethrown = false;
  try {
    (void)co_await with_timeout(10s, throws_logic_error());
  } catch (const std::logic_error&) {
    rethrown = true;
  }
  EXPECT_TRUE(rethrown) << "exceptions other than the cancellation propagate";
}

TEST(WithTimeout, ReportsTimedOutOrTheOperationsOwnResult) { test::run_here(timeout_outcomes()); }

asio::awaitable<Result<int>> outer_wait() { co_return co_await with_timeout(10s, slow(1, 10s)); }

asio::awaitable<void> caller_cancellation_reaches_the_child() {
  auto ex = co_await asio::this_coro::executor;
  test::Probe<Result<int>> probe;
  test::spawn_probe(ex, outer_wait(), probe);
  co_await test::settle();
  EXPECT_FALSE(probe.done);
  probe.signal.emit(asio::cancellation_type::terminal);
  co_await test::settle();
  EXPECT_TRUE(probe.done);
  EXPECT_TRUE(probe.aborted()) << "the caller's cancellation is not turned into a timeout";
}

TEST(WithTimeout, CallersCancellationIsPassedToTheChild) { test::run_here(caller_cancellation_reaches_the_child()); }

// Items handed to a receive as its deadline expires are returned, never lost.
asio::awaitable<int> receive_with_deadlines(std::shared_ptr<Receiver<int>> rx, int expected) {
  int got = 0;
  while (got < expected) {
    Result<std::optional<int>> item = co_await with_timeout(std::chrono::microseconds(got % 50), rx->recv());
    if (!item) {
      EXPECT_TRUE(item.error().is(ErrorKind::timed_out));
      continue;
    }
    EXPECT_EQ(item->value_or(-1), got) << "items arrive once and in order";
    ++got;
  }
  co_return got;
}

TEST(WithTimeout, NeverLosesAnItemHandedOverAtTheDeadline) {
  Runtime rt(RuntimeOptions{.io_threads = 3});
  auto [tx, rx] = channel<int>(2);
  auto shared_rx = std::make_shared<Receiver<int>>(std::move(rx));
  constexpr int kItems = 3000;
  std::thread producer([tx = std::move(tx)] {
    for (int i = 0; i < kItems;) {
      int v = i;
      if (tx.try_send(std::move(v)) == TrySend::sent) {
        ++i;
      } else {
        std::this_thread::yield();
      }
    }
  });
  EXPECT_EQ(rt.block_on(receive_with_deadlines(shared_rx, kItems)), kItems);
  producer.join();
  EXPECT_EQ(shared_rx->try_recv(), std::nullopt);
}

// Cancels `token` from another thread once the coroutines ready beside
// this one have run, so that a wait they started is under way.
asio::awaitable<void> cancel_from_another_thread(CancellationToken token) {
  co_await test::settle();
  std::thread([token] { token.cancel(); }).join();
}

asio::awaitable<void> cancel_outcomes() {
  CancellationToken token;
  EXPECT_EQ(co_await with_cancel(token, slow(4, 1ms)), 4);

  CancellationToken cancelled;
  cancelled.cancel();
  Result<int> at_once = co_await with_cancel(cancelled, slow(5, 10s));
  EXPECT_TRUE(!at_once && at_once.error().is(ErrorKind::cancelled) && at_once.error().to_string() == "cancelled");

  CancellationToken later;
  asio::co_spawn(co_await asio::this_coro::executor, cancel_from_another_thread(later), asio::detached);
  Result<int> mid = co_await with_cancel(later.child(), slow(6, 10s));
  EXPECT_TRUE(!mid && mid.error().is(ErrorKind::cancelled));
}

TEST(WithCancel, StopsTheOperationWhenTheTokenIsCancelled) { test::run_here(cancel_outcomes()); }

}  // namespace
}  // namespace ostrel::async
