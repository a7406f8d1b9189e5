// Runs coroutines to their end and returns their values: for tests of
// interfaces whose operations are awaitable but need nothing else from the
// runtime. TaskRunner keeps one io_context (and so one blocking pool) across
// its calls; run_task makes a fresh one for a single call.
#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace ostrel::testing {

class TaskRunner {
 public:
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto future = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    io_.restart();
    io_.run();
    return future.get();
  }

  boost::asio::io_context& context() { return io_; }

 private:
  boost::asio::io_context io_;
};

template <class T>
T run_task(boost::asio::awaitable<T> task) {
  return TaskRunner().run(std::move(task));
}

}  // namespace ostrel::testing
