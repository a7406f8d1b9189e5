#include "async/interval.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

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

struct Ticks {
  std::vector<SteadyClock::time_point> scheduled;
  SteadyClock::time_point stall_end;
};

// Takes two ticks, stalls for several periods, then takes three more.
asio::awaitable<Ticks> ticks_around_a_stall(MissedTicks behaviour) {
  Interval interval(co_await asio::this_coro::executor, 5ms, behaviour);
  Ticks out;
  for (int i = 0; i < 2; ++i) out.scheduled.push_back(co_await interval.tick());
  std::this_thread::sleep_for(30ms);  // the consumer falls behind by ~6 periods
  out.stall_end = SteadyClock::now();
  for (int i = 0; i < 3; ++i) out.scheduled.push_back(co_await interval.tick());
  co_return out;
}

TEST(Interval, BurstFiresEveryMissedTick) {
  Ticks t = test::run_here(ticks_around_a_stall(MissedTicks::burst));
  for (std::size_t i = 1; i < t.scheduled.size(); ++i) {
    EXPECT_EQ(t.scheduled[i] - t.scheduled[i - 1], 5ms) << "tick " << i;
  }
}

TEST(Interval, SkipDropsMissedTicksAndStaysOnTheGrid) {
  Ticks t = test::run_here(ticks_around_a_stall(MissedTicks::skip));
  // A loaded machine may wake the consumer late at any tick, so only the
  // order of events is checked, not exact gaps.
  for (std::size_t i = 1; i < t.scheduled.size(); ++i) EXPECT_GE(t.scheduled[i] - t.scheduled[i - 1], 5ms);
  EXPECT_LE(t.scheduled[2], t.stall_end) << "the overdue tick fires once, at once";
  EXPECT_GT(t.scheduled[3], t.stall_end - 5ms) << "the ticks missed during the stall are not replayed";
  for (std::size_t i = 1; i < t.scheduled.size(); ++i) {
    EXPECT_EQ((t.scheduled[i] - t.scheduled[0]) % 5ms, 0ms) << "tick " << i << " is off the grid";
  }
}

}  // namespace
}  // namespace ostrel::async
