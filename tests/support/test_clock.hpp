// A wall clock for tests that can also fail.
//
// `FaultClock` reads a `clock::ManualClock` (set, advance, step back with
// set) until a failure is injected; from then on every reading fails with
// that message, until `heal`. Thread-safe.
//
// follow(time) ties it to the manual monotonic time of a test's io_context:
// time.advance(d) then moves wall time by the same amount, while set() and
// advance() here still step wall time alone.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "async/time.hpp"
#include "clock.hpp"

namespace ostrel::testing {

class FaultClock final : public clock::Clock {
 public:
  explicit FaultClock(std::uint64_t now_ms = 0) : manual_(now_ms) {}

  Result<std::uint64_t> now_ms() const override {
    {
      std::lock_guard lock(mu_);
      if (failure_) return fail(*failure_, ErrorKind::unavailable);
    }
    return manual_.now_ms();
  }

  void set(std::uint64_t now_ms) { manual_.set(now_ms); }
  void advance(std::uint64_t ms) { manual_.advance(ms); }
  // From now on `time`'s advance() moves this clock too. "*this" must outlive
  // `time`, or `time.tie_wall_clock({})` must untie it first.
  void follow(async::ManualTime& time) {
    time.tie_wall_clock([this](std::uint64_t ms) { manual_.advance(ms); });
  }
  // Every reading fails with `message` until heal().
  void fail_with(std::string message) {
    std::lock_guard lock(mu_);
    failure_ = std::move(message);
  }
  void heal() {
    std::lock_guard lock(mu_);
    failure_.reset();
  }

 private:
  clock::ManualClock manual_;
  mutable std::mutex mu_;
  std::optional<std::string> failure_;  // GUARDED_BY(mu_)
};

}  // namespace ostrel::testing
