// Async counting semaphore with FIFO waiters, and an async mutex built on it.
//
//   async::Semaphore transfers(2);
//   async::Semaphore::Permit permit = co_await transfers.acquire();
//   ... at most two coroutines here; the permit is returned when destroyed ...
//
// Waiters are served strictly in arrival order: a waiter asking for more
// permits than are free holds back the ones behind it, and try_acquire()
// never jumps the queue. A waiting acquire() is cancellable with Asio
// per-operation cancellation (any type): the waiter leaves the queue, the
// awaiting coroutine sees operation_aborted, and the permits it would have
// taken go to the next waiters. A permit handed over just before the
// cancellation arrived is still returned, so none is ever lost.
//
// Thread safety: all members may be called from any thread. Permits and
// waits share the semaphore's state, so the Semaphore object itself may be
// destroyed while they are still out.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "async/detail/wait_queue.hpp"

namespace ostrel::async {

class Semaphore {
 public:
  struct State;

  // Permits taken from a semaphore, returned when destroyed or released.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept
        : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
        count_ = std::exchange(other.count_, 0);
      }
      return *this;
    }
    ~Permit() { release(); }

    std::size_t count() const { return count_; }
    explicit operator bool() const { return count_ != 0; }
    // Returns the permits now; idempotent.
    void release();
    // Keeps the permits out of the semaphore for good.
    void forget() {
      state_.reset();
      count_ = 0;
    }

   private:
    friend struct State;
    Permit(std::shared_ptr<State> s, std::size_t n) : state_(std::move(s)), count_(n) {}
    std::shared_ptr<State> state_;
    std::size_t count_ = 0;
  };

  explicit Semaphore(std::size_t permits);

  // Waits until `n` permits can be taken in FIFO order. REQUIRES: n > 0.
  asio::awaitable<Permit> acquire(std::size_t n = 1) const;
  // Takes `n` permits if they are free and nobody waits.
  std::optional<Permit> try_acquire(std::size_t n = 1) const;
  // Adds permits (served to waiters first).
  void add_permits(std::size_t n) const;

  std::size_t available() const;
  std::size_t waiting() const;

 private:
  std::shared_ptr<State> state_;
};

// Async mutex: one holder at a time, waiters served in FIFO order, waits
// cancellable as for Semaphore. Hold the guard across co_await freely (that
// is what it is for); never hold a std::mutex that way.
class AsyncMutex {
 public:
  using Guard = Semaphore::Permit;

  AsyncMutex() : sem_(1) {}
  asio::awaitable<Guard> lock() const { return sem_.acquire(1); }
  std::optional<Guard> try_lock() const { return sem_.try_acquire(1); }
  bool is_locked() const { return sem_.available() == 0; }

 private:
  Semaphore sem_;
};

}  // namespace ostrel::async
