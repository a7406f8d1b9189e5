// One-shot channel: one value, sent at most once, from one sender to one
// receiver.
//
//   auto [tx, rx] = async::oneshot<Reply>();
//   ... hand tx to the worker, which calls tx.send(reply) ...
//   std::optional<Reply> reply = co_await rx.recv();  // nullopt: sender dropped
//
// A sender destroyed without sending is its own outcome: the receiver's wait
// completes with nullopt ("closed"), never hangs. A receiver destroyed first
// makes send() return false and is_closed() true.
//
// Thread safety: the sender and the receiver may be used from different
// threads; each of them by one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "async/detail/wait_queue.hpp"

namespace ostrel::async {

template <class T>
class OneshotSender;
// The completion of a receiver woken by OneshotSender::send_resuming().
template <class T>
using OneshotResumption = detail::Resumption<std::optional<T>>;
template <class T>
class OneshotReceiver;
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

namespace detail {

template <class T>
struct OneshotState {
  std::mutex mu;
  std::optional<T> value;                    // GUARDED_BY(mu)
  bool sender_done = false;                  // sent or dropped; GUARDED_BY(mu)
  bool receiver_gone = false;                // GUARDED_BY(mu)
  WaitQueue<std::optional<T>> waiters;       // GUARDED_BY(mu)
  Watchers watchers;                         // GUARDED_BY(mu)

  // The outcome once the sender is done: the value (taken), or closed.
  std::optional<std::optional<T>> take_ready() {
    if (value) {
      std::optional<T> out = std::move(value);
      value.reset();
      return out;
    }
    if (sender_done) return std::optional<std::optional<T>>(std::in_place);
    return std::nullopt;
  }
};

}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      finish(std::nullopt);
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { finish(std::nullopt); }

  // Delivers `value` and consumes the sender. Returns false (dropping the
  // value) when the receiver is gone. REQUIRES: not sent before.
  bool send(T value) { return finish(std::optional<T>(std::move(value))); }

  // As send(), except that a receiver already waiting is not queued to
  // resume: its completion comes back as a resumption, which the caller
  // run()s once it holds no lock, so the receiver can go on at once on the
  // caller's thread (detail::Resumption). Empty when no receiver waits (the
  // value is kept for it, or dropped if it is gone).
  OneshotResumption<T> send_resuming(T value) {
    OneshotResumption<T> resume;
    finish(std::optional<T>(std::move(value)), &resume);
    return resume;
  }

  // Whether the receiver is gone (a send would be dropped).
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->receiver_gone;
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

  bool finish(std::optional<T> value, OneshotResumption<T>* resume = nullptr) {
    if (!state_) return false;
    auto state = std::move(state_);
    std::optional<T> dropped;
    bool delivered = false;
    {
      std::lock_guard lock(state->mu);
      state->sender_done = true;
      if (!state->receiver_gone && value) {
        delivered = true;
        if (state->waiters.empty()) {
          state->value = std::move(value);
        } else if (resume) {
          state->waiters.wake_one_into(std::move(value), *resume);
        } else {
          state->waiters.wake_one(std::move(value));
        }
      } else {
        dropped = std::move(value);
        state->waiters.wake_all_empty();
      }
      state->watchers.notify_all();
    }
    return delivered;
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { release(); }

  // Completes with the value, or with nullopt once the sender is dropped
  // without sending (or the value was already taken). Per-operation
  // cancellation (any type) withdraws the wait and throws
  // boost::system::system_error(operation_aborted); a value sent later stays
  // here for the next recv(). One recv() in flight at a time.
  asio::awaitable<std::optional<T>> recv() const {
    return detail::park_take(state_, &State::waiters);
  }

  // The value if it has arrived; nullopt otherwise (see is_closed()).
  std::optional<T> try_recv() const {
    auto ready = detail::locked_take(*state_);
    return ready ? std::move(*ready) : std::nullopt;
  }

  // Whether the sender is done and no value is left to take.
  bool is_closed() const {
    std::lock_guard lock(state_->mu);
    return state_->sender_done && !state_->value;
  }

  // Select source: the outcome once ready (value, or nullopt for closed).
  using SelectItem = std::optional<T>;
  std::optional<SelectItem> poll_ready() const { return detail::locked_take(*state_); }
  void watch(const std::shared_ptr<detail::Notify>& n) const { detail::watch_state(*state_, n); }
  void unwatch(const detail::Notify* n) const { detail::unwatch_state(*state_, n); }

 private:
  using State = detail::OneshotState<T>;
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

  void release() {
    if (!state_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_gone = true;
      dropped = std::move(state_->value);
      state_->value.reset();
    }
    state_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace ostrel::async
