// The wall clock that leases, expiries and retention decisions read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/error.hpp"

namespace ostrel::clock {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since the Unix epoch.
  virtual Result<std::uint64_t> now_ms() const = 0;
};

// The production clock: anchored once per process to the wall clock and
// advanced by the monotonic clock, so its values never decrease and later
// steps of the system clock are not followed.
class SystemClock final : public Clock {
 public:
  Result<std::uint64_t> now_ms() const override;
};

// The anchored computation behind SystemClock with its time sources
// injectable, so the anchoring can be tested against a wall clock that jumps.
class AnchoredClock final : public Clock {
 public:
  using WallSource = std::function<std::chrono::system_clock::time_point()>;
  using MonotonicSource = std::function<std::chrono::steady_clock::time_point()>;

  AnchoredClock(WallSource wall, MonotonicSource monotonic);
  Result<std::uint64_t> now_ms() const override;

 private:
  std::chrono::system_clock::time_point anchor_wall_;
  std::chrono::steady_clock::time_point anchor_instant_;
  MonotonicSource monotonic_;
};

// Milliseconds since the epoch for a wall-clock time point: whole seconds
// times 1000 plus nanoseconds / 10^6; fails before the epoch or past 64 bits.
Result<std::uint64_t> epoch_ms(std::chrono::system_clock::time_point time);

// A clock for tests: returns what it was set to.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::uint64_t now_ms = 0) : now_(now_ms) {}
  Result<std::uint64_t> now_ms() const override { return now_.load(std::memory_order_acquire); }
  void set(std::uint64_t now_ms) { now_.store(now_ms, std::memory_order_release); }
  void advance(std::uint64_t ms) { now_.fetch_add(ms, std::memory_order_acq_rel); }

 private:
  std::atomic<std::uint64_t> now_;
};

}  // namespace ostrel::clock
