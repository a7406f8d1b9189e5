#include "shutdown.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/env.hpp"
#include "core/log.hpp"

namespace asio = boost::asio;

namespace ostrel {
namespace {

constexpr std::string_view kTarget = "ostrel_native";

// One completion shared by the signal listener and the parent-exit watcher.
// The first source to fire wins; later ones find it already done.
struct Latch : std::enable_shared_from_this<Latch> {
  explicit Latch(const asio::any_io_executor& ex) : done(ex, asio::steady_timer::time_point::max()), signals(ex) {}

  void fire(ShutdownReason r) {
    if (fired.exchange(true)) return;
    reason = r;
    done.cancel();
  }

  // Listens for the next signal: the first one fires the latch, later ones are
  // swallowed, for as long as the runtime lives.
  void arm_signals() {
    signals.async_wait([self = shared_from_this()](const boost::system::error_code& ec, int) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) self->fire(ShutdownReason::signal);
      self->arm_signals();
    });
  }

  asio::steady_timer done;
  asio::signal_set signals;
  std::atomic<bool> fired{false};
  ShutdownReason reason = ShutdownReason::signal;
};

// Shared between the trigger and the watcher thread: the thread may outlive the
// runtime, so it posts only while the trigger is still waiting.
struct ParentWatch {
  std::mutex mutex;
  bool waiting = true;
  std::shared_ptr<Latch> latch;
  asio::any_io_executor executor;
};

void start_parent_watcher(std::shared_ptr<ParentWatch> watch) {
  std::thread([watch] {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n > 0) continue;               // discarded
      if (n < 0 && errno == EINTR) continue;
      break;                             // end of file or any other error
    }
    std::lock_guard lock(watch->mutex);
    if (!watch->waiting) return;
    asio::post(watch->executor, [latch = watch->latch] { latch->fire(ShutdownReason::parent_exited); });
  }).detach();
}

void listen_for_termination(const std::shared_ptr<Latch>& latch) {
  boost::system::error_code ignored;
  latch->signals.add(SIGTERM, ignored);  // failing to listen for SIGTERM leaves Ctrl-C
  latch->signals.add(SIGINT, ignored);
  latch->arm_signals();
}

}  // namespace

struct ShutdownTrigger::State {
  bool used = false;
  std::shared_ptr<ParentWatch> watch;
  ~State() {
    if (watch) {
      std::lock_guard lock(watch->mutex);
      watch->waiting = false;
    }
  }
};

ShutdownTrigger::ShutdownTrigger() : state_(std::make_shared<State>()) {}
ShutdownTrigger::~ShutdownTrigger() = default;
ShutdownTrigger::ShutdownTrigger(ShutdownTrigger&&) noexcept = default;
ShutdownTrigger& ShutdownTrigger::operator=(ShutdownTrigger&&) noexcept = default;

asio::awaitable<ShutdownReason> ShutdownTrigger::wait() {
  auto state = state_;
  auto ex = co_await asio::this_coro::executor;
  auto latch = std::make_shared<Latch>(ex);
  state->used = true;

  const bool parent_lifetime = env_present("OSTREL_PARENT_LIFETIME_STDIN");
  listen_for_termination(latch);
  if (parent_lifetime) {
    state->watch = std::make_shared<ParentWatch>();
    state->watch->latch = latch;
    state->watch->executor = ex;
    start_parent_watcher(state->watch);
  }

  boost::system::error_code ec;
  co_await latch->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (state->watch) {
    std::lock_guard lock(state->watch->mutex);
    state->watch->waiting = false;
  }
  if (latch->reason == ShutdownReason::signal) {
    log::info(kTarget, "shutdown signal received");
  } else {
    log::info(kTarget, "parent process exited");
  }
  co_return latch->reason;
}

ShutdownTrigger shutdown_signal() { return ShutdownTrigger(); }

asio::awaitable<void> termination_signal() {
  auto ex = co_await asio::this_coro::executor;
  auto latch = std::make_shared<Latch>(ex);
  listen_for_termination(latch);
  boost::system::error_code ec;
  co_await latch->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace ostrel
