// The archive step, the archive worker with its cache and wake-up, and the
// cleanup of a replicated segment.
#include "bucket/rapid/archiver.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "archive_fixture.hpp"
#include "async/task.hpp"
#include "bucket/rapid/archive.hpp"
#include "support/log_capture.hpp"
#include "support/log_frames.hpp"
#include "support/settle.hpp"

namespace ostrel::bucket::rapid {
namespace {
namespace archiver_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::BucketOp;
using testing::FaultKind;
using testing::ZoneFaultKind;
using testing::ZoneOp;

// The fixture supplies two zones, a manifest and the store. These tests drive the archive worker
// on manual time and then compare batches, markers and zone reads.
class ArchiverTest : public test::ArchiveSegmentFixture {
 protected:
  // A manifest of the same segment under another id, so cases do not share
  // archive names.
  Manifest renamed(char last) const {
    // The copy keeps the stream and the replicas, so it reads the same zone bytes while its
    // batches and markers get names of their own.
    Manifest m = manifest_;
    m.id.back() = last;
    return m;
  }
  // Batch names only, not the markers beside the manifest.
  std::string batch_prefix() const { return object_name(stream_.prefix).value() + "log~" + manifest_.id + "~"; }
  // In an index name the versions come before the id, so this prefix cannot be narrowed to one
  // segment as the batch prefix is.
  std::string index_prefix() const { return object_name(stream_.prefix).value() + "index~"; }
  // Shared by two tests, which differ in whether the archiver is closed while it pauses after the
  // failure.
  void failed_batch_is_retried(bool close_in_pause);
};

// ---- the archive step ------------------------------------------------------------

TEST_F(ArchiverTest, ArchiveStepTable) {
  // Frames of three payload sizes 10 bytes apart, then two of 10000 bytes.
  const payload::Bytes a = test::sized_frame(chain_, 7, 600), b = test::sized_frame(chain_, 8, 610),
                       c = test::sized_frame(chain_, 9, 620);
  // With the 48-byte header these frames are exactly 10000 bytes long.
  const payload::Bytes big1 = test::sized_frame(chain_, 9, 10000 - 48), big2 = test::sized_frame(chain_, 10, 10000 - 48);
  const std::uint64_t fa = a.size(), fb = b.size(), fc = c.size();
  // The zones hold a, b, big1, big2.
  write_zones(a);
  // The order of the writes fixes the offsets: a lies at 0, b at fa, big1 at fa + fb, and big2
  // 10000 bytes after it.
  write_zones(b);
  write_zones(big1);
  write_zones(big2);
  const std::uint64_t big_start = fa + fb;
  // The zones hold big1 where this holds c, so a case given abc has to work from the cached bytes.
  const payload::Bytes abc = testing::join_frames({a, b, c});

  struct Case {
    const char* name;
    std::uint64_t batch_bytes;
    std::optional<payload::Bytes> cached;
    std::uint64_t start, end;
    std::string result;  // the returned offset in decimal, or the error
    std::vector<std::pair<std::uint64_t, std::uint64_t>> batches;
    std::size_t zone_reads;
    // Puts the archive ahead of the committed range that the case passes in.
    bool pre_archive_first = false;  // a batch [0, fa) exists before the step
    Manifest manifest;
  };
  Manifest below_first = renamed('8');
  // Raising the first version to 8 turns the otherwise good frame 7 into one that does not belong
  // to the segment.
  below_first.first_version = 8;  // the record 7 is below it
  const payload::Bytes misnamed = test::sized_frame(chain_, 7, 600, 9);  // frame 7 holding snapshot 9
  // The frames are 648, 658 and 668 bytes, so fa + 12 is a batch size of 660. From the cache 648
  // is too little and 648 + 658 = 1306 suffices, so two frames go out. Uncached, a 660-byte chunk
  // holds frame a and 12 bytes of b, so one goes out. A committed end of 647 cuts frame a short:
  // that is an error, unless the archive already covers it, and then the step returns 647.
  Case cases[] = {
      {"cached frames reaching the batch size at the second", fa + 12, abc, 0, fa + fb + fc,
       std::to_string(fa + fb), {{0, fa + fb}}, 0, false, renamed('0')},
      {"batch_bytes 1 takes one record", 1, abc, 0, fa + fb + fc, std::to_string(fa), {{0, fa}}, 0, false,
       renamed('1')},
      {"uncached: only the frame wholly inside the first chunk", fa + 12, std::nullopt, 0, fa + fb,
       std::to_string(fa), {{0, fa}}, 1, false, renamed('2')},
      {"uncached: a frame longer than the chunk is read in two", 4096, std::nullopt, big_start, big_start + 20000,
       std::to_string(big_start + 10000), {{big_start, big_start + 10000}}, 2, false, renamed('3')},
      {"a committed range shorter than the first frame", 4096, std::nullopt, 0, fa - 1,
       "incomplete committed record", {}, 1, false, renamed('4')},
      {"the same when the archive already reaches further", 4096, std::nullopt, 0, fa - 1, std::to_string(fa - 1),
       {{0, fa}}, 1, true, renamed('5')},
      {"a record naming another version", 4096, misnamed, 0, misnamed.size(), "archive record identity mismatch", {},
       0, false, renamed('6')},
      {"a record below the first version", 4096, a, 0, fa, "archive record identity mismatch", {}, 0, false,
       below_first},
      {"cached bytes ending inside the first frame", 4096, a.slice(0, fa - 1), 0, fa,
       "archive range has no complete record", {}, 0, false, renamed('9')},
  };
  for (Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The batch size belongs to the storage, so each case builds its own.
    auto log = make_storage(k.batch_bytes);
    if (k.pre_archive_first) {
      // Writes frame a as the batch [0, fa) ahead of the step.
      ASSERT_TRUE(run(log->put_batch(k.manifest, a, 0)));
    }
    // Reads are counted in the first zone alone and as a difference, since the counter runs on
    // across the cases. Cached cases must add nothing.
    const std::size_t reads_before = zone_a_->calls(ZoneOp::read_range);
    auto out = run(log->archive_next(k.cached, k.start, k.end, k.manifest));
    EXPECT_EQ(out ? std::to_string(*out) : out.error().to_string(), k.result);
    EXPECT_EQ(zone_a_->calls(ZoneOp::read_range) - reads_before, k.zone_reads);
    std::vector<std::string> expected;
    for (auto [s, e] : k.batches) expected.push_back(index::batch_name(k.manifest, s, e).value());
    std::vector<std::string> found;
    // The cases share one bucket and one stream, so batches are picked out by the id that renamed
    // gave them.
    const std::string id_part = "~" + k.manifest.id + "~";
    for (auto& name : batches())
      if (name.find(id_part) != std::string::npos) found.push_back(name);
    EXPECT_EQ(found, expected);
  }
  // The two reads of the long frame: the chunk, then exactly its rest.
  EXPECT_EQ(archived_bytes().find(std::string(big1.view())) != std::string::npos, true);
}

// ---- the worker --------------------------------------------------------------------

TEST_F(ArchiverTest, TheFifthThousandByteRecordCutsABatchAtOnceFromTheCache) {
  // Each frame is 952 + 48 = 1000 bytes. Four make 4000, under the batch size of 4096, and the
  // fifth makes 5000, over it.
  auto log = make_storage(4096);
  std::vector<payload::Bytes> frames;
  for (std::uint64_t v = 7; v <= 11; ++v) frames.push_back(test::sized_frame(chain_, v, 952));
  // The zones get the same bytes as the archiver, so written() can serve as the expected archive
  // content.
  for (auto& f : frames) write_zones(f);
  // Holding the batch write open lets the test see its name while it is under way.
  faults_->inject({.kind = FaultKind::hang, .op = BucketOp::compare_and_swap, .prefix = batch_prefix(), .times = 1});
  test::on_manual_time([&](async::ManualTime*) -> asio::awaitable<void> {
    // The last argument is the version before the first record. Records start at 7, so 6 means
    // that nothing has been appended yet.
    archive::Archiver archiver(co_await asio::this_coro::executor, log, manifest_, 6);
    for (int i = 0; i < 4; ++i) archiver.append(frames[i], 7 + i);
    // Gives the worker its turn, so that the missing write is a decision of the worker and not a
    // matter of it not having run.
    co_await testing::settle();
    EXPECT_EQ(faults_->count(BucketOp::compare_and_swap), 0u) << "4000 bytes are below the batch size";
    archiver.append(frames[4], 11);
    co_await faults_->wait_hanging(1);
    // The batch takes in all five frames, including the one that crossed the size.
    EXPECT_EQ(faults_->calls().back().key, batch_name(0, 5000));
    faults_->release_hangs();
    Status shut = co_await archiver.shutdown();
    EXPECT_TRUE(shut) << shut.error().to_string();
  });
  // No read in either zone, so the batch was made from the cache.
  EXPECT_EQ(zone_a_->calls(ZoneOp::read_range) + zone_b_->calls(ZoneOp::read_range), 0u);
  EXPECT_EQ(batches(), std::vector<std::string>{batch_name(0, 5000)});
  EXPECT_EQ(archived_bytes(), written());
  // The segment closes at the last appended version and at the end of its bytes, and the
  // replicated marker holds the same content.
  EXPECT_EQ(marker(archive::kClosedMarker), R"({"last_version":11,"end_offset":5000})");
  EXPECT_EQ(marker(archive::kReplicatedMarker), marker(archive::kClosedMarker));
}

// One 748-byte frame is far below the batch size of 4096, so the interval of 2500 ms is what has
// to send it.
TEST_F(ArchiverTest, ASingleRecordIsCutByItsAgeAlone) {
  auto log = make_storage(4096, 2500);
  const payload::Bytes frame = test::sized_frame(chain_, 7, 700);
  write_zones(frame);
  faults_->inject({.kind = FaultKind::hang, .op = BucketOp::compare_and_swap, .prefix = batch_prefix(), .times = 1});
  test::on_manual_time([&](async::ManualTime* time) -> asio::awaitable<void> {
    archive::Archiver archiver(co_await asio::this_coro::executor, log, manifest_, 6);
    // Taken before the append, because the age of the record counts from there.
    const auto appended = time->now();
    archiver.append(frame, 7);
    // Waits for the worker to set its timer; moving time before that could skip past the deadline
    // unseen.
    co_await time->wait_armed_at(appended + 2500ms);
    co_await time->advance(2500ms - 1ms);
    EXPECT_EQ(faults_->count(BucketOp::compare_and_swap), 0u);
    co_await time->advance(1ms);
    co_await faults_->wait_hanging(1);
    // The handle is still open, so the batch was cut by age and not by closing.
    EXPECT_FALSE(archiver.state().is_closed);
    faults_->release_hangs();
    Status shut = co_await archiver.shutdown();
    EXPECT_TRUE(shut) << shut.error().to_string();
  });
  EXPECT_EQ(archived_bytes(), written());
}

TEST_F(ArchiverTest, TheCacheStopsAtOneMebibyteAndIsTakenOnlyWhereTheArchiveEnds) {
  // At 2 MiB the batch size lies above the 1 MiB cache limit, and the twelve frames stay below it,
  // so no batch is due while they are appended.
  auto log = make_storage(2 * 1048576);
  std::vector<payload::Bytes> frames;
  // Each frame is 100048 bytes. Ten make 1000480, below the limit of 1048576; the eleventh brings
  // the cache to 1100528, and the twelfth finds it full.
  for (std::uint64_t v = 7; v <= 18; ++v) frames.push_back(test::sized_frame(chain_, v, 100000));
  for (auto& f : frames) write_zones(f);
  const std::uint64_t frame_size = frames[0].size();
  test::on_manual_time([&](async::ManualTime*) -> asio::awaitable<void> {
    archive::Archiver archiver(co_await asio::this_coro::executor, log, manifest_, 6);
    EXPECT_EQ(archiver.cache_limit(), 1048576u);
    // No co_await stands between these appends and the reading of the state, so the worker gets no
    // turn in between to take the cache.
    for (std::size_t i = 0; i < frames.size(); ++i) archiver.append(frames[i], 7 + i);
    const archive::ArchiveState s = archiver.state();
    EXPECT_EQ(s.cache.size(), 11u) << "the record crossing 1 MiB is still cached";
    EXPECT_EQ(s.cache_bytes, 11 * frame_size);
    // The appended end and version count the uncached twelfth record too, which is how the worker
    // knows that more is left to archive than the cache holds.
    EXPECT_EQ(s.appended_end, 12 * frame_size);
    EXPECT_EQ(s.appended_version, 18u);
    EXPECT_TRUE(s.pending_since);
    Status shut = co_await archiver.shutdown();
    EXPECT_TRUE(shut) << shut.error().to_string();
  });
  // The cached part went out from memory, the rest was read from a zone.
  EXPECT_EQ(batches(), (std::vector<std::string>{batch_name(0, 11 * frame_size),
                                                 batch_name(11 * frame_size, 12 * frame_size)}));
  // The single read fetches the twelfth frame.
  EXPECT_EQ(zone_a_->calls(ZoneOp::read_range), 1u);
  EXPECT_EQ(archived_bytes(), written());

  // take_cache hands the cache over only when it begins at the archived offset.
  auto shared = std::make_shared<archive::ArchiveShared>(6);
  {
    // The state is set up by hand under its mutex, and the block gives the lock back before
    // take_cache is called.
    std::lock_guard lock(shared->mu);
    // The cache covers the range from frame_size to 3 * frame_size, while the appended end is 4 *
    // frame_size, so one frame is appended but not cached.
    shared->state.cache = {frames[1], frames[2]};
    shared->state.cache_start = frame_size;
    shared->state.cache_bytes = 2 * frame_size;
    shared->state.appended_end = 4 * frame_size;
    shared->state.pending_since = async::SteadyClock::time_point(1s);
  }
  // The archive would be at 0 and the cache begins one frame later. Handing it over would leave a
  // gap, so the call succeeds with no bytes and leaves the cache alone.
  auto none = archive::take_cache(shared, 0);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(shared->state.cache.size(), 2u);
  auto taken = archive::take_cache(shared, frame_size);
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ((*taken)->view(), std::string(frames[1].view()) + std::string(frames[2].view()));
  EXPECT_TRUE(shared->state.cache.empty());
  // The start moves to the end of what was taken, so it marks where the next cached frame would
  // have to follow.
  EXPECT_EQ(shared->state.cache_start, 3 * frame_size);
  EXPECT_EQ(shared->state.cache_bytes, 0u);
  EXPECT_TRUE(shared->state.pending_since) << "the cache did not reach the appended end";
  auto again = archive::take_cache(shared, 3 * frame_size);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "an empty cache gives nothing";
}

// The first batch write fails and the second hangs, which lets the test look at the worker before,
// during and after its one-second pause.
void ArchiverTest::failed_batch_is_retried(bool close_in_pause) {
  {
    auto log = make_storage(4096, 1000);
    const payload::Bytes frame = test::sized_frame(chain_, 7, 700);
    write_zones(frame);
    // Faults are used up in the order they are injected: this one takes the first batch write, the
    // next one the retry.
    faults_->inject({.kind = FaultKind::fail_before, .op = BucketOp::compare_and_swap, .prefix = batch_prefix(),
                     .message = "batch refused", .times = 1});
    faults_->inject({.kind = FaultKind::hang, .op = BucketOp::compare_and_swap, .prefix = batch_prefix(), .times = 1});
    const std::size_t reads_before = zone_a_->calls(ZoneOp::read_range);
    testing::LogCapture capture;
    test::on_manual_time([&](async::ManualTime* time) -> asio::awaitable<void> {
      archive::Archiver archiver(co_await asio::this_coro::executor, log, manifest_, 6);
      archiver.append(frame, 7);
      // Reaches the batch interval of 1000 ms, so the first attempt is made here.
      co_await time->advance(1000ms);
      const auto failed_at = time->now();
      // A timer at exactly one second after the failure shows that the worker has logged the
      // warning and begun its pause.
      co_await time->wait_armed_at(failed_at + 1s);
      const auto warnings = capture.messages("Standard batch upload deferred");
      RAPID_TEST_REQUIRE(warnings.size() == 1)
      EXPECT_EQ(warnings[0]["level"], "WARN");
      EXPECT_EQ(warnings[0]["error"], "batch refused");
      EXPECT_EQ(zone_a_->calls(ZoneOp::read_range), reads_before) << "the first attempt used the cache";
      // Closing now has to bring out the closed marker without starting the retry early.
      if (close_in_pause) archiver.close();
      // One millisecond before the end of the pause no batch write may be hanging yet.
      co_await time->advance(1s - 1ms);
      EXPECT_EQ(faults_->hanging(), 0u) << "close does not cut the pause short";
      co_await time->advance(1ms);
      co_await faults_->wait_hanging(1);
      // The first attempt took the cached bytes out of the cache, so the retry has to fetch the
      // frame again, and one read is enough.
      EXPECT_EQ(zone_a_->calls(ZoneOp::read_range), reads_before + 1) << "the retry reads the zones";
      if (close_in_pause) {
        // "closed" went out before the retried batch.
        const auto calls = faults_->calls();
        const std::string closed_key = manifest_.marker(archive::kClosedMarker).value();
        // Starting at the size of the list means "not found". If the closed marker was not
        // written, its position cannot be less than that of the retry and the comparison below
        // fails.
        std::size_t closed_at = calls.size(), retry_at = calls.size();
        // Keeps the first write of the closed marker but the last write of the batch, because the
        // failed first attempt used the same batch name.
        for (std::size_t i = 0; i < calls.size(); ++i) {
          if (calls[i].key == closed_key) closed_at = std::min(closed_at, i);
          if (calls[i].key == batch_name(0, frame.size())) retry_at = i;
        }
        EXPECT_LT(closed_at, retry_at);
      }
      faults_->release_hangs();
      Status shut = co_await archiver.shutdown();
      EXPECT_TRUE(shut) << shut.error().to_string();
      // Still one warning: the retry succeeded, and the shutdown added none.
      EXPECT_EQ(capture.messages("Standard batch upload deferred").size(), 1u);
    });
    EXPECT_EQ(marker(archive::kReplicatedMarker), R"({"last_version":7,"end_offset":)" +
                                                      std::to_string(frame.size()) + "}");
  }
}

TEST_F(ArchiverTest, AFailedBatchIsRetriedFromTheZonesAfterThePause) { failed_batch_is_retried(false); }

TEST_F(ArchiverTest, CloseDuringThePauseWritesClosedBeforeTheRetry) { failed_batch_is_retried(true); }

// Nothing is appended, so the markers carry version 6 and end 0, and the segment goes through to
// cleanup without a batch.
TEST_F(ArchiverTest, AnEmptySegmentIsClosedReplicatedAndCleaned) {
  auto log = make_storage(4096);
  testing::LogCapture capture;
  test::on_manual_time([&](async::ManualTime*) -> asio::awaitable<void> {
    archive::Archiver archiver(co_await asio::this_coro::executor, log, manifest_, 6);
    Status shut = co_await archiver.shutdown();
    EXPECT_TRUE(shut) << shut.error().to_string();
  });
  // The detached cleanup has run to its end with the context.
  EXPECT_EQ(marker(archive::kClosedMarker), R"({"last_version":6,"end_offset":0})");
  EXPECT_EQ(marker(archive::kReplicatedMarker), marker(archive::kClosedMarker));
  // The cleaned marker is an empty JSON object; its presence is what counts.
  EXPECT_EQ(marker(archive::kCleanedMarker), "{}");
  EXPECT_TRUE(zonal_objects_gone());
  EXPECT_TRUE(batches().empty());
  EXPECT_TRUE(capture.messages("Rapid cleanup deferred").empty());
}

// A worker that finds a marker in place accepts it when the bytes are the same, as after a
// restart. A different closed marker ends it with a conflict before the segment is marked as
// replicated.
TEST_F(ArchiverTest, ExistingMarkersCountWhenIdenticalAndEndTheWorkerWhenNot) {
  struct Case {
    const char* name;
    std::string_view word;
    std::string body;
    std::string result;
  };
  // The archiver starts at version 6 with nothing appended, so it would write last_version 6 and
  // end_offset 0. The marker with version 5 is the one that disagrees.
  const Case cases[] = {
      {"an identical closed marker", archive::kClosedMarker, R"({"last_version":6,"end_offset":0})", "ok"},
      {"another closed marker", archive::kClosedMarker, R"({"last_version":5,"end_offset":0})",
       "conflicting closed segment"},
      {"a cleaned marker holding {}", archive::kCleanedMarker, "{}", "ok"},
  };
  char id = 'a';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's marker helper reads manifest_, so the member itself is replaced and later
    // checks look at this case's markers.
    manifest_ = renamed(id++);
    store(manifest_.marker(c.word).value(), c.body);
    auto log = make_storage(4096);
    testing::LogCapture capture;
    test::on_manual_time([&](async::ManualTime*) -> asio::awaitable<void> {
      archive::Archiver archiver(co_await asio::this_coro::executor, log, manifest_, 6);
      Status shut = co_await archiver.shutdown();
      EXPECT_EQ(shut ? "ok" : shut.error().to_string(), c.result);
    });
    EXPECT_TRUE(capture.messages("Rapid cleanup deferred").empty());
    // The marker stored beforehand must come through unchanged, whether it was accepted or
    // refused.
    EXPECT_EQ(marker(c.word), c.body);
    if (c.result == "ok") {
      EXPECT_EQ(marker(archive::kCleanedMarker), "{}");
    } else {
      EXPECT_FALSE(marker(archive::kReplicatedMarker));
    }
  }
}

// Destroying the handle is a cancellation, not a close: the worker stops where it is and leaves
// the segment unmarked.
TEST_F(ArchiverTest, DroppingTheHandleMidBatchWritesNoMarkerAndLogsNothing) {
  // The frame is 1048 bytes, above the batch size of 1000, so one append starts a batch without
  // any time passing.
  auto log = make_storage(1000);
  const payload::Bytes frame = test::sized_frame(chain_, 7, 1000);
  write_zones(frame);
  faults_->inject({.kind = FaultKind::hang, .op = BucketOp::compare_and_swap, .prefix = batch_prefix()});
  testing::LogCapture capture;
  test::on_manual_time([&](async::ManualTime*) -> asio::awaitable<void> {
    // The optional lets the test destroy the archiver at a chosen moment while the coroutine goes
    // on.
    std::optional<archive::Archiver> archiver;
    archiver.emplace(co_await asio::this_coro::executor, log, manifest_, 6);
    archiver->append(frame, 7);
    co_await faults_->wait_hanging(1);
    archiver.reset();
    // Cancellation takes some turns of the executor to get to the hung write. The limit of 100
    // rounds makes a missing cancellation a failed check instead of an endless loop.
    for (int i = 0; i < 100 && faults_->hanging() != 0; ++i) co_await testing::settle(10);
    EXPECT_EQ(faults_->hanging(), 0u) << "the hung write was cancelled";
  });
  EXPECT_FALSE(marker(archive::kClosedMarker));
  EXPECT_FALSE(marker(archive::kReplicatedMarker));
  // The cancelled write must not be reported as a failed upload that will be retried.
  EXPECT_TRUE(capture.messages("Standard batch upload deferred").empty());
  EXPECT_TRUE(capture.messages("Rapid cleanup deferred").empty());
}

TEST_F(ArchiverTest, AShutdownPastItsBoundTimesOutAndStopsTheWorker) {
  // The last argument is the operation bound, 50 ms here, which also limits the shutdown.
  auto log = make_storage(4096, 10000, 50ms);
  const payload::Bytes frame = test::sized_frame(chain_, 7, 700);
  write_zones(frame);
  // The index write has no bound of its own: the worker waits there.
  faults_->inject({.kind = FaultKind::hang, .op = BucketOp::compare_and_swap, .prefix = index_prefix()});
  test::on_manual_time([&](async::ManualTime* time) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Shared ownership keeps the archiver alive in the spawned shutdown and in the checks that
    // follow it.
    auto archiver = std::make_shared<archive::Archiver>(ex, log, manifest_, 6);
    archiver->append(frame, 7);
    // The archiver is passed as a parameter, so it is copied into the coroutine frame. A capture
    // would live in the temporary lambda, which is gone once this statement ends while the
    // coroutine may still be suspended.
    auto shut = async::spawn(ex, [](std::shared_ptr<archive::Archiver> a) -> asio::awaitable<Status> {
      co_return co_await a->shutdown();
    }(archiver));
    co_await faults_->wait_hanging(1);
    co_await time->advance(50ms);
    Result<Status> outcome = co_await shut.join();
    RAPID_TEST_REQUIRE(outcome)
    EXPECT_EQ(*outcome ? "ok" : outcome->error().to_string(), "log operation timed out");
    // The shutdown returns at its bound, and the worker may need a few more turns to wind up, so
    // the test waits for it before looking.
    co_await testing::settle_until([&] { return archiver->finished(); });
    EXPECT_TRUE(archiver->finished());
    EXPECT_EQ(faults_->hanging(), 0u);
  });
  // The closed marker is written ahead of the remaining batch, so it is there although the archive
  // was not completed; the replicated marker has to be missing.
  EXPECT_EQ(marker(archive::kClosedMarker), R"({"last_version":7,"end_offset":)" + std::to_string(frame.size()) + "}");
  EXPECT_FALSE(marker(archive::kReplicatedMarker));
}

// ---- cleanup ------------------------------------------------------------------------

TEST_F(ArchiverTest, CleanupNeedsTheReplicatedMarkerAndStopsAtTheFirstFailedDelete) {
  // The checks build on one another: refusal without the marker, a failed delete, a complete
  // cleanup, and a conflicting cleaned marker.
  auto log = make_storage(4096);
  Status cleaned = run(archive::cleanup_segment(log, manifest_));
  EXPECT_EQ(cleaned ? "ok" : cleaned.error().to_string(), "cannot delete unreplicated segment");
  // The zone objects may be the sole copy until replication is recorded, so the refusal must come
  // before any delete.
  EXPECT_TRUE(zone_a_->object(manifest_.replicas[0].object));
  EXPECT_EQ(zone_a_->calls(ZoneOp::remove) + zone_b_->calls(ZoneOp::remove), 0u);

  // Version 6 with end 0 describes the empty segment, and this marker is what permits the deletes.
  ASSERT_TRUE(run(archive::mark_replicated(faults_, manifest_, {6, 0})));
  zone_a_->inject({.kind = ZoneFaultKind::fail_before, .op = ZoneOp::remove, .message = "delete refused"});
  testing::LogCapture capture;
  // Where cleanup_segment returns its error, cleanup_task has no caller to return it to and logs a
  // warning.
  test::on_manual_time([&](async::ManualTime*) { return archive::cleanup_task(log, manifest_); });
  const auto warnings = capture.messages("Rapid cleanup deferred");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["error"], "delete refused");
  EXPECT_EQ(warnings[0]["level"], "WARN");
  EXPECT_TRUE(zone_b_->object(manifest_.replicas[1].object)) << "the later replica is not tried";
  EXPECT_EQ(zone_b_->calls(ZoneOp::remove), 0u);
  // A cleaned marker after a partial cleanup would claim that the objects are gone while the
  // second replica still exists.
  EXPECT_FALSE(marker(archive::kCleanedMarker));

  zone_a_->clear_faults();
  // Once the fault is removed, calling the cleanup again finishes the work, so a deferred cleanup
  // can simply be repeated.
  cleaned = run(archive::cleanup_segment(log, manifest_));
  EXPECT_TRUE(cleaned) << cleaned.error().to_string();
  EXPECT_TRUE(zonal_objects_gone());
  EXPECT_EQ(marker(archive::kCleanedMarker), "{}");
  // The copy with id ending in 7 gets a cleaned marker with other content. It also needs its own
  // replicated marker, or the call would stop at the first check and not get to the conflict.
  store(renamed('7').marker(archive::kCleanedMarker).value(), "{\"x\":1}");
  ASSERT_TRUE(run(archive::mark_replicated(faults_, renamed('7'), {6, 0})));
  cleaned = run(archive::cleanup_segment(log, renamed('7')));
  EXPECT_EQ(cleaned ? "ok" : cleaned.error().to_string(), "conflicting cleanup marker");
}

}  // namespace archiver_test
}  // namespace
}  // namespace ostrel::bucket::rapid
