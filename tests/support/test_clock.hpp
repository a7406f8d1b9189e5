// A wall clock for tests that can also fail.
//
// `FaultClock` reads a `clock::ManualClock` (set, advance, step back with
// set) until a failure is injected; from then on every reading fails with
// that message, until `heal`. Thread-safe.
//
// The runtime's monotonic source joins this clock when it has a manual form:
// a test that moves both should move them through one call here.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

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
