// Prepared segments and segment open on the in-memory zones.
#include "bucket/rapid/segment.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <memory>
#include <string>
#include <vector>

#include "bucket/rapid/names.hpp"
#include "bucket/rapid/prepared.hpp"
#include "bucket/rapid/standard.hpp"
#include "bucket/rapid/storage.hpp"
#include "bucket/store_fixture.hpp"
#include "rapid_test.hpp"
#include "support/log_capture.hpp"
#include "support/memory_zone.hpp"
#include "support/snapshot_chain.hpp"

namespace ostrel::bucket::rapid {
namespace {
namespace segment_test {

namespace asio = boost::asio;
using testing::BucketFault;
using testing::BucketOp;
using testing::FaultKind;
using testing::ZoneFault;
using testing::ZoneFaultKind;
using testing::ZoneOp;

// Opens segments over two in-memory zones, while manifests go to the bucket behind `faults_`.
// Tests inject faults first, call `open_with`, and then check the result against the zones'
// objects and call counts, the stored bytes and the captured log.
class SegmentTest : public StoreFixture {
 protected:
  std::shared_ptr<LogStorage> storage() {
    // The zones and the bucket are shared with the fixture, so a test can inject a fault or read
    // an object while the log uses them. Each call builds a new storage whose slot for a prepared
    // segment starts empty.
    return std::make_shared<LogStorage>(LogStorageParts{
        .zones = {zone_a, zone_b},
        .bucket = faults_,
        .standard = std::make_shared<standard::GcsSnapshots>(faults_),
        .compactor = nullptr,
        .batch_bytes = 1 << 20,
        .batch_interval_ms = 10000,
    });
  }
  // Opens the stream's first segment with a prepared segment of `prefix`
  // in the slot (none: the open prepares its own); `before` runs once the
  // prepared segment exists.
  Result<std::optional<Segment>> open_with(std::shared_ptr<LogStorage> log, std::optional<std::string> prefix,
                                           std::function<void(const Prepared&)> before = {}) {
    // The lambda captures by reference, which holds because `run_here` hands back the finished
    // result before these locals go away.
    return test::run_here([&]() -> asio::awaitable<Result<std::optional<Segment>>> {
      if (prefix) {
        auto prepared = std::make_shared<Prepared>(co_await asio::this_coro::executor, *prefix, log->zones);
        // The hook has to run before the move below, which leaves `prepared` empty.
        if (before) before(*prepared);
        log->put_prepared(std::move(prepared));
      }
      co_return co_await Segment::open(log, chain.stream(), 1);
    }());
  }
  std::string own_prefix() const { return log_prefix(chain.actor).value(); }

  std::shared_ptr<testing::MemoryZone> zone_a = std::make_shared<testing::MemoryZone>("projects/_/buckets/zone-a");
  std::shared_ptr<testing::MemoryZone> zone_b = std::make_shared<testing::MemoryZone>("projects/_/buckets/zone-b");
  testing::SnapshotChain chain;
};

TEST_F(SegmentTest, OpenTakesThePreparedSegmentAndWritesItsManifest) {
  testing::LogCapture capture;
  auto log = storage();
  std::string prepared_id;
  // The id is made inside the prepared segment, so the hook is where the test learns it.
  auto opened = open_with(log, own_prefix(), [&](const Prepared& p) { prepared_id = p.id(); });
  ASSERT_TRUE(opened) << opened.error().to_string();
  // A result can hold an empty optional, which means that the log is unavailable rather than that
  // the open failed, so both layers are checked.
  ASSERT_TRUE(*opened);
  const Segment& segment = **opened;
  EXPECT_EQ(segment.manifest.id, prepared_id);
  // The text form of a UUID is 32 hex digits and 4 hyphens. The third group starts at 8 + 1 + 4 +
  // 1 = 14, and this size check makes the index below valid.
  ASSERT_EQ(prepared_id.size(), 36u);
  EXPECT_EQ(prepared_id[14], '4');  // version 4
  EXPECT_EQ(segment.manifest.first_version, 1u);
  EXPECT_EQ(segment.manifest.stream, chain.stream());
  EXPECT_EQ(segment.end, 0u);
  EXPECT_TRUE(segment.certain);
  ASSERT_EQ(segment.manifest.replicas.size(), 2u);
  EXPECT_EQ(segment.writers.size(), 2u);
  const std::string name = own_prefix() + prepared_id + ".segment";
  EXPECT_EQ(segment.manifest.replicas[0].bucket, "projects/_/buckets/zone-a");
  EXPECT_EQ(segment.manifest.replicas[1].bucket, "projects/_/buckets/zone-b");
  for (const auto& replica : segment.manifest.replicas) EXPECT_EQ(replica.object, name);
  EXPECT_TRUE(zone_a->object(name));
  EXPECT_TRUE(zone_b->object(name));
  // The open took the segment out of the slot, so a second take finds nothing.
  EXPECT_FALSE(log->take_prepared());

  // Reading from `file_` bypasses the fault injector and shows what was really stored.
  auto stored = run(file_->get(segment.manifest.key().value()));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->bytes.view(), segment.manifest.encode().value().view());
  EXPECT_TRUE(segment.manifest.validate(segment.manifest.key().value(), chain.prefix(), log->zones));

  const auto events = capture.events("rapid_log_open");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["owner_epoch"], chain.owner_epoch);
  for (const char* field : {"open_ms", "manifest_ms", "duration_ms"}) EXPECT_TRUE(events[0][field].is_number()) << field;
}

TEST_F(SegmentTest, OpenWithoutPreparedSegmentPreparesOne) {
  auto log = storage();
  auto opened = open_with(log, std::nullopt);
  ASSERT_TRUE(opened && *opened);
  // The slot was empty, so the single creation in each zone comes from the open itself.
  EXPECT_EQ(zone_a->calls(ZoneOp::open), 1u);
  EXPECT_EQ(zone_b->calls(ZoneOp::open), 1u);
  EXPECT_TRUE(zone_a->object((*opened)->manifest.replicas[0].object));
}

TEST_F(SegmentTest, SecondZoneFailingMakesTheSegmentUnavailable) {
  testing::LogCapture capture;
  zone_b->inject(ZoneFault{.kind = ZoneFaultKind::fail_before, .op = ZoneOp::open});
  auto log = storage();
  std::string name;
  // The name is saved here because the open returns no segment to read it from.
  auto opened = open_with(log, own_prefix(), [&](const Prepared& p) { name = p.object_name(); });
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_FALSE(*opened);
  EXPECT_EQ(zone_a->calls(ZoneOp::open), 1u);
  // The zone that succeeded has its object removed again, while the failed zone has nothing to
  // remove. A segment exists in both zones or not at all.
  EXPECT_EQ(zone_a->calls(ZoneOp::remove), 1u);
  EXPECT_FALSE(zone_a->object(name));
  EXPECT_EQ(zone_b->calls(ZoneOp::remove), 0u);
  EXPECT_EQ(capture.messages("Rapid log unavailable; activation will use Standard").size(), 1u);
  // Manifests are written with compare-and-swap, so a count of zero shows that the open gave up
  // before writing one.
  EXPECT_EQ(faults_->count(BucketOp::compare_and_swap), 0u);
  EXPECT_TRUE(capture.events("rapid_log_open").empty());
}

TEST_F(SegmentTest, ZoneCreationPastTheBoundMakesTheSegmentUnavailable) {
  testing::LogCapture capture;
  zone_a->inject(ZoneFault{.kind = ZoneFaultKind::hang, .op = ZoneOp::open});
  // Built by hand instead of through `storage()` because this test needs a bound of 1 ms.
  auto log = std::make_shared<LogStorage>(LogStorageParts{
      .zones = {zone_a, zone_b},
      .bucket = faults_,
      .standard = std::make_shared<standard::GcsSnapshots>(faults_),
      .batch_bytes = 1 << 20,
      .batch_interval_ms = 10000,
      .operation_bound = std::chrono::milliseconds(1),
  });
  test::on_manual_time([&](async::ManualTime* time) -> asio::awaitable<void> {
    auto task = async::spawn_owned(co_await asio::this_coro::executor, Segment::open(log, chain.stream(), 1));
    // The clock may move only once the creation is hanging. Advancing earlier could pass the bound
    // before the open waits on it.
    co_await zone_a->wait_hanging();
    co_await time->advance(std::chrono::milliseconds(1));
    auto opened = co_await task.join();
    // Two layers are checked here, the task's join and the open's own result. The optional segment
    // lies below both.
    RAPID_TEST_REQUIRE(opened && *opened);
    EXPECT_FALSE(**opened);
  });
  const auto warnings = capture.messages("Rapid log unavailable; activation will use Standard");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["error"], "log operation timed out");
  // Here `zone_b` is the zone that created its object, so the cleanup falls to it.
  EXPECT_EQ(zone_b->calls(ZoneOp::remove), 1u);
}

TEST_F(SegmentTest, PreparedSegmentOfAnotherActorIsRefusedAndDropped) {
  testing::SnapshotChain other;
  other.actor = actor::ActorKey{"demo", "counter", "b2"};
  auto log = storage();
  // Only the prefix differs from a normal open: it is built for actor `b2`, while the stream still
  // belongs to `chain`.
  auto opened = open_with(log, log_prefix(other.actor).value());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "prepared log belongs to another actor");
  EXPECT_FALSE(log->take_prepared());
  EXPECT_EQ(faults_->count(BucketOp::compare_and_swap), 0u);
}

TEST_F(SegmentTest, AbortedPreparationFailsTheOpen) {
  // The hang keeps the preparation from finishing, so the abort hits a pending task.
  zone_a->inject(ZoneFault{.kind = ZoneFaultKind::hang, .op = ZoneOp::open});
  auto log = storage();
  // Casting away const is well defined here, since `open_with` creates the object as non-const.
  auto opened = open_with(log, own_prefix(), [](const Prepared& p) { const_cast<Prepared&>(p).task().abort(); });
  // An aborted preparation is an error, unlike a failing zone, which gives an empty optional.
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "Rapid connection preparation failed");
}

TEST_F(SegmentTest, ManifestAlreadyWritten) {
  // A lost reply: the identical manifest is there, so the open succeeds.
  {
    // `fail_after` lets the write take effect and then reports a failure, once.
    faults_->inject(BucketFault{.kind = FaultKind::fail_after, .op = BucketOp::compare_and_swap, .times = 1});
    auto opened = open_with(storage(), own_prefix());
    ASSERT_TRUE(opened) << opened.error().to_string();
    EXPECT_TRUE(*opened);
  }
  // Other bytes under the manifest's name are a conflict.
  {
    // A new storage and a new prepared id give this block its own manifest name, apart from the
    // one written above.
    auto log = storage();
    auto opened = open_with(log, own_prefix(), [&](const Prepared& p) {
      // Setting the id and the stream is enough for `key()` to give the name that the open will
      // write to.
      Manifest other;
      other.id = p.id();
      other.stream = chain.stream();
      store(other.key().value(), "{}");
    });
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "conflicting log manifest");
  }
}

TEST_F(SegmentTest, AppendWritesEveryZoneAndReportsEach) {
  auto opened = open_with(storage(), own_prefix());
  ASSERT_TRUE(opened && *opened);
  // The fault makes `zone_b` report one byte too many, so 4 appended bytes come back as 5. The
  // append passes each zone's size on without judging it.
  zone_b->inject(ZoneFault{.kind = ZoneFaultKind::wrong_size, .op = ZoneOp::append, .bytes = 1});
  auto sizes = test::run_here(Segment::append((*opened)->writers, payload::Bytes::copy_of("abcd")));
  ASSERT_EQ(sizes.size(), 2u);
  ASSERT_TRUE(sizes[0] && sizes[1]);
  EXPECT_EQ(*sizes[0], 4u);
  EXPECT_EQ(*sizes[1], 5u);
  EXPECT_EQ(zone_a->object((*opened)->manifest.replicas[0].object)->content, "abcd");
}

}  // namespace segment_test
}  // namespace
}  // namespace ostrel::bucket::rapid
