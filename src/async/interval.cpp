/*
 * Paces repeated work on a fixed time grid: each tick returns its scheduled instant and derives
 * the next from it, so late wake-ups add no drift.
 */
#include "async/interval.hpp"

namespace ostrel::async {

SteadyClock::time_point next_tick(MissedTicks behaviour, SteadyClock::time_point scheduled,
                                  SteadyClock::duration period, SteadyClock::time_point now) {
  SteadyClock::time_point due = scheduled + period;
  if (behaviour == MissedTicks::burst || now < due) return due;
  // Skip: the first instant of the grid strictly after now.
  auto periods_behind = (now - scheduled) / period;
  // With scheduled 0, period 10 and now 25, periods_behind truncates to 2 and the result is 30;
  // now exactly 20 also gives 30.
  return scheduled + period * (periods_behind + 1);
}

Interval::Interval(asio::any_io_executor executor, SteadyClock::duration period, MissedTicks behaviour)
    : timer_(executor), period_(period), behaviour_(behaviour), next_(now(executor)) {}

asio::awaitable<SteadyClock::time_point> Interval::tick() {
  SteadyClock::time_point scheduled = next_;
  if (now(timer_.executor()) < scheduled) {
    timer_.expires_at(scheduled);
    co_await timer_.async_wait(asio::use_awaitable);
  }
  // Advanced only after the wait, so a wait that throws leaves this tick still due.
  next_ = next_tick(behaviour_, scheduled, period_, now(timer_.executor()));
  co_return scheduled;
}

void Interval::reset() { next_ = now(timer_.executor()) + period_; }

std::optional<Interval::SelectItem> Interval::poll_ready() {
  SteadyClock::time_point at = now(timer_.executor());
  if (at < next_) return std::nullopt;
  SteadyClock::time_point scheduled = next_;
  // Consumes the tick, using the same clock reading that found it due.
  next_ = next_tick(behaviour_, scheduled, period_, at);
  return scheduled;
}

void Interval::watch(const std::shared_ptr<detail::Notify>& n) { detail::notify_when_due(timer_, next_, n); }

void Interval::unwatch(const detail::Notify*) { timer_.cancel(); }

}  // namespace ostrel::async
