// Running coroutines in the append log's tests.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>

#include "async/time.hpp"

namespace ostrel::bucket::rapid::test {

// ASSERT_TRUE for coroutines, which cannot `return`.
#define RAPID_TEST_REQUIRE(cond)              \
  if (!(cond)) {                              \
    ADD_FAILURE() << "required: " << #cond;   \
    co_return;                                \
  }

// Runs `work` on a fresh single-threaded io_context to its end.
template <class T>
T run_here(boost::asio::awaitable<T> work) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) out.emplace(std::move(v));
  });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

// Runs `root(time)` on a fresh io_context on manual time until all is done.
template <class Root>
void on_manual_time(Root root) {
  boost::asio::io_context io;
  async::ManualTime* time = &async::ManualTime::attach(io);
  std::exception_ptr error;
  boost::asio::co_spawn(io, root(time), [&](std::exception_ptr e) { error = e; });
  io.run();
  if (error) std::rethrow_exception(error);
}

}  // namespace ostrel::bucket::rapid::test
