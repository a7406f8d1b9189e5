/*
 * Puts each bucket operation through one gate, `enter`, before handing it to the inner bucket. The
 * gate logs the call, takes at most one matching fault, sits out a hang or delay itself, and
 * returns only the faults that must turn into an error. The operation then fails at once, or runs
 * the inner call and either passes on its result or replaces it. The fault list, the call log and
 * the hang state live in one shared `State` under a mutex, while two watches wake the coroutines
 * that wait on them.
 */
#include "support/fault_bucket.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "async/watch.hpp"

namespace ostrel::testing {

namespace asio = boost::asio;

// Hung calls wait for `release` to carry true. The watch is safe to use
// from any thread, so a test thread may release calls that wait on a
// context run by several threads; whether a wait ended by release or by
// cancellation is read from `released`.
struct FaultBucket::State {
  mutable std::mutex mutex;
  std::vector<BucketFault> faults;             // GUARDED_BY(mutex)
  std::vector<BucketCall> calls;               // GUARDED_BY(mutex)
  std::size_t hanging = 0;                     // GUARDED_BY(mutex)
  bool released = false;                       // GUARDED_BY(mutex)
  std::pair<async::WatchSender<bool>, async::WatchReceiver<bool>> release = async::watch<bool>(false);
  // The number of hanging calls, for wait_hanging.
  std::pair<async::WatchSender<std::size_t>, async::WatchReceiver<std::size_t>> hung =
      async::watch<std::size_t>(0);
};

FaultBucket::FaultBucket(std::shared_ptr<const bucket::Bucket> inner)
    : inner_(std::move(inner)), state_(std::make_shared<State>()) {}

FaultBucket::~FaultBucket() = default;

// Faults are tried in insertion order, so an earlier one with `times` -1 hides later ones that
// match the same calls.
void FaultBucket::inject(BucketFault fault) {
  std::lock_guard lock(state_->mutex);
  state_->faults.push_back(std::move(fault));
}

// Calls already hanging or delayed work on their own copy of the fault and are not affected.
void FaultBucket::clear_faults() {
  std::lock_guard lock(state_->mutex);
  state_->faults.clear();
}

// The flag is set before the watch fires, so a woken call finds `released` true and goes on
// instead of reporting cancellation. Nothing resets it: later hang faults still match and use up
// `times`, but no longer wait.
void FaultBucket::release_hangs() {
  {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
  }
  state_->release.first.send(true);
}

std::vector<BucketCall> FaultBucket::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

// Counts attempts, including calls that failed before the inner bucket or are still hanging, since
// `enter` logs them first.
std::size_t FaultBucket::count(BucketOp op) const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::size_t>(
      std::count_if(state_->calls.begin(), state_->calls.end(), [op](const BucketCall& c) { return c.op == op; }));
}

std::size_t FaultBucket::hanging() const {
  std::lock_guard lock(state_->mutex);
  return state_->hanging;
}

asio::awaitable<void> FaultBucket::wait_hanging(std::size_t n) const {
  async::WatchReceiver<std::size_t> rx = state_->hung.second;
  while (rx.borrow() < n) {
    if (!co_await rx.changed()) co_return;
  }
}

asio::awaitable<Result<std::optional<BucketFault>>> FaultBucket::enter(BucketOp op, std::string key) const {
  std::optional<BucketFault> hit;
  std::optional<async::WatchReceiver<bool>> hang;
  {
    // The lock ends with this block because a coroutine may resume on another thread, and a mutex
    // must be unlocked by the thread that locked it.
    std::lock_guard lock(state_->mutex);
    state_->calls.push_back({op, key});
    for (BucketFault& fault : state_->faults) {
      if (fault.times == 0) continue;
      if (fault.op && *fault.op != op) continue;
      if (!std::string_view(key).starts_with(fault.prefix)) continue;
      // With `times` 2, two matching calls take it to 0 and the third skips to the next fault; a
      // negative value is never decremented.
      if (fault.times > 0) --fault.times;
      hit = fault;
      break;
    }
    if (hit && hit->kind == FaultKind::hang && !state_->released) {
      hang = state_->release.second;
      ++state_->hanging;
    }
  }
  if (hang) {
    state_->hung.first.send_modify([](std::size_t& n) { ++n; });
    try {
      while (!hang->borrow()) {
        if (!co_await hang->changed()) break;
      }
    } catch (const boost::system::system_error&) {
      // The awaiting coroutine was cancelled; `released` tells.
    }
    // Cancellation lands here too, so the count drops either way. If release and cancellation
    // race, a set flag wins and the call proceeds.
    bool released = false;
    {
      std::lock_guard lock(state_->mutex);
      --state_->hanging;
      released = state_->released;
    }
    state_->hung.first.send_modify([](std::size_t& n) { --n; });
    if (!released) co_return fail("bucket operation cancelled", ErrorKind::cancelled);
  }
  if (hit && hit->kind == FaultKind::delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, hit->delay);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Delay and hang have done their work by now and yield no fault, so callers can treat anything
  // other than fail_before as fail_after.
  if (hit && (hit->kind == FaultKind::fail_before || hit->kind == FaultKind::fail_after)) co_return hit;
  co_return std::optional<BucketFault>();
}

namespace {

Error injected(const BucketFault& fault) { return Error(fault.message, ErrorKind::unavailable); }

}  // namespace

asio::awaitable<Result<std::optional<bucket::BucketObject>>> FaultBucket::get(std::string key) const {
  CO_TRY(std::optional<BucketFault> fault, co_await enter(BucketOp::get, key));
  if (fault && fault->kind == FaultKind::fail_before) co_return fail(injected(*fault));
  auto result = co_await inner_->get(std::move(key));
  if (fault) co_return fail(injected(*fault));
  co_return result;
}

asio::awaitable<Result<std::optional<bucket::BucketObject>>> FaultBucket::range(std::string key, std::uint64_t offset,
                                                                                std::uint64_t length) const {
  CO_TRY(std::optional<BucketFault> fault, co_await enter(BucketOp::range, key));
  if (fault && fault->kind == FaultKind::fail_before) co_return fail(injected(*fault));
  auto result = co_await inner_->range(std::move(key), offset, length);
  if (fault) co_return fail(injected(*fault));
  co_return result;
}

asio::awaitable<Result<bool>> FaultBucket::compare_and_swap(std::string key, std::optional<std::int64_t> expected,
                                                            bucket::Bytes bytes) const {
  // With fail_after the swap has already run, and even a true result is dropped for an unavailable
  // error, so the caller cannot tell whether it took effect.
  CO_TRY(std::optional<BucketFault> fault, co_await enter(BucketOp::compare_and_swap, key));
  if (fault && fault->kind == FaultKind::fail_before) co_return fail(injected(*fault));
  auto result = co_await inner_->compare_and_swap(std::move(key), expected, std::move(bytes));
  if (fault) co_return fail(injected(*fault));
  co_return result;
}

asio::awaitable<Result<std::vector<std::string>>> FaultBucket::list(std::string prefix) const {
  // The listing prefix stands in for the key: a fault on "a/b" hits list("a/b/c") but not
  // list("a/").
  CO_TRY(std::optional<BucketFault> fault, co_await enter(BucketOp::list, prefix));
  if (fault && fault->kind == FaultKind::fail_before) co_return fail(injected(*fault));
  auto result = co_await inner_->list(std::move(prefix));
  if (fault) co_return fail(injected(*fault));
  co_return result;
}

}  // namespace ostrel::testing
