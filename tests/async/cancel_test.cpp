/*
 * Checks how a cancellation spreads down a tree of tokens and reaches what hangs on them:
 * callbacks, drop guards and suspended coroutines. Copies of a token share its state, so a thread
 * or coroutine given a copy takes part in the same cancellation. The single-threaded tests check
 * exact flags and counts. The others park `wait_then_true` on a token and wake or withdraw it, or
 * race a cancel against registration for many rounds.
 */
#include "async/cancel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "async/runtime.hpp"
#include "test_util.hpp"

namespace ostrel::async {
namespace {

TEST(CancellationToken, ChildrenFollowTheirParentNeverTheReverse) {
  CancellationToken root;
  CancellationToken child = root.child();
  CancellationToken grandchild = child.child();
  CancellationToken sibling = root.child();

  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());

  root.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
  EXPECT_TRUE(root.child().is_cancelled()) << "a child of a cancelled token starts cancelled";
}

TEST(CancellationToken, CallbacksRunOnceAndStopWhenUnregistered) {
  CancellationToken token;
  int kept = 0, dropped = 0;
  // Registration lasts as long as the returned handle: `keep` must stay in scope across the
  // cancel, while `gone` unregisters at its closing brace.
  CancelCallback keep = token.on_cancel([&] { ++kept; });
  { CancelCallback gone = token.on_cancel([&] { ++dropped; }); }
  token.cancel();
  token.cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);

  int late = 0;
  CancelCallback after = token.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1) << "registering on a cancelled token runs the callback at once";
}

// A child's callback may drop the child's last owner while the parent's
// cancellation is still forwarding to it.
TEST(CancellationToken, AChildReleasedByItsOwnCallbackIsSafe) {
  struct Owner {
    CancellationToken token;
    std::optional<CancelCallback> callback;
  };
  CancellationToken parent;
  auto owner = std::make_shared<Owner>();
  owner->token = parent.child();
  bool ran = false;
  // `owner` is captured by reference because a shared_ptr copy stored inside the object it owns
  // would keep that object alive. reset() here destroys the token and the handle of the callback
  // that is still running.
  owner->callback.emplace(owner->token.on_cancel([&owner, &ran] {
    ran = true;
    owner.reset();
  }));
  parent.cancel();
  EXPECT_TRUE(ran);
  EXPECT_EQ(owner, nullptr);
}

TEST(DropGuard, CancelsWhenDestroyedUnlessDisarmed) {
  CancellationToken a, b;
  { DropGuard guard(a); }
  EXPECT_TRUE(a.is_cancelled());
  {
    DropGuard guard(b);
    // Moving hands over the duty to cancel. Both guards die at the same brace, so `b` stays
    // uncancelled only if neither the moved-from nor the disarmed one acts.
    DropGuard moved = std::move(guard);
    CancellationToken kept = moved.disarm();
    EXPECT_TRUE(kept == b);
  }
  EXPECT_FALSE(b.is_cancelled());
}

asio::awaitable<bool> wait_then_true(CancellationToken token) {
  co_await token.cancelled();
  co_return true;
}

TEST(CancellationToken, CancelledWaitIsWokenFromAnotherThread) {
  Runtime rt(RuntimeOptions{.io_threads = 4});
  for (int round = 0; round < 50; ++round) {
    CancellationToken root;
    auto child = root.child();
    // The cancel may land before, during or after the start of the wait, and it has two levels to
    // travel to reach the waiting grandchild.
    std::thread canceller([root] { root.cancel(); });
    EXPECT_TRUE(rt.block_on(wait_then_true(child.child())));
    canceller.join();
  }
}

asio::awaitable<void> withdrawn_wait_leaves_token_usable() {
  auto ex = co_await asio::this_coro::executor;
  CancellationToken token;
  test::Probe<bool> probe;
  test::spawn_probe(ex, wait_then_true(token), probe);
  co_await test::settle();
  EXPECT_FALSE(probe.done);
  probe.signal.emit(asio::cancellation_type::terminal);
  co_await test::settle();
  EXPECT_TRUE(probe.done);
  EXPECT_TRUE(probe.aborted());
  EXPECT_FALSE(token.is_cancelled());

  test::Probe<bool> second;
  test::spawn_probe(ex, wait_then_true(token), second);
  co_await test::settle();
  // The aborted wait must have left the token working, so a plain cancel still wakes a new waiter
  // with true.
  token.cancel();
  co_await test::settle();
  EXPECT_TRUE(second.value.value_or(false));
}

TEST(CancellationToken, PerOperationCancellationWithdrawsTheWait) { test::run_here(withdrawn_wait_leaves_token_usable()); }

TEST(CancellationToken, ConcurrentCancelAndRegistrationRunEachCallbackOnce) {
  for (int round = 0; round < 200; ++round) {
    CancellationToken token;
    std::atomic<int> calls{0};
    std::vector<CancelCallback> callbacks;
    std::thread canceller([token] { token.cancel(); });
    // The child is a temporary that dies with this statement, so the handle alone must keep the
    // callback reachable. Registered before the cancel, it is run by the cancel; registered after,
    // it runs at once. Either way the eight add up to 8.
    for (int i = 0; i < 8; ++i) callbacks.push_back(token.child().on_cancel([&calls] { ++calls; }));
    canceller.join();
    EXPECT_EQ(calls.load(), 8);
  }
}

}  // namespace
}  // namespace ostrel::async
