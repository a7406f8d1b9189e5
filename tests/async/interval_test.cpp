/*
 * Checks what an interval does about ticks its consumer was too slow to take, first through the
 * pure function `next_tick` and then through a real interval on simulated time. In the second part
 * a consumer coroutine takes ticks, blocks on a channel while the test advances the clock, and
 * goes on once it is sent a value. The scheduled instants it records are what the burst and skip
 * tests compare, so the results don't depend on real time.
 */
#include "async/interval.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "async/channel.hpp"
#include "async/task.hpp"
#include "test_util.hpp"

namespace ostrel::async {
namespace {

using namespace std::chrono_literals;

TEST(Interval, NextTickFollowsTheMissedTickBehaviour) {
  const SteadyClock::time_point t0{};
  struct Case {
    const char* name;
    MissedTicks behaviour;
    SteadyClock::duration late;  // how long after the scheduled instant the tick was taken
    SteadyClock::duration next;  // expected next instant, from the scheduled one
  };
  // Burst adds one period to the scheduled instant however late the tick was taken. Skip picks the
  // first grid point strictly after that moment: taken 35 ms late, the points at 10, 20 and 30 ms
  // have passed and 40 ms is next. Taken exactly 30 ms late, the point at 30 ms counts as passed
  // too, so 40 ms again.
  const Case cases[] = {
      {"burst on time", MissedTicks::burst, 0ms, 10ms},
      {"burst slightly late", MissedTicks::burst, 4ms, 10ms},
      {"burst three periods late fires the missed ticks", MissedTicks::burst, 35ms, 10ms},
      {"skip on time", MissedTicks::skip, 0ms, 10ms},
      {"skip slightly late", MissedTicks::skip, 9ms, 10ms},
      {"skip exactly one period late", MissedTicks::skip, 10ms, 20ms},
      {"skip three and a half periods late", MissedTicks::skip, 35ms, 40ms},
      {"skip exactly on a later grid point", MissedTicks::skip, 30ms, 40ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(next_tick(c.behaviour, t0, 10ms, t0 + c.late), t0 + c.next);
  }
}

// `scheduled` holds the instants returned by tick(), which may lie before the moment the consumer
// got them; `stall_end` is the clock reading when it resumed.
struct Ticks {
  std::vector<SteadyClock::time_point> scheduled;
  SteadyClock::time_point stall_end;
};

// Takes two ticks, waits for `resume` (the consumer falls behind), then
// takes three more.
asio::awaitable<void> consume_around_a_stall(Interval* interval, Ticks* out, std::shared_ptr<Receiver<int>> resume) {
  for (int i = 0; i < 2; ++i) out->scheduled.push_back(co_await interval->tick());
  (void)co_await resume->recv();
  out->stall_end = now(co_await asio::this_coro::executor);
  for (int i = 0; i < 3; ++i) out->scheduled.push_back(co_await interval->tick());
}

// The consumer stalls for 30 ms (~6 periods) of simulated time after its
// second tick.
asio::awaitable<Ticks> ticks_around_a_stall(ManualTime* time, MissedTicks behaviour) {
  auto ex = co_await asio::this_coro::executor;
  Interval interval(ex, 5ms, behaviour);
  Ticks out;
  auto [resume_tx, resume_rx] = channel<int>(1);
  auto consumer =
      spawn(ex, consume_around_a_stall(&interval, &out, std::make_shared<Receiver<int>>(std::move(resume_rx))));
  // The clock stands 35 ms after the start when the consumer is released. With skip, the tick
  // taken then is followed by those at 40 and 45 ms, so the last 20 ms are enough for all three.
  co_await time->advance(5ms);
  co_await time->advance(30ms);
  EXPECT_EQ(resume_tx.try_send(1), TrySend::sent);
  co_await time->advance(20ms);
  // The consumer works through raw pointers to `interval` and `out` in this frame, so it must have
  // ended before this coroutine returns.
  EXPECT_TRUE((co_await consumer.join()).has_value());
  co_return out;
}

asio::awaitable<void> store(asio::awaitable<Ticks> op, Ticks* out) { *out = co_await std::move(op); }

Ticks ticks_around_a_stall(MissedTicks behaviour) {
  Ticks out;
  // The lambda is no coroutine itself: it only builds and returns the awaitable, so nothing later
  // depends on its captures. The result travels through `out`, because the runner takes a
  // coroutine without a result.
  test::run_on_manual_time([&out, behaviour](ManualTime* time) -> asio::awaitable<void> {
    return store(ticks_around_a_stall(time, behaviour), &out);
  });
  return out;
}

TEST(Interval, BurstFiresEveryMissedTick) {
  Ticks t = ticks_around_a_stall(MissedTicks::burst);
  // The instants stay 5 ms apart across the stall, although the overdue ticks are handed out late.
  for (std::size_t i = 1; i < t.scheduled.size(); ++i) {
    EXPECT_EQ(t.scheduled[i] - t.scheduled[i - 1], 5ms) << "tick " << i;
  }
}

TEST(Interval, SkipDropsMissedTicksAndStaysOnTheGrid) {
  Ticks t = ticks_around_a_stall(MissedTicks::skip);
  for (std::size_t i = 1; i < t.scheduled.size(); ++i) EXPECT_GE(t.scheduled[i] - t.scheduled[i - 1], 5ms);
  // Indexes 0 and 1 were taken before the stall. Index 2 is the overdue tick and index 3 the first
  // one planned after it.
  EXPECT_LE(t.scheduled[2], t.stall_end) << "the overdue tick fires once, at once";
  EXPECT_GT(t.scheduled[3], t.stall_end - 5ms) << "the ticks missed during the stall are not replayed";
  for (std::size_t i = 1; i < t.scheduled.size(); ++i) {
    EXPECT_EQ((t.scheduled[i] - t.scheduled[0]) % 5ms, 0ms) << "tick " << i << " is off the grid";
  }
  EXPECT_EQ(t.scheduled[3] - t.stall_end, 5ms) << "the next tick is the grid's next instant after the stall";
}

}  // namespace
}  // namespace ostrel::async
