// Helpers for driving coroutines in the async tests.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include "async/time.hpp"
#include "support/settle.hpp"

namespace ostrel::async::test {

namespace asio = boost::asio;

// Runs `root` on a fresh single-threaded io_context until everything is done.
template <class T>
T run_here(asio::awaitable<T> root) {
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(root), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) out.emplace(std::move(v));
  });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

inline void run_here(asio::awaitable<void> root) {
  asio::io_context io;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(root), [&](std::exception_ptr e) { error = e; });
  io.run();
  if (error) std::rethrow_exception(error);
}

// Runs `root(time)` on a fresh single-threaded io_context on manual time
// (`time` is that context's ManualTime) until everything is done.
template <class Root>
void run_on_manual_time(Root root) {
  asio::io_context io;
  ManualTime* time = &ManualTime::attach(io);
  std::exception_ptr error;
  asio::co_spawn(io, root(time), [&](std::exception_ptr e) { error = e; });
  io.run();
  if (error) std::rethrow_exception(error);
}

using ostrel::testing::settle;

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// A spawned operation that the test can cancel through its own slot, and
// whose outcome it can inspect: value, thrown error, or still running.
template <class T>
struct Probe {
  asio::cancellation_signal signal;
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;

  bool aborted() const {
    if (!error) return false;
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      return e.code() == asio::error::operation_aborted;
    } catch (...) {
    }
    return false;
  }
};

// Spawns `op` on `ex` with a cancellation slot the probe controls. The probe
// must outlive the operation; cancel() must run on `ex`.
template <class T, class Executor>
void spawn_probe(Executor ex, asio::awaitable<T> op, Probe<T>& probe) {
  asio::co_spawn(ex, std::move(op),
                 asio::bind_cancellation_slot(probe.signal.slot(), [&probe](std::exception_ptr e, T v) {
                   probe.error = e;
                   if (!e) probe.value.emplace(std::move(v));
                   probe.done = true;
                 }));
}

}  // namespace ostrel::async::test
