/*
 * Exercises a bounded cache with expiry, both as plain storage and as a way to share one
 * computation among callers that miss the same key. Expiry tests move a hand-driven clock, so
 * exact instants can be checked without sleeping. The coroutine tests hold computations at a gate,
 * let the other callers queue up behind them, then open the gate or cancel someone and look at who
 * got which value. The last test repeats the sharing on several real threads.
 */
#include "async/cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "async/runtime.hpp"
#include "support/gate.hpp"
#include "test_util.hpp"

namespace ostrel::async {
namespace {
namespace cache_test {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

// A monotonic source the test moves by hand.
struct HandClock {
  TimePoint at = TimePoint(std::chrono::hours(1));
  // The returned function points back at this object, so the clock must stay in place and outlive
  // every cache built on it. The tests declare it before their caches for that reason.
  std::function<TimePoint()> source() {
    return [this] { return at; };
  }
};

CacheSettings settings_of(std::size_t max, std::chrono::seconds expiry, CacheExpiry policy, HandClock& clock) {
  return CacheSettings{.max_entries = max, .expiry = expiry, .policy = policy, .now = clock.source()};
}

TEST(Cache, HoldsAtMostItsBoundDroppingWhatExpiresSoonest) {
  HandClock clock;
  Cache<int, std::string> ttl(settings_of(3, 60s, CacheExpiry::time_to_live, clock));
  // Keys 1 to 5 go in at seconds 0 to 4 and expire at 60 to 64. With room for three, inserting 4
  // drops 1 and inserting 5 drops 2.
  for (int k = 1; k <= 5; ++k) {
    ttl.insert(k, std::to_string(k));
    clock.at += 1s;
  }
  EXPECT_EQ(ttl.size(), 3u);
  EXPECT_FALSE(ttl.get(1));
  EXPECT_FALSE(ttl.get(2));
  EXPECT_EQ(ttl.get(3), "3") << "reads do not keep an entry under time to live";
  // Key 3 was read a moment ago but still expires first, at 62 s, so it makes room.
  ttl.insert(6, "6");
  EXPECT_FALSE(ttl.get(3));
  EXPECT_EQ(ttl.get(4), "4");

  Cache<int, std::string> tti(settings_of(3, 60s, CacheExpiry::time_to_idle, clock));
  for (int k = 1; k <= 3; ++k) tti.insert(k, std::to_string(k));
  // Without this step, reading key 1 would give it the same expiry as 2 and 3. Now it expires a
  // second after them, and key 2 goes first.
  clock.at += 1s;
  EXPECT_EQ(tti.get(1), "1");  // now read last
  tti.insert(4, "4");
  EXPECT_EQ(tti.get(1), "1");
  EXPECT_FALSE(tti.get(2)) << "the entry idle longest goes";
  EXPECT_EQ(tti.size(), 3u);

  // A sharded cache keeps the bound too.
  Cache<int, int> big(settings_of(5000, 60s, CacheExpiry::time_to_live, clock));
  for (int k = 0; k < 20000; ++k) big.insert(k, k);
  // An upper bound only: a cache split into shards may hold fewer entries than its total allows.
  EXPECT_LE(big.size(), 5000u);
  EXPECT_EQ(big.get(19999), 19999);
}

TEST(Cache, TimeToLiveCountsFromTheInsertTimeToIdleFromTheLastRead) {
  HandClock clock;
  const TimePoint start = clock.at;
  struct Step {
    std::chrono::milliseconds at;
    bool ttl_present;
    bool tti_present;
  };
  // Both caches hold one entry inserted at 0 with an expiry of 5 s, and are
  // read at each step.
  const Step steps[] = {
      {3000ms, true, true},   // the idle entry's 5 s now count from 3 s
      {4999ms, true, true},
      {5000ms, false, true},  // gone at its expiry instant itself
      {7999ms, false, true},
      {12999ms, false, false},  // 5 s after the read at 7.999 s
  };
  Cache<std::string, int> ttl(settings_of(10, 5s, CacheExpiry::time_to_live, clock));
  Cache<std::string, int> tti(settings_of(10, 5s, CacheExpiry::time_to_idle, clock));
  ttl.insert("k", 1);
  tti.insert("k", 1);
  for (const Step& step : steps) {
    // Set from the start, not added to the last step. Each successful read of the idle cache moves
    // its expiry: the read at 3 s to 8 s, the one at 5 s to 10 s, the one at 7.999 s to 12.999 s,
    // which is the instant of the last step.
    clock.at = start + step.at;
    EXPECT_EQ(ttl.get("k").has_value(), step.ttl_present) << step.at.count();
    EXPECT_EQ(tti.get("k").has_value(), step.tti_present) << step.at.count();
  }
  EXPECT_EQ(ttl.size(), 0u) << "expired entries are dropped by the reads";

  // Replacing an entry starts its time again.
  clock.at = start;
  ttl.insert("r", 1);
  clock.at = start + 4s;
  // The first value would have expired at 5 s. Replacing it at 4 s moves the expiry to 9 s, so the
  // read at 8 s still finds the new one.
  ttl.insert("r", 2);
  clock.at = start + 8s;
  EXPECT_EQ(ttl.get("r"), 2);
}

// One computation: counts itself, waits for the gate, then yields `value`
// (a negative one is a failure).
asio::awaitable<Result<int>> gated(std::atomic<int>* calls, testing::Gate* gate, int value) {
  // Counted before the wait, so a test can see how many computations have started while the gate
  // is still closed.
  calls->fetch_add(1);
  co_await gate->wait();
  if (value < 0) co_return fail("claim failed", ErrorKind::unavailable);
  co_return value;
}

asio::awaitable<Result<int>> lookup(Cache<std::string, int>* cache, std::atomic<int>* calls, testing::Gate* gate,
                                    int value) {
  // The function runs only if this caller ends up computing. Callers pass different values, so the
  // result shows whose computation was used. It captures copies of the pointers and the value, and
  // what they point to must outlive the lookup.
  co_return co_await cache->get_or_insert("k", [=] { return gated(calls, gate, value); });
}

asio::awaitable<void> failures_are_shared_and_never_stored() {
  auto ex = co_await asio::this_coro::executor;
  HandClock clock;
  Cache<std::string, int> cache(settings_of(10, 5s, CacheExpiry::time_to_live, clock));
  std::atomic<int> calls{0};
  testing::Gate failing;
  // Each probe is allocated separately because the spawned lookup keeps using it by reference, and
  // a growing vector would move probes stored directly in it.
  std::vector<std::unique_ptr<test::Probe<Result<int>>>> probes;
  for (int i = 0; i < 3; ++i) {
    probes.push_back(std::make_unique<test::Probe<Result<int>>>());
    test::spawn_probe(ex, lookup(&cache, &calls, &failing, -1), *probes.back());
  }
  co_await test::settle();
  EXPECT_EQ(calls.load(), 1) << "concurrent misses share one computation";
  failing.open();
  co_await test::settle();
  for (auto& probe : probes) {
    EXPECT_TRUE(probe->done && probe->value);
    if (probe->value) {
      EXPECT_FALSE(probe->value->has_value());
      if (!probe->value->has_value()) {
        EXPECT_EQ(probe->value->error().to_string(), "claim failed");
      }
    }
  }
  EXPECT_EQ(cache.size(), 0u);

  testing::Gate open;
  open.open();
  Result<int> retried = co_await lookup(&cache, &calls, &open, 7);
  EXPECT_EQ(retried, 7);
  EXPECT_EQ(calls.load(), 2) << "the failure was not stored";
  // Asks for 8 but gets the stored 7, so this caller's function was never run.
  Result<int> cached = co_await lookup(&cache, &calls, &open, 8);
  EXPECT_EQ(cached, 7);
  EXPECT_EQ(calls.load(), 2);
}

TEST(Cache, AFailedComputationReachesItsWaitersAndIsComputedAgain) {
  test::run_here(failures_are_shared_and_never_stored());
}

asio::awaitable<void> cancelled_callers() {
  auto ex = co_await asio::this_coro::executor;
  HandClock clock;
  Cache<std::string, int> cache(settings_of(10, 5s, CacheExpiry::time_to_live, clock));
  std::atomic<int> calls{0};

  // A waiter cancelled while another computes leaves; the others get the value.
  testing::Gate gate;
  test::Probe<Result<int>> computing, leaving, staying;
  test::spawn_probe(ex, lookup(&cache, &calls, &gate, 1), computing);
  // Lets the first lookup reach the gate and become the one computing; the next two then join as
  // waiters.
  co_await test::settle();
  test::spawn_probe(ex, lookup(&cache, &calls, &gate, 2), leaving);
  test::spawn_probe(ex, lookup(&cache, &calls, &gate, 3), staying);
  co_await test::settle();
  leaving.signal.emit(asio::cancellation_type::terminal);
  co_await test::settle();
  EXPECT_TRUE(leaving.done && leaving.aborted());
  EXPECT_FALSE(staying.done);
  gate.open();
  co_await test::settle();
  EXPECT_TRUE(computing.value && *computing.value == 1);
  EXPECT_TRUE(staying.value && *staying.value == 1);
  EXPECT_EQ(calls.load(), 1);

  // The computing caller cancelled: a waiter computes in its place.
  cache.remove("k");
  // The first gate is never opened, so the computing caller can end only by being cancelled. The
  // waiter's gate is already open: once it takes over, nothing holds it back.
  testing::Gate never, open;
  open.open();
  test::Probe<Result<int>> abandoned, successor;
  test::spawn_probe(ex, lookup(&cache, &calls, &never, 4), abandoned);
  co_await test::settle();
  test::spawn_probe(ex, lookup(&cache, &calls, &open, 5), successor);
  co_await test::settle();
  // Still waiting although its own gate is open, which shows that it hasn't started a computation
  // of its own.
  EXPECT_FALSE(successor.done);
  abandoned.signal.emit(asio::cancellation_type::terminal);
  co_await test::settle();
  EXPECT_TRUE(abandoned.done && abandoned.aborted());
  EXPECT_TRUE(successor.value && *successor.value == 5);
  // One from the first half, one abandoned, one by the successor.
  EXPECT_EQ(calls.load(), 3);
  EXPECT_EQ(cache.get("k"), 5);
}

TEST(Cache, ACancelledCallerLeavesTheComputationToTheOthers) { test::run_here(cancelled_callers()); }

// Yields a few times on its way, so computations of other threads overlap.
asio::awaitable<Result<int>> counted(std::atomic<int>* calls, int key) {
  calls[key].fetch_add(1);
  co_await testing::settle(5);
  co_return key * 10;
}

asio::awaitable<Result<int>> threaded_lookup(Cache<int, int>* cache, std::atomic<int>* calls, int key) {
  co_return co_await cache->get_or_insert(key, [=] { return counted(calls, key); });
}

TEST(Cache, ConcurrentMissesOnManyThreadsComputeEachKeyOnce) {
  constexpr int kKeys = 8;
  constexpr int kCallers = 40;
  Runtime runtime({.io_threads = 4});
  // Room for 100 entries and an hour of expiry mean that none of the eight keys is evicted or
  // expires during the test, so a second computation could only come from a failure to share.
  Cache<int, int> cache(CacheSettings{.max_entries = 100, .expiry = std::chrono::hours(1)});
  std::atomic<int> calls[kKeys];
  for (auto& c : calls) c = 0;
  std::vector<std::future<Result<int>>> results;
  for (int i = 0; i < kCallers; ++i) {
    for (int key = 0; key < kKeys; ++key) {
      // Each of the 320 lookups gets its own strand, so they can run in parallel on the four
      // threads. Keys go round in order, which makes result i belong to key i % 8.
      results.push_back(
          asio::co_spawn(runtime.make_strand(), threaded_lookup(&cache, calls, key), asio::use_future));
    }
  }
  for (std::size_t i = 0; i < results.size(); ++i) {
    // Waiting on every future also keeps the cache and the counters alive until the last lookup
    // has finished with them.
    Result<int> got = results[i].get();
    EXPECT_EQ(got, static_cast<int>(i % kKeys) * 10);
  }
  for (int key = 0; key < kKeys; ++key) EXPECT_EQ(calls[key].load(), 1) << key;
  EXPECT_EQ(cache.size(), static_cast<std::size_t>(kKeys));
}

}  // namespace cache_test
}  // namespace
}  // namespace ostrel::async
