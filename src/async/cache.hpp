// A bounded concurrent in-memory cache with expiry and shared loads.
//
//   async::Cache<ActorKey, GatewayOwner> owners({.max_entries = 100000,
//                                                .expiry = 5s,
//                                                .policy = async::CacheExpiry::time_to_live,
//                                                .now = monotonic});
//   Result<GatewayOwner> owner = co_await owners.get_or_insert(key, [&] { return claim(key); });
//
// Entries live in shards, each a map behind its own mutex that is held only
// for map work, never across a wait. Every entry expires by one rule:
//   time_to_live: `expiry` after it was inserted, however often it is read;
//   time_to_idle: `expiry` after it was last read or inserted.
// An entry is gone at its expiry instant itself. Time is read from the
// injected monotonic source. When a shard is full, an insert first drops its
// expired entries and then its entry that expires soonest; so the cache
// never holds more than `max_entries`. Housekeeping happens inside the
// operations: there is no timer and no thread of its own.
//
// get_or_insert: a live entry answers at once. On a miss the first caller
// runs the computation; concurrent misses for the same key wait for it and
// all receive its outcome. A value is inserted; a failure is handed to the
// waiters of that computation but never stored, so the next call computes
// again. A waiter that is cancelled (Asio per-operation cancellation, any
// type) leaves alone; the others keep waiting. When the computing caller
// itself ends without an outcome (it is cancelled, or its computation
// throws), the waiters compute again, one of them in its place.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "async/detail/wait_queue.hpp"
#include "core/error.hpp"

namespace ostrel::async {

enum class CacheExpiry { time_to_live, time_to_idle };

struct CacheSettings {
  std::size_t max_entries = 10000;  // at least 1
  std::chrono::steady_clock::duration expiry = std::chrono::seconds(60);
  CacheExpiry policy = CacheExpiry::time_to_live;
  // The monotonic source of expiry; steady_clock when empty.
  std::function<std::chrono::steady_clock::time_point()> now;
};

namespace detail {
// How many shards a cache of `max_entries` uses: one per 1024 entries, at
// most 16, at least 1; so a small cache is one exact table.
std::size_t cache_shard_count(std::size_t max_entries);
}  // namespace detail

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class Cache {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit Cache(CacheSettings settings)
      : settings_(std::move(settings)),
        shards_(detail::cache_shard_count(std::max<std::size_t>(settings_.max_entries, 1))) {
    if (settings_.max_entries == 0) settings_.max_entries = 1;
    if (!settings_.now) settings_.now = [] { return std::chrono::steady_clock::now(); };
    const std::size_t n = shards_.size();
    for (std::size_t i = 0; i < n; ++i) {
      // The first shards take the remainder, so the capacities add up.
      shards_[i].capacity = settings_.max_entries / n + (i < settings_.max_entries % n ? 1 : 0);
    }
  }

  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The live value of `key` (a read: time to idle starts again).
  std::optional<V> get(const K& key) {
    Shard& shard = shard_of(key);
    const TimePoint now = settings_.now();
    std::lock_guard lock(shard.mu);
    expire_locked(shard, now);
    return read_locked(shard, key, now);
  }

  // Stores `value` under `key`, replacing a value already there.
  void insert(K key, V value) {
    Shard& shard = shard_of(key);
    const TimePoint now = settings_.now();
    std::lock_guard lock(shard.mu);
    expire_locked(shard, now);
    store_locked(shard, std::move(key), std::move(value), now);
  }

  // Drops the value of `key`, if any. A computation in flight is not
  // affected: its value is still stored when it ends.
  void remove(const K& key) {
    Shard& shard = shard_of(key);
    std::lock_guard lock(shard.mu);
    auto it = shard.entries.find(key);
    if (it == shard.entries.end()) return;
    shard.order.erase(it->second.pos);
    shard.entries.erase(it);
  }

  // The entries held now, expired ones not yet dropped included.
  std::size_t size() const {
    std::size_t total = 0;
    for (const Shard& shard : shards_) {
      std::lock_guard lock(shard.mu);
      total += shard.entries.size();
    }
    return total;
  }

  using Compute = std::function<asio::awaitable<Result<V>>()>;

  // The live value of `key`, or the outcome of `compute()` as the file
  // comment describes. `compute` is called at most once, and only by the
  // caller that runs the computation.
  asio::awaitable<Result<V>> get_or_insert(K key, Compute compute) {
    Shard& shard = shard_of(key);
    for (;;) {
      std::shared_ptr<Flight> flight;
      bool mine = false;
      {
        const TimePoint now = settings_.now();
        std::lock_guard lock(shard.mu);
        expire_locked(shard, now);
        if (std::optional<V> hit = read_locked(shard, key, now)) co_return std::move(*hit);
        auto it = shard.flights.find(key);
        if (it != shard.flights.end()) {
          flight = it->second;
        } else {
          flight = std::make_shared<Flight>();
          shard.flights.emplace(key, flight);
          mine = true;
        }
      }
      if (!mine) {
        std::optional<Result<V>> outcome = co_await wait_for(flight);
        if (outcome) co_return std::move(*outcome);
        continue;  // the computing caller left without an outcome
      }
      // This caller computes. Leaving without an outcome (cancellation, an
      // exception, a destroyed frame) hands the computation to the waiters.
      FlightGuard guard{this, &shard, &key, flight};
      Result<V> outcome = co_await compute();
      guard.finish(outcome);
      co_return outcome;
    }
  }

 private:
  struct Entry {
    V value;
    TimePoint touched;  // inserted (time to live) or last read (time to idle)
    typename std::list<const K*>::iterator pos;
  };
  // One computation in flight; its waiters get its outcome, or nothing when
  // it was abandoned.
  struct Flight {
    std::mutex mu;
    bool ended = false;                              // GUARDED_BY(mu)
    std::optional<Result<V>> outcome;                // GUARDED_BY(mu); none: abandoned
    detail::WaitQueue<std::optional<Result<V>>> waiters;  // GUARDED_BY(mu)
  };
  struct Shard {
    mutable std::mutex mu;
    std::size_t capacity = 1;
    std::unordered_map<K, Entry, Hash, Eq> entries;  // GUARDED_BY(mu)
    // Keys by expiry, soonest first (the map's nodes keep their addresses).
    std::list<const K*> order;                        // GUARDED_BY(mu)
    std::unordered_map<K, std::shared_ptr<Flight>, Hash, Eq> flights;  // GUARDED_BY(mu)
  };

  struct FlightGuard {
    Cache* cache;
    Shard* shard;
    const K* key;
    std::shared_ptr<Flight> flight;
    bool done = false;

    void finish(const Result<V>& outcome) {
      done = true;
      cache->end_flight(*shard, *key, flight, outcome);
    }
    ~FlightGuard() {
      if (!done) cache->end_flight(*shard, *key, flight, std::nullopt);
    }
  };

  Shard& shard_of(const K& key) { return shards_[Hash{}(key) % shards_.size()]; }

  bool expired(const Entry& entry, TimePoint now) const { return now >= entry.touched + settings_.expiry; }

  // Drops the expired entries at the front of the order. REQUIRES: shard.mu.
  void expire_locked(Shard& shard, TimePoint now) {
    while (!shard.order.empty()) {
      auto it = shard.entries.find(*shard.order.front());
      if (!expired(it->second, now)) break;
      shard.order.pop_front();
      shard.entries.erase(it);
    }
  }

  // REQUIRES: shard.mu.
  std::optional<V> read_locked(Shard& shard, const K& key, TimePoint now) {
    auto it = shard.entries.find(key);
    if (it == shard.entries.end()) return std::nullopt;
    if (expired(it->second, now)) {
      shard.order.erase(it->second.pos);
      shard.entries.erase(it);
      return std::nullopt;
    }
    if (settings_.policy == CacheExpiry::time_to_idle) {
      it->second.touched = now;
      shard.order.splice(shard.order.end(), shard.order, it->second.pos);
    }
    return it->second.value;
  }

  // REQUIRES: shard.mu, and expire_locked has run.
  void store_locked(Shard& shard, K key, V value, TimePoint now) {
    auto it = shard.entries.find(key);
    if (it != shard.entries.end()) {
      it->second.value = std::move(value);
      it->second.touched = now;
      shard.order.splice(shard.order.end(), shard.order, it->second.pos);
      return;
    }
    while (shard.entries.size() >= shard.capacity && !shard.order.empty()) {
      shard.entries.erase(*shard.order.front());
      shard.order.pop_front();
    }
    auto [placed, inserted] = shard.entries.emplace(std::move(key), Entry{std::move(value), now, {}});
    (void)inserted;
    placed->second.pos = shard.order.insert(shard.order.end(), &placed->first);
  }

  void end_flight(Shard& shard, const K& key, const std::shared_ptr<Flight>& flight,
                  const std::optional<Result<V>>& outcome) {
    {
      const TimePoint now = settings_.now();
      std::lock_guard lock(shard.mu);
      auto it = shard.flights.find(key);
      if (it != shard.flights.end() && it->second == flight) shard.flights.erase(it);
      if (outcome && outcome->has_value()) {
        expire_locked(shard, now);
        store_locked(shard, key, **outcome, now);
      }
    }
    std::lock_guard lock(flight->mu);
    flight->ended = true;
    flight->outcome = outcome;
    flight->waiters.wake_all(outcome);
  }

  static asio::awaitable<std::optional<Result<V>>> wait_for(std::shared_ptr<Flight> flight) {
    using Out = std::optional<Result<V>>;
    return detail::park<Out>(
        std::move(flight), std::monostate{},
        [](Flight& f, std::monostate&) -> std::optional<Out> {
          if (!f.ended) return std::nullopt;
          return Out(f.outcome);
        },
        [](Flight& f) -> detail::WaitQueue<Out>& { return f.waiters; }, detail::NoCancelHook{});
  }

  CacheSettings settings_;
  std::vector<Shard> shards_;
};

}  // namespace ostrel::async
