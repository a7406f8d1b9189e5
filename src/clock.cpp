/*
 * Computes the current time in epoch milliseconds from one wall-clock reading plus the monotonic
 * time elapsed since. SystemClock takes its anchor on the first now_ms call and shares it across
 * the process, while each AnchoredClock takes its own at construction. Both pass through
 * anchored_now to epoch_ms, which does the range checks.
 */
#include "clock.hpp"

#include <limits>
#include <mutex>

namespace ostrel::clock {

namespace {

struct Anchor {
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::time_point instant;
};

const Anchor& process_anchor() {
  // A function-local static is initialised exactly once, concurrent first
  // callers waiting for it; afterwards reading it takes no lock.
  static const Anchor anchor{std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
  return anchor;
}

Result<std::uint64_t> anchored_now(std::chrono::system_clock::time_point wall,
                                   std::chrono::steady_clock::time_point instant,
                                   std::chrono::steady_clock::time_point now) {
  const auto elapsed = now - instant;
  const auto current = wall + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed);
  return epoch_ms(current);
}

}  // namespace

Result<std::uint64_t> epoch_ms(std::chrono::system_clock::time_point time) {
  const auto since = time.time_since_epoch();
  if (since.count() < 0)
    return fail("system time lies before the Unix epoch", ErrorKind::invalid_data);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  const auto s = static_cast<std::uint64_t>(secs.count());
  // The bound leaves room for the up to 999 milliseconds added below, so the result cannot wrap.
  if (s > (std::numeric_limits<std::uint64_t>::max() - 999) / 1000)
    return fail("system time is out of the millisecond range", ErrorKind::invalid_data);
  // 5 seconds and 1999999 nanoseconds give 5001; the fraction is cut off, not rounded.
  return s * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1000000;
}

Result<std::uint64_t> SystemClock::now_ms() const {
  const Anchor& anchor = process_anchor();
  return anchored_now(anchor.wall, anchor.instant, std::chrono::steady_clock::now());
}

// Members are initialised in declaration order, so `monotonic` is called before it is moved into
// monotonic_, which must stay declared last.
AnchoredClock::AnchoredClock(WallSource wall, MonotonicSource monotonic)
    : anchor_wall_(wall()), anchor_instant_(monotonic()), monotonic_(std::move(monotonic)) {}

Result<std::uint64_t> AnchoredClock::now_ms() const {
  return anchored_now(anchor_wall_, anchor_instant_, monotonic_());
}

}  // namespace ostrel::clock
