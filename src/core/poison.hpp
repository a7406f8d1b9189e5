// A mutex that stays poisoned for good once an exception escaped while it
// was held: what it guards may be half-changed, so every later lock fails.
//
//   PoisonableMutex m;
//   auto guard = TRY(lock_unpoisoned(m, "registry lock poisoned"));
#pragma once

#include <exception>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace ostrel {

struct PoisonableMutex {
  std::mutex mutex;
  bool poisoned = false;  // GUARDED_BY(mutex)
};

class PoisonGuard {
 public:
  explicit PoisonGuard(PoisonableMutex& m) : m_(&m), lock_(m.mutex), exceptions_(std::uncaught_exceptions()) {}
  PoisonGuard(PoisonGuard&& other) noexcept = default;
  ~PoisonGuard() {
    if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) m_->poisoned = true;
  }

 private:
  PoisonableMutex* m_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

// Locks `m`; fails with `poisoned_message` when it is poisoned.
inline Result<PoisonGuard> lock_unpoisoned(PoisonableMutex& m, std::string_view poisoned_message) {
  PoisonGuard guard(m);
  if (m.poisoned) return fail(std::string(poisoned_message));
  return guard;
}

}  // namespace ostrel
