// A bucket wrapper that injects faults, for storage tests.
//
// Faults are matched per operation (or every operation) and per key prefix
// (list calls match on their prefix argument), first matching fault first:
//   fail_before: the call fails without reaching the inner bucket;
//   fail_after:  the inner call runs (a write is applied) and its outcome is
//                replaced by an error, as when a response is lost;
//   delay:       the inner call runs after `delay`;
//   hang:        the call waits until release_hangs() (then runs) or until
//                the awaiting coroutine is cancelled (then fails).
// Every call is recorded, in order, with its operation and key.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bucket/bucket.hpp"

namespace ostrel::testing {

enum class BucketOp { get, range, compare_and_swap, list };

enum class FaultKind { fail_before, fail_after, delay, hang };

struct BucketFault {
  FaultKind kind = FaultKind::fail_before;
  std::optional<BucketOp> op;  // none: every operation
  std::string prefix;          // keys beginning with it; "" matches all
  std::chrono::milliseconds delay{0};
  std::string message = "injected bucket fault";
  int times = -1;  // matching calls it applies to; -1: all of them
};

struct BucketCall {
  BucketOp op;
  std::string key;
};

class FaultBucket final : public bucket::Bucket {
 public:
  explicit FaultBucket(std::shared_ptr<const bucket::Bucket> inner);
  ~FaultBucket() override;

  void inject(BucketFault fault);
  void clear_faults();
  // Lets every hung call go on to the inner bucket.
  void release_hangs();
  std::vector<BucketCall> calls() const;
  std::size_t count(BucketOp op) const;
  // Calls that are hanging right now (a released call counts until it goes on).
  std::size_t hanging() const;
  // Completes once at least `n` calls are hanging (at once if they are), so a
  // test resumes where the code under test is parked. Cancellable.
  boost::asio::awaitable<void> wait_hanging(std::size_t n = 1) const;

  boost::asio::awaitable<Result<std::optional<bucket::BucketObject>>> get(std::string key) const override;
  boost::asio::awaitable<Result<std::optional<bucket::BucketObject>>> range(std::string key, std::uint64_t offset,
                                                                            std::uint64_t length) const override;
  boost::asio::awaitable<Result<bool>> compare_and_swap(std::string key, std::optional<std::int64_t> expected,
                                                        bucket::Bytes bytes) const override;
  boost::asio::awaitable<Result<std::vector<std::string>>> list(std::string prefix) const override;

 private:
  struct State;
  // Records the call, applies a delay or hang; returns the fault that
  // decides the outcome (fail_before / fail_after), if any.
  boost::asio::awaitable<Result<std::optional<BucketFault>>> enter(BucketOp op, std::string key) const;

  std::shared_ptr<const bucket::Bucket> inner_;
  std::shared_ptr<State> state_;
};

}  // namespace ostrel::testing
