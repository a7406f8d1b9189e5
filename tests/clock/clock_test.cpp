/*
 * Checks the clocks that count milliseconds since the Unix epoch. An anchored clock takes one wall
 * clock reading and adds the progress of a monotonic clock, so the test changes both sources
 * between reads. The system clock is held against real time, and the manual clock shows what the
 * test sets.
 */
#include "clock.hpp"

#include <gtest/gtest.h>

namespace ostrel::clock {
namespace {

using namespace std::chrono;

TEST(ClockTest, AnchoredClockIgnoresLaterWallClockSteps) {
  auto wall = system_clock::time_point(milliseconds(1'000'000));
  auto mono = steady_clock::time_point(seconds(50));
  AnchoredClock clock([&] { return wall; }, [&] { return mono; });
  EXPECT_EQ(clock.now_ms().value(), 1'000'000u);

  mono += milliseconds(250);
  wall -= hours(1);  // the system clock is set back
  // The anchor of 1,000,000 plus 250 ms of monotonic time. The hour taken off the wall clock has
  // no effect.
  EXPECT_EQ(clock.now_ms().value(), 1'000'250u);
  wall += hours(5);
  mono += microseconds(1999);  // sub-millisecond parts truncate
  // Monotonic time is now 251.999 ms past the anchor, which truncates to 251.
  EXPECT_EQ(clock.now_ms().value(), 1'000'251u);
}

TEST(ClockTest, BeforeTheEpochFails) {
  // A time before the epoch does not fit an unsigned count, so it is an error and not a huge
  // wrapped number.
  EXPECT_FALSE(epoch_ms(system_clock::time_point(-milliseconds(1))));
  EXPECT_EQ(epoch_ms(system_clock::time_point(nanoseconds(1'999'999))).value(), 1u);
  AnchoredClock early([] { return system_clock::time_point(-seconds(1)); },
                      [] { return steady_clock::time_point(); });
  EXPECT_FALSE(early.now_ms());
}

TEST(ClockTest, SystemClockNeverDecreasesAndTracksTheWallClock) {
  SystemClock clock;
  std::uint64_t previous = clock.now_ms().value();
  for (int i = 0; i < 1000; ++i) {
    const std::uint64_t now = clock.now_ms().value();
    EXPECT_GE(now, previous);
    previous = now;
  }
  const auto wall = epoch_ms(system_clock::now()).value();
  // Subtracts the smaller from the larger, since the unsigned difference would wrap the other way
  // round. The minute of slack allows for small wall clock corrections during the run.
  EXPECT_LT(wall > previous ? wall - previous : previous - wall, 60'000u);
  // All instances share the process-wide anchor.
  EXPECT_GE(SystemClock().now_ms().value(), previous);
}

TEST(ClockTest, ManualClock) {
  ManualClock clock(5);
  EXPECT_EQ(clock.now_ms().value(), 5u);
  clock.advance(10);
  EXPECT_EQ(clock.now_ms().value(), 15u);
  // Unlike the system clock, this one may be set back.
  clock.set(3);
  EXPECT_EQ(clock.now_ms().value(), 3u);
}

}  // namespace
}  // namespace ostrel::clock
