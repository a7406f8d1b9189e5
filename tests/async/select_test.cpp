/*
 * Checks that a select over several sources takes one result at a time, prefers the sources listed
 * first and leaves the rest untouched. The winner arrives as a variant whose index is the position
 * of the source in the call, and the tests use that index to keep per-source counts and expected
 * values. Some tests have all sources ready at once, others feed a parked select from threads, and
 * others withdraw it and check that later items stay put. A generous timeout around some selects
 * turns a lost item into a failure.
 */
#include "async/select.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "async/cancel.hpp"
#include "async/channel.hpp"
#include "async/oneshot.hpp"
#include "async/runtime.hpp"
#include "async/task.hpp"
#include "async/timeout.hpp"
#include "async/watch.hpp"
#include "test_util.hpp"

namespace ostrel::async {
namespace {

using namespace std::chrono_literals;

// Every source holds items at once, round after round: each select must take
// exactly one item, from the first non-empty source, and nothing may vanish.
asio::awaitable<void> all_ready_priority_and_no_loss() {
  // Also used as each channel's capacity, so the sends below all find room and everything is
  // queued before the first select.
  constexpr int kPerSource = 500;
  auto [tx0, rx0] = channel<int>(kPerSource);
  auto [tx1, rx1] = channel<int>(kPerSource);
  auto [tx2, rx2] = channel<int>(kPerSource);
  CancellationToken stop;
  for (int i = 0; i < kPerSource; ++i) {
    EXPECT_EQ(tx0.try_send(int(i)), TrySend::sent);
    EXPECT_EQ(tx1.try_send(int(i)), TrySend::sent);
    EXPECT_EQ(tx2.try_send(int(i)), TrySend::sent);
  }
  std::array<int, 3> next{0, 0, 0};
  int taken = 0;
  int token_wins = 0;
  bool offer_token = true;
  while (taken < 3 * kPerSource) {
    // 517 items taken means the first channel is empty and 17 have come from the second. The offer
    // flag then flips to false, so the next select still takes an item, and the one after it goes
    // to the token. If the token were offered every time, it would win every time and the loop
    // would not end.
    if (taken == kPerSource + 17) stop.cancel();
    // Once cancelled, the token (first in priority) is offered every other call.
    bool use_token = !stop.is_cancelled() || (offer_token = !offer_token);
    // Bounded, so a lost item fails the test instead of hanging it.
    auto waited = co_await with_timeout(10s, select(when(use_token, stop), rx0, rx1, rx2));
    if (!waited) {
      ADD_FAILURE() << "items lost: only " << taken << " of " << 3 * kPerSource << " arrived";
      break;
    }
    auto& ev = *waited;
    if (ev.index() == 0) {
      EXPECT_TRUE(stop.is_cancelled());
      ++token_wins;
      continue;
    }
    EXPECT_FALSE(use_token && stop.is_cancelled()) << "a ready token outranks every channel";
    std::size_t source = ev.index() - 1;
    // std::get needs an index known at compile time, so the runtime source number is matched case
    // by case. The channels sit one place higher in the variant because the token is at 0.
    std::optional<int> item;
    if (source == 0) item = std::get<1>(ev);
    if (source == 1) item = std::get<2>(ev);
    if (source == 2) item = std::get<3>(ev);
    EXPECT_TRUE(item.has_value());
    // An empty item becomes -1, which no expected value equals, so it fails the check and is never
    // dereferenced.
    EXPECT_EQ(item.value_or(-1), next[source]) << "source " << source;
    ++next[source];
    ++taken;
    // Priority: a lower-priority source is taken only once all higher ones are drained.
    for (std::size_t higher = 0; higher < source; ++higher) EXPECT_EQ(next[higher], kPerSource);
  }
  EXPECT_GT(token_wins, 0);
  EXPECT_EQ(next, (std::array<int, 3>{kPerSource, kPerSource, kPerSource}));
  EXPECT_EQ(rx0.size() + rx1.size() + rx2.size(), 0u);
}

TEST(Select, TakesExactlyOneItemInPriorityOrderWhenAllAreReady) { test::run_here(all_ready_priority_and_no_loss()); }

asio::awaitable<void> produce(Sender<int> tx, int count) {
  for (int i = 0; i < count; ++i) EXPECT_TRUE(co_await tx.send(int(i)));
}

asio::awaitable<std::array<int, 3>> drain_all(std::shared_ptr<std::array<Receiver<int>, 3>> rx) {
  std::array<int, 3> counts{0, 0, 0};
  std::array<int, 3> next{0, 0, 0};
  std::array<bool, 3> open{true, true, true};
  while (open[0] || open[1] || open[2]) {
    // A closed channel is ready straight away with an empty item. If it stayed enabled, it would
    // keep winning over the sources after it, so `open` takes it out of the select once its end
    // has been seen.
    auto waited =
        co_await with_timeout(10s, select(when(open[0], (*rx)[0]), when(open[1], (*rx)[1]), when(open[2], (*rx)[2])));
    if (!waited) {
      ADD_FAILURE() << "items lost: the sources stopped before closing";
      break;
    }
    auto& ev = *waited;
    std::size_t i = ev.index();
    std::optional<int> item = i == 0 ? std::get<0>(ev) : i == 1 ? std::get<1>(ev) : std::get<2>(ev);
    if (!item) {
      open[i] = false;
      continue;
    }
    EXPECT_EQ(*item, next[i]) << "source " << i;
    // Continues from the value received, so one gap is reported once and not again for every later
    // item.
    next[i] = *item + 1;
    ++counts[i];
  }
  co_return counts;
}

TEST(Select, ConcurrentProducersOnThreadsLoseNothing) {
  Runtime rt(RuntimeOptions{.io_threads = 4});
  constexpr int kItems = 3000;
  auto rx = std::make_shared<std::array<Receiver<int>, 3>>();
  std::vector<Sender<int>> senders;
  for (auto& r : *rx) {
    auto [tx, one] = channel<int>(3);
    r = std::move(one);
    senders.push_back(std::move(tx));
  }
  // Each producer gets its channel's only sender, so the channel closes when that coroutine is
  // finished. This is how `drain_all` learns that a source has ended.
  for (auto& tx : senders) asio::co_spawn(rt.make_strand(), produce(std::move(tx), kItems), asio::detached);
  senders.clear();
  EXPECT_EQ(rt.block_on(drain_all(rx)), (std::array<int, 3>{kItems, kItems, kItems}));
}

asio::awaitable<void> cancelled_select_takes_nothing(ManualTime* time) {
  auto ex = co_await asio::this_coro::executor;
  auto [tx_a, rx_a] = channel<int>(4);
  auto [tx_b, rx_b] = channel<int>(4);

  // Withdrawn by a deadline: nothing was ready, nothing is consumed later.
  test::Probe<Result<std::variant<std::optional<int>, std::optional<int>>>> none;
  test::spawn_probe(ex, with_timeout(2ms, select(rx_a, rx_b)), none);
  co_await time->advance(2ms);
  // The probe's value is set because the coroutine returned normally; the Result inside it holds
  // the timeout error.
  EXPECT_TRUE(none.done && none.value && !*none.value && none.value->error().is(ErrorKind::timed_out));
  EXPECT_EQ(tx_a.try_send(1), TrySend::sent);
  // A select still registered on the channel could take this item, and try_recv() would then find
  // nothing.
  EXPECT_EQ(rx_a.try_recv(), 1) << "a withdrawn select leaves later items alone";

  // Withdrawn by per-operation cancellation while parked.
  test::Probe<std::variant<std::optional<int>, std::optional<int>>> probe;
  test::spawn_probe(ex, select(rx_a, rx_b), probe);
  co_await test::settle();
  probe.signal.emit(asio::cancellation_type::terminal);
  co_await test::settle();
  EXPECT_TRUE(probe.aborted());
  EXPECT_EQ(tx_b.try_send(2), TrySend::sent);
  // Gives a waiter wrongly left behind the chance to run and take the item before the check.
  co_await test::settle();
  EXPECT_EQ(rx_b.try_recv(), 2);
}

TEST(Select, CancelledSelectConsumesNothing) { test::run_on_manual_time(cancelled_select_takes_nothing); }

asio::awaitable<int> finish_soon() {
  co_await test::sleep_for(1ms);
  co_return 9;
}

asio::awaitable<void> mixed_sources() {
  auto ex = co_await asio::this_coro::executor;
  auto [reply_tx, reply_rx] = oneshot<std::string>();
  auto [cfg_tx, cfg_rx] = watch<int>(0);
  auto [cmd_tx, cmd_rx] = channel<int>(1);
  CancellationToken stop;
  auto task = spawn(ex, finish_soon());

  // Nothing ready but the task: it wins once it ends.
  auto first = co_await select(stop, reply_rx, cfg_rx, cmd_rx, task);
  EXPECT_EQ(first.index(), 4u);
  // EXPECT_EQ lets the test go on after a mismatch, and std::get throws on the wrong alternative,
  // so the index is tested again.
  if (first.index() == 4) {
    EXPECT_EQ(std::get<4>(first), 9);
  }

  cfg_tx.send(3);
  EXPECT_TRUE(cmd_tx.try_send(7) == TrySend::sent);
  // The watch and the channel are both ready. The watch wins by position, and the 7 must stay
  // queued for the next select. `ev` can be reused below because the same four sources give the
  // same variant type.
  auto ev = co_await select(stop, reply_rx, cfg_rx, cmd_rx);
  EXPECT_EQ(ev.index(), 2u) << "the watch outranks the channel";
  EXPECT_EQ(cfg_rx.borrow(), 3);
  ev = co_await select(stop, reply_rx, cfg_rx, cmd_rx);
  EXPECT_EQ(ev.index(), 3u) << "the change was marked seen";
  if (ev.index() == 3) {
    EXPECT_EQ(std::get<3>(ev), 7);
  }

  { auto dropped = std::move(reply_tx); }
  ev = co_await select(stop, reply_rx, cfg_rx, cmd_rx);
  EXPECT_EQ(ev.index(), 1u);
  if (ev.index() == 1) {
    EXPECT_EQ(std::get<1>(ev), std::nullopt) << "a dropped reply sender is reported";
  }

  stop.cancel();
  // The token is listed first, so it wins whatever else is ready.
  ev = co_await select(stop, reply_rx, cfg_rx, cmd_rx);
  EXPECT_EQ(ev.index(), 0u);
}

TEST(Select, MixesChannelOneshotWatchTokenAndTaskSources) { test::run_here(mixed_sources()); }

// Woken from another thread while parked, repeatedly.
asio::awaitable<int> wait_for_wakes(std::shared_ptr<Receiver<int>> rx, CancellationToken stop) {
  int got = 0;
  for (;;) {
    auto ev = co_await select(stop, *rx);
    // The token outranks the channel, so it can win while the last item is still buffered. The
    // loop after this one collects that item; without it the total could fall one short.
    if (ev.index() == 0) break;
    if (std::get<1>(ev)) ++got;
  }
  while (rx->try_recv()) ++got;
  co_return got;
}

TEST(Select, ParkedSelectIsWokenFromOtherThreads) {
  Runtime rt(RuntimeOptions{.io_threads = 2});
  auto [tx, rx_owned] = channel<int>(1);
  auto rx = std::make_shared<Receiver<int>>(std::move(rx_owned));
  CancellationToken stop;
  constexpr int kItems = 2000;
  std::thread producer([tx = std::move(tx), stop] {
    // `i` advances only when an item was accepted. On a full buffer the loop tries again with a
    // fresh copy, so exactly kItems go in.
    for (int i = 0; i < kItems;) {
      int v = i;
      if (tx.try_send(std::move(v)) == TrySend::sent) ++i;
    }
    // Comes after the last successful send, so by the time the receiver sees the token, all items
    // have been either received or buffered.
    stop.cancel();
  });
  EXPECT_EQ(rt.block_on(wait_for_wakes(rx, stop)), kItems);
  producer.join();
}

}  // namespace
}  // namespace ostrel::async
