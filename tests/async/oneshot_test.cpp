#include "async/oneshot.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <stdexcept>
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

// send_resuming() hands a waiting receiver's completion to the sender. Run,
// it resumes the receiver inside the sender's call when the receiver's
// executor allows that on this thread, and queues it there otherwise;
// dropped unrun, it is queued like an ordinary completion.
struct ResumingCase {
  const char* name;
  bool elsewhere;  // the receiver waits on another io_context, not running here
  bool run;        // run() rather than drop
  bool at_once;    // the receiver has its value when run() or the drop returns
};

asio::awaitable<void> resuming_send(ResumingCase c) {
  auto here = co_await asio::this_coro::executor;
  asio::io_context other;
  auto [tx, rx] = oneshot<std::string>();
  test::Probe<std::optional<std::string>> probe;
  if (c.elsewhere) {
    test::spawn_probe(other.get_executor(), rx.recv(), probe);
    other.poll();
  } else {
    test::spawn_probe(here, rx.recv(), probe);
    co_await test::settle();
  }
  EXPECT_FALSE(probe.done) << c.name;
  {
    OneshotResumption<std::string> resume = tx.send_resuming("sent");
    EXPECT_TRUE(resume) << c.name;
    if (c.run) resume.run();
  }
  EXPECT_EQ(probe.done, c.at_once) << c.name;
  if (c.elsewhere) {
    other.restart();
    other.poll();
  } else {
    co_await test::settle();
  }
  EXPECT_TRUE(probe.done) << c.name;
  EXPECT_EQ(probe.value, std::optional<std::string>("sent")) << c.name;
  EXPECT_TRUE(rx.is_closed()) << c.name;
}

TEST(Oneshot, ResumingSendRunsTheWokenReceiverOrQueuesIt) {
  const ResumingCase cases[] = {
      {"run on the receiver's context", false, true, true},
      {"dropped on the receiver's context", false, false, false},
      {"run from outside the receiver's context", true, true, false},
      {"dropped outside the receiver's context", true, false, false},
  };
  for (const ResumingCase& c : cases) test::run_here(resuming_send(c));
}

// What the resumed code throws surfaces from the receiver's context, as it
// would from a queued completion, and not from the sender's run().
TEST(Oneshot, ResumedCodeThatThrowsLeavesTheSenderAlone) {
  asio::io_context io;
  auto [tx, rx] = oneshot<std::string>();
  asio::co_spawn(io, receive(std::move(rx)), [](std::exception_ptr, std::optional<std::string>) {
    throw std::runtime_error("from the receiver's completion");
  });
  io.poll();
  auto resumption = tx.send_resuming("sent");
  asio::post(io, [&resumption] { EXPECT_NO_THROW(resumption.run()); });
  EXPECT_THROW(io.run(), std::runtime_error);
}

TEST(Oneshot, ResumingSendWithNobodyWaitingHandsNothingBack) {
  {
    auto [tx, rx] = oneshot<std::string>();
    EXPECT_FALSE(tx.send_resuming("kept"));
    EXPECT_EQ(rx.try_recv(), "kept");
  }
  {
    auto [tx, rx] = oneshot<std::string>();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send_resuming("dropped"));
  }
}

}  // namespace
}  // namespace ostrel::async
