/*
 * Checks timers, deadlines, intervals and timeouts against a clock the test moves by hand. Most
 * tests run one coroutine on a single-threaded context: it starts sleepers or selects, advances
 * the time, and compares what was logged, and at which simulated millisecond, with exact
 * expectations. The count of armed waits is checked along the way to show that finished or
 * cancelled work leaves no timer behind. The last two tests differ: one runs manual time on four
 * threads, the other uses the real clock.
 */
#include "async/time.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "async/channel.hpp"
#include "async/interval.hpp"
#include "async/runtime.hpp"
#include "async/select.hpp"
#include "async/task.hpp"
#include "async/timeout.hpp"
#include "clock.hpp"
#include "test_util.hpp"

namespace ostrel::async {
namespace {

using namespace std::chrono_literals;

// What happened when, in simulated milliseconds since the test's start.
struct Timeline {
  SteadyClock::time_point start;
  std::vector<std::string> events;

  // Appends the label and the whole milliseconds since start, so a wake-up after 10 s becomes
  // "a@10000".
  void note(const asio::any_io_executor& ex, const std::string& what) {
    auto at = std::chrono::duration_cast<std::chrono::milliseconds>(now(ex) - start).count();
    events.push_back(what + "@" + std::to_string(at));
  }
};

asio::awaitable<void> sleeper(Timeline* log, std::string name, SteadyClock::duration d) {
  co_await sleep_for(d);
  log->note(co_await asio::this_coro::executor, name);
}

asio::awaitable<void> waits_complete_in_deadline_then_arming_order(ManualTime* time) {
  auto ex = co_await asio::this_coro::executor;
  Timeline log{now(ex)};
  const std::vector<std::pair<std::string, SteadyClock::duration>> sleepers = {
      {"c", 30s}, {"a", 10s}, {"b1", 20s}, {"b2", 20s}, {"late", 31s}};
  for (const auto& [name, d] : sleepers) asio::co_spawn(ex, sleeper(&log, name, d), asio::detached);
  // A single advance has to stop at each deadline on the way: the sleepers log 10000 and 20000,
  // not the final 30000. It must also let the freshly spawned sleepers arm before time moves, or
  // their deadlines would shift.
  co_await time->advance(30s);
  EXPECT_EQ(log.events, (std::vector<std::string>{"a@10000", "b1@20000", "b2@20000", "c@30000"}));
  EXPECT_EQ(now(ex) - log.start, 30s);
  EXPECT_EQ(time->armed(), 1u) << "the 31 s sleeper is still waiting";
  co_await time->advance(1s);
  EXPECT_EQ(log.events.back(), "late@31000");
  EXPECT_EQ(time->armed(), 0u);
}

TEST(ManualTime, AdvanceCompletesDueWaitsInDeadlineOrderTiesInArmingOrder) {
  test::run_on_manual_time(waits_complete_in_deadline_then_arming_order);
}

asio::awaitable<void> a_thirty_second_deadline(ManualTime* time) {
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = channel<int>(4);
  Deadline deadline(ex, now(ex) + 30s);
  test::Probe<std::size_t> probe;
  // The sources come in as pointer parameters, which are copied into the coroutine frame. Captures
  // would stay in the closure and be reached through it.
  auto wait = [](Deadline* d, Receiver<int>* r) -> asio::awaitable<std::size_t> {
    co_return (co_await select(*r, *d)).index();
  };
  test::spawn_probe(ex, wait(&deadline, &rx), probe);
  co_await time->advance(30s - 1ms);
  EXPECT_FALSE(probe.done) << "fired early";
  co_await time->advance(1ms);
  EXPECT_TRUE(probe.done);
  EXPECT_EQ(probe.value, 1u);
  EXPECT_TRUE(deadline.fired());
  EXPECT_FALSE(deadline.poll_ready()) << "a deadline fires once";
  EXPECT_EQ(time->armed(), 0u);
  (void)tx;
}

TEST(ManualTime, DeadlineSourceFiresOnceAtItsInstant) { test::run_on_manual_time(a_thirty_second_deadline); }

// Never returns by itself. It borrows the interval and the log from the test's frame, so the test
// has to abort and join it before they go away.
asio::awaitable<void> tick_forever(Interval* interval, Timeline* log, std::shared_ptr<Receiver<int>> stall) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0;; ++i) {
    auto scheduled = co_await interval->tick();
    log->events.push_back(
        "tick " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(scheduled - log->start).count()) +
        " seen " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now(ex) - log->start).count()));
    if (i == 1) (void)co_await stall->recv();  // the consumer falls behind here
  }
}

asio::awaitable<void> a_ten_second_skip_interval(ManualTime* time) {
  auto ex = co_await asio::this_coro::executor;
  Timeline log{now(ex)};
  Interval interval(ex, 10s, MissedTicks::skip);
  auto [resume, stall] = channel<int>(1);
  auto ticks = spawn_owned(ex, tick_forever(&interval, &log, std::make_shared<Receiver<int>>(std::move(stall))));
  co_await time->advance(10s);  // ticks at 0 and 10 s, then the consumer stalls
  co_await time->advance(25s);  // 35 s: the ticks of 20 and 30 s are missed
  EXPECT_EQ(resume.try_send(1), TrySend::sent);
  co_await time->advance(15s);  // 50 s
  // The consumer stalls after the tick of 10 s and resumes at 35 s. It then gets the tick of 20 s
  // late, the one of 30 s is skipped, and the next comes at 40 s, on the original grid, not at 45
  // s.
  EXPECT_EQ(log.events, (std::vector<std::string>{"tick 0 seen 0", "tick 10000 seen 10000",
                                                  "tick 20000 seen 35000", "tick 40000 seen 40000",
                                                  "tick 50000 seen 50000"}));
  auto end = co_await ticks.abort_and_join();
  EXPECT_EQ(end.error().to_string(), "task was aborted");
  EXPECT_EQ(time->armed(), 0u);
}

TEST(ManualTime, SkipMissedIntervalStaysOnItsGrid) { test::run_on_manual_time(a_ten_second_skip_interval); }

asio::awaitable<int> reply_after(SteadyClock::duration d, int value) {
  co_await sleep_for(d);
  co_return value;
}

struct Race {
  const char* name;
  SteadyClock::duration reply_at;
  std::string outcome;
};

asio::awaitable<void> timeout_races(ManualTime* time) {
  auto ex = co_await asio::this_coro::executor;
  const Race races[] = {
      {"the reply at 4.9 s wins", 4900ms, "7@4900"},
      {"the reply at 5.1 s is too late", 5100ms, "timed out@5000"},
  };
  for (const Race& race : races) {
    SCOPED_TRACE(race.name);
    // Manual time runs on from one race to the next, so each race measures from its own start.
    Timeline log{now(ex)};
    // A timeout arrives as an error inside the Result, not as an exception. The probe's value is
    // therefore a Result within an optional, and probe.error is set only if the coroutine threw.
    test::Probe<Result<int>> probe;
    test::spawn_probe(ex, with_timeout(5s, reply_after(race.reply_at, 7)), probe);
    // Settles at each deadline, so the outcome is seen at the instant it came.
    for (int ms = 0; ms < 6000 && !probe.done; ms += 100) co_await time->advance(100ms);
    if (!probe.done || probe.error) {
      ADD_FAILURE() << "the race did not end with a result";
      continue;
    }
    // Both outcomes fall on multiples of the 100 ms step, so the log shows their exact instant:
    // the first race ends after 49 steps, the second after 50, at the deadline and before the
    // reply due at 5100.
    log.note(ex, *probe.value ? std::to_string(**probe.value) : probe.value->error().to_string());
    EXPECT_EQ(log.events, std::vector<std::string>{race.outcome});
    EXPECT_EQ(time->armed(), 0u) << "neither the deadline nor the late reply stays armed";
  }
}

TEST(ManualTime, WithTimeoutRacesAReplyToTheSimulatedMillisecond) { test::run_on_manual_time(timeout_races); }

asio::awaitable<void> long_sleep() { co_await sleep_for(1h); }

asio::awaitable<void> cancelled_sleeper(ManualTime* time) {
  auto ex = co_await asio::this_coro::executor;
  test::Probe<std::monostate> probe;
  // Gives the void operation a value to return, since a probe's completion handler expects one.
  auto wrapped = [](asio::awaitable<void> op) -> asio::awaitable<std::monostate> {
    co_await std::move(op);
    co_return std::monostate{};
  };
  test::spawn_probe(ex, wrapped(long_sleep()), probe);
  co_await time->advance(1s);
  EXPECT_EQ(time->armed(), 1u);
  probe.signal.emit(asio::cancellation_type::terminal);
  co_await test::settle();
  EXPECT_TRUE(probe.done);
  EXPECT_TRUE(probe.aborted()) << "a cancelled sleeper wakes with operation_aborted";
  EXPECT_EQ(time->armed(), 0u) << "and leaves no armed timer behind";
}

TEST(ManualTime, CancelledSleeperWakesAbortedAndLeavesNothingArmed) {
  test::run_on_manual_time(cancelled_sleeper);
}

// A loop waiting on a channel, a deadline and interval ticks in that fixed
// priority: when all three are ready at one instant, each select takes the
// first ready source.
asio::awaitable<void> same_instant_priority(ManualTime* time) {
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = channel<int>(4);
  Deadline cleanup(ex, now(ex) + 10s);
  Interval replenish(ex, 10s, MissedTicks::skip);
  replenish.reset();  // first tick at 10 s, with the deadline
  // No select is waiting while time passes, so this also checks that a deadline and an interval
  // become ready without being watched.
  co_await time->advance(10s);
  EXPECT_EQ(tx.try_send(1), TrySend::sent);
  std::vector<std::size_t> order;
  // Each win uses its source up: the first select empties the channel, the second spends the
  // deadline, and the third is left with the tick.
  for (int i = 0; i < 3; ++i) order.push_back((co_await select(rx, cleanup, replenish)).index());
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(time->armed(), 0u) << "a source that did not win leaves no timer armed";

  // Waiting: the deadline is spent, the next tick (20 s) wakes the select.
  Timeline log{now(ex)};
  test::Probe<std::size_t> probe;
  auto wait = [](Receiver<int>* r, Deadline* d, Interval* i) -> asio::awaitable<std::size_t> {
    co_return (co_await select(*r, *d, *i)).index();
  };
  test::spawn_probe(ex, wait(&rx, &cleanup, &replenish), probe);
  co_await time->advance(9999ms);
  EXPECT_FALSE(probe.done);
  co_await time->advance(1ms);
  EXPECT_TRUE(probe.done);
  EXPECT_EQ(probe.value, 2u);
}

TEST(ManualTime, SelectKeepsItsPriorityWhenTimersFallDueTogether) {
  test::run_on_manual_time(same_instant_priority);
}

asio::awaitable<void> wall_and_monotonic(ManualTime* time) {
  auto ex = co_await asio::this_coro::executor;
  clock::ManualClock wall(1'000'000);
  // The callback gets the elapsed milliseconds and holds a reference to a local clock, so it must
  // be removed before this coroutine returns. Here 1500 ms turn 1,000,000 into 1,001,500.
  time->tie_wall_clock([&wall](std::uint64_t ms) { wall.advance(ms); });
  auto start = now(ex);
  co_await time->advance(1500ms);
  EXPECT_EQ(*wall.now_ms(), 1'001'500u) << "tied: wall time moves with monotonic time";
  wall.advance(60'000);  // a step of the wall clock alone
  EXPECT_EQ(now(ex) - start, 1500ms) << "monotonic time does not follow a wall step";
  // An empty function removes the callback. The wall clock then keeps 1,001,500 + 60,000 =
  // 1,061,500 through the next second.
  time->tie_wall_clock({});
  co_await time->advance(1s);
  EXPECT_EQ(*wall.now_ms(), 1'061'500u) << "untied: wall time stands still";
}

TEST(ManualTime, WallClockMovesWithItWhenTiedAndApartOnPurpose) { test::run_on_manual_time(wall_and_monotonic); }

// Code that reaches its timers only after work the test cannot step (here a
// value it is handed later, and a blocking job): wait_armed resumes the test
// exactly when that code is parked, counting all waits or those due at one
// instant.
asio::awaitable<void> parked_after_work(ManualTime* time) {
  auto ex = co_await asio::this_coro::executor;
  const auto start = now(ex);
  Timeline log{start};
  auto [tx, rx] = channel<int>(1);
  auto worker = [](Receiver<int>* in, Timeline* log) -> asio::awaitable<void> {
    (void)co_await in->recv();
    // The job runs outside the coroutine's control, so settling cannot tell when the sleep after
    // it begins; the test has to wait for the armed timer instead.
    co_await spawn_blocking([] { return 0; });
    co_await sleep_for(5s);
    log->note(co_await asio::this_coro::executor, "woke");
  };
  asio::co_spawn(ex, worker(&rx, &log), asio::detached);
  Deadline other(ex, start + 30s);  // armed while it is watched
  auto other_watched = [](Deadline* d) -> asio::awaitable<std::monostate> {
    (void)co_await select(*d);
    co_return std::monostate{};
  };
  test::Probe<std::monostate> unrelated;
  test::spawn_probe(ex, other_watched(&other), unrelated);

  // With an instant given, waits until n waits are due exactly then; without one, until n are
  // armed in total.
  auto waiting = [](ManualTime* time, std::size_t n, std::optional<SteadyClock::time_point> at)
      -> asio::awaitable<std::monostate> {
    if (at) {
      co_await time->wait_armed_at(*at, n);
    } else {
      co_await time->wait_armed(n);
    }
    co_return std::monostate{};
  };
  test::Probe<std::monostate> one, two, at_five, two_at_five;
  test::spawn_probe(ex, waiting(time, 1, std::nullopt), one);
  test::spawn_probe(ex, waiting(time, 2, std::nullopt), two);
  test::spawn_probe(ex, waiting(time, 1, start + 5s), at_five);
  test::spawn_probe(ex, waiting(time, 2, start + 5s), two_at_five);
  co_await test::settle();
  // Only the 30 s deadline is armed so far, which satisfies the watch for one wait in total and
  // none of the other three.
  EXPECT_TRUE(one.done) << "the deadline's wait is armed";
  EXPECT_FALSE(two.done);
  EXPECT_FALSE(at_five.done) << "a wait due at another instant does not count";

  EXPECT_EQ(tx.try_send(1), TrySend::sent);
  co_await time->wait_armed_at(start + 5s);
  // These are the 30 s deadline and the worker's 5 s sleep. Just one of them is due at 5 s, so the
  // watch for two at that instant stays pending.
  EXPECT_EQ(time->armed(), 2u);
  co_await test::settle();
  EXPECT_TRUE(two.done);
  EXPECT_TRUE(at_five.done);
  EXPECT_FALSE(two_at_five.done);
  co_await time->wait_armed(2);  // already so: at once

  co_await time->advance(5s);
  EXPECT_EQ(log.events, (std::vector<std::string>{"woke@5000"}));
  co_await time->advance(25s);
  EXPECT_TRUE(unrelated.done);
  // A watch that can no longer complete is withdrawn by cancellation.
  two_at_five.signal.emit(asio::cancellation_type::terminal);
  co_await test::settle();
  // The probe lives in this frame and must outlive its operation, so the watch has to end before
  // the test returns.
  EXPECT_TRUE(two_at_five.done);
  EXPECT_TRUE(two_at_five.aborted());
}

TEST(ManualTime, WaitArmedResumesOnceTheCodeIsParked) { test::run_on_manual_time(parked_after_work); }

// On a multi-threaded context a wait can complete, and its waiter resume on
// another thread and free the timer, before arming it has returned: arming
// must not touch the timer once the wait is visible (AddressSanitizer and
// ThreadSanitizer see the late write when it does).
TEST(ManualTime, AWaiterFreeingItsTimerOnAnotherThreadWhileItIsArmedRacesNothing) {
  asio::io_context io;
  ManualTime& time = ManualTime::attach(io);
  constexpr int waiters = 8, rounds = 1000;
  std::atomic<int> finished{0};
  // The coroutines reach their captures through this closure, so it must outlive them; it does,
  // because the threads are joined before the function returns.
  auto waiter = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < rounds; ++i) {
      // A fresh heap allocation each round means that a late write by the arming thread would hit
      // freed memory, which the sanitizers report.
      auto timer = std::make_unique<Timer>(ex, now(ex) + 1ms);
      co_await timer->async_wait(asio::use_awaitable);
      timer.reset();
    }
    ++finished;
  };
  // Keeps moving time until every waiter is done, because a waiter may arm its next timer after
  // any given step.
  auto advancer = [&]() -> asio::awaitable<void> {
    while (finished.load() < waiters) co_await time.advance(1ms);
  };
  for (int i = 0; i < waiters; ++i) asio::co_spawn(io, waiter(), asio::detached);
  asio::co_spawn(io, advancer(), asio::detached);
  // The coroutines were spawned before these threads start, so run() finds work and returns once
  // the last coroutine has ended.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(finished.load(), waiters);
  EXPECT_EQ(time.armed(), 0u);
}

TEST(RealTime, TimersFollowTheSteadyClockWithoutManualTime) {
  asio::io_context io;
  EXPECT_EQ(ManualTime::of(io), nullptr);
  auto before = SteadyClock::now();
  EXPECT_GE(now(io.get_executor()), before);
  // Runs on a new context with no manual time attached, so the sleep takes a real millisecond; the
  // check is simply that it completes.
  test::run_here(sleep_for(1ms));
}

}  // namespace
}  // namespace ostrel::async
