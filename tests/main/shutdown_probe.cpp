// Waits on the process shutdown trigger, then lingers for a moment while
// reporting on standard output, so tests can send more signals meanwhile.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "shutdown.hpp"

namespace asio = boost::asio;

static asio::awaitable<void> probe() {
  std::printf("probe listening\n");
  std::fflush(stdout);
  auto reason = co_await ostrel::shutdown_signal().wait();
  std::printf("probe reason=%s\n", reason == ostrel::ShutdownReason::signal ? "signal" : "parent");
  std::fflush(stdout);
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(500));
  co_await t.async_wait(asio::use_awaitable);
  std::printf("probe stopped\n");
  std::fflush(stdout);
}

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  if (!ostrel::log::install(false)) return 101;
  asio::io_context io;
  // The trigger keeps swallowing signals for the life of the runtime, so the
  // runtime is stopped once the probe is done.
  asio::co_spawn(io, probe(), [&io](std::exception_ptr) { io.stop(); });
  io.run();
  return 0;
}
