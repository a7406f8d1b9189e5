/*
 * Keeps a count of free permits and a queue of waiters under one mutex. A request takes its
 * permits at once or parks; permits coming back pass through give_back(), which serves the queue
 * before a new request can take them.
 */
#include "async/semaphore.hpp"

namespace ostrel::async {

struct Semaphore::State : std::enable_shared_from_this<State> {
  explicit State(std::size_t n) : available(n) {}

  std::mutex mu;
  std::size_t available;                     // GUARDED_BY(mu)
  detail::WaitQueue<Permit, std::size_t> waiters;  // payload: permits wanted

  // Hands free permits to the waiters at the front, in order.
  // REQUIRES: mu held.
  void grant() {
    // With 2 free and waiters wanting 3 then 1, neither is served; one more permit lets the front
    // take all 3.
    while (!waiters.empty() && waiters.front().payload <= available) {
      std::size_t n = waiters.front().payload;
      available -= n;
      waiters.pop_front()->complete({}, Permit(shared_from_this(), n));
    }
  }

  std::optional<Permit> take(std::size_t n) {
    // Refusing while anyone waits stops a small request from overtaking a larger one.
    if (!waiters.empty() || available < n) return std::nullopt;
    available -= n;
    return Permit(shared_from_this(), n);
  }

  void give_back(std::size_t n) {
    std::lock_guard lock(mu);
    available += n;
    grant();
  }
};

void Semaphore::Permit::release() {
  if (count_ == 0 || !state_) return;
  // The local pointer keeps the mutex alive until give_back() has unlocked it, even if this was
  // the last reference.
  auto state = std::move(state_);
  state->give_back(std::exchange(count_, 0));
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<State>(permits)) {}

asio::awaitable<Semaphore::Permit> Semaphore::acquire(std::size_t n) const {
  return detail::park<Permit>(
      state_, n, [](State& s, std::size_t& want) { return s.take(want); },
      [](State& s) -> detail::WaitQueue<Permit, std::size_t>& { return s.waiters; },
      // The withdrawn waiter may have held back the ones behind it.
      [](State& s) { s.grant(); });
}

std::optional<Semaphore::Permit> Semaphore::try_acquire(std::size_t n) const {
  std::lock_guard lock(state_->mu);
  return state_->take(n);
}

void Semaphore::add_permits(std::size_t n) const { state_->give_back(n); }

// The result may be out of date once the lock is released.
std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mu);
  return state_->available;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->waiters.size();
}

}  // namespace ostrel::async
