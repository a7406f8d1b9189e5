// The runtime's monotonic time: the clock every timer, sleep, interval and
// deadline of the async primitives follows.
//
//   co_await async::sleep_for(100ms);
//   async::Timer timer(executor, async::now(executor) + 5s);
//   co_await timer.async_wait(asio::use_awaitable);
//   auto event = co_await async::select(shutdown, async::Deadline(executor, at));
//
// By default an execution context runs on the real steady clock. A test
// attaches a ManualTime to the context before it creates any timer:
//
//   asio::io_context io;
//   async::ManualTime& time = async::ManualTime::attach(io);
//   ...                                         // code under test, unchanged
//   co_await time.advance(30s);                 // from a coroutine on `io`
//
// and from then on every timer of that context waits for simulated time:
// nothing waits for real time, and the code under test never names the
// manual source. advance(d) completes every wait that falls due within `d`,
// in deadline order (ties in the order they were armed), each on its own
// executor, and returns once they have run. Time never goes backwards.
//
// The wall clock can be tied to the same advance (tie_wall_clock): wall and
// monotonic time then move together; moving the clock::ManualClock on its own
// steps wall time while monotonic time stands still.
//
// Thread safety: now(), Timer's members (one Timer used by one coroutine at
// a time) and ManualTime's members may be called from any thread.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "async/detail/wait_queue.hpp"

namespace ostrel::async {

using SteadyClock = std::chrono::steady_clock;

// The current monotonic instant of `executor`'s execution context.
SteadyClock::time_point now(const asio::any_io_executor& executor);

class ManualTime;

// A one-shot timer on the time source of its executor's context, shaped as
// asio::steady_timer (which it wraps on the real clock).
//
// async_wait completes with no error at the expiry, or with
// operation_aborted when the wait is cancelled: by cancel(), by a new
// expiry, by destroying the timer, or by Asio per-operation cancellation
// (any type). A cancelled wait leaves nothing armed. REQUIRES: at most one
// wait in flight per timer; the timer outlives its wait or cancels it by
// being destroyed.
class Timer {
 public:
  explicit Timer(asio::any_io_executor executor);
  Timer(asio::any_io_executor executor, SteadyClock::time_point expiry);
  Timer(asio::any_io_executor executor, SteadyClock::duration after);
  ~Timer();

  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // A new expiry cancels a wait in flight.
  void expires_at(SteadyClock::time_point expiry);
  void expires_after(SteadyClock::duration after);
  SteadyClock::time_point expiry() const { return expiry_; }

  // Cancels a wait in flight (it completes with operation_aborted).
  void cancel();

  template <class Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          asio::any_io_executor work = asio::prefer(asio::get_associated_executor(handler, executor_),
                                                    asio::execution::outstanding_work.tracked);
          start_wait(Handler(std::move(handler)), std::move(work));
        },
        token);
  }

  const asio::any_io_executor& executor() const { return executor_; }

 private:
  using Handler = asio::any_completion_handler<void(boost::system::error_code)>;
  // `work`: the handler's executor, tracking work while the wait is armed.
  void start_wait(Handler handler, asio::any_io_executor work);

  asio::any_io_executor executor_;
  ManualTime* manual_;                       // null on the real clock
  std::optional<asio::steady_timer> real_;   // on the real clock
  SteadyClock::time_point expiry_{};
  std::uint64_t armed_ = 0;                  // the wait in flight on manual time; 0: none
};

namespace detail {
// Arms `timer` for `at`; when it expires, `n` is notified (select's wake-up
// for the timer sources). A cancelled wait notifies nothing.
void notify_when_due(Timer& timer, SteadyClock::time_point at, const std::shared_ptr<Notify>& n);
}  // namespace detail

// Completes after `d` (at `at`) of the caller's time source. Cancellable
// (any type): throws operation_aborted and leaves no timer armed.
asio::awaitable<void> sleep_for(SteadyClock::duration d);
asio::awaitable<void> sleep_until(SteadyClock::time_point at);

// Select source: ready once, at `at` (std::monostate), then never again
// until reset. Used by one coroutine at a time; watching arms a timer, so a
// deadline that does not win a select leaves nothing armed afterwards.
class Deadline {
 public:
  using SelectItem = std::monostate;
  Deadline(asio::any_io_executor executor, SteadyClock::time_point at);

  // Arms the deadline again, at `at`.
  void reset(SteadyClock::time_point at);
  SteadyClock::time_point at() const { return at_; }
  bool fired() const { return fired_; }

  std::optional<SelectItem> poll_ready();
  void watch(const std::shared_ptr<detail::Notify>& n);
  void unwatch(const detail::Notify* n);

 private:
  Timer timer_;
  SteadyClock::time_point at_;
  bool fired_ = false;
};

// Simulated monotonic time for one execution context, as an Asio service.
class ManualTime final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  // Attaches manual time to `context`, starting at `start`, and returns it.
  // REQUIRES: no timer of the context exists yet and none is attached.
  static ManualTime& attach(asio::execution_context& context,
                            SteadyClock::time_point start = SteadyClock::time_point(std::chrono::hours(1)));
  // The manual time of `context`, or null when it runs on the real clock.
  static ManualTime* of(asio::execution_context& context);

  explicit ManualTime(asio::execution_context& context);
  ManualTime(asio::execution_context& context, SteadyClock::time_point start);

  SteadyClock::time_point now() const;

  // From now on advance() also calls `advance_wall(ms)` with each whole
  // number of milliseconds it moves, so a manual wall clock (for example
  // clock::ManualClock::advance) moves with monotonic time. It is called with
  // this service's lock held: it must not call back into this service.
  // Whatever it refers to must outlive this service or be untied (an empty
  // function) first.
  void tie_wall_clock(std::function<void(std::uint64_t)> advance_wall);

  // Moves time forward by `d`: every wait due by then completes, in deadline
  // order (ties in arming order), time standing at each one's deadline while
  // it runs. Each completion runs on its waiter's executor; advance resumes
  // after it ran and after a few rounds on its own executor, so that work
  // the woken code queued on a single-threaded context has run too before
  // the next deadline (and, before the first, work queued before the call,
  // such as a task just spawned). Waits armed meanwhile that fall due are
  // included.
  // Call it from a coroutine (on the context or any other); one at a time.
  asio::awaitable<void> advance(SteadyClock::duration d);

  // Waits currently armed (for tests: a cancelled wait leaves none), all or
  // those falling due at `at`.
  std::size_t armed() const;
  std::size_t armed(SteadyClock::time_point at) const;

  // Complete once at least `n` waits are armed (wait_armed_at: `n` waits
  // falling due at `at`), at once if they already are. For a test whose code
  // reaches its timers through real I/O (a database, a socket): the point
  // where that code is parked on manual time, so that an advance() then
  // moves it, instead of polling or guessing. Waiting for the deadline a
  // test expects (`now() + bound`; time stands still meanwhile) is robust
  // against other timers the code may arm. Call from a coroutine on any
  // context. Cancellable (any type): throws operation_aborted.
  asio::awaitable<void> wait_armed(std::size_t n);
  asio::awaitable<void> wait_armed_at(SteadyClock::time_point at, std::size_t n = 1);

 private:
  friend class Timer;
  using Handler = asio::any_completion_handler<void(boost::system::error_code)>;
  struct Wait {
    Handler handler;
    asio::any_io_executor work;  // the waiter's executor, tracking work
  };
  using Key = std::pair<SteadyClock::time_point, std::uint64_t>;

  // Arms a wait and stores its id (never 0; 0 for a due wait, which
  // completes at once) in `id_out` before the wait can complete: on a
  // multi-threaded context the waiter may resume, finish and free the timer
  // holding `id_out` before arm() returns, so nothing is written afterwards.
  void arm(SteadyClock::time_point expiry, Handler handler, asio::any_io_executor work, std::uint64_t& id_out);
  // Completes the wait `id` with operation_aborted if it is still armed.
  void cancel(std::uint64_t id);
  void shutdown() override;

  // A wait_armed call: done once `n` waits (due at `at`, when set) are armed.
  struct ArmedWatch {
    std::size_t n;
    std::optional<SteadyClock::time_point> at;
    Handler handler;
    asio::any_io_executor work;
  };
  asio::awaitable<void> wait_armed_when(std::size_t n, std::optional<SteadyClock::time_point> at);
  // Completes the watch `id` with operation_aborted if it still waits.
  void cancel_watch(std::uint64_t id);
  // REQUIRES: mu_ held.
  std::size_t armed_locked(std::optional<SteadyClock::time_point> at) const;

  mutable std::mutex mu_;
  SteadyClock::time_point now_;           // GUARDED_BY(mu_)
  std::function<void(std::uint64_t)> wall_;  // GUARDED_BY(mu_)
  std::uint64_t next_id_ = 1;             // GUARDED_BY(mu_)
  std::map<Key, Wait> waits_;             // GUARDED_BY(mu_)
  std::map<std::uint64_t, SteadyClock::time_point> deadlines_;  // id -> deadline; GUARDED_BY(mu_)
  std::map<std::uint64_t, ArmedWatch> armed_watches_;  // by id; GUARDED_BY(mu_)
};

}  // namespace ostrel::async
