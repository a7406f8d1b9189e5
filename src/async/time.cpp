/*
 * Implements timers, sleeps and deadlines that follow either the real steady clock or a simulated
 * clock attached to the execution context as a service. A Timer looks up its source once, at
 * construction, then either drives a steady_timer or parks its handler in the simulated clock's
 * map, ordered by deadline and id. Advancing simulated time takes entries from the front of that
 * map, sets the clock to each deadline and posts the handler. One mutex guards the simulated
 * state, and handlers are posted only after it is released.
 */
#include "async/time.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <iterator>
#include <limits>
#include <stdexcept>

#include "async/oneshot.hpp"

namespace ostrel::async {
namespace {

// Rounds advance() yields on its own executor after each completion, so that
// what the woken code queued on a single-threaded context runs before the
// next deadline falls due.
constexpr int kSettleRounds = 16;

asio::execution_context& context_of(const asio::any_io_executor& executor) {
  return asio::query(executor, asio::execution::context);
}

std::int64_t whole_ms(SteadyClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

SteadyClock::time_point now(const asio::any_io_executor& executor) {
  if (ManualTime* manual = ManualTime::of(context_of(executor))) return manual->now();
  return SteadyClock::now();
}

// ---- Timer

Timer::Timer(asio::any_io_executor executor)
    : executor_(std::move(executor)), manual_(ManualTime::of(context_of(executor_))) {
  // Exactly one source is in use: the other methods test real_ and otherwise rely on manual_ being
  // non-null.
  if (!manual_) real_.emplace(executor_);
}

Timer::Timer(asio::any_io_executor executor, SteadyClock::time_point expiry) : Timer(std::move(executor)) {
  expires_at(expiry);
}

Timer::Timer(asio::any_io_executor executor, SteadyClock::duration after) : Timer(std::move(executor)) {
  expires_after(after);
}

Timer::~Timer() { cancel(); }

void Timer::expires_at(SteadyClock::time_point expiry) {
  // On manual time an armed wait is keyed by its old deadline, so changing expiry_ alone would not
  // move it. It is withdrawn here, and the next async_wait uses the new expiry.
  cancel();
  expiry_ = expiry;
  if (real_) real_->expires_at(expiry);
}

void Timer::expires_after(SteadyClock::duration after) { expires_at(now(executor_) + after); }

void Timer::cancel() {
  if (real_) {
    // armed_ may still hold the id of a wait that has completed. Ids come from a rising counter,
    // so the lookup then finds nothing and the call has no effect.
    real_->cancel();
  } else if (armed_ != 0) {
    manual_->cancel(armed_);
    armed_ = 0;
  }
}

void Timer::start_wait(Handler handler, asio::any_io_executor work) {
  if (real_) {
    real_->async_wait(std::move(handler));
  } else {
    manual_->arm(expiry_, std::move(handler), std::move(work), armed_);
  }
}

asio::awaitable<void> sleep_until(SteadyClock::time_point at) {
  Timer timer(co_await asio::this_coro::executor, at);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_for(SteadyClock::duration d) {
  auto executor = co_await asio::this_coro::executor;
  co_await sleep_until(now(executor) + d);
}

void detail::notify_when_due(Timer& timer, SteadyClock::time_point at, const std::shared_ptr<Notify>& n) {
  timer.expires_at(at);
  // The weak pointer keeps the armed wait from extending the life of the Notify; if that is gone
  // by the expiry, nothing is woken.
  timer.async_wait([weak = std::weak_ptr<Notify>(n)](boost::system::error_code ec) {
    if (ec) return;
    if (auto notify = weak.lock()) notify->notify();
  });
}

// ---- Deadline

Deadline::Deadline(asio::any_io_executor executor, SteadyClock::time_point at) : timer_(std::move(executor)), at_(at) {}

void Deadline::reset(SteadyClock::time_point at) {
  // The timer is not rearmed here; the next watch() does that with the new at_.
  timer_.cancel();
  at_ = at;
  fired_ = false;
}

std::optional<Deadline::SelectItem> Deadline::poll_ready() {
  // Readiness comes from comparing the clock with at_, not from the timer, which serves only as a
  // wake-up. A deadline already past is therefore ready on the first poll, without a watch.
  if (fired_ || now(timer_.executor()) < at_) return std::nullopt;
  fired_ = true;
  return std::monostate{};
}

void Deadline::watch(const std::shared_ptr<detail::Notify>& n) {
  if (!fired_) detail::notify_when_due(timer_, at_, n);
}

void Deadline::unwatch(const detail::Notify*) { timer_.cancel(); }

// ---- ManualTime

asio::execution_context::id ManualTime::id;

namespace {

// Whether this process has ever made a ManualTime. Until it has (in a
// serving process, never), no context can have one, and the lookup below,
// which takes the context's service-registry lock and walks its services,
// is skipped: every timer and every reading of the time asks.
std::atomic<bool> manual_time_made{false};

}  // namespace

ManualTime::ManualTime(asio::execution_context& context)
    : ManualTime(context, SteadyClock::time_point(std::chrono::hours(1))) {}

ManualTime::ManualTime(asio::execution_context& context, SteadyClock::time_point start)
    : service(context), now_(start) {
  // Pairs with the acquire load in of(). The flag is never cleared, so one ManualTime makes
  // lookups for all contexts in the process take the full path.
  manual_time_made.store(true, std::memory_order_release);
}

ManualTime& ManualTime::attach(asio::execution_context& context, SteadyClock::time_point start) {
  // The context owns the service from here on. make_service throws if the context already has one.
  return asio::make_service<ManualTime>(context, start);
}

ManualTime* ManualTime::of(asio::execution_context& context) {
  if (!manual_time_made.load(std::memory_order_acquire)) return nullptr;
  // Asked first because use_service creates a missing service, which would switch a real-clock
  // context to simulated time.
  if (!asio::has_service<ManualTime>(context)) return nullptr;
  return &asio::use_service<ManualTime>(context);
}

SteadyClock::time_point ManualTime::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void ManualTime::tie_wall_clock(std::function<void(std::uint64_t)> advance_wall) {
  std::lock_guard lock(mu_);
  wall_ = std::move(advance_wall);
}

std::size_t ManualTime::armed() const {
  std::lock_guard lock(mu_);
  return waits_.size();
}

std::size_t ManualTime::armed(SteadyClock::time_point at) const {
  std::lock_guard lock(mu_);
  return armed_locked(at);
}

void ManualTime::arm(SteadyClock::time_point expiry, Handler handler, asio::any_io_executor work,
                     std::uint64_t& id_out) {
  std::unique_lock lock(mu_);
  if (expiry <= now_) {
    lock.unlock();
    id_out = 0;
    // Posted even though it is already due, so the handler never runs inside the call that started
    // the wait.
    asio::post(work, asio::append(std::move(handler), boost::system::error_code{}));
    return;
  }
  const std::uint64_t id = next_id_++;
  id_out = id;
  // Assigned under the lock, so an emission (which takes it) finds the wait.
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) {
    slot.assign([this, id](asio::cancellation_type) { cancel(id); });
  }
  // Both maps must change together: waits_ gives advance() the next deadline, and deadlines_ leads
  // cancel() from an id back to the key. Waits for the same instant with ids 4 and 7 stay separate
  // and complete in that order.
  waits_.emplace(Key{expiry, id}, Wait{std::move(handler), std::move(work)});
  deadlines_.emplace(id, expiry);
  std::map<std::uint64_t, ArmedWatch> satisfied;
  for (auto it = armed_watches_.begin(); it != armed_watches_.end();) {
    if (armed_locked(it->second.at) < it->second.n) {
      ++it;
    } else {
      // The iterator steps past the entry before extract takes its node out, so the loop stays
      // within armed_watches_.
      satisfied.insert(armed_watches_.extract(it++));
    }
  }
  lock.unlock();
  for (auto& [watch_id, watch] : satisfied) {
    asio::post(watch.work, asio::append(std::move(watch.handler), boost::system::error_code{}));
  }
  return;
}

void ManualTime::cancel_watch(std::uint64_t id) {
  std::optional<ArmedWatch> watch;
  {
    std::lock_guard lock(mu_);
    auto it = armed_watches_.find(id);
    if (it == armed_watches_.end()) return;
    watch.emplace(std::move(it->second));
    // Removal under the lock settles the race with arm(): whichever takes the entry out first
    // completes the handler, and the other no longer finds it.
    armed_watches_.erase(it);
  }
  asio::post(watch->work, asio::append(std::move(watch->handler), asio::error::operation_aborted));
}

std::size_t ManualTime::armed_locked(std::optional<SteadyClock::time_point> at) const {
  if (!at) return waits_.size();
  // Ids start at 1, so these bounds enclose every wait for that instant. With waits at 5 s, 5 s
  // and 8 s, asking for 5 s gives 2.
  auto first = waits_.lower_bound(Key{*at, 0});
  auto last = waits_.upper_bound(Key{*at, std::numeric_limits<std::uint64_t>::max()});
  return static_cast<std::size_t>(std::distance(first, last));
}

asio::awaitable<void> ManualTime::wait_armed(std::size_t n) { return wait_armed_when(n, std::nullopt); }

asio::awaitable<void> ManualTime::wait_armed_at(SteadyClock::time_point at, std::size_t n) {
  return wait_armed_when(n, at);
}

asio::awaitable<void> ManualTime::wait_armed_when(std::size_t n, std::optional<SteadyClock::time_point> at) {
  auto self = co_await asio::this_coro::executor;
  auto init = [this, n, at, self](auto handler) {
    asio::any_io_executor work =
        asio::prefer(asio::get_associated_executor(handler, self), asio::execution::outstanding_work.tracked);
    // Counting and registering the watch share one hold of the lock, so a wait armed in between
    // cannot be missed.
    std::unique_lock lock(mu_);
    if (armed_locked(at) >= n) {
      lock.unlock();
      asio::post(work, asio::append(std::move(handler), boost::system::error_code{}));
      return;
    }
    const std::uint64_t id = next_id_++;
    // The slot of the wrapped handler: wrapping takes over the original's.
    Handler wrapped(std::move(handler));
    auto slot = asio::get_associated_cancellation_slot(wrapped);
    if (slot.is_connected()) {
      slot.assign([this, id](asio::cancellation_type) { cancel_watch(id); });
    }
    armed_watches_.emplace(id, ArmedWatch{n, at, std::move(wrapped), std::move(work)});
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      init, asio::use_awaitable);
}

void ManualTime::cancel(std::uint64_t id) {
  std::optional<Wait> wait;
  {
    std::lock_guard lock(mu_);
    auto deadline = deadlines_.find(id);
    // A missing id means the wait was already completed, cancelled or dropped at shutdown, so a
    // late cancellation does nothing.
    if (deadline == deadlines_.end()) return;
    auto it = waits_.find(Key{deadline->second, id});
    wait.emplace(std::move(it->second));
    waits_.erase(it);
    deadlines_.erase(deadline);
  }
  asio::post(wait->work, asio::append(std::move(wait->handler), asio::error::operation_aborted));
}

asio::awaitable<void> ManualTime::advance(SteadyClock::duration d) {
  auto self = co_await asio::this_coro::executor;
  auto settle = [](asio::any_io_executor ex) -> asio::awaitable<void> {
    for (int i = 0; i < kSettleRounds; ++i) co_await asio::post(ex, asio::use_awaitable);
  };
  // What is already queued (a task just spawned) arms its waits first.
  co_await settle(self);
  SteadyClock::time_point target;
  {
    std::lock_guard lock(mu_);
    // The target is fixed once, and waits armed later are compared with it too. From 10 s,
    // advance(5 s) stops at 15 s: code woken at 12 s that sleeps 2 s wakes again at 14 s in this
    // call, while a 4 s sleep stays armed for 16 s.
    target = now_ + d;
  }
  // Moves time (and a tied wall clock) to `t`. REQUIRES: mu_ held, t >= now_.
  auto move_to = [this](SteadyClock::time_point t) {
    // Subtracting truncated instants carries fractions over: steps from 0 to 0.6 ms and on to 1.2
    // ms report 0 and 1, whereas truncating each step's length would report 0 twice.
    if (wall_) wall_(static_cast<std::uint64_t>(whole_ms(t) - whole_ms(now_)));
    now_ = t;
  };
  for (;;) {
    std::optional<Wait> due;
    {
      std::lock_guard lock(mu_);
      auto first = waits_.begin();
      if (first == waits_.end() || first->first.first > target) {
        move_to(target);
        break;
      }
      // arm() stores only expiries later than now_, and the earliest leaves first, so this never
      // moves time back. A second wait at the same deadline moves it by zero.
      move_to(first->first.first);
      due.emplace(std::move(first->second));
      deadlines_.erase(first->first.second);
      waits_.erase(first);
    }
    // The handler may run on another thread or context, so the oneshot signals its return before
    // advance() goes on.
    auto [ran_tx, ran_rx] = oneshot<bool>();
    asio::post(due->work, [handler = std::move(due->handler), ran = std::move(ran_tx)]() mutable {
      std::move(handler)(boost::system::error_code{});
      ran.send(true);
    });
    // The handler has been moved out, but the work-tracking executor remains; dropping it avoids
    // holding it across the wait below.
    due.reset();
    (void)co_await ran_rx.recv();
    co_await settle(self);
  }
}

void ManualTime::shutdown() {
  // The parked handlers own coroutine frames: destroy them with the context,
  // outside the lock (their timers cancel themselves on the way out).
  std::map<Key, Wait> waits;
  std::map<std::uint64_t, ArmedWatch> watches;
  {
    std::lock_guard lock(mu_);
    waits.swap(waits_);
    // Cleared together with waits_, so a timer cancelling itself while its frame is destroyed
    // finds no id and returns early.
    deadlines_.clear();
    watches.swap(armed_watches_);
  }
}

}  // namespace ostrel::async
