// The process's shutdown trigger: SIGTERM, Ctrl-C, or (in parent-lifetime
// mode) the end of standard input.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace ostrel {

enum class ShutdownReason {
  signal,         // SIGTERM or SIGINT
  parent_exited,  // end of (or an error on) standard input
};

// Created inert; its first wait() starts the listeners, logs why it completed
// ("shutdown signal received" / "parent process exited") and completes once.
// Owned by one waiter. From the moment it listens, SIGTERM and SIGINT no longer
// end the process by themselves.
class ShutdownTrigger {
 public:
  ShutdownTrigger();
  ~ShutdownTrigger();
  ShutdownTrigger(ShutdownTrigger&&) noexcept;
  ShutdownTrigger& operator=(ShutdownTrigger&&) noexcept;

  boost::asio::awaitable<ShutdownReason> wait();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The trigger of this process (one per process, made by the process entry).
ShutdownTrigger shutdown_signal();

// Completes on the first SIGTERM or SIGINT delivered after it starts listening.
boost::asio::awaitable<void> termination_signal();

}  // namespace ostrel
