/*
 * Checks how a per-actor list of waiting operations behaves through the guards that wait()
 * returns. An entry appears with its guard, can be marked running, and goes when the guard is
 * destroyed. inventory() gives the current listing, while changes() gives a subscription whose
 * changed() reports later modifications and, in the end, closing. The helpers layout() and
 * poll_changed() turn these two views into values that a test can compare; the last two tests add
 * real threads.
 */
#include "host/queues.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace ostrel::host {
namespace {

using actor::ActorKey;

const ActorKey kA{"p", "n", "a"};
const ActorKey kB{"p", "n", "b"};

// The inventory as "actor:operation,operation;..." for compact comparisons.
std::string layout(const ActorQueues& queues) {
  std::string out;
  for (const auto& entry : queues.inventory()) {
    if (!out.empty()) out += ";";
    out += entry.actor.actor_id + ":";
    for (std::size_t i = 0; i < entry.waiting.size(); ++i) out += (i ? "," : "") + entry.waiting[i].operation;
  }
  return out;
}

// Whether changed() completes without waiting: true (change), false
// (closed), or nullopt when it would block.
std::optional<bool> poll_changed(QueueChanges& changes) {
  // The context is private and nothing else runs it, so the coroutine advances only inside the
  // poll() calls below.
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, changes.changed(), boost::asio::use_future);
  for (int i = 0; i < 10; ++i) {
    // poll() leaves the context stopped once it runs out of work, and a stopped context runs
    // nothing more until restart().
    io.restart();
    io.poll();
  }
  // A get() on a pending future would block forever here, because no thread runs the context any
  // more.
  if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    io.stop();
    return std::nullopt;
  }
  return future.get();
}

TEST(ActorQueuesTest, EntriesKeepTheirOrder) {
  ActorQueues queues;
  auto a1 = queues.wait(kA, "increment");
  auto b1 = queues.wait(kB, "activate");
  auto a2 = queues.wait(kA, "onMessage");
  EXPECT_EQ(layout(queues), "a:increment,onMessage;b:activate");
  {
    // a1 itself lives until the test ends, so the entry must go with the guard it was moved into,
    // at the closing brace.
    auto moved = std::move(a1);
  }
  EXPECT_EQ(layout(queues), "a:onMessage;b:activate");
  {
    auto moved = std::move(a2);
  }
  EXPECT_EQ(layout(queues), "b:activate");
  auto a3 = queues.wait(kA, "onConnect");  // behind the actors that kept waiting
  EXPECT_EQ(layout(queues), "b:activate;a:onConnect");
  {
    auto moved_b = std::move(b1);
    auto moved_a = std::move(a3);
  }
  EXPECT_TRUE(queues.inventory().empty());
}

TEST(ActorQueuesTest, ARunningOperationStaysListedMarkedUntilItsGuardGoes) {
  ActorQueues queues;
  auto running = queues.wait(kA, "hang");
  auto next = queues.wait(kA, "increment");
  // Subscribed after both wait() calls, so that only mark_running() can be the change seen below.
  QueueChanges changes = queues.changes();
  running.mark_running();
  EXPECT_EQ(poll_changed(changes), std::optional<bool>(true));
  auto inventory = queues.inventory();
  ASSERT_EQ(inventory.size(), 1u);
  ASSERT_EQ(inventory[0].waiting.size(), 2u);
  EXPECT_TRUE(inventory[0].waiting[0].running);
  EXPECT_FALSE(inventory[0].waiting[1].running);
  { auto done = std::move(running); }
  EXPECT_EQ(layout(queues), "a:increment");
}

TEST(ActorQueuesTest, IdsAreFreshVersion4Uuids) {
  ActorQueues queues;
  std::set<std::string> ids;
  std::vector<WaitingRequest> guards;
  // The guards are kept because a dropped one would take its entry along; the entries must also
  // survive the vector moving its elements as it grows.
  for (int i = 0; i < 50; ++i) guards.push_back(queues.wait(kA, "m"));
  const auto inventory = queues.inventory();
  for (const auto& op : inventory[0].waiting) {
    EXPECT_EQ(op.id.size(), 36u);
    // In the 8-4-4-4-12 layout, index 14 opens the third group and holds the version, and index 19
    // opens the fourth and holds the variant, whose leading bits 10 allow only 8, 9, a or b.
    EXPECT_EQ(op.id[14], '4');
    EXPECT_EQ(op.id[8], '-');
    EXPECT_NE(std::string("89ab").find(op.id[19]), std::string::npos);
    for (char c : op.id) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << op.id;
    ids.insert(op.id);
  }
  EXPECT_EQ(ids.size(), 50u);
  // Guards and entries share one order, so the fourth guard carries the id of the fourth entry.
  EXPECT_EQ(guards[3].id(), queues.inventory()[0].waiting[3].id);
}

TEST(ActorQueuesTest, SubscriptionsSeeOnlyLaterChangesAndCoalesce) {
  ActorQueues queues;
  std::optional<WaitingRequest> first(queues.wait(kA, "m1"));
  first.reset();
  auto again = queues.wait(kA, "m2");
  // The first wait, its removal and the second wait count one each: 1 + 1 + 1 = 3.
  EXPECT_EQ(queues.version(), 3u);

  auto changes = queues.changes();
  EXPECT_EQ(poll_changed(changes), std::nullopt) << "earlier modifications do not wake it";
  auto one = queues.wait(kB, "x");
  auto two = queues.wait(kB, "y");
  EXPECT_EQ(poll_changed(changes), true);
  EXPECT_EQ(poll_changed(changes), std::nullopt) << "two modifications are one change";
  EXPECT_EQ(layout(queues), "a:m2;b:x,y");
  EXPECT_FALSE(changes.is_closed());
}

TEST(ActorQueuesTest, ClosedWhenTheQueuesAndEveryGuardAreGone) {
  // The optional lets the test destroy the queues while a guard is still alive.
  std::optional<ActorQueues> queues(std::in_place);
  auto changes = queues->changes();
  std::optional<WaitingRequest> guard(queues->wait(kA, "m"));
  // Uses up the change made by wait(), so that the later polls show only what the two resets do.
  EXPECT_EQ(poll_changed(changes), true);
  queues.reset();
  EXPECT_FALSE(changes.is_closed()) << "a guard keeps the cell";
  EXPECT_EQ(poll_changed(changes), std::nullopt);
  guard.reset();
  EXPECT_TRUE(changes.is_closed());
  // A change not yet seen is reported before closing is: the first poll gives true, and only the
  // next gives false.
  EXPECT_EQ(poll_changed(changes), true) << "the removal is a change";
  EXPECT_EQ(poll_changed(changes), false);
}

TEST(ActorQueuesTest, AWaitingSubscriberWakesOnTheNextChange) {
  ActorQueues queues;
  auto changes = queues.changes();
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, changes.changed(), boost::asio::use_future);
  // Started after co_spawn, since run() returns at once on a context without work. Whether the
  // coroutine or wait() below gets there first does not matter, because the subscription is older
  // than both.
  std::thread runner([&] { io.run(); });
  auto guard = queues.wait(kA, "m");
  EXPECT_TRUE(future.get());
  runner.join();
}

TEST(ActorQueuesTest, ConcurrentWaitersAndReaders) {
  ActorQueues queues;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      // An actor without entries must not be listed at any moment, even between the removal of one
      // guard and the next wait().
      for (const auto& entry : queues.inventory()) EXPECT_FALSE(entry.waiting.empty());
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      // Four writers share two keys, a0 and a1, so that each key is changed by two threads at
      // once.
      const ActorKey key{"p", "n", "a" + std::to_string(t % 2)};
      for (int i = 0; i < 200; ++i) {
        auto guard = queues.wait(key, "m");
        auto second = queues.wait(key, "n");
      }
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_TRUE(queues.inventory().empty());
  // Each round makes two additions and two removals, so 4 threads * 200 rounds * 4 changes = 3200.
  EXPECT_EQ(queues.version(), 4u * 200 * 4);
}

}  // namespace
}  // namespace ostrel::host
