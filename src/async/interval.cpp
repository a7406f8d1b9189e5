#include "async/interval.hpp"

namespace ostrel::async {

SteadyClock::time_point next_tick(MissedTicks behaviour, SteadyClock::time_point scheduled,
                                  SteadyClock::duration period, SteadyClock::time_point now) {
  SteadyClock::time_point due = scheduled + period;
  if (behaviour == MissedTicks::burst || now < due) return due;
  // Skip: the first instant of the grid strictly after now.
  auto periods_behind = (now - scheduled) / period;
  return scheduled + period * (periods_behind + 1);
}

Interval::Interval(asio::any_io_executor executor, SteadyClock::duration period, MissedTicks behaviour)
    : timer_(std::move(executor)), period_(period), behaviour_(behaviour), next_(SteadyClock::now()) {}

asio::awaitable<SteadyClock::time_point> Interval::tick() {
  SteadyClock::time_point scheduled = next_;
  if (SteadyClock::now() < scheduled) {
    timer_.expires_at(scheduled);
    co_await timer_.async_wait(asio::use_awaitable);
  }
  next_ = next_tick(behaviour_, scheduled, period_, SteadyClock::now());
  co_return scheduled;
}

void Interval::reset() { next_ = SteadyClock::now() + period_; }

}  // namespace ostrel::async
