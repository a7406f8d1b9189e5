/*
 * Checks a watch channel, whose receivers follow the latest value and do not get every value sent.
 * The tests send, await changed() and read with borrow(), and they rest on the version each
 * receiver has seen. An unseen version makes changed() true even after the senders are gone; false
 * comes once nothing is unseen and no sender is left. The last test repeats this with a sender on
 * its own thread and a four-thread Runtime.
 */
#include "async/watch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "async/runtime.hpp"
#include "test_util.hpp"

namespace ostrel::async {
namespace {

asio::awaitable<void> latest_value_and_versions() {
  auto [tx, rx] = watch<std::string>("initial");
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(rx.borrow(), "initial");

  tx.send("one");
  tx.send("two");
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(co_await rx.changed()) << "missed sends collapse into one change";
  EXPECT_EQ(rx.borrow(), "two");
  EXPECT_FALSE(rx.has_changed());

  WatchReceiver<std::string> late = tx.subscribe();
  EXPECT_FALSE(late.has_changed()) << "a new receiver has seen the current version";
  tx.send_modify([](std::string& v) { v += "+"; });
  EXPECT_TRUE(late.has_changed());
  // borrow_and_update reads the value and marks it as seen in one step, where `rx` above used
  // changed() for the marking.
  EXPECT_EQ(late.borrow_and_update(), "two+");
  EXPECT_FALSE(late.has_changed());
  EXPECT_TRUE(rx.has_changed()) << "each receiver keeps its own version";
}

TEST(Watch, ReceiversSeeTheLatestValueOncePerVersion) { test::run_here(latest_value_and_versions()); }

asio::awaitable<void> closes_when_senders_go() {
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = watch<int>(0);
  // Two senders exist from here, and the channel closes when the second goes. Moving each into a
  // block-scoped `gone` destroys it at the closing brace.
  auto copy = tx;
  tx.send(1);
  { auto gone = std::move(tx); }
  { auto gone = std::move(copy); }
  EXPECT_TRUE(co_await rx.changed()) << "a change sent before closing is still seen";
  EXPECT_EQ(rx.borrow(), 1);
  EXPECT_FALSE(co_await rx.changed());

  auto [tx2, rx2] = watch<int>(0);
  test::Probe<bool> probe;
  test::spawn_probe(ex, rx2.changed(), probe);
  co_await test::settle();
  EXPECT_FALSE(probe.done);
  { auto gone = std::move(tx2); }
  co_await test::settle();
  EXPECT_EQ(probe.value, false) << "a waiting receiver is woken when the last sender goes";
}

TEST(Watch, ChangedReportsFalseOnceAllSendersAreGone) { test::run_here(closes_when_senders_go()); }

asio::awaitable<void> cancelled_wait_is_withdrawn() {
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = watch<int>(0);
  test::Probe<bool> probe;
  test::spawn_probe(ex, rx.changed(), probe);
  co_await test::settle();
  probe.signal.emit(asio::cancellation_type::terminal);
  co_await test::settle();
  EXPECT_TRUE(probe.aborted());
  tx.send(5);
  EXPECT_TRUE(co_await rx.changed()) << "the change is still unseen after the withdrawn wait";
  EXPECT_EQ(rx.borrow(), 5);
}

TEST(Watch, CancelledWaitIsWithdrawn) { test::run_here(cancelled_wait_is_withdrawn()); }

asio::awaitable<int> follow_until_closed(WatchReceiver<int> rx) {
  int last = rx.borrow();
  int changes = 0;
  while (co_await rx.changed()) {
    // The value may be newer than the one that woke the wait, so there can be fewer wakes than
    // sends, and an equal value on a later wake is allowed.
    int now = rx.borrow();
    EXPECT_GE(now, last) << "values never go back";
    last = now;
    ++changes;
  }
  EXPECT_GT(changes, 0);
  co_return last;
}

TEST(Watch, ReceiversOnOtherThreadsEndOnTheFinalValue) {
  Runtime rt(RuntimeOptions{.io_threads = 4});
  for (int round = 0; round < 20; ++round) {
    auto [tx, rx] = watch<int>(0);
    // The thread's closure owns the only sender, so its destruction after the loop closes the
    // channel and ends the follower.
    std::thread sender([tx = std::move(tx)]() mutable {
      for (int i = 1; i <= 500; ++i) tx.send(i);
    });
    // The copy of `rx` has to keep the version `rx` has seen: if the sender finishes first, the
    // follower must still find one change, read 500 and then stop.
    EXPECT_EQ(rt.block_on(follow_until_closed(rx)), 500);
    sender.join();
  }
}

}  // namespace
}  // namespace ostrel::async
