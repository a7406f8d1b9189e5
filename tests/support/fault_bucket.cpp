#include "support/fault_bucket.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace ostrel::testing {

namespace asio = boost::asio;

struct FaultBucket::State {
  mutable std::mutex mutex;
  std::vector<BucketFault> faults;
  std::vector<BucketCall> calls;
  std::vector<std::weak_ptr<asio::steady_timer>> hangs;
  bool released = false;
};

FaultBucket::FaultBucket(std::shared_ptr<const bucket::Bucket> inner)
    : inner_(std::move(inner)), state_(std::make_shared<State>()) {}

FaultBucket::~FaultBucket() = default;

void FaultBucket::inject(BucketFault fault) {
  std::lock_guard lock(state_->mutex);
  state_->faults.push_back(std::move(fault));
}

void FaultBucket::clear_faults() {
  std::lock_guard lock(state_->mutex);
  state_->faults.clear();
}

void FaultBucket::release_hangs() {
  std::vector<std::shared_ptr<asio::steady_timer>> timers;
  {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
    for (auto& weak : state_->hangs) {
      if (auto timer = weak.lock()) timers.push_back(std::move(timer));
    }
    state_->hangs.clear();
  }
  // A timer is cancelled on its own executor, never from another thread.
  for (auto& timer : timers) {
    asio::post(timer->get_executor(), [timer] { timer->expires_at(asio::steady_timer::time_point::min()); });
  }
}

std::vector<BucketCall> FaultBucket::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

std::size_t FaultBucket::count(BucketOp op) const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::size_t>(
      std::count_if(state_->calls.begin(), state_->calls.end(), [op](const BucketCall& c) { return c.op == op; }));
}

std::size_t FaultBucket::hanging() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::size_t>(std::count_if(state_->hangs.begin(), state_->hangs.end(),
                                                [](const auto& weak) { return !weak.expired(); }));
}

asio::awaitable<Result<std::optional<BucketFault>>> FaultBucket::enter(BucketOp op, std::string key) const {
  std::optional<BucketFault> hit;
  std::shared_ptr<asio::steady_timer> timer;
  auto executor = co_await asio::this_coro::executor;
  {
    std::lock_guard lock(state_->mutex);
    state_->calls.push_back({op, key});
    for (BucketFault& fault : state_->faults) {
      if (fault.times == 0) continue;
      if (fault.op && *fault.op != op) continue;
      if (!std::string_view(key).starts_with(fault.prefix)) continue;
      if (fault.times > 0) --fault.times;
      hit = fault;
      break;
    }
    if (hit && hit->kind == FaultKind::hang && !state_->released) {
      timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
      state_->hangs.push_back(timer);
    }
  }
  if (hit && hit->kind == FaultKind::delay) {
    timer = std::make_shared<asio::steady_timer>(executor, hit->delay);
  }
  if (timer) {
    boost::system::error_code ec;
    // A hang released by setting the expiry into the past ends the wait
    // with operation_aborted too; tell the two apart by the expiry.
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec && hit->kind == FaultKind::hang && timer->expiry() != asio::steady_timer::time_point::min()) {
      co_return fail("bucket operation cancelled", ErrorKind::cancelled);
    }
  }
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
  CO_TRY(std::optional<BucketFault> fault, co_await enter(BucketOp::compare_and_swap, key));
  if (fault && fault->kind == FaultKind::fail_before) co_return fail(injected(*fault));
  auto result = co_await inner_->compare_and_swap(std::move(key), expected, std::move(bytes));
  if (fault) co_return fail(injected(*fault));
  co_return result;
}

asio::awaitable<Result<std::vector<std::string>>> FaultBucket::list(std::string prefix) const {
  CO_TRY(std::optional<BucketFault> fault, co_await enter(BucketOp::list, prefix));
  if (fault && fault->kind == FaultKind::fail_before) co_return fail(injected(*fault));
  auto result = co_await inner_->list(std::move(prefix));
  if (fault) co_return fail(injected(*fault));
  co_return result;
}

}  // namespace ostrel::testing
