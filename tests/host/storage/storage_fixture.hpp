// A host storage over a runtime storage on a directory bucket (behind a
// fault-injecting wrapper and a scripted snapshot store), on one io_context
// with manual monotonic time. The storage's monotonic source is that time
// plus a skew the test may step (at once, or after a number of readings), so
// a fence check can be made to find its window closed in the middle of an
// operation without touching the timers. The wall clock of the leases stands
// still unless the test moves it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "async/cancel.hpp"
#include "async/time.hpp"
#include "bucket/file/file_bucket.hpp"
#include "bucket/runtime/runtime.hpp"
#include "bucket/snapshots/snapshot_store.hpp"
#include "host/persistence.hpp"
#include "host/storage.hpp"
#include "state_log.hpp"
#include "support/fault_bucket.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_snapshot_store.hpp"
#include "support/settle.hpp"
#include "support/snapshot_chain.hpp"
#include "support/test_clock.hpp"

namespace ostrel::host {

using namespace std::chrono_literals;
using Instant = std::chrono::steady_clock::time_point;

// "ok", or the error's text.
template <class T>
std::string outcome(const Result<T>& result) {
  return result ? "ok" : result.error().to_string();
}

// The value of a joined task whose own value is a result.
template <class T>
Result<T> joined(Result<Result<T>> result) {
  if (!result) return std::unexpected(result.error());
  return std::move(*result);
}

// Counts the inventory notifications it was given. Once held, each one
// stays under way until the hold is released (cancelled); `ended` counts
// those that are over (finished or destroyed).
class CountingObserver final : public StorageObserver {
 public:
  boost::asio::awaitable<void> inventory_changed() override {
    ++count;
    struct EndCounter {
      std::atomic<int>& ended;
      ~EndCounter() { ++ended; }
    } counter{ended};
    std::optional<async::CancellationToken> held;
    {
      std::lock_guard lock(mu);
      held = hold;
    }
    if (held) co_await held->cancelled();
  }
  // std::nullopt: later notifications end at once again.
  void hold_notifications(std::optional<async::CancellationToken> release) {
    std::lock_guard lock(mu);
    hold = std::move(release);
  }
  std::atomic<int> count{0};
  std::atomic<int> ended{0};

 private:
  std::mutex mu;
  std::optional<async::CancellationToken> hold;  // GUARDED_BY(mu)
};

class HostStorageFixture : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kNowMs = 1'000'000;
  static constexpr std::uint64_t kLeaseMs = 30'000;
  inline static const actor::ActorKey kActor{"demo", "counter", "a1"};
  inline static const std::string kRegion = "europe-west1";
  inline static const std::string kHost = "h-1";
  inline static const std::string kSession = "s-1";

  void SetUp() override {
    std::random_device device;
    dir_ = std::filesystem::temp_directory_path() /
           ("ostrel-host-storage-" + std::to_string(::getpid()) + "-" + std::to_string(device()));
    file_ = bucket::FileBucket::create(dir_).value();
    clock_ = std::make_shared<testing::FaultClock>(kNowMs);
    fresh_stack(kActor);
  }
  // A new fault wrapper over the same directory (a wrapper's hangs are
  // released once for good), snapshot store, runtime and storage.
  void fresh_stack(std::optional<actor::ActorKey> actor) {
    faults_ = std::make_shared<testing::FaultBucket>(file_);
    store_ = std::make_shared<testing::ScriptedSnapshotStore>(snapshot_backend());
    runtime_ = make_runtime();
    storage_ = make_storage(std::move(actor));
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The snapshot store behind the scripted one, and the persistence the
  // runtime records: snapshots in the bucket, unless a test's fixture
  // stands another backend in.
  virtual std::shared_ptr<const bucket::SnapshotStore> snapshot_backend() {
    return std::make_shared<bucket::BucketSnapshots>(faults_);
  }
  virtual bucket::PersistenceConfig persistence_config() const { return {}; }

  std::shared_ptr<bucket::runtime::RuntimeStorage> make_runtime() {
    auto runtime = std::make_shared<bucket::runtime::RuntimeStorage>(faults_, clock_);
    EXPECT_TRUE(runtime->with_persistence(persistence_config(), store_));
    return runtime;
  }

  // A storage of host h-1, session s-1 for `actor` (a new actor), with a
  // fresh session token, the counting observer and the skewed source.
  std::shared_ptr<HostStorage> make_storage(std::optional<actor::ActorKey> actor) {
    session_ = async::CancellationToken();
    auto storage = std::make_shared<HostStorage>(HostStorageServices{
        .host_id = kHost,
        .session_id = kSession,
        .region = kRegion,
        .actor = std::move(actor),
        .runtime = runtime_,
        .session = session_,
        .observer = observer_,
        .executor = io_.get_executor(),
        .monotonic = [this] { return monotonic(); },
    });
    storage->with_activation(true, std::nullopt);
    return storage;
  }

  static host_leases::HostLeaseRequest request(std::uint64_t duration_ms = kLeaseMs, std::string session = kSession) {
    return {kHost, std::move(session), "http://h-1:7101", duration_ms};
  }

  // Runs `task` on the test's context until nothing is left to do.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    std::future<T> out = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    io_.restart();
    io_.run();
    return out.get();
  }

  // The storage's monotonic now; moves the skew when a step is due.
  Instant monotonic() {
    std::lock_guard lock(skew_mutex_);
    if (step_ && readings_before_step_-- == 0) {
      skew_ += *step_;
      step_.reset();
    }
    return time_.now() + skew_;
  }
  // Moves the storage's monotonic time (not the timers) by `d`.
  void skew(std::chrono::nanoseconds d) {
    std::lock_guard lock(skew_mutex_);
    skew_ += d;
  }
  // The next `readings` readings see the current time, the ones after it
  // `d` later.
  void skew_after(int readings, std::chrono::nanoseconds d) {
    std::lock_guard lock(skew_mutex_);
    readings_before_step_ = readings;
    step_ = d;
  }

  // Registers the first lease; the safe-until instant is now + 25 s.
  host_leases::HostLease confirm() {
    auto lease = run(storage_->register_lease(request()));
    EXPECT_TRUE(lease) << lease.error().to_string();
    return lease.value_or(host_leases::HostLease{});
  }

  // The stream of the storage's local activation.
  storage::StateStream stream(const actor::ActorKey& actor = kActor) {
    return runtime_->local_activation(actor.storage_key()).value().stream().value();
  }
  StateWriteTicket plan(std::uint64_t version, const actor::ActorKey& actor = kActor) {
    return bucket::runtime::RuntimeStorage::write_plan(runtime_->local_activation(actor.storage_key()).value(),
                                                       version)
        .value();
  }
  // The smallest snapshot of `version`, continuing from `parent`.
  payload::Bytes snapshot(std::uint64_t version, std::optional<storage::SnapshotRef> parent = std::nullopt) {
    return testing::snapshot_bytes(stream(), version, std::move(parent));
  }
  storage::SnapshotRef ref(const payload::Bytes& bytes) { return state_log::accept(stream(), bytes).value(); }

  std::string owner_key(const actor::ActorKey& actor = kActor) const {
    return bucket::runtime::ownership_key(actor.storage_key()).value();
  }
  bucket::runtime::Ownership stored(const actor::ActorKey& actor = kActor) {
    return run(runtime_->load_ownership(actor)).value().value().record;
  }
  std::size_t calls(testing::BucketOp op, const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& call : faults_->calls()) n += call.op == op && call.key.starts_with(prefix);
    return n;
  }

  // The acknowledged state version another host's new session takes over.
  std::uint64_t next_owner_version(const actor::ActorKey& actor = kActor) {
    auto other = make_runtime();
    auto activation =
        run(other->register_activation(actor, kRegion, std::nullopt, false, {"h-2", "s-2", "http://h-2:7101", kLeaseMs}));
    EXPECT_TRUE(activation) << activation.error().to_string();
    return activation ? activation->placement.acknowledged_state_version : 0;
  }

  boost::asio::io_context io_;
  async::ManualTime& time_ = async::ManualTime::attach(io_);
  std::filesystem::path dir_;
  std::shared_ptr<bucket::FileBucket> file_;
  std::shared_ptr<testing::FaultBucket> faults_;
  std::shared_ptr<testing::FaultClock> clock_;
  std::shared_ptr<testing::ScriptedSnapshotStore> store_;
  std::shared_ptr<bucket::runtime::RuntimeStorage> runtime_;
  std::shared_ptr<CountingObserver> observer_ = std::make_shared<CountingObserver>();
  async::CancellationToken session_;
  std::shared_ptr<HostStorage> storage_;

  std::mutex skew_mutex_;
  std::chrono::nanoseconds skew_{0};               // GUARDED_BY(skew_mutex_)
  std::optional<std::chrono::nanoseconds> step_;   // GUARDED_BY(skew_mutex_)
  int readings_before_step_ = 0;                   // GUARDED_BY(skew_mutex_)
};

}  // namespace ostrel::host
