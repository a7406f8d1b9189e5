/*
 * Exercises the end of a host storage's life: finish seals the acknowledged state into the
 * ownership record, sets the lease's expiry to zero and waits for inventory notifications, all
 * against one deadline 28 s ahead. The fixture first confirms a lease and writes snapshot version
 * 1, so that there is something to seal. Tests then hold a bucket read, a store call or a
 * notification, move manual time while finish runs, and check the stored record, the logged event
 * and the observer's counts. Finish and the code that moves time must share one run of the
 * context, since a run does not return while work is pending.
 */
#include <gtest/gtest.h>

#include "async/task.hpp"
#include "host/storage/storage_fixture.hpp"

namespace ostrel::host {
namespace {
namespace shutdown_test {

using testing::BucketOp;
using testing::FaultKind;
using testing::StoreOp;

// Taken from the storage's own constant, while the test of the bound itself spells out 2500ms, so
// changing the constant alone shows up there.
constexpr auto kNotificationBound = HostStorage::kNotificationDrain;

// The session holds the actor with version 1 acknowledged.
class ShutdownTest : public HostStorageFixture {
 protected:
  // The order matters: snapshot() and plan() look up the runtime's local activation for the actor,
  // so the lease is confirmed before either is called. A failed ASSERT here keeps the test body
  // from running.
  void SetUp() override {
    HostStorageFixture::SetUp();
    confirm();
    persistence_ = std::make_shared<ActorPersistence>(storage_);
    one_ = snapshot(1);
    Status written = run(persistence_->write_snapshot(plan(1), one_));
    ASSERT_TRUE(written) << written.error().to_string();
  }

  // finish with a deadline 28 s ahead, run while `meanwhile` drives time.
  Status finish_while(std::function<boost::asio::awaitable<void>()> meanwhile) {
    // The deadline is computed before `meanwhile` gets to move time, so it lies 28 s after the
    // start whatever the script does. The captures by reference hold because run() blocks until
    // this coroutine is over.
    return run([&]() -> boost::asio::awaitable<Status> {
      auto task = async::spawn(co_await boost::asio::this_coro::executor, storage_->finish(monotonic() + 28s));
      co_await meanwhile();
      co_return joined(co_await task.join());
    }());
  }
  // The one "host_storage_shutdown" event.
  nlohmann::ordered_json shutdown_event() const {
    auto events = logs_.events("host_storage_shutdown");
    EXPECT_EQ(events.size(), 1u);
    return events.empty() ? nlohmann::ordered_json() : events.front();
  }
  // Drops the fields that belong to the log line itself. The JSON type keeps insertion order, so
  // comparing the result with a vector checks the order of the fields as well as their presence.
  static std::vector<std::string> keys(const nlohmann::ordered_json& event) {
    std::vector<std::string> out;
    for (const auto& [key, value] : event.items()) {
      if (key != "timestamp" && key != "level" && key != "message" && key != "target") out.push_back(key);
    }
    return out;
  }

  // Captures for the whole test, across every fresh_stack(), so tests with several rounds compare
  // against counts taken at the start of a round.
  testing::LogCapture logs_;
  std::shared_ptr<ActorPersistence> persistence_;
  // Bytes of the acknowledged version 1; ref(one_) is both the expected sealed base and the parent
  // of a version 2.
  payload::Bytes one_;
};

TEST_F(ShutdownTest, ACleanFinishSealsAndReleases) {
  const int notified = observer_->count;
  Status finished = run(storage_->finish(monotonic() + 28s));
  ASSERT_TRUE(finished) << finished.error().to_string();

  const nlohmann::ordered_json event = shutdown_event();
  // A successful finish logs no "error" member; the timed-out release below has one between
  // "released" and "storage_ms".
  EXPECT_EQ(keys(event), (std::vector<std::string>{"event", "sealed", "released", "storage_ms", "release_ms",
                                                   "duration_ms"}));
  EXPECT_EQ(event["sealed"], true);
  EXPECT_EQ(event["released"], true);
  EXPECT_EQ(event["target"], "ostrel::host::storage");
  EXPECT_TRUE(event["duration_ms"].is_number_float());
  const bucket::runtime::Ownership record = stored();
  EXPECT_TRUE(record.sealed);
  EXPECT_EQ(record.base, ref(one_));
  // Zero is how a released lease reads in the record; a release that did not happen leaves the
  // expiry non-zero.
  EXPECT_EQ(record.lease.expires_at_ms, 0u);
  EXPECT_EQ(store_->calls().back(), "finish s-1");
  // The release sends one notification of its own.
  EXPECT_EQ(observer_->count, notified + 1);
  EXPECT_TRUE(logs_.messages("clean session shutdown deferred to recovery").empty());
}

// After finish nothing registers, and a write fails at its first check at
// once (it does not wait for anything and does not fence the token).
TEST_F(ShutdownTest, NothingRegistersOrWritesAfterFinish) {
  ASSERT_TRUE(run(storage_->finish(monotonic() + 28s)));
  EXPECT_EQ(outcome(run(storage_->register_lease(request()))), "host session has no confirmed live lease");
  EXPECT_EQ(outcome(storage_->ensure_authority()), "host session has no confirmed live lease");
  // Counts bucket operations of every kind, so even a read made by the refused write would show.
  const std::size_t calls_before = faults_->calls().size();
  EXPECT_EQ(outcome(run(persistence_->write_snapshot(plan(2), snapshot(2, ref(one_))))),
            "host session has no confirmed live lease");
  EXPECT_EQ(faults_->calls().size(), calls_before) << "refused before the publication";
  // A write begun after finish leaves the session token alone, unlike one already in flight when
  // finish closes the window, which cancels it.
  EXPECT_FALSE(session_.is_cancelled());
  EXPECT_EQ(next_owner_version(), 1u) << "the next owner starts from the sealed base";
}

// Sealing and releasing are separate outcomes: a drain that runs out of time costs the seal and
// logs a warning, yet finish still succeeds and gives up the lease.
TEST_F(ShutdownTest, AHangingDrainDefersToRecoveryAndReleasesUnsealed) {
  // Nothing opens this gate, so the store's finish call can end only by being given up.
  store_->script(StoreOp::finish, {.gate = std::make_shared<testing::Gate>()});
  Status finished = finish_while([&]() -> boost::asio::awaitable<void> {
    // The drain gets the deadline less 3 s: 28 s - 3 s = 25 s, which leaves the rest for the
    // release. Waiting for that timer first makes the drain time out while it hangs, rather than
    // begin with its time already spent.
    co_await time_.wait_armed_at(time_.now() + 25s);
    co_await time_.advance(25s);
  });
  ASSERT_TRUE(finished) << finished.error().to_string();

  auto warnings = logs_.messages("clean session shutdown deferred to recovery");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["level"], "WARN");
  EXPECT_EQ(warnings[0]["error"], "snapshot drain timed out");
  const nlohmann::ordered_json event = shutdown_event();
  EXPECT_EQ(event["sealed"], false);
  EXPECT_EQ(event["released"], true);
  EXPECT_FALSE(stored().sealed);
  EXPECT_EQ(stored().lease.expires_at_ms, 0u);
  EXPECT_EQ(next_owner_version(), 1u) << "the next owner recovers the session's stream";
}

TEST_F(ShutdownTest, AHangingReleaseTimesOut) {
  // Holds only the first read of the ownership record; later reads pass.
  faults_->inject({.kind = FaultKind::hang, .op = BucketOp::get, .prefix = owner_key(), .times = 1});
  Status finished = finish_while([&]() -> boost::asio::awaitable<void> {
    co_await faults_->wait_hanging();
    // Goes straight to the finish deadline, past the 25 s drain limit, so no time is left for the
    // release.
    co_await time_.advance(28s);
  });
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().to_string(), "ownership release timed out");
  const nlohmann::ordered_json event = shutdown_event();
  EXPECT_EQ(keys(event), (std::vector<std::string>{"event", "sealed", "released", "error", "storage_ms",
                                                   "release_ms", "duration_ms"}));
  EXPECT_EQ(event["sealed"], false);
  EXPECT_EQ(event["released"], false);
  EXPECT_EQ(event["error"], "ownership release timed out");
  EXPECT_EQ(stored().lease.session_id, kSession);
  // The stored lease is left to expire by itself, while the storage already refuses authority
  // locally.
  EXPECT_NE(stored().lease.expires_at_ms, 0u) << "the record keeps this session's lease";
  EXPECT_EQ(outcome(storage_->ensure_authority()), "host session has no confirmed live lease");
}

// Inventory notifications still under way when finish releases: the one of
// a renewal and the release's own. finish returns only once they are over:
// when they end, or when it cancels them 2.5 s after the release (each cut
// one logged), so none is left running past the storage's shutdown.
TEST_F(ShutdownTest, FinishWaitsForTheNotificationsUnderWayWithinItsBound) {
  // Each round needs its own actor (n1, then n2), because the bucket directory outlives
  // fresh_stack() and would still hold the released record of the previous round.
  int n = 0;
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "the notifications end within the bound" : "the notifications never end");
    const actor::ActorKey actor{"demo", "notified", "n" + std::to_string(++n)};
    fresh_stack(actor);
    confirm();
    const std::size_t cut_before = logs_.messages("inventory notification cut short at shutdown").size();
    const std::size_t events_before = logs_.events("host_storage_shutdown").size();
    // Cancelling this token ends the held notifications normally; in the second round it is left
    // alone, so only finish can end them.
    async::CancellationToken release;
    observer_->hold_notifications(release);
    const int before = observer_->count;

    // One run: a held notification keeps the context busy until it is over.
    Status finished = run([&]() -> boost::asio::awaitable<Status> {
      // A renewal, its notification held.
      Result<host_leases::HostLease> renewed = co_await storage_->register_lease(request());
      EXPECT_TRUE(renewed) << renewed.error().to_string();
      // register_lease has already returned although its notification is held, so notifications
      // run beside the operation that caused them and must be waited for separately.
      co_await testing::settle_until([&] { return observer_->count == before + 1; });
      EXPECT_EQ(observer_->count, before + 1);
      auto task = async::spawn(co_await boost::asio::this_coro::executor, storage_->finish(monotonic() + 28s));
      co_await testing::settle_until([&] { return observer_->count == before + 2; });  // the release's
      EXPECT_EQ(observer_->count, before + 2);
      // Stops 1 ns short of the bound. The release used no manual time, so the bound still counts
      // from the current instant, and settling lets a finish that returned too early show itself.
      co_await time_.advance(2500ms - 1ns);
      co_await testing::settle();
      EXPECT_FALSE(task.is_finished()) << "finish returned with notifications under way";
      if (answered) {
        release.cancel();
      } else {
        // The last nanosecond completes 2.5 s and makes finish cancel both notifications.
        co_await time_.advance(1ns);
      }
      co_return joined(co_await task.join());
    }());
    ASSERT_TRUE(finished) << finished.error().to_string();
    // `ended` is raised by a destructor in the notification's coroutine, so cancelled ones count
    // as well as those that returned.
    EXPECT_EQ(observer_->ended.load(), observer_->count.load()) << "every notification is over";
    EXPECT_EQ(stored(actor).lease.expires_at_ms, 0u) << "released";
    const auto cut = logs_.messages("inventory notification cut short at shutdown");
    // Two are cut when nobody answers: the renewal's and the release's.
    ASSERT_EQ(cut.size() - cut_before, answered ? 0u : 2u);
    for (const auto& warning : cut) EXPECT_EQ(warning["level"], "WARN");
    const auto events = logs_.events("host_storage_shutdown");
    ASSERT_EQ(events.size(), events_before + 1);
    EXPECT_EQ(events.back()["released"], true);

    // Closed for good: a notification asked for after finish is not started.
    storage_->notify_observer();
    EXPECT_EQ(observer_->count, before + 2);
    observer_->hold_notifications(std::nullopt);
  }
}

// A release that ends half a second before the deadline leaves the wait for
// the notifications only that half second: finish keeps its deadline (the
// process's shutdown budget holds the renewal's stop after it) and cuts the
// release's notification, instead of running 2.5 s past it.
TEST_F(ShutdownTest, TheWaitForNotificationsNeverRunsPastTheDeadline) {
  // Never cancelled. The notification from SetUp's registration came before the hold, so the
  // release's is the only one left to cut.
  async::CancellationToken never;
  observer_->hold_notifications(never);
  const int before = observer_->count;
  const std::size_t cut_before = logs_.messages("inventory notification cut short at shutdown").size();
  faults_->inject({.kind = FaultKind::hang, .op = BucketOp::get, .prefix = owner_key(), .times = 1});
  Status finished = run([&]() -> boost::asio::awaitable<Status> {
    auto task = async::spawn(co_await boost::asio::this_coro::executor, storage_->finish(monotonic() + 28s));
    co_await faults_->wait_hanging();
    // Leaves 28 s - 27.5 s = 500 ms, less than the 2.5 s bound, so the deadline decides how long
    // finish waits.
    co_await time_.advance(27500ms);
    faults_->release_hangs();
    co_await testing::settle_until([&] { return observer_->count == before + 1; });  // the release's
    EXPECT_EQ(observer_->count, before + 1);
    co_await time_.advance(500ms);
    co_await testing::settle();
    EXPECT_TRUE(task.is_finished()) << "finish ran past its deadline";
    // Reached only after the expectation above has failed: moving time by the full bound lets the
    // late finish end, so the test reports the failure instead of blocking in join.
    if (!task.is_finished()) co_await time_.advance(kNotificationBound);
    co_return joined(co_await task.join());
  }());
  ASSERT_TRUE(finished) << finished.error().to_string();
  EXPECT_EQ(stored().lease.expires_at_ms, 0u) << "released";
  EXPECT_EQ(logs_.messages("inventory notification cut short at shutdown").size() - cut_before, 1u);
  EXPECT_EQ(observer_->ended.load(), observer_->count.load()) << "none left running";
  observer_->hold_notifications(std::nullopt);
}

// Without an actor there is no record to seal or release, so finish answers with an error and logs
// no shutdown event.
TEST_F(ShutdownTest, WithoutAnActorNothingHappens) {
  storage_ = make_storage(std::nullopt);
  EXPECT_EQ(outcome(run(storage_->finish(monotonic() + 28s))), "host actor identity missing");
  EXPECT_TRUE(logs_.events("host_storage_shutdown").empty());
}

// A write that is past its first fence check but not yet counted as an
// upload (its parent read is held) when finish starts. The drain must not
// seal over a write that is then acknowledged.
TEST_F(ShutdownTest, AWriteInFlightWhenFinishStartsIsCoveredOrRefused) {
  for (bool let_go_in_time : {true, false}) {
    SCOPED_TRACE(let_go_in_time ? "the read returns before the drain deadline" : "the read outlives it");
    const actor::ActorKey actor{"demo", "inflight", let_go_in_time ? "in-time" : "late"};
    fresh_stack(actor);
    confirm();
    // The persistence built in SetUp still refers to the storage that fresh_stack() has just
    // replaced.
    persistence_ = std::make_shared<ActorPersistence>(storage_);
    // Built by hand because the fixture's snapshot() and ref() use the stream of kActor, not of
    // this round's actor.
    const payload::Bytes first = testing::snapshot_bytes(stream(actor), 1);
    const storage::SnapshotRef first_ref = state_log::accept(stream(actor), first).value();
    const payload::Bytes second = testing::snapshot_bytes(stream(actor), 2, first_ref);
    ASSERT_TRUE(run(persistence_->write_snapshot(plan(1, actor), first)));
    // The prefix is the parent snapshot's object, so the hang catches the write's parent read and
    // leaves reads of the ownership record free.
    faults_->inject({.kind = FaultKind::hang, .op = BucketOp::get, .prefix = first_ref.object, .times = 1});

    Status written, finished;
    run([&]() -> boost::asio::awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto write = async::spawn(ex, persistence_->write_snapshot(plan(2, actor), second));
      co_await faults_->wait_hanging();
      auto finishing = async::spawn(ex, storage_->finish(monotonic() + 28s));
      co_await time_.wait_armed_at(time_.now() + 25s);  // finish waits for the write's permit
      if (let_go_in_time) {
        // Once the read returns, the write completes and gives back its permit, and the drain then
        // seals with version 2 as the base.
        faults_->release_hangs();
        written = joined(co_await write.join());
        finished = joined(co_await finishing.join());
      } else {
        // The drain's wait expires with the write still stuck, so finish seals version 1 and ends.
        // Only then is the read let go, and the write meets a closed window at its next check.
        co_await time_.advance(25s);
        finished = joined(co_await finishing.join());
        faults_->release_hangs();
        written = joined(co_await write.join());
      }
    }());
    ASSERT_TRUE(finished) << finished.error().to_string();
    const bucket::runtime::Ownership record = stored(actor);
    EXPECT_TRUE(record.sealed);
    if (let_go_in_time) {
      EXPECT_TRUE(written) << written.error().to_string();
      EXPECT_EQ(record.base, state_log::accept(stream(actor), second).value()) << "the seal covers the write";
      EXPECT_FALSE(session_.is_cancelled());
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().to_string(), "host session has no confirmed live lease");
      EXPECT_EQ(record.base, first_ref);
      EXPECT_TRUE(session_.is_cancelled()) << "the refused write fenced the session";
    }
    // The invariant behind both rounds: the next owner must see at least what was acknowledged, 2
    // if the write succeeded and 1 if it was refused.
    const std::uint64_t acknowledged = written ? 2 : 1;
    EXPECT_GE(next_owner_version(actor), acknowledged);
  }
}

}  // namespace shutdown_test
}  // namespace
}  // namespace ostrel::host
