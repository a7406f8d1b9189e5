// Deadlines and cancellation for a single awaitable.
//
//   Result<Reply> reply = co_await async::with_timeout(5s, client->call(req));
//   if (!reply && reply.error().is(ErrorKind::timed_out)) ...
//
// with_timeout(d, op) runs `op` as a child coroutine on the caller's
// executor and, if it has not finished after `d` of the runtime's monotonic
// time (async/time.hpp), emits terminal
// cancellation into it. with_cancel(token, op) does the same when `token` is
// cancelled. The child's own outcome always wins: a value it returns (even
// after the deadline, e.g. an item it had already been handed) is returned,
// so nothing is lost the way `op || timer` can lose it; only when the child
// ends in operation_aborted after the trigger fired does the result become
// Error("timed out", ErrorKind::timed_out) or Error("cancelled",
// ErrorKind::cancelled). When `op` yields a Result<U>, the result is that
// Result<U> (not nested). Cancellation of the caller is passed on to the
// child; other exceptions from the child propagate.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <memory>
#include <type_traits>

#include "async/cancel.hpp"
#include "async/detail/wait_queue.hpp"
#include "async/time.hpp"
#include "core/error.hpp"

namespace ostrel::async {

namespace detail {

template <class T>
struct Flattened {
  using type = Result<T>;
};
template <class U>
struct Flattened<Result<U>> {
  using type = Result<U>;
};

// The cancellation of one child coroutine, fed from several sources and
// serialised, so emissions never race and none follows the child's end.
struct ChildCancel {
  std::mutex mu;
  asio::cancellation_signal signal;  // GUARDED_BY(mu)
  bool triggered = false;            // by our own trigger; GUARDED_BY(mu)
  bool finished = false;             // GUARDED_BY(mu)

  void emit(asio::cancellation_type type, bool ours) {
    std::lock_guard lock(mu);
    if (finished) return;
    if (ours) triggered = true;
    signal.emit(type);
  }
  // Called first thing in the child: a trigger that fired before the child
  // could hear it still stops it.
  void check_started() {
    std::lock_guard lock(mu);
    if (triggered) throw boost::system::system_error(asio::error::operation_aborted);
  }
  // Marks the child ended; returns whether our trigger had fired.
  bool finish() {
    std::lock_guard lock(mu);
    finished = true;
    return triggered;
  }
};

template <class T>
asio::awaitable<T> guarded_child(asio::awaitable<T> op, std::shared_ptr<ChildCancel> cancel) {
  cancel->check_started();
  co_return co_await std::move(op);
}

// Runs `op` as a child whose cancellation `cancel` controls; the caller's
// own cancellation is forwarded to it. Returns `trigger_error` when the
// child was aborted after the trigger fired.
template <class T>
asio::awaitable<typename Flattened<T>::type> run_child(asio::awaitable<T> op, std::shared_ptr<ChildCancel> cancel,
                                                       Error trigger_error) {
  using Out = typename Flattened<T>::type;
  auto ex = co_await asio::this_coro::executor;
  asio::cancellation_state outer = co_await asio::this_coro::cancellation_state;
  if (outer.slot().is_connected()) {
    outer.slot().assign([cancel](asio::cancellation_type type) { cancel->emit(type, false); });
  }
  struct ClearForward {
    asio::cancellation_state& outer;
    ~ClearForward() {
      if (outer.slot().is_connected()) outer.slot().clear();
    }
  } clear{outer};
  std::exception_ptr error;
  bool triggered = false;
  try {
    auto token = asio::bind_cancellation_slot(cancel->signal.slot(), asio::use_awaitable);
    if constexpr (std::is_void_v<T>) {
      co_await asio::co_spawn(ex, guarded_child(std::move(op), cancel), token);
      cancel->finish();
      co_return Out{};
    } else {
      T value = co_await asio::co_spawn(ex, guarded_child(std::move(op), cancel), token);
      cancel->finish();
      co_return Out(std::move(value));
    }
  } catch (const boost::system::system_error& e) {
    triggered = cancel->finish();
    if (!(triggered && e.code() == asio::error::operation_aborted)) error = std::current_exception();
  } catch (...) {
    cancel->finish();
    error = std::current_exception();
  }
  if (error) std::rethrow_exception(error);
  co_return Out(std::unexpect, std::move(trigger_error));
}

}  // namespace detail

// Runs `op`, cancelling it after `timeout`; the deadline's outcome is
// `timeout_error` (give it the kind timed_out, so callers test the kind).
template <class T>
asio::awaitable<typename detail::Flattened<T>::type> with_timeout(std::chrono::steady_clock::duration timeout,
                                                                  asio::awaitable<T> op, Error timeout_error) {
  auto cancel = std::make_shared<detail::ChildCancel>();
  Timer timer(co_await asio::this_coro::executor, timeout);
  timer.async_wait([cancel](boost::system::error_code ec) {
    if (!ec) cancel->emit(asio::cancellation_type::terminal, true);
  });
  auto out = co_await detail::run_child(std::move(op), cancel, std::move(timeout_error));
  timer.cancel();
  co_return out;
}

// Runs `op`, cancelling it after `timeout`. See the file comment.
template <class T>
asio::awaitable<typename detail::Flattened<T>::type> with_timeout(std::chrono::steady_clock::duration timeout,
                                                                  asio::awaitable<T> op) {
  return with_timeout(timeout, std::move(op), Error("timed out", ErrorKind::timed_out));
}

// Runs `op`, cancelling it when `token` is cancelled (at once if it already
// is). See the file comment.
//
// A token is cancelled from any thread, but the child's cancellation must be
// emitted where the child runs: an emission from another thread could land
// while the child is between steps inside Asio's spawn machinery (at its
// very start or end), where an abort escapes as std::terminate. So a later
// cancellation is posted to the caller's executor (a strand for tasks) and
// emitted between the child's steps; one already made is taken at once.
template <class T>
asio::awaitable<typename detail::Flattened<T>::type> with_cancel(CancellationToken token, asio::awaitable<T> op) {
  auto cancel = std::make_shared<detail::ChildCancel>();
  if (token.is_cancelled()) cancel->emit(asio::cancellation_type::terminal, true);
  auto ex = co_await asio::this_coro::executor;
  CancelCallback forward = token.on_cancel([cancel, ex] {
    asio::post(ex, [cancel] { cancel->emit(asio::cancellation_type::terminal, true); });
  });
  co_return co_await detail::run_child(std::move(op), cancel, Error("cancelled", ErrorKind::cancelled));
}

}  // namespace ostrel::async
