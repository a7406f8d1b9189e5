#include "async/oneshot.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "async/runtime.hpp"
#include "test_util.hpp"

namespace ostrel::async {
namespace {

asio::awaitable<std::optional<std::string>> receive(OneshotReceiver<std::string> rx) { co_return co_await rx.recv(); }

TEST(Oneshot, DeliversTheValueSentBeforeOrDuringTheWait) {
  {
    auto [tx, rx] = oneshot<std::string>();
    EXPECT_TRUE(tx.send("early"));
    EXPECT_EQ(test::run_here(receive(std::move(rx))), "early");
  }
  Runtime rt(RuntimeOptions{.io_threads = 2});
  for (int round = 0; round < 100; ++round) {
    auto [tx, rx] = oneshot<std::string>();
    std::thread sender([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("late")); });
    EXPECT_EQ(rt.block_on(receive(std::move(rx))), "late");
    sender.join();
  }
}

TEST(Oneshot, DroppedSenderIsReportedAsClosed) {
  {
    auto [tx, rx] = oneshot<std::string>();
    { auto gone = std::move(tx); }
    EXPECT_TRUE(rx.is_closed());
    EXPECT_EQ(test::run_here(receive(std::move(rx))), std::nullopt);
  }
  // Dropped while the receiver is already waiting, from another thread.
  Runtime rt(RuntimeOptions{.io_threads = 2});
  for (int round = 0; round < 100; ++round) {
    auto [tx, rx] = oneshot<std::string>();
    std::thread dropper([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
    EXPECT_EQ(rt.block_on(receive(std::move(rx))), std::nullopt);
    dropper.join();
  }
}

TEST(Oneshot, DroppedReceiverMakesSendFail) {
  auto [tx, rx] = oneshot<std::string>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send("nobody listens"));
}

asio::awaitable<void> cancelled_recv_keeps_the_value() {
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = oneshot<std::string>();
  test::Probe<std::optional<std::string>> probe;
  test::spawn_probe(ex, rx.recv(), probe);
  co_await test::settle();
  EXPECT_FALSE(probe.done);
  probe.signal.emit(asio::cancellation_type::terminal);
  co_await test::settle();
  EXPECT_TRUE(probe.aborted());

  EXPECT_TRUE(tx.send("kept"));
  EXPECT_EQ(rx.try_recv(), "kept");
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  EXPECT_TRUE(rx.is_closed());
}

TEST(Oneshot, CancelledWaitIsWithdrawnAndTheValueStays) { test::run_here(cancelled_recv_keeps_the_value()); }

}  // namespace
}  // namespace ostrel::async
