#include "async/cancel.hpp"

#include <optional>
#include <stop_token>

#include "async/detail/wait_queue.hpp"

namespace ostrel::async {
namespace detail {

struct TokenState {
  // Wakes the waiters and select watchers once the source is stopped.
  struct Wake {
    TokenState* self;
    void operator()() const noexcept {
      std::lock_guard lock(self->mu);
      self->waiters.wake_all(true);
      self->watchers.notify_all();
    }
  };
  // Cancels a child when its parent is cancelled. The child's callbacks may
  // release the child's last owner, and with it this callback: the child's
  // stop state is held by a local copy, and nothing here is touched after.
  struct Forward {
    std::stop_source child;
    void operator()() const noexcept {
      std::stop_source held = child;
      held.request_stop();
    }
  };

  TokenState() { wake.emplace(source.get_token(), Wake{this}); }
  // The child's own callbacks are in place before the link to the parent,
  // which may fire at once.
  explicit TokenState(const std::stop_source& parent) : TokenState() {
    link.emplace(parent.get_token(), Forward{source});
  }

  std::stop_source source;
  std::mutex mu;
  WaitQueue<bool> waiters;  // GUARDED_BY(mu)
  Watchers watchers;        // GUARDED_BY(mu)
  std::optional<std::stop_callback<Wake>> wake;
  std::optional<std::stop_callback<Forward>> link;
};

namespace {

asio::awaitable<void> wait_cancelled(std::shared_ptr<TokenState> state) {
  co_await park<bool>(
      std::move(state), std::monostate{},
      [](TokenState& s, std::monostate&) -> std::optional<bool> {
        if (s.source.stop_requested()) return true;
        return std::nullopt;
      },
      [](TokenState& s) -> WaitQueue<bool>& { return s.waiters; }, NoCancelHook{});
}

}  // namespace
}  // namespace detail

struct CancelCallback::Impl {
  Impl(std::shared_ptr<detail::TokenState> s, std::function<void()> fn)
      : state(std::move(s)), callback(state->source.get_token(), std::move(fn)) {}
  // Keeps a child's link to its parent alive while the callback is wanted.
  std::shared_ptr<detail::TokenState> state;
  std::stop_callback<std::function<void()>> callback;
};

CancelCallback::CancelCallback(CancelCallback&&) noexcept = default;
CancelCallback& CancelCallback::operator=(CancelCallback&&) noexcept = default;
CancelCallback::~CancelCallback() = default;

CancellationToken::CancellationToken() : state_(std::make_shared<detail::TokenState>()) {}

void CancellationToken::cancel() const { state_->source.request_stop(); }

bool CancellationToken::is_cancelled() const { return state_->source.stop_requested(); }

CancellationToken CancellationToken::child() const {
  return CancellationToken(std::make_shared<detail::TokenState>(state_->source));
}

boost::asio::awaitable<void> CancellationToken::cancelled() const { return detail::wait_cancelled(state_); }

CancelCallback CancellationToken::on_cancel(std::function<void()> fn) const {
  CancelCallback registration;
  registration.impl_ = std::make_unique<CancelCallback::Impl>(state_, std::move(fn));
  return registration;
}

void CancellationToken::watch(const std::shared_ptr<detail::Notify>& notify) const {
  std::lock_guard lock(state_->mu);
  state_->watchers.add(notify);
}

void CancellationToken::unwatch(const detail::Notify* notify) const {
  std::lock_guard lock(state_->mu);
  state_->watchers.remove(notify);
}

}  // namespace ostrel::async
