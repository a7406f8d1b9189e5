/*
 * Tests HostLeaseMaintainer, which registers a host's lease, renews it from a background task and
 * raises a flag for good when the last confirmed lease runs out. Two clocks are in play: the
 * monotonic one that the timers follow, and a wall clock that moves with it but can be stepped or
 * made to fail. The fake registry notes the instant and content of a registration and then runs a
 * script, which may delay, refuse or step the wall clock before the answer. Tests wait for the
 * expected timer to be armed before they advance, so the instants they compare are exact.
 */
#include "host/lease_maintenance.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "async/runtime.hpp"
#include "async/task.hpp"
#include "async/time.hpp"
#include "async/watch.hpp"
#include "support/log_capture.hpp"
#include "support/settle.hpp"
#include "support/test_clock.hpp"

namespace ostrel::host {
namespace {
namespace maintainer_test {

namespace asio = boost::asio;
namespace ec = actor::executor_connection;
using namespace std::chrono_literals;
using host_leases::ActorQueueInventory;
using host_leases::HostLease;
using host_leases::HostLeaseRequest;
using Instant = std::chrono::steady_clock::time_point;

constexpr std::uint64_t kWallStart = 1'700'000'000'000;
const actor::ActorKey kActor{"demo", "counter", "c-1"};

// Reduces a result to "ok" or its error text, so that tables of cases can hold plain strings.
std::string outcome(const Status& s) { return s ? "ok" : s.error().to_string(); }
template <class T>
std::string outcome(const Result<T>& r) {
  return r ? "ok" : r.error().to_string();
}

// A lease registry that records every registration and answers with a lease
// of the requested duration from its clock's now at the answer. A script may
// run before the answer (wait, step the wall clock, fail).
class FakeRegistry final : public host_leases::HostLeaseRegistry {
 public:
  // What one registration carried. Both optionals stay unset until the maintainer observes an
  // executor and queues, which is different from an empty list; `at` is monotonic time.
  struct Call {
    HostLeaseRequest request;
    std::optional<std::vector<actor::ActorKey>> residents;
    std::optional<std::vector<ActorQueueInventory>> inventory;
    Instant at;
  };
  // Runs before the answer of the registration with this index (from 0).
  using Script = std::function<asio::awaitable<Status>(std::size_t index)>;

  // Shares the maintainer's clock, so a wall clock step made by a script also shows in the lease's
  // expiry.
  explicit FakeRegistry(std::shared_ptr<testing::FaultClock> clock) : clock_(std::move(clock)) {}

  // Applies to registrations that start from now on; one already under way keeps the script it
  // took.
  void script(Script s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
  }
  // With a message, unregister fails with it as a conflict; nullopt makes it succeed again.
  void refuse_unregister(std::optional<std::string> message) {
    std::lock_guard lock(mu_);
    unregister_failure_ = std::move(message);
  }

  // Records, counts, runs the script, then answers. wait_calls(n) can therefore return while the
  // nth registration is still pending, which the shutdown tests rely on.
  asio::awaitable<Result<HostLease>> register_with_inventory(
      HostLeaseRequest request, std::optional<std::vector<actor::ActorKey>> residents,
      std::optional<std::vector<ActorQueueInventory>> inventory) override {
    // Read before the first delay, so it is the instant of sending and not of the answer.
    const Instant at = async::now(co_await asio::this_coro::executor);
    std::size_t index;
    Script script;
    {
      // Released before the script is awaited: a coroutine may resume on another thread, and a
      // mutex must be unlocked by the thread that locked it.
      std::lock_guard lock(mu_);
      calls_.push_back({request, std::move(residents), std::move(inventory), at});
      index = calls_.size() - 1;
      // The copy keeps a lambda's captures alive while its coroutine runs, even if the test
      // installs another script meanwhile.
      script = script_;
    }
    count_.send(index + 1);
    // An error from the script becomes the registry's answer, and no lease is made.
    if (script) CO_TRY_VOID(co_await script(index));
    // Read after the script. With a 200 ms delay the lease thus expires 30,200 ms after the send,
    // later than the maintainer may count on locally.
    CO_TRY(const std::uint64_t now, clock_->now_ms());
    co_return HostLease{request.id, request.session_id, request.route, now + request.duration_ms};
  }

  // Notes the attempt before it decides, so refused ones are listed too.
  asio::awaitable<Status> unregister(std::string host_id, std::string session_id) override {
    std::lock_guard lock(mu_);
    unregistered_.push_back(host_id + "/" + session_id);
    if (unregister_failure_) co_return fail(*unregister_failure_, ErrorKind::conflict);
    co_return Status{};
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> unregistered() const {
    std::lock_guard lock(mu_);
    return unregistered_;
  }
  // Completes once `n` registrations have been made.
  asio::awaitable<void> wait_calls(std::size_t n) const {
    // Subscribes first and then compares, so a registration made in between is not missed.
    auto seen = count_.subscribe();
    while (seen.borrow_and_update() < n) (void)co_await seen.changed();
  }

 private:
  std::shared_ptr<testing::FaultClock> clock_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;                       // GUARDED_BY(mu_)
  Script script_;                                 // GUARDED_BY(mu_)
  std::optional<std::string> unregister_failure_;  // GUARDED_BY(mu_)
  std::vector<std::string> unregistered_;          // GUARDED_BY(mu_)
  async::WatchSender<std::size_t> count_ = async::watch<std::size_t>(0).first;
};

// An executor that only reports residency; it runs nothing.
class ResidencyExecutor final : public ec::ActorExecutor {
 public:
  bool supports(std::string_view) const override { return true; }
  std::optional<ec::SignalReceiver> invocation_admission() const override { return std::nullopt; }
  // nullopt until the first report(): residency unknown, as opposed to known and empty.
  std::optional<std::vector<actor::ActorKey>> resident_actors() const override {
    std::lock_guard lock(mu_);
    return residents_;
  }
  ec::SignalReceiver residency_changes() const override { return signal_.subscribe(); }
  asio::awaitable<Status> hydrate(actor::ActorKey, std::shared_ptr<const ec::SqliteState>) override {
    co_return fail("not an executor");
  }
  asio::awaitable<Result<ec::ActorExecutionOutcome>> invoke_shared(actor::ActorInvocation,
                                                                   std::shared_ptr<const ec::SqliteState>) override {
    co_return fail("not an executor");
  }
  asio::awaitable<Result<ec::ActorExecutionOutcome>> handle_socket_shared(
      actor::ActorSocketInvocation, std::shared_ptr<const ec::SqliteState>) override {
    co_return fail("not an executor");
  }
  asio::awaitable<Status> evict(actor::ActorKey) override { co_return fail("not an executor"); }

  // Stores the list before it signals, so that a renewal woken by the signal reads the new one.
  void report(std::optional<std::vector<actor::ActorKey>> residents) {
    {
      std::lock_guard lock(mu_);
      residents_ = std::move(residents);
    }
    signal_.send({});
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::vector<actor::ActorKey>> residents_;  // GUARDED_BY(mu_)
  // Carries no value: a receiver learns that residency changed and has to ask resident_actors()
  // for the list.
  async::WatchSender<std::monostate> signal_ = async::watch<std::monostate>({}).first;
};

// With a 30 s lease and a 10 s interval, renewals at 10 s and 20 s can fail before the lease ends.
// The queue renewal gap is left at its default.
LeaseMaintainerSettings settings(std::shared_ptr<host_leases::HostLeaseRegistry> registry,
                                 std::shared_ptr<const clock::Clock> clock) {
  return {.host_id = "host.v3.abc",
          .route = "http://10.0.0.7:7101",
          .session_id = "67e55044-10b1-426f-9247-bb680e5fe0c8",
          .registry = std::move(registry),
          .clock = std::move(clock),
          .lease = 30000ms,
          .renewal_interval = 10000ms};
}

class MaintainerTest : public ::testing::Test {
 protected:
  void SetUp() override { clock_->follow(time_); }
  void TearDown() override { time_.tie_wall_clock({}); }

  // Expects rather than asserts, because ASSERT cannot be used in a function that returns a value;
  // a failure shows in the test and gives null.
  std::shared_ptr<HostLeaseMaintainer> maintainer(LeaseMaintainerSettings s) {
    auto made = HostLeaseMaintainer::create(std::move(s));
    EXPECT_TRUE(made) << made.error().to_string();
    return made ? *made : nullptr;
  }
  std::shared_ptr<HostLeaseMaintainer> maintainer() { return maintainer(settings(registry_, clock_)); }

  // Makes the first registration and returns once the renewal task is parked. It fits only a
  // script that answers the first call without delay and the default 10 s interval; with any other
  // the awaited timer would not appear at that instant.
  LeaseRenewalTask start(const std::shared_ptr<HostLeaseMaintainer>& m) {
    Result<LeaseRenewalTask> task = rt_.block_on(HostLeaseMaintainer::start(m));
    if (!task) throw std::runtime_error("start failed: " + task.error().to_string());
    // Parked in its first wait: the interval's tick is armed.
    rt_.block_on(time_.wait_armed_at(now() + 10s));
    return std::move(*task);
  }
  // The renewal is spawned instead of blocked on, because the test thread has to move time while
  // the request is pending.
  Result<ConfirmedLease> renew_once(const std::shared_ptr<HostLeaseMaintainer>& m) {
    const Instant sent = now();
    auto pending = async::spawn(rt_.executor(), m->renew_once_with_deadline());
    rt_.block_on(time_.wait_armed_at(sent + 200ms));  // every script here answers after 200 ms
    advance(200ms);
    return flat(rt_.block_on(pending.join()));
  }
  // The outer result tells whether the spawned task could be joined, the inner one whether the
  // renewal succeeded; either error ends up in the same place.
  static Result<ConfirmedLease> flat(Result<Result<ConfirmedLease>> r) {
    if (!r) return std::unexpected(std::move(r).error());
    return std::move(*r);
  }
  // Waits until the flag's channel closed: the renewal task ended.
  void wait_ended(async::WatchReceiver<bool> flag) {
    // changed() turns false once the sender is gone. A flag that was raised first only takes the
    // loop round once more, so what is read afterwards is the final value. The receiver is a
    // parameter because a capture would die with the temporary lambda while the coroutine still
    // runs.
    rt_.block_on([](async::WatchReceiver<bool> rx) -> asio::awaitable<void> {
      while (co_await rx.changed()) {
      }
    }(std::move(flag)));
  }

  Instant now() { return async::now(rt_.executor()); }
  void advance(std::chrono::steady_clock::duration d) { rt_.block_on(time_.advance(d)); }

  // Declared first and so destroyed last, after the runtime whose threads may still write to the
  // log. registry_ comes after clock_ for a like reason: it is built from it.
  testing::LogCapture logs_;
  async::Runtime rt_{{.io_threads = 2}};
  async::ManualTime& time_ = async::ManualTime::attach(rt_.context());
  std::shared_ptr<testing::FaultClock> clock_ = std::make_shared<testing::FaultClock>(kWallStart);
  std::shared_ptr<FakeRegistry> registry_ = std::make_shared<FakeRegistry>(clock_);
};

// Rows with several bad settings fix the order of the checks: duration, interval, their relation,
// session. A lease of 500 us counts as not positive, as it holds no whole millisecond. The gap may
// be zero or longer than the lease itself, but not negative.
TEST_F(MaintainerTest, CreationChecksItsSettingsInOrder) {
  const struct {
    std::chrono::nanoseconds lease, interval;
    std::string session;
    const char* expected;
    std::chrono::nanoseconds queue_gap = 1s;
  } cases[] = {
      {30000ms, 10000ms, "s", "ok"},
      {0ms, 10000ms, "s", "host lease duration must be positive"},
      {500us, 0ms, "", "host lease duration must be positive"},
      {30000ms, 0ms, "", "host lease renewal interval must be positive"},
      {30000ms, 30000ms, "", "host lease renewal interval must be shorter than its duration"},
      {30000ms, 40000ms, "s", "host lease renewal interval must be shorter than its duration"},
      // Compared as full durations, not as the whole milliseconds kept.
      {1500us, 1200us, "s", "ok"},
      {1500us, 1500us, "s", "host lease renewal interval must be shorter than its duration"},
      {30000ms, 10000ms, "", "host session ID must not be empty"},
      {30000ms, 10000ms, "s", "ok", 0ns},
      {30000ms, 10000ms, "s", "host lease queue renewal gap must not be negative", -1ns},
      {30000ms, 10000ms, "s", "ok", 1h},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.lease.count()) + " / " + ::testing::PrintToString(c.interval.count()));
    LeaseMaintainerSettings s = settings(registry_, clock_);
    s.lease = c.lease;
    s.renewal_interval = c.interval;
    s.session_id = c.session;
    s.queue_renewal_gap = c.queue_gap;
    EXPECT_EQ(outcome(HostLeaseMaintainer::create(std::move(s))), c.expected);
  }
}

// The local deadline counts the lease from just before the request went out,
// on monotonic time; the wall clock may shorten it but never lengthen it.
TEST_F(MaintainerTest, TheLocalDeadlineCountsFromTheSend) {
  // The request is sent with the wall clock at W and answered 200 ms later. Monotonic time leaves
  // 30,000 - 200 = 29,800 ms. The wall clock bound runs to W + 30,000: after a 10 s step the reply
  // comes at W + 10,200 and leaves 19,800 ms, which is smaller and wins. After a step of 29,800 ms
  // nothing is left, so the lease is refused. After a step back the wall clock would leave 89,800
  // ms, so the monotonic figure holds.
  const struct {
    const char* what;
    std::int64_t wall_step_ms;  // during the registration, beside the 200 ms it takes
    const char* expected;
    std::chrono::milliseconds after_reply;  // the deadline, from the reply
  } cases[] = {
      {"clocks agree", 0, "ok", 29800ms},
      {"wall clock stepped back by 60 s", -60000, "ok", 29800ms},
      {"wall clock stepped forward by 10 s", 10000, "ok", 19800ms},
      {"wall clock stepped forward past the lease", 29800, "host lease expired before its registration response arrived",
       0ms},
  };
  auto m = maintainer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::int64_t step = c.wall_step_ms;
    registry_->script([this, step](std::size_t) -> asio::awaitable<Status> {
      CO_TRY(const std::uint64_t wall, clock_->now_ms());
      // Signed arithmetic, so that a negative step works. The step comes before the sleep, and the
      // 200 ms then pass on both clocks.
      clock_->set(static_cast<std::uint64_t>(static_cast<std::int64_t>(wall) + step));
      co_await async::sleep_for(200ms);
      co_return Status{};
    });
    const Instant sent = now();
    Result<ConfirmedLease> confirmed = renew_once(m);
    EXPECT_EQ(outcome(confirmed), c.expected);
    if (!confirmed) continue;
    EXPECT_EQ(confirmed->deadline, sent + 200ms + c.after_reply);
    EXPECT_EQ(confirmed->lease.id, "host.v3.abc");
    EXPECT_EQ(confirmed->lease.route, "http://10.0.0.7:7101");
    // The requests look alike in all cases: the clock step happens after the request went out.
    const FakeRegistry::Call call = registry_->calls().back();
    EXPECT_EQ(call.request.duration_ms, 30000u);
    EXPECT_EQ(call.request.session_id, "67e55044-10b1-426f-9247-bb680e5fe0c8");
    EXPECT_FALSE(call.residents) << "nothing observed yet";
    EXPECT_FALSE(call.inventory);
  }
}

TEST_F(MaintainerTest, RegistrationFailuresBeforeTheRequestOrAfterTheReply) {
  auto m = maintainer();
  // Answers without delay, so the calls below can be blocked on without advancing time.
  registry_->script([](std::size_t) -> asio::awaitable<Status> { co_return Status{}; });
  // The wall clock is read before the request goes out, so its failure must leave no registration
  // behind.
  clock_->fail_with("clock before the epoch");
  EXPECT_EQ(outcome(rt_.block_on(m->renew_once_with_deadline())), "clock before the epoch");
  EXPECT_TRUE(registry_->calls().empty());
  clock_->heal();

  // One too many: max - 29,999 + 30,000 wraps, while a clock 1 ms earlier would just fit. This too
  // is found before anything is sent.
  clock_->set(std::numeric_limits<std::uint64_t>::max() - 29999);
  EXPECT_EQ(outcome(rt_.block_on(m->renew_once_with_deadline())), "host lease expiration overflow");
  EXPECT_TRUE(registry_->calls().empty());
  clock_->set(kWallStart);

  registry_->script([](std::size_t) -> asio::awaitable<Status> { co_return fail("ownership record unavailable"); });
  EXPECT_EQ(outcome(rt_.block_on(m->renew_once_with_deadline())), "ownership record unavailable");

  // A lease whose deadline lies past the end of monotonic time.
  async::Runtime late({.io_threads = 1});
  // Monotonic time begins 10 s before its largest value, so adding a 30 s lease would overflow.
  // The wall clock is back at its normal start and plays no part.
  async::ManualTime::attach(late.context(), Instant::max() - 10s);
  registry_->script({});
  EXPECT_EQ(outcome(late.block_on(m->renew_once_with_deadline())), "local host lease deadline overflow");
}

TEST_F(MaintainerTest, AFailedFirstRegistrationStartsNothing) {
  // The first registration must both succeed and leave time on the lease; either failure has to
  // come out of start() itself. In the second case the wall clock reads 30,200 ms after the send,
  // past the 30,000 ms lease.
  const struct {
    const char* what;
    FakeRegistry::Script script;
    const char* expected;
  } cases[] = {
      {"the registry refuses",
       [](std::size_t) -> asio::awaitable<Status> {
         co_await async::sleep_for(200ms);
         co_return fail("actor ownership changed");
       },
       "actor ownership changed"},
      {"answered after the lease expired",
       [this](std::size_t) -> asio::awaitable<Status> {
         co_await async::sleep_for(200ms);
         clock_->advance(30000);
         co_return Status{};
       },
       "host lease expired before its registration response arrived"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = maintainer();
    registry_->script(c.script);
    // The registry is shared by both cases, so calls are counted from here.
    const std::size_t before = registry_->calls().size();
    const Instant sent = now();
    // Spawned so that time can be moved during the registration. The maintainer is passed as an
    // argument, as a capture would not outlive the lambda, and the result becomes text inside the
    // task.
    auto started = async::spawn(rt_.executor(), [](std::shared_ptr<HostLeaseMaintainer> m) -> asio::awaitable<std::string> {
      co_return outcome(co_await HostLeaseMaintainer::start(std::move(m)));
    }(m));
    rt_.block_on(time_.wait_armed_at(sent + 200ms));
    advance(200ms);
    EXPECT_EQ(*rt_.block_on(started.join()), c.expected);
    // Six renewal intervals, in which a task started by mistake would have registered again.
    advance(60s);
    EXPECT_EQ(registry_->calls().size(), before + 1) << "no renewal task runs";
  }
  EXPECT_TRUE(logs_.messages("host lease registered").empty());
}

// Renewals that fail keep the old deadline running; a wall clock stepped back
// 60 s during the first registration does not postpone the self-fence.
TEST_F(MaintainerTest, FailedRenewalsSelfFenceAtTheDeadlineOfTheLastConfirmedOne) {
  // The first reply comes at once but with the wall clock 60 s back; renewals after it fail at
  // once.
  registry_->script([this](std::size_t index) -> asio::awaitable<Status> {
    if (index == 0) {
      clock_->set(kWallStart - 60000);
      co_return Status{};
    }
    co_return fail("owner record unreachable", ErrorKind::unavailable);
  });
  const Instant registered = now();
  LeaseRenewalTask task = start(maintainer());
  ASSERT_EQ(logs_.messages("host lease registered").size(), 1u);
  // The logged expiry is the registry's, from the stepped clock. It lies behind the old wall time,
  // yet the fence below still comes 30 s after the send.
  EXPECT_EQ(logs_.messages("host lease registered")[0]["expires_at_ms"], kWallStart - 60000 + 30000);
  async::WatchReceiver<bool> flag = task.lease_expired();

  // Each time parked in its next wait (its interval armed) after the failure.
  advance(10s);
  rt_.block_on(time_.wait_armed_at(registered + 20s));
  advance(10s);
  // The third tick, 20 + 10 s, and the deadline, 0 + 30 s, fall on the same instant, so two timers
  // are expected there.
  rt_.block_on(time_.wait_armed_at(registered + 30s, 2));  // its interval and its deadline
  ASSERT_EQ(registry_->calls().size(), 3u) << "renewed at 10 s and at 20 s";
  EXPECT_EQ(registry_->calls()[1].at, registered + 10s);
  EXPECT_EQ(registry_->calls()[2].at, registered + 20s);
  const auto failed = logs_.messages("host lease renewal failed; ownership checks will self-fence after expiry");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0]["host_id"], "host.v3.abc");
  EXPECT_EQ(failed[0]["error"], "owner record unreachable");
  // One nanosecond short: two failed renewals must neither raise the flag early nor move the
  // deadline.
  advance(10s - 1ns);
  EXPECT_FALSE(flag.borrow());

  advance(1ns);
  wait_ended(flag);
  EXPECT_TRUE(flag.borrow());
  const auto fenced = logs_.messages("locally confirmed host lease expired; permanently self-fencing this process");
  ASSERT_EQ(fenced.size(), 1u);
  EXPECT_EQ(fenced[0]["level"], "WARN");
  EXPECT_EQ(fenced[0]["host_id"], "host.v3.abc");
  advance(60s);
  // Also shows that the deadline was taken before the tick due at the same instant; otherwise
  // there would be a fourth call at 30 s.
  EXPECT_EQ(registry_->calls().size(), 3u) << "a fenced task never renews again";
}

// The deadline wins over a reply that becomes ready at the same instant.
TEST_F(MaintainerTest, ARegistrationStillPendingAtTheDeadlineSelfFences) {
  const Instant registered = now();
  // The second registration, sent at 10 s, becomes ready exactly when the first lease ends, 30 s
  // after registration.
  registry_->script([registered](std::size_t index) -> asio::awaitable<Status> {
    if (index == 1) co_await async::sleep_until(registered + 30s);
    co_return Status{};
  });
  LeaseRenewalTask task = start(maintainer());
  async::WatchReceiver<bool> flag = task.lease_expired();
  advance(10s);
  rt_.block_on(time_.wait_armed_at(registered + 30s, 2));  // the reply and the deadline
  advance(20s);
  wait_ended(flag);
  EXPECT_TRUE(flag.borrow());
  const auto fenced = logs_.messages(
      "host lease expired while its renewal request was still pending; permanently self-fencing this process");
  ASSERT_EQ(fenced.size(), 1u);
  EXPECT_EQ(fenced[0]["host_id"], "host.v3.abc");
  // The pending renewal did not fail; it was overtaken. It gets the fencing message alone.
  EXPECT_TRUE(logs_.messages("host lease renewal failed; ownership checks will self-fence after expiry").empty());
  // Shutting down a task that has already fenced itself and ended is still a success.
  EXPECT_EQ(outcome(rt_.block_on(LeaseRenewalTask::shutdown(std::move(task)))), "ok");
}

TEST_F(MaintainerTest, ShutdownDuringAPendingRegistrationLeavesTheFlagFalse) {
  registry_->script([](std::size_t index) -> asio::awaitable<Status> {
    // The renewal at 10 s would stay pending far past the deadline; the test stops the task before
    // that.
    if (index == 1) co_await async::sleep_for(1h);
    co_return Status{};
  });
  LeaseRenewalTask task = start(maintainer());
  async::WatchReceiver<bool> flag = task.lease_expired();
  advance(10s);
  // The call is recorded before the script sleeps, so from here on the renewal is certainly in
  // flight.
  rt_.block_on(registry_->wait_calls(2));
  EXPECT_EQ(outcome(rt_.block_on(LeaseRenewalTask::shutdown(std::move(task)))), "ok");
  wait_ended(flag);
  // The channel closed without the flag being raised, which is how a holder tells an orderly stop
  // from an expired lease.
  EXPECT_FALSE(flag.borrow());
  EXPECT_EQ(logs_.messages("host lease renewal stopped").size(), 1u);
  // Long enough for the sleeping reply, the old deadline and many ticks, had any of them survived.
  advance(1h);
  EXPECT_EQ(registry_->calls().size(), 2u);
  EXPECT_TRUE(logs_.messages("host lease expired while its renewal request was still pending; "
                             "permanently self-fencing this process")
                  .empty());
}

// A registration's write the abort cannot stop (a bucket write on the
// blocking pool) lands before shutdown returns, so it cannot race the
// release of the ownership record that follows.
TEST_F(MaintainerTest, ShutdownWaitsForTheWriteOfAPendingRegistration) {
  // Lets the test decide when the write may land. The wait on it blocks a real thread, so neither
  // cancellation nor manual time can end it.
  std::promise<void> release_write;
  std::shared_future<void> write_may_land = release_write.get_future().share();
  std::atomic<bool> landed{false};
  registry_->script([&](std::size_t index) -> asio::awaitable<Status> {
    if (index == 1) {
      // Runs on the blocking pool: aborting the coroutine that waits for it does not stop the
      // function itself.
      co_await async::spawn_blocking([&] {
        write_may_land.wait();
        landed = true;
      });
    }
    co_return Status{};
  });
  LeaseRenewalTask task = start(maintainer());
  advance(10s);
  rt_.block_on(registry_->wait_calls(2));
  auto stopping = async::spawn(rt_.executor(), LeaseRenewalTask::shutdown(std::move(task)));
  // Gives shutdown room to return too early if it were going to. Manual time stands still, so its
  // 2000 ms bound cannot be what ends it.
  rt_.block_on(testing::settle());
  EXPECT_FALSE(stopping.is_finished()) << "shutdown returned with the registration's write still under way";
  release_write.set_value();
  auto stopped = rt_.block_on(stopping.join());
  // Checked after the join: once shutdown has returned, the write must be done.
  EXPECT_TRUE(landed.load());
  ASSERT_TRUE(stopped);
  EXPECT_EQ(outcome(*stopped), "ok");
}

TEST_F(MaintainerTest, ObservingRenewsAtOnceAndFollowsResidency) {
  auto m = maintainer();
  LeaseRenewalTask task = start(m);
  auto executor = std::make_shared<ResidencyExecutor>();
  // Reported before observe(), so the first renewal after it already carries the list.
  executor->report(std::vector<actor::ActorKey>{kActor});
  ActorQueues queues;
  // Kept in a variable so that the request is still waiting when the renewal reads the queues.
  WaitingRequest waiting = queues.wait(kActor, "increment");
  const Instant observed = now();
  m->observe(executor, queues);
  rt_.block_on(registry_->wait_calls(2));
  FakeRegistry::Call call = registry_->calls()[1];
  // No time was advanced: observing triggers a renewal itself and waits for neither the interval
  // nor the queue gap.
  EXPECT_EQ(call.at, observed);
  EXPECT_EQ(call.residents, std::vector<actor::ActorKey>{kActor});
  ASSERT_TRUE(call.inventory);
  ASSERT_EQ(call.inventory->size(), 1u);
  EXPECT_EQ((*call.inventory)[0].actor, kActor);
  ASSERT_EQ((*call.inventory)[0].waiting.size(), 1u);
  EXPECT_EQ((*call.inventory)[0].waiting[0].id, waiting.id());
  EXPECT_EQ((*call.inventory)[0].waiting[0].operation, "increment");

  // A residency report renews at once, with the new list.
  executor->report(std::vector<actor::ActorKey>{});
  rt_.block_on(registry_->wait_calls(3));
  call = registry_->calls()[2];
  EXPECT_EQ(call.at, observed);
  // An empty list must arrive as an empty list, which says that no actor is resident, and not as
  // nullopt.
  EXPECT_EQ(call.residents, std::vector<actor::ActorKey>{});
  EXPECT_EQ(outcome(rt_.block_on(LeaseRenewalTask::shutdown(std::move(task)))), "ok");
  EXPECT_EQ(registry_->calls().size(), 3u);
}

TEST_F(MaintainerTest, ABurstOfQueueChangesMakesOneRenewalAfter100Ms) {
  auto m = maintainer();
  LeaseRenewalTask task = start(m);
  ActorQueues queues;
  m->observe(std::make_shared<ResidencyExecutor>(), queues);
  rt_.block_on(registry_->wait_calls(2));
  // The observing renewal has finished and the task is parked again, so the first change below
  // finds it waiting.
  rt_.block_on(time_.wait_armed_at(now() + 10s));
  // Otherwise the 1 s gap would decide the due time instead of the 100 ms settling time under
  // test.
  advance(1s);  // past the queue renewal gap after that registration

  const Instant first = now();
  std::vector<WaitingRequest> waiting;
  waiting.push_back(queues.wait(kActor, "op-0"));
  rt_.block_on(time_.wait_armed_at(first + 100ms));  // the renewal task waits for the burst to settle
  // Changes follow at 10, 20, 30 and 40 ms, and 59 ms more make 99. The 100 ms run from the first
  // change, and later ones do not extend them.
  for (int i = 1; i < 5; ++i) {
    advance(10ms);
    waiting.push_back(queues.wait(kActor, "op-" + std::to_string(i)));
  }
  advance(59ms);  // 99 ms after the first change
  EXPECT_EQ(registry_->calls().size(), 2u);
  // Still the one timer from the first change; the others joined it without arming more.
  EXPECT_EQ(time_.armed(first + 100ms), 1u);
  advance(1ms);
  rt_.block_on(registry_->wait_calls(3));
  const FakeRegistry::Call call = registry_->calls()[2];
  EXPECT_EQ(call.at, first + 100ms);
  ASSERT_TRUE(call.inventory);
  ASSERT_EQ(call.inventory->size(), 1u);
  ASSERT_EQ((*call.inventory)[0].waiting.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ((*call.inventory)[0].waiting[i].id, waiting[i].id());

  // The changes covered by that renewal wake nothing more: the next one
  // comes with the interval.
  rt_.block_on(time_.wait_armed_at(first + 100ms + 10s));
  advance(10s - 1ms);
  EXPECT_EQ(registry_->calls().size(), 3u);
  advance(1ms);
  rt_.block_on(registry_->wait_calls(4));
  EXPECT_EQ(registry_->calls()[3].at, first + 100ms + 10s);
  EXPECT_EQ(outcome(rt_.block_on(LeaseRenewalTask::shutdown(std::move(task)))), "ok");
}

// A busy actor changes its queues all the time; each renewal rewrites its
// ownership record, so renewals for queue changes keep the gap (1 s by
// default) from the end of the previous registration, however many changes
// come meanwhile. A change long after a renewal still waits only 100 ms.
TEST_F(MaintainerTest, QueueChangesRenewAtMostOncePerGap) {
  const struct {
    const char* name;
    std::chrono::nanoseconds gap;
  } cases[] = {{"the default gap", 1s}, {"a gap of 250 ms", 250ms}, {"no gap", 0ns}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A registry for each gap, so that the call counts below start from zero.
    auto registry = std::make_shared<FakeRegistry>(clock_);
    LeaseMaintainerSettings s = settings(registry, clock_);
    s.queue_renewal_gap = c.gap;
    auto m = maintainer(std::move(s));
    LeaseRenewalTask task = start(m);
    ActorQueues queues;
    m->observe(std::make_shared<ResidencyExecutor>(), queues);
    rt_.block_on(registry->wait_calls(2));
    Instant renewed = now();
    rt_.block_on(time_.wait_armed_at(renewed + 10s));  // parked in its next wait

    // The later of the two limits decides when changes start right after a renewal: 1 s for the
    // default, 250 ms for the second case, and the 100 ms settling time when there is no gap.
    const std::chrono::nanoseconds wait = std::max<std::chrono::nanoseconds>(c.gap, 100ms);
    for (std::size_t k = 0; k < 4; ++k) {
      // A change at once, and then one every 10 ms until the renewal.
      { WaitingRequest change = queues.wait(kActor, "op"); }
      const Instant due = renewed + wait;
      rt_.block_on(time_.wait_armed_at(due));
      // Stops at the last step before the due time. For a 100 ms wait the changes come at 10 to 90
      // ms, and the rest is advanced below to the nanosecond.
      while (now() + 10ms < due) {
        advance(10ms);
        WaitingRequest change = queues.wait(kActor, "op");
      }
      advance(due - now() - 1ns);
      // Two registrations precede the loop, from start and observe, and each earlier round added
      // one.
      EXPECT_EQ(registry->calls().size(), 2 + k) << "renewed before the gap had passed";
      advance(1ns);
      rt_.block_on(registry->wait_calls(3 + k));
      EXPECT_EQ(registry->calls()[2 + k].at, due);
      renewed = due;
      rt_.block_on(time_.wait_armed_at(renewed + 10s));
    }

    // Quiet for 2 s: the next change renews 100 ms after it.
    advance(2s);
    const Instant changed = now();
    { WaitingRequest change = queues.wait(kActor, "op"); }
    rt_.block_on(time_.wait_armed_at(changed + 100ms));
    advance(100ms);
    // Start, observe, four rounds and this one make seven.
    rt_.block_on(registry->wait_calls(7));
    EXPECT_EQ(registry->calls()[6].at, changed + 100ms);
    EXPECT_EQ(outcome(rt_.block_on(LeaseRenewalTask::shutdown(std::move(task)))), "ok");
  }
}

// A queue renewal waiting for its gap yields to what comes first, in the
// usual order: a residency change renews at once, the deadline fences.
TEST_F(MaintainerTest, AQueueRenewalWaitingForItsGapKeepsTheSafetyRules) {
  registry_->script([](std::size_t index) -> asio::awaitable<Status> {
    // Registrations 0 to 2, from start, observe and the residency change, succeed; those after
    // them fail.
    if (index >= 3) co_return fail("owner record unreachable", ErrorKind::unavailable);
    co_return Status{};
  });
  LeaseMaintainerSettings s = settings(registry_, clock_);
  // Chosen to keep the instants apart. Counted from the last success, ticks fall at 12, 24 and 36
  // s, the deadline at 30 s and the gap's end at 32 s.
  s.renewal_interval = 12s;
  s.queue_renewal_gap = 8s;
  auto m = maintainer(std::move(s));
  // Not the fixture's start(), which waits for a tick 10 s away.
  Result<LeaseRenewalTask> started = rt_.block_on(HostLeaseMaintainer::start(m));
  ASSERT_TRUE(started);
  LeaseRenewalTask task = std::move(*started);
  async::WatchReceiver<bool> flag = task.lease_expired();
  auto executor = std::make_shared<ResidencyExecutor>();
  ActorQueues queues;
  m->observe(executor, queues);
  rt_.block_on(registry_->wait_calls(2));
  const Instant observed = now();
  rt_.block_on(time_.wait_armed_at(observed + 12s));

  { WaitingRequest change = queues.wait(kActor, "op"); }
  // The change came right after the observing renewal, so it is held for the whole 8 s gap. The
  // residency report then arrives 1 s in.
  rt_.block_on(time_.wait_armed_at(observed + 8s));
  advance(1s);
  executor->report(std::vector<actor::ActorKey>{kActor});
  rt_.block_on(registry_->wait_calls(3));
  EXPECT_EQ(registry_->calls()[2].at, observed + 1s) << "a residency change waits for no gap";
  const Instant confirmed = now();  // the last registration that succeeds
  // The residency renewal restarted the interval, so the next tick is 12 s from it.
  rt_.block_on(time_.wait_armed_at(confirmed + 12s));

  // Renewals fail from here on. The deadline of the last confirmed lease
  // (30 s after it) passes while a queue renewal waits for its gap (8 s
  // after the failed renewal at 24 s).
  advance(12s);
  rt_.block_on(registry_->wait_calls(4));
  rt_.block_on(time_.wait_armed_at(confirmed + 24s));
  advance(12s);
  rt_.block_on(registry_->wait_calls(5));
  rt_.block_on(time_.wait_armed_at(confirmed + 36s));
  advance(1s);
  { WaitingRequest change = queues.wait(kActor, "op"); }
  // The gap counts from the failed renewal at 24 s as well: 24 + 8 = 32 s, which is 2 s past the
  // deadline.
  rt_.block_on(time_.wait_armed_at(confirmed + 32s));
  // The clock stands at 25 s, so this ends one nanosecond before the 30 s deadline.
  advance(5s - 1ns);
  EXPECT_FALSE(flag.borrow());
  advance(1ns);
  wait_ended(flag);
  EXPECT_TRUE(flag.borrow());
  EXPECT_EQ(logs_.messages("locally confirmed host lease expired; permanently self-fencing this process").size(), 1u);
  // The fifth was the failed renewal at 24 s; the queue renewal due at 32 s must not follow the
  // fence.
  EXPECT_EQ(registry_->calls().size(), 5u);
}

// The waiting operations a registration carries are bounded: the first
// kMaxRecordedWaiting in the queues' order, entries without room dropped.
TEST_F(MaintainerTest, ARegistrationCarriesAtMostTheFirstHundredWaitingOperations) {
  const actor::ActorKey other{"demo", "counter", "c-2"};
  auto m = maintainer();
  LeaseRenewalTask task = start(m);
  ActorQueues queues;
  std::vector<WaitingRequest> waiting;
  for (int i = 0; i < 60; ++i) waiting.push_back(queues.wait(kActor, "a-" + std::to_string(i)));
  for (int i = 0; i < 60; ++i) waiting.push_back(queues.wait(other, "b-" + std::to_string(i)));
  // Observed after the queues are filled, so a single renewal has to deal with all 120 requests.
  m->observe(std::make_shared<ResidencyExecutor>(), queues);
  rt_.block_on(registry_->wait_calls(2));
  const FakeRegistry::Call call = registry_->calls()[1];
  ASSERT_TRUE(call.inventory);
  ASSERT_EQ(call.inventory->size(), 2u);
  EXPECT_EQ((*call.inventory)[0].actor, kActor);
  EXPECT_EQ((*call.inventory)[1].actor, other);
  ASSERT_EQ((*call.inventory)[0].waiting.size(), 60u);
  // The first actor's 60 leave room for 40 of the second's, whose last is "b-39".
  ASSERT_EQ((*call.inventory)[1].waiting.size(), 40u);
  EXPECT_EQ((*call.inventory)[1].waiting.back().operation, "b-39");
  // Index 99 is 60 + 39, the hundredth request made, so the cut keeps the oldest of the second
  // actor's.
  EXPECT_EQ((*call.inventory)[1].waiting.back().id, waiting[99].id());
  EXPECT_EQ(outcome(rt_.block_on(LeaseRenewalTask::shutdown(std::move(task)))), "ok");
}

TEST_F(MaintainerTest, ATaskThatIgnoresCancellationIsAbortedAfter2000Ms) {
  async::CancellationToken token;
  // The sender moves into the stubborn coroutine, so the channel closes when that coroutine's
  // frame is destroyed. That lets wait_ended() below see the abort.
  auto [expired_tx, expired_rx] = async::watch<bool>(false);
  auto stubborn = async::spawn(rt_.executor(), [](async::WatchSender<bool> keep) -> asio::awaitable<void> {
    co_await async::sleep_for(1h);  // never looks at its token
    (void)keep;
  }(std::move(expired_tx)));
  // Put together by hand from a token, a task and a flag, because a real renewal task would heed
  // the token. The test keeps its own handle to check on the task later.
  LeaseRenewalTask task(token, stubborn, expired_rx);
  const Instant began = now();
  auto stopping = async::spawn(rt_.executor(), LeaseRenewalTask::shutdown(std::move(task)));
  rt_.block_on(time_.wait_armed_at(began + 2000ms));
  // The bound is already armed, so shutdown asks the task to stop before it starts waiting for it.
  EXPECT_TRUE(token.is_cancelled());
  advance(2000ms - 1ns);
  EXPECT_FALSE(stopping.is_finished());
  advance(1ns);
  EXPECT_EQ(outcome(*rt_.block_on(stopping.join())), "host lease renewal did not stop within 2000ms");
  // Its hour is far from over, so the task can have finished only by being aborted.
  EXPECT_TRUE(stubborn.is_finished());
  wait_ended(expired_rx);
  // That message belongs to a task that stopped when asked; here the caller gets an error instead.
  EXPECT_TRUE(logs_.messages("host lease renewal stopped").empty());
}

TEST_F(MaintainerTest, UnregisterPassesTheRegistrysOutcome) {
  auto m = maintainer();
  // A refusal reaches the caller with its text unchanged, and success is not logged.
  registry_->refuse_unregister("host lease scope mismatch");
  EXPECT_EQ(outcome(rt_.block_on(m->unregister())), "host lease scope mismatch");
  EXPECT_TRUE(logs_.messages("host lease unregistered").empty());
  // A failed attempt leaves the maintainer able to try again with the same host and session, so
  // the registry sees the same pair twice.
  registry_->refuse_unregister(std::nullopt);
  EXPECT_EQ(outcome(rt_.block_on(m->unregister())), "ok");
  const auto logged = logs_.messages("host lease unregistered");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["host_id"], "host.v3.abc");
  EXPECT_EQ(registry_->unregistered(),
            (std::vector<std::string>{"host.v3.abc/67e55044-10b1-426f-9247-bb680e5fe0c8",
                                      "host.v3.abc/67e55044-10b1-426f-9247-bb680e5fe0c8"}));
}

}  // namespace maintainer_test
}  // namespace
}  // namespace ostrel::host
