// The writer and store tests' common ground: two in-memory zones, a log over
// them and the fault-injecting directory bucket, and a store over that log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/cancel.hpp"
#include "async/time.hpp"
#include "bucket/rapid/names.hpp"
#include "bucket/rapid/standard.hpp"
#include "bucket/rapid/storage.hpp"
#include "bucket/rapid/store.hpp"
#include "bucket/store_fixture.hpp"
#include "support/memory_zone.hpp"
#include "support/settle.hpp"
#include "support/snapshot_chain.hpp"
#include "walship/compaction.hpp"

namespace ostrel::bucket::rapid::test {

class RapidStoreFixture : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    fresh();
  }
  // New zones, log and store over the same bucket.
  void fresh() {
    zone_a = std::make_shared<testing::MemoryZone>("projects/_/buckets/zone-a");
    zone_b = std::make_shared<testing::MemoryZone>("projects/_/buckets/zone-b");
    log = log_over(faults_);
    store = std::make_shared<RapidSnapshots>(log, async::CancellationToken());
  }
  // A log over the same zones and `bucket`, with nothing remembered; its
  // compactor the in-process one unless given.
  std::shared_ptr<LogStorage> log_over(std::shared_ptr<const Bucket> bucket,
                                       std::shared_ptr<walship::TxfCompactor> compactor = nullptr) const {
    if (!compactor) compactor = std::make_shared<walship::InProcessCompactor>();
    return std::make_shared<LogStorage>(LogStorageParts{
        .zones = {zone_a, zone_b},
        .bucket = bucket,
        .standard = std::make_shared<standard::GcsSnapshots>(bucket),
        .compactor = std::move(compactor),
        .batch_bytes = 1 << 20,
        .batch_interval_ms = 10000,
    });
  }
  boost::asio::awaitable<Status> put(std::uint64_t v) { co_return co_await store->put(key(v), snap(v)); }
  // Lets background tasks run until `done` holds (no simulated time passes).
  // Some of that work is file I/O on the blocking pool's threads, which takes
  // real time however the machine is loaded: the wait is bounded only so that
  // a hang fails, and it stops spinning once the other work is slow to come.
  static boost::asio::awaitable<void> settle(async::ManualTime* time, const std::function<bool()>& done) {
    co_await testing::settle_until(done, [time] { return time->advance(std::chrono::milliseconds(0)); });
    EXPECT_TRUE(done());
  }
  std::string key(std::uint64_t v) const { return chain.key(v); }
  payload::Bytes snap(std::uint64_t v) const { return testing::snapshot_bytes(stream, v); }
  std::string flat(const std::string& k) const { return object_name(k).value(); }

  std::shared_ptr<testing::MemoryZone> zone_a, zone_b;
  std::shared_ptr<LogStorage> log;
  std::shared_ptr<RapidSnapshots> store;
  testing::SnapshotChain chain;
  storage::StateStream stream = chain.stream();
};

}  // namespace ostrel::bucket::rapid::test
