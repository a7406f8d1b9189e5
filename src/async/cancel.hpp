// Cancellation tokens: a tree of one-way "stop" flags.
//
// A CancellationToken is a cheap, copyable handle to shared state. cancel()
// sets it once and for all; every child made with child() is cancelled with
// its parent (never the other way round). Work can poll is_cancelled(), await
// cancelled() (a non-consuming wait, safe to race with `||` or to pass to
// select), or register a callback with on_cancel(). A DropGuard cancels its
// token when destroyed, so abandoning a scope stops the work it started.
//
// Thread safety: all operations may be called from any thread. Callbacks run
// on the thread that calls cancel() (or at once in on_cancel() when the
// token is already cancelled), never under an internal lock.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <utility>

namespace ostrel::async {

namespace detail {
struct TokenState;
class Notify;
}  // namespace detail

// Keeps a callback registered; destroying it unregisters the callback and,
// if the callback is running on another thread, waits for it to return.
class CancelCallback {
 public:
  CancelCallback() = default;
  CancelCallback(CancelCallback&&) noexcept;
  CancelCallback& operator=(CancelCallback&&) noexcept;
  ~CancelCallback();

 private:
  friend class CancellationToken;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class CancellationToken {
 public:
  // A new root token, not cancelled.
  CancellationToken();

  // Cancels this token and all its descendants. Idempotent.
  void cancel() const;
  bool is_cancelled() const;

  // A new token cancelled when this one is (at once if it already is), and
  // cancellable on its own without affecting this one.
  CancellationToken child() const;

  // Completes when the token is cancelled (at once if it already is).
  // Per-operation cancellation of the wait (any type) removes the waiter and
  // throws boost::system::system_error(operation_aborted) in the awaiting
  // coroutine; the token itself is untouched.
  boost::asio::awaitable<void> cancelled() const;

  // Runs `fn` once when the token is cancelled, or at once if it already is.
  // The callback stays registered while the returned object lives.
  [[nodiscard]] CancelCallback on_cancel(std::function<void()> fn) const;

  // Whether both handles share one state.
  bool operator==(const CancellationToken& other) const { return state_ == other.state_; }

  // Select source: ready once cancelled.
  using SelectItem = std::monostate;
  std::optional<std::monostate> poll_ready() const {
    if (is_cancelled()) return std::monostate{};
    return std::nullopt;
  }
  void watch(const std::shared_ptr<detail::Notify>& notify) const;
  void unwatch(const detail::Notify* notify) const;

 private:
  explicit CancellationToken(std::shared_ptr<detail::TokenState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::TokenState> state_;
};

// Cancels its token when destroyed, unless disarmed. Move-only.
class DropGuard {
 public:
  explicit DropGuard(CancellationToken token) : token_(std::move(token)) {}
  DropGuard(DropGuard&& other) noexcept : token_(other.token_), armed_(std::exchange(other.armed_, false)) {}
  DropGuard& operator=(DropGuard&& other) noexcept {
    if (this != &other) {
      if (armed_) token_.cancel();
      token_ = other.token_;
      armed_ = std::exchange(other.armed_, false);
    }
    return *this;
  }
  DropGuard(const DropGuard&) = delete;
  DropGuard& operator=(const DropGuard&) = delete;
  ~DropGuard() {
    if (armed_) token_.cancel();
  }

  const CancellationToken& token() const { return token_; }
  // Stops guarding and hands back the token (not cancelled by this guard).
  CancellationToken disarm() {
    armed_ = false;
    return token_;
  }

 private:
  CancellationToken token_;
  bool armed_ = true;
};

}  // namespace ostrel::async
