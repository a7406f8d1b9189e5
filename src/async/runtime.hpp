// The process's async runtime and the bridge to blocking work.
//
// A Runtime owns one io_context run by N threads (default: one per core) and
// one thread pool for blocking work (SQLite, file system, fsync), which adds
// threads (up to 256) while every one of its threads is taken (blocking work
// mostly waits on the disk). Coroutines are boost::asio::awaitable<...>
// co_spawned on the io_context; a coroutine that must block hands the work to
// spawn_blocking() and resumes on its own executor afterwards.
//
// How the rest of the system uses it: every task is a coroutine. A
// long-lived thing (a connection, an actor, a lease) is driven by one
// coroutine that selects (select.hpp) over bounded channels (channel.hpp) in
// a fixed priority order; a request carries a one-shot reply channel
// (oneshot.hpp). Background work is tied to its owner's life by a
// cancellation token and a DropGuard (cancel.hpp), an OwnedTask or TaskSet
// (task.hpp), or BackgroundTasks (background.hpp), which the owner's shutdown
// drains, so no frame outlives the role's runtime. Every timer follows the
// runtime's monotonic time (time.hpp), which tests replace with ManualTime.
//
// The blocking pool belongs to the execution context the caller runs on (an
// Asio service of it): the Runtime's io_context has the Runtime's pool, and a
// bare io_context (tests) gets a pool of its own on first use. Destroying the
// context first joins its pool, so a blocking job still running then finishes
// and its completion is destroyed with the context's other pending handlers;
// no completion is ever delivered to a context that is gone. A blocking job
// must therefore never wait for work of its own context.
//
// Thread safety: every member may be called from any thread, except that
// block_on() must not be called from one of the runtime's own threads.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "async/detail/wait_queue.hpp"
#include "core/error.hpp"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace ostrel::async {

namespace asio = boost::asio;

struct RuntimeOptions {
  std::size_t io_threads = 0;        // 0: one per core
  std::size_t blocking_threads = 0;  // at start; 0: one per core, at least 4
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  // Stops the io_context, joins every thread, then destroys what is still
  // pending (parked waiters included).
  ~Runtime();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context();
  asio::any_io_executor executor();
  // A new strand on the io_context: a task spawned on it never runs on two
  // threads at once.
  asio::any_io_executor make_strand();
  asio::any_io_executor blocking_executor();
  std::size_t io_threads() const;

  // Runs `root` on a strand of the io_context and blocks the calling thread
  // until it finishes; returns its value or rethrows its exception.
  // REQUIRES: not called from one of this runtime's threads (that would
  // deadlock; it throws std::logic_error instead).
  template <class T>
  T block_on(asio::awaitable<T> root);

  // Stops the io_context and joins its threads; idempotent.
  void shutdown();

  // The runtime whose io thread is calling, or nullptr.
  static Runtime* current();

 private:
  struct Impl;
  void run_root(asio::awaitable<void> root);
  std::unique_ptr<Impl> impl_;
};

namespace detail {

// The blocking pool of `context`: the Runtime's pool for its io_context, or
// one made on first use (default size) for any other context.
asio::any_io_executor blocking_executor_of(asio::execution_context& context);

// Hands `job` to the blocking pool of `context` (made as above on first
// use). The pool adds a thread when every one of its threads has a job.
void post_blocking(asio::execution_context& context, std::move_only_function<void()> job);

template <class F, class R>
asio::awaitable<Box<R>> run_blocking(asio::execution_context& context, F fn) {
  auto init = [](auto handler, asio::execution_context* context, F fn) {
    asio::any_io_executor work =
        asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    post_blocking(*context, [handler = std::move(handler), work = std::move(work), fn = std::move(fn)]() mutable {
      Box<R> box;
      std::exception_ptr error;
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
        } else {
          box.value.emplace(fn());
        }
      } catch (...) {
        error = std::current_exception();
      }
      asio::post(work, asio::append(std::move(handler), error, std::move(box)));
    });
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Box<R>)>(
      init, asio::use_awaitable, &context, std::move(fn));
}

template <class T>
asio::awaitable<void> store_result(asio::awaitable<T> root, std::optional<Box<T>>* out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(root);
    out->emplace();
  } else {
    Box<T> box;
    box.value.emplace(co_await std::move(root));
    out->emplace(std::move(box));
  }
}

}  // namespace detail

// Runs `fn()` on the blocking pool and resumes the caller on its own
// executor with fn's result; an exception thrown by fn is rethrown here.
// The wait ignores cancellation: fn always runs to the end and the caller
// resumes only then, so whatever fn refers to in the caller's frame stays
// alive while it runs.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  asio::any_io_executor caller = co_await asio::this_coro::executor;
  auto box = co_await detail::run_blocking<F, R>(asio::query(caller, asio::execution::context), std::move(fn));
  co_return box.take();
}

// Runs `fn()` (returning Result<T>) as spawn_blocking does; an exception that
// escapes fn becomes the error "<what>: <exception text>". Pass a named
// callable (g++ 12 mishandles lambda temporaries inside co_await expressions).
template <class T, class F>
asio::awaitable<Result<T>> spawn_blocking_result(F fn, std::string what) {
  std::exception_ptr failure;
  try {
    co_return co_await spawn_blocking(std::move(fn));
  } catch (...) {
    failure = std::current_exception();
  }
  co_return fail(what + ": " + describe_exception(failure), ErrorKind::internal);
}

template <class T>
T Runtime::block_on(asio::awaitable<T> root) {
  std::optional<detail::Box<T>> out;
  run_root(detail::store_result(std::move(root), &out));
  return out->take();
}

}  // namespace ostrel::async
