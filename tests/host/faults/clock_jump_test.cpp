// Wall-clock jumps inside one host process: the lease maintenance and the
// host storage over a directory bucket, on manual monotonic time, with the
// wall clock of the leases stepped alone.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "async/runtime.hpp"
#include "async/time.hpp"
#include "async/watch.hpp"
#include "bucket/file/file_bucket.hpp"
#include "bucket/runtime/runtime.hpp"
#include "bucket/snapshots/snapshot_store.hpp"
#include "host/lease_maintenance.hpp"
#include "host/operations.hpp"
#include "host/storage.hpp"
#include "support/test_clock.hpp"

namespace ostrel::host {
namespace {
namespace clock_jump_test {

using namespace std::chrono_literals;
using Instant = std::chrono::steady_clock::time_point;
namespace asio = boost::asio;

constexpr std::uint64_t kWallStart = 1'800'000'000'000;

class ClockJump : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_->follow(time_);
    std::random_device device;
    dir_ = std::filesystem::temp_directory_path() /
           ("ostrel-clock-jump-" + std::to_string(::getpid()) + "-" + std::to_string(device()));
    auto file = bucket::FileBucket::create(dir_).value();
    runtime_ = std::make_shared<bucket::runtime::RuntimeStorage>(file, clock_);
    ASSERT_TRUE(runtime_->with_persistence(bucket::PersistenceConfig{}, std::make_shared<bucket::BucketSnapshots>(file)));
    auto ex = rt_.executor();
    storage_ = std::make_shared<HostStorage>(HostStorageServices{
        .host_id = "h-1",
        .session_id = "s-1",
        .region = "europe-west1",
        .actor = actor::ActorKey{"demo", "counter", "a1"},
        .runtime = runtime_,
        .session = async::CancellationToken(),
        .observer = nullptr,
        .executor = ex,
        .monotonic = [ex] { return async::now(ex); },
    });
    storage_->with_activation(true, std::nullopt);
    maintainer_ = HostLeaseMaintainer::create({.host_id = "h-1",
                                               .route = "http://h-1",
                                               .session_id = "s-1",
                                               .registry = storage_,
                                               .clock = clock_,
                                               .lease = 30s,
                                               .renewal_interval = 10s})
                      .value();
  }
  void TearDown() override {
    time_.tie_wall_clock({});
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Registers, takes the activation and parks the renewal task in its
  // first wait.
  LeaseRenewalTask start() {
    registered_ = now();
    Result<LeaseRenewalTask> task = rt_.block_on(HostLeaseMaintainer::start(maintainer_));
    if (!task) throw std::runtime_error("start failed: " + task.error().to_string());
    auto activation = rt_.block_on(storage_->acquire_actor({"demo", "counter", "a1"}, HostId{"h-1"}));
    EXPECT_TRUE(activation) << activation.error().to_string();
    rt_.block_on(time_.wait_armed_at(registered_ + 10s));
    return std::move(*task);
  }
  // The renewal of `at` (since the registration) runs; the task parks again
  // with `armed` waits due at `next`.
  void renew_at(std::chrono::seconds at, std::chrono::seconds next, std::size_t armed = 1) {
    time_until(registered_ + at);
    rt_.block_on(time_.wait_armed_at(registered_ + next, armed));
  }
  void time_until(Instant at) { rt_.block_on(time_.advance(at - now())); }
  Instant now() { return async::now(rt_.executor()); }

  // Whether the fence stays open until `closes` and shuts there, and the
  // lease-expired flag stays down until `expires` and rises there.
  void expect_fence_and_self_fence(LeaseRenewalTask& task, Instant closes, Instant expires) {
    async::WatchReceiver<bool> flag = task.lease_expired();
    time_until(closes - 1ns);
    EXPECT_TRUE(storage_->ensure_authority()) << "open just before";
    time_until(closes);
    Status shut = storage_->ensure_authority();
    ASSERT_FALSE(shut);
    EXPECT_EQ(shut.error().to_string(), "host session has no confirmed live lease");
    time_until(expires - 1ns);
    EXPECT_FALSE(flag.borrow());
    time_until(expires);
    rt_.block_on([](async::WatchReceiver<bool> rx) -> asio::awaitable<void> {
      while (co_await rx.changed()) {
      }
    }(flag));
    EXPECT_TRUE(flag.borrow()) << "self-fenced at the local deadline";
  }

  async::Runtime rt_{{.io_threads = 2}};
  async::ManualTime& time_ = async::ManualTime::attach(rt_.context());
  std::shared_ptr<testing::FaultClock> clock_ = std::make_shared<testing::FaultClock>(kWallStart);
  std::filesystem::path dir_;
  std::shared_ptr<bucket::runtime::RuntimeStorage> runtime_;
  std::shared_ptr<HostStorage> storage_;
  std::shared_ptr<HostLeaseMaintainer> maintainer_;
  Instant registered_;
};

// A wall clock 60 s ahead makes every renewal look expired: none confirms,
// the fence closes 25 s after the registration and the process fences
// itself at 30 s, on monotonic time.
TEST_F(ClockJump, AWallClockSixtySecondsAheadEndsTheLeaseOnTime) {
  LeaseRenewalTask task = start();
  clock_->advance(60000);
  renew_at(10s, 20s);
  renew_at(20s, 30s, 2);  // its interval and its deadline
  expect_fence_and_self_fence(task, registered_ + 25s, registered_ + 30s);
}

// A wall clock 60 s behind lengthens nothing: the renewal at 10 s is
// confirmed for 25 s of window and 30 s of lease from its own start, and
// when renewals fail from then on the fence closes at 35 s and the process
// fences itself at 40 s.
TEST_F(ClockJump, AWallClockSixtySecondsBehindPostponesNothing) {
  LeaseRenewalTask task = start();
  clock_->set(kWallStart - 60000);
  renew_at(10s, 20s);
  clock_->fail_with("wall clock unavailable");
  renew_at(20s, 30s);
  renew_at(30s, 40s, 2);  // its interval and its deadline
  expect_fence_and_self_fence(task, registered_ + 35s, registered_ + 40s);
}

}  // namespace clock_jump_test
}  // namespace
}  // namespace ostrel::host
