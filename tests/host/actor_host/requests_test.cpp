// One execution per request ID: invocations that share a request ID while
// one of them is admitted or running wait for its outcome instead of running
// again, in both actor task modes.
#include <gtest/gtest.h>

#include "host/actor_host/fake_executor.hpp"
#include "json/text.hpp"

namespace ostrel::testing {
namespace {
namespace requests_test {

using boost::asio::any_io_executor;
using boost::asio::awaitable;
using host::OperationOutcome;

awaitable<host::SubmitResult> joined(async::TaskHandle<host::SubmitResult>& task) {
  Result<host::SubmitResult> r = co_await task.join();
  if (!r) co_return host::SubmitResult{OperationOutcome::host_error(r.error()), std::nullopt};
  co_return std::move(*r);
}

std::size_t effects_of(const host::SubmitResult& r) {
  const auto* completed = std::get_if<OperationOutcome::Completed>(&r.outcome.value);
  return completed ? completed->effects.size() : 0;
}

awaitable<void> wait_idle(const host::ActorHost& host) {
  async::WatchReceiver<host::HostActivity> activity = host.activity();
  while (activity.borrow().in_flight != 0) co_await activity.changed();
}

// The race as the executor makes it: the first call has written and asks
// for its commit (the executor admits one more call) while a retry of the
// same request arrives. Before the first is published the cached state still
// names the previous request, so only the host's record of the IDs in flight
// keeps the retry from running.
TEST(OneExecutionPerRequestId, ARetryWhileTheFirstCommitsIsAnsweredWithItsOutcome) {
  run_async([](any_io_executor ex) -> awaitable<void> {
    HostRig rig = make_rig(ex, true);
    auto first = start_submit(ex, *rig.host, invoke_op("same"));
    FakeExecutor::Call c1 = co_await rig.executor->next_call();
    rig.executor->grant();
    co_await settle();
    auto retries = std::vector<async::TaskHandle<host::SubmitResult>>{};
    for (int i = 0; i < 3; ++i) retries.push_back(start_submit(ex, *rig.host, invoke_op("same")));
    auto other = start_submit(ex, *rig.host, invoke_op("other"));
    // The next call the executor sees is the other request, not a retry.
    FakeExecutor::Call c2 = co_await rig.executor->next_call();
    EXPECT_EQ(c2.request_id, "other");
    EXPECT_EQ(rig.host->activity().borrow().in_flight, 5u);

    std::vector<actor::ActorSocketEffect> effects{
        {actor::ActorSocketEffect::Send{"c1", actor::ActorSocketMessage::text("x")}}};
    c1.reply.send(state_outcome(1, 2, 41, effects));
    host::SubmitResult ran = co_await joined(first);
    EXPECT_EQ(describe(ran.outcome), "completed 41");
    EXPECT_EQ(effects_of(ran), 1u);
    for (auto& retry : retries) {
      host::SubmitResult answered = co_await joined(retry);
      EXPECT_EQ(describe(answered.outcome), "completed 41");
      EXPECT_EQ(effects_of(answered), 0u) << "effects go out once, with the first reply";
    }
    c2.reply.send(state_outcome(2, 3, 42));
    EXPECT_EQ(describe((co_await joined(other)).outcome), "completed 42");
    EXPECT_EQ(rig.storage->acknowledged_version(), 2u);
    co_await wait_idle(*rig.host);
    EXPECT_FALSE(rig.executor->try_call().has_value());
  });
}

// Once the first is committed (and nothing else since), a retry is answered
// from the committed state; a retry of an earlier request runs again.
TEST(OneExecutionPerRequestId, ARetryAfterTheCommitReplaysOnlyTheLastRequest) {
  run_async([](any_io_executor ex) -> awaitable<void> {
    HostRig rig = make_rig(ex, true);
    auto a = start_submit(ex, *rig.host, invoke_op("a"));
    (co_await rig.executor->next_call()).reply.send(state_outcome(1, 2, 1));
    EXPECT_EQ(describe((co_await joined(a)).outcome), "completed 1");
    auto again = start_submit(ex, *rig.host, invoke_op("a"));
    EXPECT_EQ(describe((co_await joined(again)).outcome), "completed 1");
    EXPECT_FALSE(rig.executor->try_call().has_value());

    auto b = start_submit(ex, *rig.host, invoke_op("b"));
    (co_await rig.executor->next_call()).reply.send(state_outcome(2, 3, 2));
    EXPECT_EQ(describe((co_await joined(b)).outcome), "completed 2");
    auto earlier = start_submit(ex, *rig.host, invoke_op("a"));
    FakeExecutor::Call rerun = co_await rig.executor->next_call();
    EXPECT_EQ(rerun.request_id, "a");
    rerun.reply.send(state_outcome(3, 4, 3));
    EXPECT_EQ(describe((co_await joined(earlier)).outcome), "completed 3");
  });
}

// Without interleaving the retry used to wait in the queue and ran again
// when the first one failed; now it gets the first one's failure.
TEST(OneExecutionPerRequestId, ARetryOfAFailedCallGetsTheSameFailureWithoutRunning) {
  for (bool interleaving : {false, true}) {
    run_async([](any_io_executor ex, bool interleaving) -> awaitable<void> {
      HostRig rig = make_rig(ex, interleaving);
      auto first = start_submit(ex, *rig.host, invoke_op("same"));
      FakeExecutor::Call call = co_await rig.executor->next_call();
      auto retry = start_submit(ex, *rig.host, invoke_op("same"));
      co_await settle();
      call.reply.send(failure_outcome("actor_method_failed", "boom"));
      EXPECT_EQ(describe((co_await joined(first)).outcome), "failed actor_error: boom") << interleaving;
      EXPECT_EQ(describe((co_await joined(retry)).outcome), "failed actor_error: boom") << interleaving;
      co_await settle();
      EXPECT_FALSE(rig.executor->try_call().has_value()) << interleaving;
      // Nothing was committed for it: a later retry runs (and may succeed).
      auto later = start_submit(ex, *rig.host, invoke_op("same"));
      FakeExecutor::Call rerun = co_await rig.executor->next_call();
      rerun.reply.send(state_outcome(1, 2, 7));
      EXPECT_EQ(describe((co_await joined(later)).outcome), "completed 7") << interleaving;
    }, interleaving);
  }
}

// An actor task that ends with the first call in hand: the first caller's
// outcome is unconfirmed, and so is every retry's; nothing stays in flight.
TEST(OneExecutionPerRequestId, RetriesOfACallLostWithItsActorTaskAreUnconfirmed) {
  run_async([](any_io_executor ex) -> awaitable<void> {
    HostRig rig = make_rig(ex, true);
    auto warm = start_submit(ex, *rig.host, invoke_op("warm"));
    (co_await rig.executor->next_call()).reply.send(state_outcome(1, 2, 1));
    EXPECT_EQ(describe((co_await joined(warm)).outcome), "completed 1");
    auto first = start_submit(ex, *rig.host, invoke_op("same"));
    FakeExecutor::Call call = co_await rig.executor->next_call();
    auto retry = start_submit(ex, *rig.host, invoke_op("same"));
    co_await settle();
    // A repeated snapshot sequence stops the mailbox and ends the task.
    call.reply.send(state_outcome(1, 3, 2));
    EXPECT_EQ(describe((co_await joined(first)).outcome), kUnknown);
    EXPECT_EQ(describe((co_await joined(retry)).outcome), kUnknown);
    Status drained = co_await rig.host->drain(std::chrono::seconds(5));
    EXPECT_TRUE(drained.has_value());
    EXPECT_EQ(rig.host->activity().borrow().in_flight, 0u);
  });
}

}  // namespace requests_test
}  // namespace
}  // namespace ostrel::testing
