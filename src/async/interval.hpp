// Periodic ticks on the steady clock.
//
//   async::Interval keep_warm(executor, 20s, async::MissedTicks::skip);
//   for (;;) { co_await keep_warm.tick(); ... }
//
// The first tick completes at once; tick k is scheduled at start + k·period.
// When the consumer falls behind (it came back after one or more scheduled
// instants passed), the overdue tick fires at once and the behaviour decides
// what follows:
//   burst: every other missed tick still fires, back to back, until caught up;
//   skip:  the other missed ticks are dropped and the next tick is the next
//          instant of the original grid after now.
//
// Thread safety: one Interval is used by one coroutine at a time. tick() is
// cancellable with Asio per-operation cancellation (operation_aborted); the
// schedule is unchanged by a cancelled wait.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <chrono>

#include "async/detail/wait_queue.hpp"

namespace ostrel::async {

enum class MissedTicks { burst, skip };

using SteadyClock = std::chrono::steady_clock;

// When the tick after the one scheduled at `scheduled` is due, seen at `now`.
// Pure, so the schedule is testable without a clock. REQUIRES: period > 0.
SteadyClock::time_point next_tick(MissedTicks behaviour, SteadyClock::time_point scheduled,
                                  SteadyClock::duration period, SteadyClock::time_point now);

class Interval {
 public:
  // REQUIRES: period > 0.
  Interval(asio::any_io_executor executor, SteadyClock::duration period,
           MissedTicks behaviour = MissedTicks::burst);

  // Waits for the next tick; returns the instant it was scheduled for.
  asio::awaitable<SteadyClock::time_point> tick();

  // Restarts the grid: the next tick is one period from now.
  void reset();

  SteadyClock::duration period() const { return period_; }

 private:
  asio::steady_timer timer_;
  const SteadyClock::duration period_;
  const MissedTicks behaviour_;
  SteadyClock::time_point next_;
};

}  // namespace ostrel::async
