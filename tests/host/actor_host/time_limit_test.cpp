// A call that runs past the invocation time limit, on manual time: it fails,
// the executor is started again, the actor's state is reloaded from its last
// commit, and what waited behind the call runs, in both actor task modes.
#include <gtest/gtest.h>

#include "async/time.hpp"
#include "host/actor_host/fake_executor.hpp"

namespace ostrel::testing {
namespace {
namespace time_limit_test {

using boost::asio::any_io_executor;
using boost::asio::awaitable;
using host::OperationOutcome;
using namespace std::chrono_literals;

const std::string kHungFailure =
    "failed actor_error: increment did not finish within 5 s; the actor was restarted from its last committed state";

// A host whose calls may run 5 s, with a restart that only counts.
struct LimitedHost {
  HostRig rig;
  std::shared_ptr<int> restarts = std::make_shared<int>(0);
};

awaitable<Status> count_restart(std::shared_ptr<int> restarts, std::shared_ptr<EventLog> log) {
  ++*restarts;
  log->add("restart executor");
  co_return Status{};
}

// `restartable`: whether the host can restart its executor.
LimitedHost limited_host(any_io_executor ex, bool interleaving, bool restartable = true) {
  LimitedHost out;
  HostRig& rig = out.rig;
  rig.storage = std::make_shared<FakeActorStorage>(rig.log);
  rig.captures = std::make_shared<FakeCaptures>(rig.log);
  rig.executor = std::make_shared<FakeExecutor>(rig.log, interleaving);
  rig.sockets = std::make_shared<RecordingPublisher>(rig.log);
  host::RuntimeServices services = rig.services();
  services.invocation_timeout = 5s;
  if (restartable) {
    services.restart_executor = [restarts = out.restarts, log = rig.log] { return count_restart(restarts, log); };
  }
  host::ActorHostOptions options;
  options.monotonic_now = [ex] { return async::now(ex); };
  rig.host = host::ActorHost::create(ex, std::move(services), std::move(options));
  return out;
}

// Runs a test body on a single-threaded context with manual time.
template <class Body, class... Args>
void run_on_manual_time(Body body, Args... args) {
  boost::asio::io_context ctx;
  async::ManualTime& time = async::ManualTime::attach(ctx);
  run_to_end(ctx, body(ctx.get_executor(), &time, std::move(args)...));
}

TEST(InvocationTimeLimit, AHungCallFailsTheExecutorRestartsAndTheQueuedCallsRun) {
  for (bool interleaving : {false, true}) {
    run_on_manual_time([](any_io_executor ex, async::ManualTime* time, bool interleaving) -> awaitable<void> {
      LimitedHost limited = limited_host(ex, interleaving);
      HostRig& rig = limited.rig;
      auto committed = start_submit(ex, *rig.host, invoke_op("r1"));
      (co_await rig.executor->next_call()).reply.send(state_outcome(1, 2, 1));
      EXPECT_EQ(co_await result_of(committed), "completed 1");

      auto hung = start_submit(ex, *rig.host, invoke_op("hung"));
      FakeExecutor::Call never = co_await rig.executor->next_call();
      auto retry = start_submit(ex, *rig.host, invoke_op("hung"));
      auto queued = start_submit(ex, *rig.host, invoke_op("next"));
      co_await time->advance(4999ms);
      co_await settle();
      EXPECT_FALSE(hung.is_finished()) << interleaving;
      EXPECT_EQ(*limited.restarts, 0);
      rig.log->clear();
      co_await time->advance(1ms);
      EXPECT_EQ(co_await result_of(hung), kHungFailure) << interleaving;
      EXPECT_EQ(co_await result_of(retry), kHungFailure) << "a retry waited for it";
      EXPECT_EQ(*limited.restarts, 1);

      // The call behind it runs on the restarted executor, from the state
      // reloaded from storage (whatever the hung call wrote is discarded).
      FakeExecutor::Call next = co_await rig.executor->next_call();
      EXPECT_EQ(next.request_id, "next");
      EXPECT_EQ(next.txid, 2u);
      const auto events = rig.log->events();
      EXPECT_NE(position(events, "restart executor"), -1);
      EXPECT_LT(position(events, "restart executor"), position(events, "load_actor_state 1"));
      EXPECT_LT(position(events, "load_actor_state 1"), position(events, "call next"));
      next.reply.send(state_outcome(1, 3, 2));
      EXPECT_EQ(co_await result_of(queued), "completed 2") << interleaving;
      EXPECT_EQ(rig.storage->acknowledged_version(), 2u);
      never.reply.send(state_outcome(2, 9, 99));  // the old executor's late reply goes nowhere
      co_await settle();
      EXPECT_EQ(rig.storage->acknowledged_version(), 2u);
      Status drained = co_await rig.host->drain(5s);
      EXPECT_TRUE(drained.has_value());
    }, interleaving);
  }
}

// With interleaving, a call admitted behind the hung one (the executor had
// let it in) ran on the executor that was ended: it fails as restarted, and
// a state it returned before its turn is never published.
TEST(InvocationTimeLimit, CallsOfTheEndedExecutorAreNotPublished) {
  run_on_manual_time([](any_io_executor ex, async::ManualTime* time) -> awaitable<void> {
    LimitedHost limited = limited_host(ex, true);
    HostRig& rig = limited.rig;
    auto hung = start_submit(ex, *rig.host, invoke_op("hung"));
    FakeExecutor::Call never = co_await rig.executor->next_call();
    rig.executor->grant();
    auto admitted = start_submit(ex, *rig.host, invoke_op("admitted"));
    FakeExecutor::Call behind = co_await rig.executor->next_call();
    behind.reply.send(state_outcome(2, 4, "early"));  // waits for sequence 1, which never comes
    co_await settle();
    co_await time->advance(5s);
    EXPECT_EQ(co_await result_of(hung), kHungFailure);
    EXPECT_EQ(co_await result_of(admitted), "failed actor_error: the actor's executor was restarted before the call finished");
    EXPECT_EQ(rig.storage->object_count(), 0u);
    auto after = start_submit(ex, *rig.host, invoke_op("after"));
    FakeExecutor::Call fresh = co_await rig.executor->next_call();
    fresh.reply.send(state_outcome(1, 1, "fresh"));  // the new executor counts from 1
    EXPECT_EQ(co_await result_of(after), "completed \"fresh\"");
    (void)never;
  });
}

// Without a way to restart the executor the actor stops, and the host with it.
TEST(InvocationTimeLimit, AnActorWhoseExecutorCannotRestartStops) {
  run_on_manual_time([](any_io_executor ex, async::ManualTime* time) -> awaitable<void> {
    LimitedHost limited = limited_host(ex, true, false);
    HostRig& rig = limited.rig;
    auto hung = start_submit(ex, *rig.host, invoke_op("hung"));
    FakeExecutor::Call never = co_await rig.executor->next_call();
    co_await time->advance(5s);
    EXPECT_EQ(co_await result_of(hung), kHungFailure);
    async::WatchReceiver<bool> stopped = rig.host->actor_stopped();
    while (!stopped.borrow()) co_await stopped.changed();
    auto later = start_submit(ex, *rig.host, invoke_op("later"));
    EXPECT_EQ(co_await result_of(later), "host_unavailable");
    (void)never;
  });
}

}  // namespace time_limit_test
}  // namespace
}  // namespace ostrel::testing
