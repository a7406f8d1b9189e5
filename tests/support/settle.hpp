// Letting the other ready coroutines of an executor run.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ostrel::testing {

// Yields to the executor `rounds` times, so that every coroutine already
// runnable (and what it makes runnable in turn, up to that depth) gets to
// run before the caller goes on. Nothing waits on a clock: a coroutine
// blocked on a timer, a channel or a gate stays blocked, so a test can
// follow settle() with a check that something has NOT happened.
inline boost::asio::awaitable<void> settle(int rounds = 200) {
  auto executor = co_await boost::asio::this_coro::executor;
  for (int i = 0; i < rounds; ++i) co_await boost::asio::post(executor, boost::asio::use_awaitable);
}

}  // namespace ostrel::testing
