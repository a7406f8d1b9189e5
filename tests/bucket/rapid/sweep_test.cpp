// The segment sweep, the cleanup loop, and segments finished by a sweep
// after their worker was cut off at each point of their life.
#include "bucket/rapid/sweep.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "archive_fixture.hpp"
#include "async/task.hpp"
#include "bucket/rapid/archive.hpp"
#include "bucket/rapid/archiver.hpp"
#include "bucket/rapid/store.hpp"
#include "support/log_capture.hpp"
#include "support/settle.hpp"
#include "storage_paths.hpp"

namespace ostrel::bucket::rapid {
namespace {
namespace sweep_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::BucketOp;
using testing::FaultKind;
using testing::ZoneFaultKind;
using testing::ZoneOp;

class SweepTest : public test::ArchiveSegmentFixture {
 protected:
  // The base fixture comes first, since it provides the manifest and the chain used here. The
  // manifest is stored at once, so each test begins with a segment that a listing can find.
  void SetUp() override {
    ArchiveSegmentFixture::SetUp();
    store(manifest_.key().value(), manifest_.encode().value().view());
    prefix_ = object_name(storage_paths::snapshots(chain_.actor).value()).value();
  }
  // `count` records of versions 7.. in both zones, each frame `size` bytes.
  void write_records(int count, std::size_t size) {
    // A frame is 48 bytes longer than the size passed to `sized_frame`, so a frame of 600 bytes is
    // made with 552. `size` must therefore be at least 48, or the subtraction wraps around.
    for (int i = 0; i < count; ++i) write_zones(test::sized_frame(chain_, 7 + i, size - 48));
  }
  // Writes the marker by hand, as if a worker had closed the segment. `end` is the length of the
  // log in bytes: two frames of 600 bytes that start at version 7 close at version 8 and 1200.
  void close_at(std::uint64_t last_version, std::uint64_t end) {
    store(manifest_.marker(archive::kClosedMarker).value(),
          archive::encode_closed_segment({last_version, end}).value().view());
  }
  // The status covers the sweep as a whole. Trouble with a single segment is logged and not
  // returned, so tests also look at the deferred warnings.
  Status sweep_once(const std::shared_ptr<LogStorage>& log) { return run(sweep(log, prefix_)); }
  // The archived records, each re-encoded, equal the written frames.
  void expect_finished(const std::shared_ptr<LogStorage>& log) {
    // The replicated marker repeats the content of the closed one. Two absent markers would
    // compare equal as well, so the next line requires that the closed one exists.
    EXPECT_EQ(marker(archive::kReplicatedMarker), marker(archive::kClosedMarker));
    EXPECT_TRUE(marker(archive::kClosedMarker));
    EXPECT_EQ(marker(archive::kCleanedMarker), "{}");
    EXPECT_TRUE(zonal_objects_gone());
    // The zones are already empty at this point, so the records read here can come from the bucket
    // alone.
    auto stored = run(log->archived(manifest_));
    ASSERT_TRUE(stored) << stored.error().to_string();
    ASSERT_EQ(stored->records.size(), written_.size());
    for (std::size_t i = 0; i < written_.size(); ++i)
      EXPECT_EQ(stored->records[i].encode().value().view(), written_[i].view()) << i;
  }
  std::size_t deferred(const testing::LogCapture& capture) {
    return capture.messages("Rapid segment cleanup deferred").size();
  }

  // The actor's listing prefix that is handed to the sweep; it covers all of the actor's streams.
  std::string prefix_;
};

TEST_F(SweepTest, ListingPrefixIsTheActorsFlatSnapshotPrefix) {
  EXPECT_TRUE(prefix_.starts_with(kSnapshotNamePrefix));
  // The closing separator keeps out actors whose names merely begin with this one's.
  EXPECT_TRUE(prefix_.ends_with("~"));
  EXPECT_TRUE(manifest_.key().value().starts_with(prefix_));
}

TEST_F(SweepTest, ACleanedSegmentIsSkippedWithoutAnyRead) {
  auto log = make_storage(4096);
  close_at(6, 0);
  store(manifest_.marker(archive::kCleanedMarker).value(), "{}");
  ASSERT_TRUE(sweep_once(log));
  // The names in the listing are enough to see that the segment is cleaned, so it costs neither a
  // read nor a write.
  EXPECT_EQ(faults_->count(BucketOp::get), 0u);
  EXPECT_EQ(faults_->count(BucketOp::compare_and_swap), 0u);
}

TEST_F(SweepTest, ASegmentWithoutClosedMarkerIsLeftAlone) {
  auto log = make_storage(4096);
  write_records(2, 600);
  ASSERT_TRUE(sweep_once(log));
  // The missing marker is noticed from the listing too. The segment may still have a writer, so
  // its objects in the zones must stay.
  EXPECT_EQ(faults_->count(BucketOp::get), 0u);
  EXPECT_EQ(faults_->count(BucketOp::compare_and_swap), 0u);
  EXPECT_FALSE(zonal_objects_gone());
}

TEST_F(SweepTest, AReplicatedSegmentGoesStraightToTheCleanup) {
  auto log = make_storage(4096);
  write_records(2, 600);
  close_at(8, 1200);
  ASSERT_TRUE(run(archive::mark_replicated(faults_, manifest_, {8, 1200})));
  ASSERT_TRUE(sweep_once(log));
  // The one listing is the sweep's own. The replicated marker vouches for the archive, so the
  // sweep goes on to delete the zonal objects without comparing anything.
  EXPECT_EQ(faults_->count(BucketOp::list), 1u) << "the archive was not read";
  EXPECT_EQ(zone_a_->calls(ZoneOp::read_range) + zone_b_->calls(ZoneOp::read_range), 0u);
  EXPECT_EQ(marker(archive::kCleanedMarker), "{}");
  EXPECT_TRUE(zonal_objects_gone());
}

TEST_F(SweepTest, AnEmptySegmentIsMarkedAndCleaned) {
  auto log = make_storage(4096);
  // Version 6 comes just before the first record's 7, and an end of 0 says that nothing was
  // written. There is no batch to copy, yet both markers still have to be set.
  close_at(6, 0);
  testing::LogCapture capture;
  ASSERT_TRUE(sweep_once(log));
  EXPECT_EQ(deferred(capture), 0u);
  expect_finished(log);
}

TEST_F(SweepTest, AnArchiveAtTheClosedEndReadsNoZone) {
  auto log = make_storage(4096);
  write_records(3, 600);
  ASSERT_TRUE(run(log->put_batch(manifest_, payload::Bytes::copy_of(written()), 0)));
  // The archive already reaches 1800, the three frames of 600 bytes, so the rest to copy is empty
  // and the zones need not be asked.
  close_at(9, 1800);
  ASSERT_TRUE(sweep_once(log));
  EXPECT_EQ(zone_a_->calls(ZoneOp::read_range) + zone_b_->calls(ZoneOp::read_range), 0u);
  expect_finished(log);
}

TEST_F(SweepTest, AnArchivePastTheClosedEndIsDeferredOnEverySweep) {
  auto log = make_storage(4096);
  write_records(3, 600);
  ASSERT_TRUE(run(log->put_batch(manifest_, payload::Bytes::copy_of(written()), 0)));
  // The marker claims an end of 600 while the archive holds 1800 bytes. The two contradict each
  // other, so the sweep must not treat the segment as replicated.
  close_at(7, 600);
  testing::LogCapture capture;
  // The sweep itself succeeds both times. Nothing is marked, so the second one meets the same
  // segment again and warns once more.
  for (int sweep = 0; sweep < 2; ++sweep) ASSERT_TRUE(sweep_once(log));
  const auto warnings = capture.messages("Rapid segment cleanup deferred");
  ASSERT_EQ(warnings.size(), 2u);
  for (const auto& w : warnings) {
    EXPECT_EQ(w["error"], "archive exceeds closed segment");
    EXPECT_EQ(w["key"], manifest_.marker(archive::kClosedMarker).value());
    EXPECT_EQ(w["level"], "WARN");
    EXPECT_EQ(w["target"], "ostrel::bucket::rapid::archive");
  }
  EXPECT_FALSE(marker(archive::kReplicatedMarker));
  // The zonal copies are kept as long as the archive is in doubt, since deleting them could not be
  // undone.
  EXPECT_FALSE(zonal_objects_gone());
}

TEST_F(SweepTest, ARestOfTwoAndAHalfBatchesGoesOutInThree) {
  auto log = make_storage(2000);
  write_records(10, 500);
  close_at(16, 5000);
  ASSERT_TRUE(sweep_once(log));
  // Ten frames of 500 bytes make 5000. With batches of 2000 the sweep writes two full ones and a
  // last one of 1000, each beginning where the one before ended.
  EXPECT_EQ(batches(), (std::vector<std::string>{batch_name(0, 2000), batch_name(2000, 4000), batch_name(4000, 5000)}));
  expect_finished(log);
}

TEST_F(SweepTest, AFailedZoneReadContinuesBehindAnotherProcess) {
  auto log = make_storage(4096, 10000, 50ms);
  write_records(3, 600);
  close_at(9, 1800);
  // Each zone fails one ranged read, one by hanging and one with an error. The first attempt gets
  // no data from either, and the next one finds both working.
  zone_a_->inject({.kind = ZoneFaultKind::hang, .op = ZoneOp::read_range, .times = 1});
  zone_b_->inject({.kind = ZoneFaultKind::fail_before, .op = ZoneOp::read_range, .times = 1});
  testing::LogCapture capture;
  test::on_manual_time([&](async::ManualTime* time) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto swept = async::spawn(ex, sweep(log, prefix_));
    // Waits until the sweep is stuck in its read. It has looked at the archive's end by then, so
    // the batch written next changes that end behind its back.
    co_await zone_a_->wait_hanging(1);
    // Meanwhile another process archives the first record.
    Status other = co_await log->put_batch(manifest_, written_[0], 0);
    EXPECT_TRUE(other) << other.error().to_string();
    // Ends the hanging read at the storage's bound of 50 ms, after which the sweep tries again.
    co_await time->advance(50ms);
    Result<Status> out = co_await swept.join();
    RAPID_TEST_REQUIRE(out)
    EXPECT_TRUE(*out);
  });
  EXPECT_EQ(deferred(capture), 0u);
  // The retry starts at 600, where the other process stopped. Had the sweep kept its first offset,
  // its batch would have begun at 0 and overlapped the record already archived.
  EXPECT_EQ(batches(), (std::vector<std::string>{batch_name(0, 600), batch_name(600, 1800)}));
  expect_finished(log);
}

// ---- a worker cut off, then one sweep ------------------------------------------------

enum class CutAt { mid_batch, before_index, after_closed, before_deletes };

class SweepResumeTest : public SweepTest, public ::testing::WithParamInterface<CutAt> {};

TEST_P(SweepResumeTest, OneSweepFinishesWhatTheWorkerLeft) {
  // Each frame is 452 + 48 = 500 bytes, so the four records fill two batches of 1000.
  auto log = make_storage(1000);
  for (int i = 0; i < 4; ++i) write_zones(test::sized_frame(chain_, 7 + i, 452));
  const std::string flat = object_name(stream_.prefix).value();
  switch (GetParam()) {
    // The first write under the segment's own log names hangs, so the worker stops before its
    // batch is stored.
    case CutAt::mid_batch:
      faults_->inject({.kind = FaultKind::hang, .op = BucketOp::compare_and_swap, .prefix = flat + "log~" + manifest_.id + "~"});
      break;
    // Here the batch can be stored and the write of the index entry hangs, so the archive is ahead
    // of its index.
    case CutAt::before_index:
      faults_->inject({.kind = FaultKind::hang, .op = BucketOp::compare_and_swap, .prefix = flat + "index~"});
      break;
    case CutAt::after_closed:
      // "closed" lands but its reply and the read-back are lost: the worker ends.
      faults_->inject({.kind = FaultKind::fail_after, .op = BucketOp::compare_and_swap,
                       .prefix = manifest_.marker(archive::kClosedMarker).value(), .times = 1});
      faults_->inject({.kind = FaultKind::fail_before, .op = BucketOp::get,
                       .prefix = manifest_.marker(archive::kClosedMarker).value(), .times = 1});
      break;
    case CutAt::before_deletes:
      // The removal in one zone fails once. The worker still shuts down without an error, but it
      // must not set the cleaned marker while an object may remain.
      zone_a_->inject({.kind = ZoneFaultKind::fail_before, .op = ZoneOp::remove, .times = 1});
      break;
  }
  test::on_manual_time([&](async::ManualTime*) -> asio::awaitable<void> {
    std::optional<archive::Archiver> archiver;
    // The 6 is the version before the first record. The archiver is kept in an optional so that it
    // can be destroyed at a chosen moment, as if its host had gone.
    archiver.emplace(co_await asio::this_coro::executor, log, manifest_, 6);
    for (std::size_t i = 0; i < written_.size(); ++i) archiver->append(written_[i], 7 + i);
    archiver->close();
    if (GetParam() == CutAt::mid_batch || GetParam() == CutAt::before_index) {
      // A shutdown would wait for the hanging write, so these two cases destroy the archiver
      // instead. The loop then gives the aborted write time to leave, for at most 100 rounds, so a
      // failure cannot stall the test.
      co_await faults_->wait_hanging(1);
      archiver.reset();
      for (int i = 0; i < 100 && faults_->hanging() != 0; ++i) co_await testing::settle(10);
    } else {
      Status shut = co_await archiver->shutdown();
      EXPECT_EQ(!shut, GetParam() == CutAt::after_closed);
    }
  });
  faults_->clear_faults();
  zone_a_->clear_faults();
  // Even a worker stopped in its first batch has left the closed marker. The sweep depends on it,
  // as it leaves segments without one alone.
  EXPECT_TRUE(marker(archive::kClosedMarker));
  EXPECT_FALSE(marker(archive::kCleanedMarker));
  testing::LogCapture capture;
  ASSERT_TRUE(sweep_once(log));
  EXPECT_EQ(deferred(capture), 0u);
  expect_finished(log);
}

INSTANTIATE_TEST_SUITE_P(EveryPoint, SweepResumeTest,
                         ::testing::Values(CutAt::mid_batch, CutAt::before_index, CutAt::after_closed,
                                           CutAt::before_deletes));

// ---- the cleanup loop ------------------------------------------------------------------

TEST_F(SweepTest, ANewLoopAbortsTheEarlierOneAndSweepsAtOnce) {
  auto log = make_storage(4096);
  RapidSnapshots store(log, async::CancellationToken());
  store.set_cleanup_loop(cleanup_loop);
  // The sweeps' listings (a segment's own work lists other names).
  const auto sweeps = [&] {
    std::size_t n = 0;
    // Compares the whole name, so a listing for a longer prefix below the actor's is not taken for
    // a sweep.
    for (const auto& call : faults_->calls()) n += call.op == BucketOp::list && call.key == prefix_;
    return n;
  };
  test::on_manual_time([&](async::ManualTime* time) -> asio::awaitable<void> {
    const auto t0 = time->now();
    // Each start of a stream runs the loop; the first session is dropped in
    // between, as a crashed host leaves it.
    EXPECT_TRUE(co_await store.start(manifest_.stream));
    // The loop sets its timer after a sweep, so a timer at 60 s shows that the first sweep is over
    // and took no time on this clock.
    co_await time->wait_armed_at(t0 + 60s);
    EXPECT_EQ(sweeps(), 1u) << "the first sweep runs at once";
    co_await time->advance(1s);
    // A start is refused while a session is installed, so the slot has to be emptied first. The
    // loop is left running, and the second start has to end it.
    store.session()->session.reset();
    EXPECT_TRUE(co_await store.start(manifest_.stream));
    co_await time->wait_armed_at(t0 + 61s);
    EXPECT_EQ(sweeps(), 2u);
    co_await testing::settle();
    EXPECT_EQ(time->armed(t0 + 60s), 0u) << "the earlier loop is gone";
    // Brings the clock to 60 s, when the first loop would have swept again. The unchanged count
    // shows that it no longer does; the new loop is due at 61 s.
    co_await time->advance(59s);
    EXPECT_EQ(sweeps(), 2u);
    co_await time->advance(1s);
    co_await time->wait_armed_at(t0 + 121s);
    EXPECT_EQ(sweeps(), 3u) << "the next sweep 60 s after the last ended";
    store.session()->session.reset();
    store.cancel().cancel();
    // The cancelled loop needs a few turns to end. The wait is limited to 100 rounds, and the
    // check after it reports a loop that is still running.
    for (int i = 0; i < 100 && store.cleanup_running(); ++i) co_await testing::settle(10);
    EXPECT_FALSE(store.cleanup_running()) << "cancellation ends the loop";
  });
}

TEST_F(SweepTest, TheLoopEndsAtItsNextPassOnceTheStoreIsGone) {
  auto log = make_storage(4096);
  // No number of times is given, so the listing keeps failing. The loop must log the failure and
  // still set its timer for the next pass.
  faults_->inject({.kind = FaultKind::fail_before, .op = BucketOp::list, .message = "listing refused"});
  testing::LogCapture capture;
  test::on_manual_time([&](async::ManualTime* time) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto slot = std::make_shared<SessionSlot>();
    const auto t0 = time->now();
    auto loop = async::spawn(ex, cleanup_loop(log, slot, async::CancellationToken(), prefix_));
    co_await time->wait_armed_at(t0 + 60s);
    // The test holds the one strong reference, so this stands for the end of the store. The loop
    // is asleep and finds out when it wakes.
    slot.reset();
    co_await time->advance(60s);
    Result<void> ended = co_await loop.join();
    EXPECT_TRUE(ended);
    // The loop looks for the slot before it lists, so its second pass ends without another call.
    // Its token was not cancelled, which leaves the missing slot as the reason for its end.
    EXPECT_EQ(faults_->count(BucketOp::list), 1u);
  });
  const auto warnings = capture.messages("Rapid cleanup deferred");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["error"], "listing refused");
  EXPECT_EQ(warnings[0]["target"], "ostrel::bucket::rapid");
}

}  // namespace sweep_test
}  // namespace
}  // namespace ostrel::bucket::rapid
