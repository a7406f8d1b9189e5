// The host storage over append-log persistence, wired as the host wires it
// at start-up: a store built with its maintenance task and cleanup loop
// over two in-memory zones and the directory bucket, behind the runtime.
#include <gtest/gtest.h>

#include <memory>

#include "bucket/rapid/standard.hpp"
#include "bucket/rapid/store.hpp"
#include "bucket/rapid/sweep.hpp"
#include "host/storage/storage_fixture.hpp"
#include "support/memory_zone.hpp"
#include "walship/compaction.hpp"

namespace ostrel::host {
namespace {
namespace rapid_fence_test {

using testing::ZoneFault;
using testing::ZoneFaultKind;
using testing::ZoneOp;

class RapidHostStorageTest : public HostStorageFixture {
 protected:
  void TearDown() override {
    // The store's background tasks end with its token; a test that left a
    // writer session installed drops it (its workers with it) here too.
    rapid_cancel_.cancel();
    if (rapid_) rapid_->session()->session.reset();
    HostStorageFixture::TearDown();
  }

  std::shared_ptr<const bucket::SnapshotStore> snapshot_backend() override {
    auto log = std::make_shared<bucket::rapid::LogStorage>(bucket::rapid::LogStorageParts{
        .zones = {zone_a_, zone_b_},
        .bucket = faults_,
        .standard = std::make_shared<bucket::rapid::standard::GcsSnapshots>(faults_),
        .compactor = std::make_shared<walship::InProcessCompactor>(),
        .batch_bytes = 1 << 20,
        .batch_interval_ms = 10000,
    });
    auto built = bucket::rapid::RapidSnapshots::build(io_.get_executor(), log, rapid_cancel_, kActor,
                                                      bucket::rapid::cleanup_loop);
    EXPECT_TRUE(built) << built.error().to_string();
    rapid_ = built.value_or(nullptr);
    return rapid_;
  }

  bucket::PersistenceConfig persistence_config() const override {
    return {bucket::RapidPersistence{
        .buckets = {{"rapid-a", "europe-west1-b"}, {"rapid-b", "europe-west1-c"}},
        .archive_bucket = "archive",
    }};
  }

  std::shared_ptr<testing::MemoryZone> zone_a_ = std::make_shared<testing::MemoryZone>("projects/_/buckets/rapid-a");
  std::shared_ptr<testing::MemoryZone> zone_b_ = std::make_shared<testing::MemoryZone>("projects/_/buckets/rapid-b");
  async::CancellationToken rapid_cancel_;
  std::shared_ptr<bucket::rapid::RapidSnapshots> rapid_;
};

// One zone failing an append fails the put although the other zone took
// it; the host's persistence fences the session, and its next write is
// refused before it reaches the log.
TEST_F(RapidHostStorageTest, AFailingZoneFencesTheHostSession) {
  ASSERT_TRUE(rapid_);
  run([&]() -> boost::asio::awaitable<void> {
    auto lease = co_await storage_->register_lease(request());
    if (!lease) {
      ADD_FAILURE() << lease.error().to_string();
      co_return;
    }
    auto persistence = std::make_shared<ActorPersistence>(storage_);
    const payload::Bytes one = snapshot(1);
    Status first = co_await persistence->write_snapshot(plan(1), one);
    EXPECT_TRUE(first) << outcome(first);
    EXPECT_EQ(zone_a_->calls(ZoneOp::append), 1u);
    EXPECT_EQ(zone_b_->calls(ZoneOp::append), 1u);
    EXPECT_FALSE(session_.is_cancelled());

    zone_b_->inject(ZoneFault{.kind = ZoneFaultKind::fail_before, .op = ZoneOp::append, .message = "zone b down"});
    const payload::Bytes two = snapshot(2, ref(one));
    Status failed = co_await persistence->write_snapshot(plan(2), two);
    EXPECT_FALSE(failed) << "a put one zone refused is not acknowledged";
    EXPECT_NE(outcome(failed).find("zone b down"), std::string::npos) << outcome(failed);
    EXPECT_EQ(zone_a_->calls(ZoneOp::append), 2u) << "the other zone took the record";
    EXPECT_TRUE(session_.is_cancelled()) << "the failed put fences the host session";

    const std::size_t appends = zone_a_->calls(ZoneOp::append) + zone_b_->calls(ZoneOp::append);
    Status next = co_await persistence->write_snapshot(plan(2), two);
    EXPECT_EQ(outcome(next), "host session is permanently fenced");
    EXPECT_EQ(zone_a_->calls(ZoneOp::append) + zone_b_->calls(ZoneOp::append), appends)
        << "the refused write never reached the log";

    // The writer session is dropped and the store's tasks end, so the
    // context runs dry.
    rapid_cancel_.cancel();
    rapid_->session()->session.reset();
  }());
}

}  // namespace rapid_fence_test
}  // namespace
}  // namespace ostrel::host
