// A provider call bounded in time, failing with the caller's own message
// when the bound passes.
#pragma once

#include <chrono>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/time.hpp"
#include "async/timeout.hpp"
#include "core/error.hpp"

namespace ostrel::sandbox::pool::internal {

// Runs `op` for at most `bound`; its own outcome wins when it answers in
// time. After the bound the call is abandoned and the result is `message`
// (timed_out), whatever the abandoned call ended with.
template <class T>
boost::asio::awaitable<Result<T>> bounded(std::chrono::steady_clock::duration bound,
                                          boost::asio::awaitable<Result<T>> op, std::string_view message) {
  auto executor = co_await boost::asio::this_coro::executor;
  const auto deadline = async::now(executor) + bound;
  auto outcome = co_await async::with_timeout(bound, std::move(op));
  if (!outcome && async::now(executor) >= deadline) co_return fail(std::string(message), ErrorKind::timed_out);
  co_return outcome;
}

}  // namespace ostrel::sandbox::pool::internal
