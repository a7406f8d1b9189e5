/*
 * Exercises the outbound queue between its producers and its single receiver, by polling, by
 * awaiting and as a source in a select. Senders can be copied, and the queue ends once the last
 * one is gone and the backlog has been read, or at once when the receiver closes it. A byte limit
 * bounds the backlog, and crossing it replaces the queued items with one close. Coroutine tests
 * step an `io_context` by hand with `poll()`, so each wake-up can be checked between pushes.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "async/cancel.hpp"
#include "async/select.hpp"
#include "sockets.hpp"

namespace ostrel::sockets {
namespace {
namespace outbound_test {

SocketOutbound text(std::string data) {
  return {SocketOutbound::Message{
      std::make_shared<const actor::ActorSocketMessage>(actor::ActorSocketMessage::text(std::move(data)))}};
}

// Flattens an item to one string so that whole sequences can be compared. A close becomes its code
// and reason, as in "close 1008 ..." in the overflow test.
std::string show(const SocketOutbound& item) {
  if (const auto* m = std::get_if<SocketOutbound::Message>(&item.value)) return m->message->data;
  if (const auto* j = std::get_if<SocketOutbound::Json>(&item.value)) return *j->text;
  const auto& c = std::get<SocketOutbound::Close>(item.value);
  return "close " + std::to_string(c.code) + " " + c.reason;
}

// Never waits: an empty result from `try_recv` stops the loop whether the queue has ended or is
// merely empty for now. Tests call `finished()` to tell the two apart.
std::vector<std::string> drain(const OutboundReceiver& rx) {
  std::vector<std::string> out;
  while (auto item = rx.try_recv()) out.push_back(show(*item));
  return out;
}

// The receiver is held by reference and must outlive the suspended coroutine. The results are
// shared pointers taken by value, so both the test and the coroutine frame keep them alive.
boost::asio::awaitable<void> receive_all(const OutboundReceiver& rx, std::shared_ptr<std::vector<std::string>> seen,
                                         std::shared_ptr<bool> ended) {
  while (auto item = co_await rx.recv()) seen->push_back(show(*item));
  *ended = true;
}

TEST(OutboundQueueTest, ItemsArriveInPushOrderAndTheQueueEndsWithItsLastProducer) {
  auto [tx, rx] = outbound_queue();
  OutboundSender copy = tx;
  EXPECT_TRUE(tx.push(text("1")));
  EXPECT_TRUE(copy.push(text("2")));
  { auto gone = std::move(tx); }
  // Moving a sender into an inner scope destroys it at the closing brace, which is how these tests
  // drop one producer at a chosen moment.
  EXPECT_FALSE(rx.finished()) << "a copy is still alive";
  EXPECT_TRUE(copy.push(text("3")));
  { auto gone = std::move(copy); }
  EXPECT_FALSE(rx.finished()) << "items are still queued";
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_TRUE(rx.finished());
}

TEST(OutboundQueueTest, AWaitingReceiverWakesForPushesAndForTheEnd) {
  boost::asio::io_context io;
  auto [tx, rx] = outbound_queue();
  auto seen = std::make_shared<std::vector<std::string>>();
  auto ended = std::make_shared<bool>(false);
  boost::asio::co_spawn(io, receive_all(rx, seen, ended), boost::asio::detached);
  // `poll()` runs whatever is ready and returns without blocking, so this takes the coroutine to
  // its first wait on an empty queue.
  io.poll();
  EXPECT_TRUE(seen->empty());
  tx.push(text("a"));
  tx.push(text("b"));
  io.poll();
  EXPECT_EQ(*seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(*ended);
  // The last item and the end of the queue arrive before the next poll, and the item must still be
  // delivered ahead of the end.
  tx.push(text("c"));
  { auto gone = std::move(tx); }
  io.poll();
  EXPECT_EQ(*seen, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(*ended);
}

boost::asio::awaitable<void> select_all(const OutboundReceiver& rx, async::CancellationToken stop,
                                        std::shared_ptr<std::vector<std::string>> seen) {
  for (;;) {
    // Every round starts a fresh select over both sources. Index 0 is the token and index 1 the
    // receiver, whose empty optional means the queue has ended.
    auto event = co_await async::select(stop, rx);
    if (event.index() == 0) co_return seen->push_back("stopped");
    auto& item = std::get<1>(event);
    if (!item) co_return seen->push_back("ended");
    seen->push_back(show(*item));
  }
}

TEST(OutboundQueueTest, AsASelectSourceItWakesForEveryPushAndForTheEnd) {
  boost::asio::io_context io;
  auto [tx, rx] = outbound_queue();
  async::CancellationToken stop;
  auto seen = std::make_shared<std::vector<std::string>>();
  boost::asio::co_spawn(io, select_all(rx, stop, seen), boost::asio::detached);
  io.poll();
  EXPECT_TRUE(seen->empty());
  tx.push(text("a"));
  io.poll();
  // Two pushes land before a single poll, so the round after the first wake-up must find the
  // second item already queued instead of waiting for another signal.
  tx.push(text("b"));
  tx.push(text("c"));
  io.poll();
  EXPECT_EQ(*seen, (std::vector<std::string>{"a", "b", "c"})) << "no wake-up is lost between rounds";
  { auto gone = std::move(tx); }
  io.poll();
  EXPECT_EQ(seen->back(), "ended");

  auto [tx2, rx2] = outbound_queue();
  auto seen2 = std::make_shared<std::vector<std::string>>();
  tx2.push(text("queued"));
  // Both sources are ready before the coroutine starts. The token is listed first and wins, and
  // the losing receiver must not have taken the item, which the final drain confirms.
  stop.cancel();
  boost::asio::co_spawn(io, select_all(rx2, stop, seen2), boost::asio::detached);
  // The first coroutine has finished, so the context ran out of work and stopped. Without a
  // restart the next `poll()` would return without running anything.
  io.restart();
  io.poll();
  EXPECT_EQ(*seen2, std::vector<std::string>{"stopped"}) << "an earlier source wins and the item stays";
  EXPECT_EQ(drain(rx2), std::vector<std::string>{"queued"});
}

TEST(OutboundQueueTest, AWaitingReceiverEndsWhenItsQueueIsClosed) {
  boost::asio::io_context io;
  auto [tx, rx] = outbound_queue();
  auto seen = std::make_shared<std::vector<std::string>>();
  auto ended = std::make_shared<bool>(false);
  boost::asio::co_spawn(io, receive_all(rx, seen, ended), boost::asio::detached);
  io.poll();
  EXPECT_FALSE(*ended);
  rx.close();
  io.poll();
  EXPECT_TRUE(*ended) << "the producer is still alive, but the queue is closed";
  EXPECT_TRUE(seen->empty());
  EXPECT_FALSE(tx.push(text("dropped")));
}

TEST(OutboundQueueTest, PushesAfterTheReceiverIsGoneAreDropped) {
  auto [tx, rx] = outbound_queue();
  // True means the item was accepted, not that it will be delivered: closing the receiver discards
  // it, and the queue counts as finished with nothing to read.
  EXPECT_TRUE(tx.push(text("kept until close")));
  rx.close();
  EXPECT_FALSE(tx.push(text("dropped")));
  EXPECT_TRUE(rx.finished());
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  {
    auto [tx2, rx2] = outbound_queue();
    { auto gone = std::move(rx2); }
    EXPECT_FALSE(tx2.push(text("dropped")));
  }
  // A default-constructed sender belongs to no queue, and pushing to it reports false.
  OutboundSender unset;
  EXPECT_FALSE(unset.push(text("nowhere")));
}

TEST(OutboundQueueTest, OverflowDropsTheBacklogAndEndsWithOneClose) {
  // Two 36-byte items fit in 200 charged bytes (64 + 36 each); a third does not.
  auto [tx, rx] = outbound_queue(200);
  const std::string payload(36, 'x');
  EXPECT_TRUE(tx.push(text(payload)));
  EXPECT_TRUE(tx.push(text(payload)));
  // The first two items charge exactly 200, so the limit itself is still allowed; this one would
  // make 300. The refused push also discards the two accepted items, leaving only the close to
  // read.
  EXPECT_FALSE(tx.push(text(payload)));
  EXPECT_FALSE(tx.push(text("later"))) << "an overflowed queue takes nothing more";
  { auto gone = std::move(tx); }
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"close 1008 socket queue limit exceeded"}));
  EXPECT_TRUE(rx.finished());
}

TEST(OutboundQueueTest, ReadingFreesRoomAndAnItemLargerThanTheLimitPassesAnEmptyQueue) {
  auto [tx, rx] = outbound_queue(200);
  const std::string big(1000, 'b');
  EXPECT_TRUE(tx.push(text(big))) << "an empty queue takes any item";
  EXPECT_EQ(drain(rx), std::vector<std::string>{big});
  // Each round charges 2 x 100 = 200 bytes, the whole limit. If reading did not give the charge
  // back, the second round would already overflow.
  for (int round = 0; round < 5; ++round) {
    EXPECT_TRUE(tx.push(text(std::string(36, 'x'))));
    EXPECT_TRUE(tx.push(text(std::string(36, 'y'))));
    EXPECT_EQ(drain(rx).size(), 2u) << "read items no longer count against the limit";
  }
  // Accepted only because the queue is empty, as its charge of 1064 is far above 200. With that
  // backlog in place, even a one-byte item is refused.
  EXPECT_TRUE(tx.push(text(big)));
  EXPECT_FALSE(tx.push(text("z"))) << "a backlog past the limit overflows";
}

}  // namespace outbound_test
}  // namespace
}  // namespace ostrel::sockets
