// Watch channel: one current value with a version, observed by any number
// of receivers.
//
//   auto [tx, rx] = async::watch<Config>(initial);
//   tx.send(next);                       // replaces the value, bumps the version
//   while (co_await rx.changed()) use(rx.borrow());   // false: all senders gone
//
// Receivers see only the latest value: sends they did not look at collapse
// into one change. Each receiver remembers the version it has seen; a new
// receiver (subscribe() or a copy) starts with the current version seen.
//
// Thread safety: senders and receivers may be used from any threads; one
// receiver object by one thread at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "async/detail/wait_queue.hpp"

namespace ostrel::async {

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial);

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}

  std::mutex mu;
  T value;                                  // GUARDED_BY(mu)
  std::uint64_t version = 0;                // GUARDED_BY(mu)
  std::size_t senders = 1;                  // GUARDED_BY(mu)
  // Woken with the new version, or nullopt once closed; payload: version seen.
  WaitQueue<std::optional<std::uint64_t>, std::uint64_t> waiters;
  Watchers watchers;                        // GUARDED_BY(mu)

  // A version newer than `seen`, or nullopt (in the inner optional) once
  // closed; nullopt (outer) while neither.
  std::optional<std::optional<std::uint64_t>> newer_than(std::uint64_t seen) const {
    if (version > seen) return std::optional<std::uint64_t>(version);
    if (senders == 0) return std::optional<std::optional<std::uint64_t>>(std::in_place);
    return std::nullopt;
  }
};

}  // namespace detail

template <class T>
class WatchSender {
 public:
  WatchSender(const WatchSender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~WatchSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    if (--state_->senders == 0) {
      state_->waiters.wake_all(std::nullopt);
      state_->watchers.notify_all();
    }
  }

  // Replaces the value and wakes every receiver waiting in changed().
  void send(T value) const {
    send_modify([&value](T& current) { current = std::move(value); });
  }

  // Changes the value in place under the channel's lock (keep `fn` short and
  // free of waits) and wakes every receiver.
  template <class F>
  void send_modify(F&& fn) const {
    std::lock_guard lock(state_->mu);
    fn(state_->value);
    ++state_->version;
    state_->waiters.wake_all(state_->version);
    state_->watchers.notify_all();
  }

  // A copy of the current value.
  T borrow() const {
    std::lock_guard lock(state_->mu);
    return state_->value;
  }

  // A new receiver that has seen the current version.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

 private:
  friend std::pair<WatchSender<T>, WatchReceiver<T>> watch<T>(T);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver&) = default;
  WatchReceiver(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(const WatchReceiver&) = default;
  WatchReceiver& operator=(WatchReceiver&&) noexcept = default;

  // A copy of the current value; does not mark it seen.
  T borrow() const {
    std::lock_guard lock(state_->mu);
    return state_->value;
  }

  // A copy of the current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mu);
    seen_ = state_->version;
    return state_->value;
  }

  // Whether a version newer than the one seen exists.
  bool has_changed() const {
    std::lock_guard lock(state_->mu);
    return state_->version > seen_;
  }

  // Completes with true once a version newer than the one seen exists (at
  // once if it already does) and marks it seen; with false when every sender
  // is gone and nothing newer is left. Per-operation cancellation (any type)
  // withdraws the wait (operation_aborted). The receiver must outlive the
  // wait.
  asio::awaitable<bool> changed() {
    std::optional<std::uint64_t> version = co_await wait_newer(state_, seen_);
    if (!version) co_return false;
    seen_ = std::max(seen_, *version);
    co_return true;
  }

  // Select source: true for a change (marked seen), false for closed.
  using SelectItem = bool;
  std::optional<bool> poll_ready() {
    std::lock_guard lock(state_->mu);
    auto newer = state_->newer_than(seen_);
    if (!newer) return std::nullopt;
    if (!*newer) return false;
    seen_ = **newer;
    return true;
  }
  void watch(const std::shared_ptr<detail::Notify>& n) const { detail::watch_state(*state_, n); }
  void unwatch(const detail::Notify* n) const { detail::unwatch_state(*state_, n); }

 private:
  using State = detail::WatchState<T>;
  friend class WatchSender<T>;
  friend std::pair<WatchSender<T>, WatchReceiver<T>>(::ostrel::async::watch<T>)(T);
  explicit WatchReceiver(std::shared_ptr<State> s) : state_(std::move(s)) {
    std::lock_guard lock(state_->mu);
    seen_ = state_->version;
  }

  static asio::awaitable<std::optional<std::uint64_t>> wait_newer(std::shared_ptr<State> state,
                                                                  std::uint64_t seen) {
    using Version = std::optional<std::uint64_t>;
    return detail::park<Version>(
        std::move(state), seen, [](State& s, std::uint64_t& since) { return s.newer_than(since); },
        [](State& s) -> detail::WaitQueue<Version, std::uint64_t>& { return s.waiters; }, detail::NoCancelHook{});
  }

  std::shared_ptr<State> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(state)};
}

}  // namespace ostrel::async
