// A gate that awaiting code passes once the test opens it: a delay that the
// test ends, or a hang when it never does. Waiting is cancellable.
#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/watch.hpp"

namespace ostrel::testing {

class Gate {
 public:
  Gate() : watch_(async::watch<bool>(false)) {}
  void open() { watch_.first.send(true); }
  boost::asio::awaitable<void> wait() {
    async::WatchReceiver<bool> rx = watch_.second;
    while (!rx.borrow()) {
      if (!co_await rx.changed()) co_return;
    }
  }

 private:
  std::pair<async::WatchSender<bool>, async::WatchReceiver<bool>> watch_;
};

}  // namespace ostrel::testing
