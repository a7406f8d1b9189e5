// Letting the other ready coroutines of an executor run.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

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

// Bounds of a wait for work that runs on other threads (the blocking pool's
// file I/O, say), which takes real time however loaded the machine is: the
// bound is there only so that a hang fails, and after the spin rounds the
// waiter sleeps a millisecond a round instead of competing for a processor.
inline constexpr std::chrono::seconds kSettleBound{60};
inline constexpr int kSettleSpinRounds = 1000;

// Runs `step` until `done` holds, or the bound has passed: the caller checks
// `done` again.
inline boost::asio::awaitable<void> settle_until(const std::function<bool()>& done,
                                                 const std::function<boost::asio::awaitable<void>()>& step) {
  const auto give_up = std::chrono::steady_clock::now() + kSettleBound;
  for (int round = 0; !done() && std::chrono::steady_clock::now() < give_up; ++round) {
    co_await step();
    if (round >= kSettleSpinRounds) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The same, yielding to the executor once a round.
inline boost::asio::awaitable<void> settle_until(const std::function<bool()>& done) {
  co_await settle_until(done, [] { return settle(1); });
}

}  // namespace ostrel::testing
