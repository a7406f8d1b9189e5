/*
 * Drives the bounded channel from coroutines on one thread and from several threads, checking that
 * items arrive once and in order and that each end learns when the other goes. The single-threaded
 * tests spawn an operation, settle so that it parks, act on the other end and settle again, since
 * a woken coroutine needs a turn before its result shows. The many-to-many tests count items in a
 * shared tally and use a second channel to learn when the tasks have ended. The last test looks at
 * coroutines still parked when their context is destroyed.
 */
#include "async/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "async/oneshot.hpp"
#include "async/runtime.hpp"
#include "test_util.hpp"

namespace ostrel::async {
namespace {

struct Item {
  int producer;
  int seq;
};

// `tx` is held by value, so the coroutine's own sender keeps the channel open until its frame is
// gone. The marker on `done` follows the last item.
asio::awaitable<void> produce(Sender<Item> tx, int producer, int count, Sender<int> done) {
  for (int i = 0; i < count; ++i) EXPECT_TRUE(co_await tx.send(Item{producer, i}));
  co_await done.send(0);
}

struct Tally {
  // One counter per item, at index producer * count + seq: with count 2000, item 5 of producer 3
  // is counted at 6005. The vector gets its full size here because atomics can't be moved by a
  // later resize.
  explicit Tally(int producers, int count) : seen(producers * count), count(count) {}
  std::vector<std::atomic<int>> seen;
  int count;
};

asio::awaitable<void> consume(std::shared_ptr<Receiver<Item>> rx, std::shared_ptr<Tally> tally, Sender<int> done,
                              bool check_order) {
  // The size divided by the count gives back the number of producers. Starting at -1 lets sequence
  // number 0 pass the strictly-greater check.
  std::vector<int> last(tally->seen.size() / tally->count, -1);
  // Ends when recv() gives nullopt, which takes both an empty buffer and the end of the last
  // sender.
  while (auto item = co_await rx->recv()) {
    tally->seen[item->producer * tally->count + item->seq].fetch_add(1);
    if (check_order) {
      EXPECT_GT(item->seq, last[item->producer]) << "items of one producer arrive in order";
      last[item->producer] = item->seq;
    }
  }
  co_await done.send(1);
}

asio::awaitable<void> await_n(Receiver<int> done, int n) {
  for (int i = 0; i < n; ++i) EXPECT_TRUE((co_await done.recv()).has_value());
}

// Many producers on their own strands against a small buffer, so senders
// block and wake constantly; every item must arrive exactly once.
void run_many_to_many(int producers, int consumers, int count, std::size_t capacity) {
  Runtime rt(RuntimeOptions{.io_threads = 4});
  auto [tx, rx_owned] = channel<Item>(capacity);
  auto rx = std::make_shared<Receiver<Item>>(std::move(rx_owned));
  auto tally = std::make_shared<Tally>(producers, count);
  // There is room for one marker per task, so no task blocks while reporting that it is done.
  auto [done_tx, done_rx] = channel<int>(producers + consumers);
  for (int c = 0; c < consumers; ++c) {
    asio::co_spawn(rt.make_strand(), consume(rx, tally, done_tx, consumers == 1), asio::detached);
  }
  for (int p = 0; p < producers; ++p) {
    asio::co_spawn(rt.make_strand(), produce(tx, p, count, done_tx), asio::detached);
  }
  { auto last_sender = std::move(tx); }  // the producers hold the remaining senders
  { auto unused = std::move(done_tx); }
  // A consumer reports only after the item channel has closed, so the wait would hang if this
  // function still held a live `tx`. Once all markers are in, the counters are final and can be
  // read without racing.
  rt.block_on(await_n(std::move(done_rx), producers + consumers));
  for (std::size_t i = 0; i < tally->seen.size(); ++i) {
    ASSERT_EQ(tally->seen[i].load(), 1) << "item " << i << " seen " << tally->seen[i].load() << " times";
  }
}

TEST(Channel, ManyProducersOneConsumerLoseNothingAndKeepOrder) { run_many_to_many(8, 1, 2000, 4); }

TEST(Channel, ManyProducersSharedReceiverLoseNothing) { run_many_to_many(6, 4, 2000, 3); }

TEST(Channel, TrySendMovesOnlyWhenSent) {
  auto [tx, rx] = channel<std::string>(1);
  std::string a = "a", b = "b";
  // try_send takes an rvalue but moves from it only on success. With room for one item, "a" goes
  // in; "b" is refused first as full and later as closed, and must keep its text both times so
  // that a caller can retry.
  EXPECT_EQ(tx.try_send(std::move(a)), TrySend::sent);
  EXPECT_EQ(tx.try_send(std::move(b)), TrySend::full);
  EXPECT_EQ(b, "b");
  EXPECT_EQ(rx.try_recv(), "a");
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  rx.close();
  EXPECT_EQ(tx.try_send(std::move(b)), TrySend::closed);
  EXPECT_EQ(b, "b");
  EXPECT_TRUE(tx.is_closed());
}

asio::awaitable<void> closes_after_senders_drain() {
  auto [tx, rx] = channel<int>(4);
  EXPECT_TRUE(co_await tx.send(1));
  Sender<int> copy = tx;
  EXPECT_TRUE(co_await copy.send(2));
  { auto gone = std::move(tx); }
  EXPECT_FALSE(rx.is_closed()) << "a copy is still alive";
  { auto gone = std::move(copy); }
  // No sender is left, yet the two buffered items still come out in order. The end is reported
  // only after them.
  EXPECT_EQ(co_await rx.recv(), 1);
  EXPECT_EQ(co_await rx.recv(), 2);
  EXPECT_EQ(co_await rx.recv(), std::nullopt);
  EXPECT_TRUE(rx.is_closed());
}

TEST(Channel, ClosesForTheReceiverWhenTheLastSenderGoesAndItemsAreDrained) {
  test::run_here(closes_after_senders_drain());
}

asio::awaitable<void> waiting_receiver_woken_when_senders_go() {
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = channel<int>(4);
  test::Probe<std::optional<int>> probe;
  test::spawn_probe(ex, rx.recv(), probe);
  co_await test::settle();
  EXPECT_FALSE(probe.done);
  { auto gone = std::move(tx); }
  co_await test::settle();
  EXPECT_TRUE(probe.done);
  // The outer optional belongs to the probe and is set because the coroutine returned. The inner
  // one is recv()'s result, empty because the channel closed.
  EXPECT_EQ(probe.value, std::optional<std::optional<int>>(std::optional<int>()));
}

TEST(Channel, WaitingReceiverIsWokenWhenTheLastSenderGoes) { test::run_here(waiting_receiver_woken_when_senders_go()); }

// Stores what `op` gives into `out` (for move-only results, which the
// value-carrying completion of co_spawn handles poorly under g++ 12).
template <class T>
asio::awaitable<void> store_into(asio::awaitable<T> op, std::shared_ptr<std::optional<T>> out) {
  out->emplace(co_await std::move(op));
}

// Starts `op` and returns the slot its result will appear in. The slot is shared with the
// coroutine, so it outlives whichever side ends first. It stays empty while `op` is pending, and
// also if `op` throws, since asio::detached ignores the exception.
template <class T>
std::shared_ptr<std::optional<T>> spawn_into(asio::any_io_executor ex, asio::awaitable<T> op) {
  auto out = std::make_shared<std::optional<T>>();
  asio::co_spawn(ex, store_into(std::move(op), out), asio::detached);
  return out;
}

// Move-only items pass through the buffer, a waiting receiver and a
// blocked sender, and the "closed" wake-ups need no copy.
asio::awaitable<void> move_only_items() {
  using Box = std::unique_ptr<int>;
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = channel<Box>(1);
  auto waiting = spawn_into(ex, rx.recv());
  co_await test::settle();
  EXPECT_TRUE(co_await tx.send(std::make_unique<int>(1)));  // straight to the waiting receiver
  co_await test::settle();
  // The stars peel off the shared_ptr, the slot's optional (recv() has finished), recv()'s own
  // optional (an item, not a close) and the Box. Each level is tested before the next is
  // dereferenced.
  EXPECT_TRUE(*waiting && **waiting && ***waiting && ****waiting == 1);
  EXPECT_TRUE(co_await tx.send(std::make_unique<int>(2)));  // buffered
  auto blocked = spawn_into(ex, tx.send(std::make_unique<int>(3)));  // waits for room
  co_await test::settle();
  EXPECT_FALSE(blocked->has_value());
  std::optional<Box> second = co_await rx.recv();
  EXPECT_TRUE(second && *second && **second == 2);
  std::optional<Box> third = co_await rx.recv();
  EXPECT_TRUE(third && *third && **third == 3);
  // Item 3 has already been received, but its sender still needs a turn to record that the send
  // succeeded.
  co_await test::settle();
  EXPECT_TRUE(blocked->has_value() && **blocked);
  auto last = spawn_into(ex, rx.recv());
  co_await test::settle();
  { auto gone = std::move(tx); }
  co_await test::settle();
  // The slot is filled, so recv() returned; its inner optional is empty, so it returned because of
  // the close.
  EXPECT_TRUE(*last && !(*last)->has_value());

  auto [once_tx, once_rx] = oneshot<Box>();
  auto dropped = spawn_into(ex, once_rx.recv());
  co_await test::settle();
  { auto gone = std::move(once_tx); }
  co_await test::settle();
  EXPECT_TRUE(*dropped && !(*dropped)->has_value());
}

TEST(Channel, MoveOnlyItems) { test::run_here(move_only_items()); }

asio::awaitable<void> blocked_senders_keep_fifo_and_see_close() {
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = channel<int>(1);
  EXPECT_TRUE(co_await tx.send(0));
  test::Probe<bool> s1, s2, s3;
  test::spawn_probe(ex, tx.send(1), s1);
  // Settling between the spawns parks one sender at a time, which fixes the waiting order as 1, 2,
  // 3.
  co_await test::settle();
  test::spawn_probe(ex, tx.send(2), s2);
  co_await test::settle();
  test::spawn_probe(ex, tx.send(3), s3);
  co_await test::settle();
  EXPECT_FALSE(s1.done || s2.done || s3.done);

  // A cancelled sender leaves the line; nobody's room is taken.
  s2.signal.emit(asio::cancellation_type::terminal);
  co_await test::settle();
  EXPECT_TRUE(s2.aborted());

  EXPECT_EQ(co_await rx.recv(), 0);
  co_await test::settle();
  EXPECT_EQ(s1.value, true);
  // Taking 0 frees a single place. It goes to item 1 at the head of the line, so 3 must still
  // wait.
  EXPECT_FALSE(s3.done);
  EXPECT_EQ(co_await rx.recv(), 1);
  // With 2 withdrawn, 3 comes directly after 1.
  EXPECT_EQ(co_await rx.recv(), 3);
  co_await test::settle();
  EXPECT_EQ(s3.value, true);

  // Closing the receiver wakes blocked senders with false.
  EXPECT_TRUE(co_await tx.send(4));
  // Item 4 has filled the only place, so sending 5 has to park.
  test::Probe<bool> s5;
  test::spawn_probe(ex, tx.send(5), s5);
  co_await test::settle();
  rx.close();
  co_await test::settle();
  EXPECT_EQ(s5.value, false);
  EXPECT_FALSE(co_await tx.send(6));
  // Item 4 was still buffered at the close, yet recv() reports the end instead of handing it out.
  EXPECT_EQ(co_await rx.recv(), std::nullopt);
}

TEST(Channel, BlockedSendersKeepFifoOrderCancelCleanlyAndSeeClose) {
  test::run_here(blocked_senders_keep_fifo_and_see_close());
}

// A receive cancelled at the moment an item is handed over must either
// return the item or leave it in the channel, never lose it.
asio::awaitable<int> cancel_races_delivery(Sender<int> tx, std::shared_ptr<Receiver<int>> rx, int rounds) {
  auto ex = co_await asio::this_coro::executor;
  int accounted = 0;
  for (int i = 0; i < rounds; ++i) {
    test::Probe<std::optional<int>> probe;
    test::spawn_probe(ex, rx->recv(), probe);
    // Lets the receive park first, so that the send and the cancellation compete over a waiter
    // that is already in place.
    co_await test::settle(2);
    std::thread sender([&tx, i] { EXPECT_EQ(tx.try_send(int(i)), TrySend::sent); });
    // Two rounds in three give the sender thread a chance to go first, which varies who wins the
    // race.
    if (i % 3 != 0) std::this_thread::yield();
    probe.signal.emit(asio::cancellation_type::terminal);
    // The join guarantees that the item has been sent before the code below looks for it. It also
    // ends the thread's use of `tx` before the next round.
    sender.join();
    while (!probe.done) co_await test::settle(1);
    // Two outcomes are allowed: the receive returns i, or it aborts and i is still in the channel.
    // Both leave the channel empty, so the next round can expect exactly its own number. Over 300
    // rounds the count must reach 300.
    if (probe.value && *probe.value) {
      EXPECT_EQ(**probe.value, i);
      ++accounted;
    } else {
      EXPECT_TRUE(probe.aborted());
      auto left = rx->try_recv();
      EXPECT_EQ(left, i) << "a cancelled receive must leave the item in the channel";
      if (left) ++accounted;
    }
  }
  co_return accounted;
}

TEST(Channel, CancelRacingDeliveryNeverLosesTheItem) {
  Runtime rt(RuntimeOptions{.io_threads = 2});
  auto [tx, rx] = channel<int>(4);
  auto shared_rx = std::make_shared<Receiver<int>>(std::move(rx));
  EXPECT_EQ(rt.block_on(cancel_races_delivery(tx, shared_rx, 300)), 300);
}

}  // namespace
}  // namespace ostrel::async

namespace ostrel::async {
namespace {

// Makes the end of a coroutine frame visible from outside: as a local of the coroutine it is
// destroyed with the frame, even if the coroutine is never resumed. The flag it points to must
// outlive that frame.
struct FrameProbe {
  bool* destroyed;
  ~FrameProbe() { *destroyed = true; }
};

asio::awaitable<void> wait_forever(std::shared_ptr<Receiver<int>> rx, bool* destroyed) {
  FrameProbe probe{destroyed};
  while (co_await rx->recv()) {
  }
  ADD_FAILURE() << "the channel never closes";
}

// A context shut down with a coroutine parked on a channel destroys that
// coroutine (as Asio does with its own pending operations) instead of
// leaking it, even though the channel's state outlives the context.
TEST(Channel, ShutdownDestroysCoroutinesParkedOnIt) {
  auto [tx, rx_owned] = channel<int>(1);
  auto rx = std::make_shared<Receiver<int>>(std::move(rx_owned));
  bool destroyed = false;
  {
    asio::io_context io;
    asio::co_spawn(io, wait_forever(rx, &destroyed), asio::detached);
    // Runs the coroutine up to its recv() and returns, as nothing else is ready. Leaving the scope
    // then destroys the context while the coroutine is parked.
    io.poll();
    EXPECT_FALSE(destroyed);
  }
  EXPECT_TRUE(destroyed);
  // Nobody is waiting now, so the item stays buffered. The second half relies on this: size()
  // falling from 1 to 0 shows that the new coroutine has started and received.
  EXPECT_EQ(tx.try_send(1), TrySend::sent) << "the channel is still usable";

  destroyed = false;
  {
    Runtime rt(RuntimeOptions{.io_threads = 2});
    asio::co_spawn(rt.make_strand(), wait_forever(rx, &destroyed), asio::detached);
    while (rx->size() != 0) std::this_thread::yield();  // it took the queued item and parked again
  }
  EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace ostrel::async
