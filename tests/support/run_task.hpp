// Runs one coroutine to its end on a fresh io_context (with its own blocking
// pool) and returns its value: for tests of interfaces whose operations are
// awaitable but need nothing else from the runtime.
#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace ostrel::testing {

template <class T>
T run_task(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

}  // namespace ostrel::testing
