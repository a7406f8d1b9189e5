// Periodic ticks on the runtime's monotonic time (async/time.hpp).
//
//   async::Interval keep_warm(executor, 20s, async::MissedTicks::skip);
//   for (;;) { co_await keep_warm.tick(); ... }
//
// An Interval is also a select source yielding the instant its tick was
// scheduled for, so a loop can wait on it beside channels and tokens:
//
//   auto event = co_await async::select(shutdown, cleanup_ticks, replenish_ticks);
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
// schedule is unchanged by a cancelled wait, and so it is by a select that
// another source won.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "async/detail/wait_queue.hpp"
#include "async/time.hpp"

namespace ostrel::async {

enum class MissedTicks { burst, skip };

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

  // Select source: the tick, when it is due (taking it as tick() would).
  using SelectItem = SteadyClock::time_point;
  std::optional<SelectItem> poll_ready();
  void watch(const std::shared_ptr<detail::Notify>& n);
  void unwatch(const detail::Notify* n);

 private:
  Timer timer_;
  const SteadyClock::duration period_;
  const MissedTicks behaviour_;
  SteadyClock::time_point next_;
};

}  // namespace ostrel::async
