#include "postgres/notifications/change_feed.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <mutex>
#include <vector>

#include "core/log.hpp"
#include "postgres/connection.hpp"

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace ostrel::postgres {
namespace {
constexpr std::string_view kFeedTarget = "ostrel::postgres::notifications";
constexpr auto kFeedTuple = asio::as_tuple(asio::use_awaitable);
using FeedSignal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
std::atomic<std::size_t> running_listener_tasks{0};
}  // namespace

namespace internal {

// The version counter with its waiting receivers.
struct ChangeWatch {
  std::mutex mu;
  std::uint64_t version = 0;                     // guarded by mu
  std::vector<std::shared_ptr<FeedSignal>> waiters;  // guarded by mu

  void raise() {
    std::vector<std::shared_ptr<FeedSignal>> woken;
    {
      std::lock_guard lock(mu);
      ++version;
      woken.swap(waiters);
    }
    for (auto& w : woken) w->try_send(boost::system::error_code{});
  }

  std::uint64_t current() {
    std::lock_guard lock(mu);
    return version;
  }

  // Completes once the version is newer than `seen`, and moves `seen` to it.
  // Returns false when the wait was cancelled first.
  asio::awaitable<bool> newer_than(std::uint64_t& seen) {
    auto ex = co_await asio::this_coro::executor;
    while (true) {
      std::shared_ptr<FeedSignal> signal;
      {
        std::lock_guard lock(mu);
        if (version > seen) {
          seen = version;
          co_return true;
        }
        signal = std::make_shared<FeedSignal>(ex, 1);
        waiters.push_back(signal);
      }
      auto [ec] = co_await signal->async_receive(kFeedTuple);
      if (ec) {
        std::lock_guard lock(mu);
        std::erase(waiters, signal);
        co_return false;
      }
    }
  }
};

}  // namespace internal

using internal::ChangeWatch;

ChangeReceiver::ChangeReceiver(std::shared_ptr<ChangeWatch> watch) : watch_(std::move(watch)), seen_(watch_->current()) {}

bool ChangeReceiver::has_changed() const { return watch_->current() > seen_; }

asio::awaitable<bool> ChangeReceiver::changed() { return watch_->newer_than(seen_); }

ChangeFeed ChangeFeed::local() { return ChangeFeed(std::make_shared<ChangeWatch>(), std::nullopt, nullptr); }

ChangeReceiver ChangeFeed::subscribe() const { return ChangeReceiver(watch_); }

std::size_t ChangeFeed::running_listeners() { return running_listener_tasks.load(); }

asio::awaitable<void> ChangeFeed::listener_ended() const {
  auto ended = ended_;
  if (!ended) co_return;
  std::uint64_t seen = 0;
  (void)co_await ended->newer_than(seen);  // a cancelled wait just returns
}

asio::awaitable<void> ChangeFeed::notify() const {
  watch_->raise();
  if (!database_) co_return;
  auto sent = co_await database_->execute("SELECT pg_notify('ostrel_changes', '')");
  if (!sent)
    log::warn(kFeedTarget, "change notification failed; polling remains active", {{"error", sent.error()}});
}

namespace {

// What the listener task and the start-up share. The listener runs on
// `strand`; its cancellation signal is only emitted there.
struct Listener : std::enable_shared_from_this<Listener> {
  Listener(asio::any_io_executor ex, ConnectionSettings s, std::shared_ptr<ChangeWatch> w, ChangeFeedOptions o)
      : strand(asio::make_strand(ex)),
        ready(strand, 1),
        settings(std::move(s)),
        watch(std::move(w)),
        ended(std::make_shared<ChangeWatch>()),
        options(o) {}

  // The listener stops when `parent` is cancelled, or on stop().
  void arm(const async::CancellationToken& parent) {
    token = parent.child();
    std::weak_ptr<Listener> weak = weak_from_this();
    on_cancel.emplace(token.on_cancel([weak] {
      if (auto self = weak.lock())
        asio::post(self->strand, [self] {
          // Only a running task is cancelled: one not yet started sees the
          // token at its first step, one that has ended has nothing to stop.
          if (self->running) self->cancel.emit(asio::cancellation_type::terminal);
        });
    }));
  }
  void stop() { token.cancel(); }
  bool stopped() const { return token.is_cancelled(); }

  // Signals the start-up once; `ec` set means the listener ended first.
  void signal_ready(boost::system::error_code ec) {
    bool expected = false;
    if (ready_used.compare_exchange_strong(expected, true)) ready.try_send(ec);
  }

  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal cancel;  // emitted on strand only
  bool running = false;              // the listener task runs; used on strand only
  FeedSignal ready;
  std::atomic<bool> ready_used{false};
  const ConnectionSettings settings;
  const std::shared_ptr<ChangeWatch> watch;
  const std::shared_ptr<ChangeWatch> ended;  // raised once the task has ended
  const ChangeFeedOptions options;
  async::CancellationToken token;  // a child of the caller's token
  std::optional<async::CancelCallback> on_cancel;
};

// Holds one subscribed connection until it fails or the listener stops.
asio::awaitable<Status> listen(std::shared_ptr<Listener> l) {
  // Only a connect_timeout of the connection string limits the connect.
  std::optional<std::chrono::milliseconds> limit;
  if (auto t = l->settings.connect_timeout()) limit = std::chrono::duration_cast<std::chrono::milliseconds>(*t);
  CO_TRY(auto conn, co_await Connection::open(l->settings, limit));
  CO_TRY_VOID(co_await conn->batch("LISTEN ostrel_changes"));
  l->watch->raise();
  l->signal_ready({});
  while (true) {
    auto received = co_await conn->wait_notifications();
    if (!received) {
      if (l->stopped()) co_return Status{};
      if (received.error().message() == Connection::kClosedByServer)
        co_return fail("PostgreSQL change connection closed", ErrorKind::unavailable);
      co_return fail(std::move(received).error());
    }
    l->watch->raise();
  }
}

// Ends the start-up wait when the listener ends without having subscribed.
struct ReadyOnExit {
  std::shared_ptr<Listener> l;
  ~ReadyOnExit() { l->signal_ready(asio::experimental::error::channel_closed); }
};

// Counts the listener task while it runs, and announces its end after its
// connection is closed.
struct EndedOnExit {
  explicit EndedOnExit(std::shared_ptr<Listener> listener) : l(std::move(listener)) { ++running_listener_tasks; }
  ~EndedOnExit() {
    --running_listener_tasks;
    l->ended->raise();
  }
  std::shared_ptr<Listener> l;
};

// Marks the listener task as running for the cancellation callback.
struct Running {
  explicit Running(Listener& l) : l(l) { l.running = true; }
  ~Running() { l.running = false; }
  Listener& l;
};

asio::awaitable<void> listener_task(std::shared_ptr<Listener> l) {
  EndedOnExit ended(l);
  ReadyOnExit on_exit{l};
  Running running(*l);
  // A cancelled wait reports operation_aborted as a value; every step then
  // looks at the token, so nothing is thrown through the task.
  co_await asio::this_coro::throw_if_cancelled(false);
  while (!l->stopped()) {
    auto listened = co_await listen(l);
    if (l->stopped()) break;
    if (!listened)
      log::warn(kFeedTarget, "PostgreSQL change listener disconnected; polling remains active",
                {{"error", listened.error()}});
    asio::steady_timer pause(co_await asio::this_coro::executor, l->options.reconnect_delay);
    co_await pause.async_wait(kFeedTuple);
  }
}

asio::awaitable<Status> wait_ready(std::shared_ptr<Listener> l) {
  asio::steady_timer timer(co_await asio::this_coro::executor, l->options.startup_timeout);
  auto first = co_await (l->ready.async_receive(kFeedTuple) || timer.async_wait(kFeedTuple));
  if (first.index() == 1) co_return fail("PostgreSQL change listener startup timed out", ErrorKind::timed_out);
  auto [ec] = std::get<0>(first);
  if (ec) co_return fail("channel closed", ErrorKind::cancelled);
  co_return Status{};
}

// Stops the listener unless the start-up succeeded.
struct StartupGuard {
  std::shared_ptr<Listener> l;
  bool armed = true;
  ~StartupGuard() {
    if (armed) l->stop();
  }
};

}  // namespace

asio::awaitable<Result<ChangeFeed>> ChangeFeed::postgres(PostgresDatabase database, std::string url,
                                                         async::CancellationToken cancel,
                                                         ChangeFeedOptions options) {
  CO_TRY(auto settings, ConnectionSettings::parse(url));
  auto watch = std::make_shared<ChangeWatch>();
  auto listener = std::make_shared<Listener>(co_await asio::this_coro::executor, std::move(settings), watch, options);
  listener->arm(cancel);
  StartupGuard guard{listener};
  asio::co_spawn(listener->strand, listener_task(listener),
                 asio::bind_cancellation_slot(listener->cancel.slot(), asio::detached));
  CO_TRY_VOID(co_await asio::co_spawn(listener->strand, wait_ready(listener), asio::use_awaitable));
  guard.armed = false;
  co_return ChangeFeed(std::move(watch), std::move(database), listener->ended);
}

}  // namespace ostrel::postgres
