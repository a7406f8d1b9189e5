/*
 * Checks the two wrappers that put a bound on an awaited operation: with_timeout by a deadline,
 * with_cancel by a token. Three of the four tests run a coroutine on manual time. It spawns the
 * wrapped operation into a probe, advances the clock or settles, then reads the probe's outcome
 * and the number of timers still armed. The remaining test races short real deadlines against a
 * producer thread on a Runtime, to catch items dropped between a receive and its expiry.
 */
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

// `v` after `d` of the runtime's time (manual in these tests).
asio::awaitable<int> slow(int v, std::chrono::milliseconds d) {
  co_await sleep_for(d);
  co_return v;
}

// A negative `v` picks the error result, so the calls with -1 and 3 cover both outcomes of an
// operation that already returns a Result.
asio::awaitable<Result<int>> slow_result(int v) {
  co_await test::settle(1);
  if (v < 0) co_return fail("negative", ErrorKind::invalid_input);
  co_return v;
}

asio::awaitable<int> throws_logic_error() {
  co_await test::settle(1);
  throw std::logic_error("broken");
}

asio::awaitable<void> timeout_outcomes(ManualTime* time) {
  auto ex = co_await asio::this_coro::executor;
  // A 10-second wait cut short at 5 ms, leaving nothing armed.
  test::Probe<Result<int>> late;
  test::spawn_probe(ex, with_timeout(5ms, slow(1, 10s)), late);
  co_await time->advance(4ms);
  EXPECT_FALSE(late.done);
  // 4 ms plus 1 ms lands exactly on the 5 ms deadline, so it must fire at that instant and not a
  // tick later.
  co_await time->advance(1ms);
  EXPECT_TRUE(late.done && late.value);
  // EXPECT macros carry on after a failure, and the ASSERT ones use a plain `return`, which a
  // coroutine may not contain. This guard keeps the empty optional from being dereferenced below.
  if (!late.value) co_return;
  EXPECT_FALSE(late.value->has_value());
  if (!*late.value) {
    EXPECT_EQ(late.value->error().to_string(), "timed out");
    EXPECT_TRUE(late.value->error().is(ErrorKind::timed_out));
  }
  EXPECT_EQ(time->armed(), 0u) << "the cancelled sleep is withdrawn";
  test::Probe<Result<int>> quick;
  test::spawn_probe(ex, with_timeout(10s, slow(2, 1ms)), quick);
  co_await time->advance(1ms);
  EXPECT_TRUE(quick.done && quick.value);
  if (!quick.value) co_return;
  EXPECT_EQ(*quick.value, 2);
  EXPECT_EQ(time->armed(), 0u) << "the unused deadline is withdrawn";

  // Result-returning operations are not nested.
  Result<int> flat = co_await with_timeout(10s, slow_result(-1));
  EXPECT_TRUE(!flat && flat.error().is(ErrorKind::invalid_input));
  EXPECT_EQ(co_await with_timeout(10s, slow_result(3)), 3);

  Status done = co_await with_timeout(10s, test::settle(2));
  EXPECT_TRUE(done.has_value());

  // A normal return and a caught exception both end up at the check below, so the flag is what
  // tells them apart.
  bool rethrown = false;
  try {
    (void)co_await with_timeout(10s, throws_logic_error());
  } catch (const std::logic_error&) {
    rethrown = true;
  }
  EXPECT_TRUE(rethrown) << "exceptions other than the cancellation propagate";
}

TEST(WithTimeout, ReportsTimedOutOrTheOperationsOwnResult) { test::run_on_manual_time(timeout_outcomes); }

// An extra coroutine around with_timeout, so that a cancellation emitted at it has to travel
// through a caller before it reaches the sleep.
asio::awaitable<Result<int>> outer_wait() { co_return co_await with_timeout(10s, slow(1, 10s)); }

asio::awaitable<void> caller_cancellation_reaches_the_child(ManualTime* time) {
  auto ex = co_await asio::this_coro::executor;
  test::Probe<Result<int>> probe;
  test::spawn_probe(ex, outer_wait(), probe);
  // One millisecond short of both 10 s waits: neither the sleep nor the deadline can have
  // finished, which leaves the cancellation as the sole cause of the ending.
  co_await time->advance(9999ms);
  EXPECT_FALSE(probe.done);
  probe.signal.emit(asio::cancellation_type::terminal);
  co_await test::settle();
  EXPECT_TRUE(probe.done);
  EXPECT_TRUE(probe.aborted()) << "the caller's cancellation is not turned into a timeout";
  EXPECT_EQ(time->armed(), 0u);
}

TEST(WithTimeout, CallersCancellationIsPassedToTheChild) {
  test::run_on_manual_time(caller_cancellation_reaches_the_child);
}

// Items handed to a receive as its deadline expires are returned, never lost.
asio::awaitable<int> receive_with_deadlines(std::shared_ptr<Receiver<int>> rx, int expected) {
  int got = 0;
  while (got < expected) {
    // Deadlines run from 0 to 49 microseconds with the count received: item 73 gets 23. A timeout
    // leaves `got` alone and retries with the same deadline, so at 0, 50, 100 and so on the loop
    // moves on only if a receive can win against a zero deadline.
    Result<std::optional<int>> item = co_await with_timeout(std::chrono::microseconds(got % 50), rx->recv());
    if (!item) {
      EXPECT_TRUE(item.error().is(ErrorKind::timed_out));
      continue;
    }
    // An empty optional turns into -1, which no expected item equals, so it shows as a failure.
    // `got` still rises, and the loop ends instead of spinning.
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
      // A fresh copy for each attempt, since try_send is given an rvalue. `i` moves on only once
      // the value was sent, so a refused item is offered again.
      int v = i;
      if (tx.try_send(std::move(v)) == TrySend::sent) {
        ++i;
      } else {
        std::this_thread::yield();
      }
    }
  });
  // Receiving comes before the join: the producer keeps retrying until its items are taken, so
  // joining first could wait forever.
  EXPECT_EQ(rt.block_on(receive_with_deadlines(shared_rx, kItems)), kItems);
  producer.join();
  EXPECT_EQ(shared_rx->try_recv(), std::nullopt);
}

asio::awaitable<void> cancel_outcomes(ManualTime* time) {
  auto ex = co_await asio::this_coro::executor;
  CancellationToken token;
  test::Probe<Result<int>> finished;
  test::spawn_probe(ex, with_cancel(token, slow(4, 1ms)), finished);
  co_await time->advance(1ms);
  EXPECT_TRUE(finished.done && finished.value);
  if (!finished.value) co_return;
  EXPECT_EQ(*finished.value, 4);

  CancellationToken cancelled;
  cancelled.cancel();
  // The clock stands still during this await, so the 10 s sleep cannot end it; it returns because
  // the token was cancelled beforehand.
  Result<int> at_once = co_await with_cancel(cancelled, slow(5, 10s));
  EXPECT_TRUE(!at_once && at_once.error().is(ErrorKind::cancelled) && at_once.error().to_string() == "cancelled");

  // Cancelled from another thread while the operation waits.
  CancellationToken later;
  test::Probe<Result<int>> mid;
  // The operation watches a child token while the parent is the one cancelled, so the cancellation
  // also has to pass from parent to child.
  test::spawn_probe(ex, with_cancel(later.child(), slow(6, 10s)), mid);
  co_await test::settle();
  EXPECT_EQ(time->armed(), 1u);
  // Joining at once means cancel() has returned before the settle that lets the woken operation
  // finish.
  std::thread([later] { later.cancel(); }).join();
  co_await test::settle();
  EXPECT_TRUE(mid.done && mid.value);
  if (!mid.value) co_return;
  EXPECT_TRUE(!*mid.value && mid.value->error().is(ErrorKind::cancelled));
  EXPECT_EQ(time->armed(), 0u);
}

TEST(WithCancel, StopsTheOperationWhenTheTokenIsCancelled) { test::run_on_manual_time(cancel_outcomes); }

}  // namespace
}  // namespace ostrel::async
