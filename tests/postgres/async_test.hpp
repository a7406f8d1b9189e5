// Small helpers to drive coroutines from tests.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>

namespace ostrel::test {

namespace detail {
template <class T>
boost::asio::awaitable<void> store(boost::asio::awaitable<T> op, std::optional<T>* out) {
  out->emplace(co_await std::move(op));
}
inline boost::asio::awaitable<bool> then_true(boost::asio::awaitable<void> op) {
  co_await std::move(op);
  co_return true;
}
}  // namespace detail

// The io_context of the test binary. Pooled connections are bound to it, so
// one context serves every test (handles never outlive it).
inline boost::asio::io_context& test_io() {
  static boost::asio::io_context io;
  return io;
}

// Runs the test context until `done` holds (at most `limit`).
inline void run_until(const bool& done, std::chrono::seconds limit) {
  auto& io = test_io();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(50));
  }
}

// Runs the test context until `condition` holds (at most `limit`); whether
// it held.
inline bool drive_until(const std::function<bool()>& condition, std::chrono::seconds limit) {
  auto& io = test_io();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    io.restart();
    io.run_one_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Runs `op` on the test context until it completes (at most `limit`), while
// background tasks spawned on that context progress too.
template <class T>
T run(boost::asio::awaitable<T> op, std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::optional<T> out;
  std::exception_ptr error;
  bool done = false;
  boost::asio::co_spawn(test_io(), detail::store(std::move(op), &out), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  run_until(done, limit);
  if (error) std::rethrow_exception(error);
  if (!out) throw std::runtime_error("operation did not complete in time");
  return std::move(*out);
}

inline void run_void(boost::asio::awaitable<void> op, std::chrono::seconds limit = std::chrono::seconds(60)) {
  run(detail::then_true(std::move(op)), limit);
}

inline boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

}  // namespace ostrel::test
