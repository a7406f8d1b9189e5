// Archive batches with their index, the ranged read of a segment from
// either zone, and the segment markers.
#include "bucket/rapid/archive.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <functional>

#include "async/task.hpp"
#include "bucket/rapid/index.hpp"
#include "bucket/rapid/names.hpp"
#include "bucket/rapid/standard.hpp"
#include "bucket/rapid/storage.hpp"
#include "bucket/store_fixture.hpp"
#include "rapid_test.hpp"
#include "support/log_capture.hpp"
#include "support/log_frames.hpp"
#include "support/memory_zone.hpp"
#include "support/settle.hpp"

namespace ostrel::bucket::rapid {
namespace {
namespace archive_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::BucketOp;
using testing::FaultKind;

// This id goes into the batch name, the index name and the marker names, so the expected names
// below can be spelled out from it.
constexpr std::string_view kId = "3f2c1d8e-5b6a-4c7d-8e9f-0a1b2c3d4e5f";

// Written with printf rather than the code under test.
std::string twenty_digits(std::uint64_t value) {
  // The largest 64-bit value has 20 decimal digits, so 20 characters and the terminator fit with
  // room to spare.
  char text[32];
  // Zero padding to a fixed width makes the order of names as text the same as the order of the
  // numbers: 4096 becomes 00000000000000004096.
  std::snprintf(text, sizeof text, "%020" PRIu64, value);
  return text;
}

// Without replicas the manifest still names batches, indexes and markers; a ranged read is what
// needs the replicas, so the archive writing tests leave them out.
Manifest manifest_of(const storage::StateStream& stream, std::uint64_t first_version,
                     std::vector<Replica> replicas = {}) {
  Manifest m;
  m.id = std::string(kId);
  m.stream = stream;
  m.first_version = first_version;
  m.replicas = std::move(replicas);
  return m;
}

// Tests write through a storage built over faults_ and look at the outcome through file_, so
// checking the result neither trips an injected fault nor adds to the counted calls.
class ArchiveTest : public StoreFixture {
 protected:
  // The storage takes zones_ as it stands at this call, so a test that reads from zones has to
  // fill it first. The same bucket serves the storage itself and the snapshots behind it, which is
  // how an injected fault meets either path. Tests of a timeout pass a short bound.
  std::shared_ptr<LogStorage> storage_over(std::shared_ptr<const Bucket> bucket,
                                           async::SteadyClock::duration bound = kLogOperationBound) {
    return std::make_shared<LogStorage>(LogStorageParts{
        .zones = zones_,
        .bucket = bucket,
        .standard = std::make_shared<standard::GcsSnapshots>(bucket),
        .compactor = nullptr,
        .batch_bytes = 4096,
        .batch_interval_ms = 10000,
        .operation_bound = bound,
    });
  }
  // Sorting makes the comparison independent of the listing order; "index~" comes before "log~",
  // so an index stands ahead of its batch.
  std::vector<std::string> names() {
    auto listed = run(file_->list("")).value();
    std::sort(listed.begin(), listed.end());
    return listed;
  }
  // An absent object gives nullopt, while a failed read ends in value() on an error, so the two
  // cannot be mistaken for one another.
  std::optional<std::string> object(const std::string& name) {
    auto got = run(file_->get(name)).value();
    if (!got) return std::nullopt;
    return std::string(got->bytes.view());
  }

  // Empty unless a test fills it before calling storage_over.
  std::vector<std::shared_ptr<LogZone>> zones_;
  // The members from here on are initialized in the order they are declared, and each builds on
  // earlier ones: frames needs chain, manifest needs frames, and the names need stream_name.
  // Reordering them would read members that are not yet constructed.
  testing::SnapshotChain chain;
  // Versions 7 to 9 inclusive, so three frames, whose joined bytes are the segment.
  testing::LogFrames frames = testing::log_frames(chain, 7, 9);
  Manifest manifest = manifest_of(frames.stream, 7);
  const std::string stream_name = object_name(frames.stream.prefix).value();
  // The two numbers are the start and end offsets within the segment. With a start of 4096 and a
  // segment of 1000 bytes they would be 4096 and 5096, the end being one past the last byte.
  const std::string batch = stream_name + "log~" + std::string(kId) + "~" + twenty_digits(4096) + "~" +
                            twenty_digits(4096 + frames.segment.size()) + ".batch";
  // The index is named by its first and last version and the id, without any offset. The same
  // records put at another offset therefore meet the same index name, which the conflict test
  // relies on.
  const std::string index = stream_name + "index~00000000000000000007~00000000000000000009~" + std::string(kId) + ".idx";
};

// The names and the index text are spelled out by hand, so a change to the stored format fails
// here even if the encoder and decoder change together.
TEST_F(ArchiveTest, BatchAndIndexUnderGoldenNamesAndARepeatChangesNothing) {
  auto storage = storage_over(faults_);
  testing::LogCapture capture;
  Status put = run(storage->put_batch(manifest, frames.segment, 4096));
  ASSERT_TRUE(put) << put.error().to_string();

  EXPECT_EQ(names(), (std::vector<std::string>{index, batch}));
  EXPECT_EQ(object(batch), std::string(frames.segment.view()));
  const std::uint64_t l7 = frames.frames[0].size(), l8 = frames.frames[1].size(), l9 = frames.frames[2].size();
  // A frame is a 48-byte header followed by the snapshot bytes.
  EXPECT_EQ(l7, 48 + frames.snapshots[0].size());
  // Record positions count from the start of the batch, not of the segment: version 7 starts at 0
  // although the batch begins at 4096, version 8 at l7 and version 9 at l7 + l8.
  EXPECT_EQ(object(index), R"({"batch":")" + batch + R"(","records":[{"version":7,"start":0,"length":)" +
                               std::to_string(l7) + R"(},{"version":8,"start":)" + std::to_string(l7) +
                               R"(,"length":)" + std::to_string(l8) + R"(},{"version":9,"start":)" +
                               std::to_string(l7 + l8) + R"(,"length":)" + std::to_string(l9) + "}]}");
  // The literal text above must also decode and pass validation against the batch prefix of this
  // manifest, so what is written is known to be readable.
  auto read_back = index::decode_index(*object(index));
  ASSERT_TRUE(read_back);
  EXPECT_TRUE(read_back->validate(index::batch_prefix(manifest).value()));

  // One INFO event per successful put, with the offsets in the segment; duration_ms depends on the
  // clock, so just its type is checked.
  const auto events = capture.events("rapid_log_batch");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["level"], "INFO");
  EXPECT_EQ(events[0]["start_offset"], 4096);
  EXPECT_EQ(events[0]["end_offset"], 4096 + frames.segment.size());
  EXPECT_EQ(events[0]["bytes"], frames.segment.size());
  EXPECT_TRUE(events[0]["duration_ms"].is_number());

  // A rewrite with equal bytes would leave the content the same but change the generation, so
  // comparing generations shows that the repeat wrote nothing.
  const auto batch_generation = run(file_->get(batch)).value()->generation;
  const auto index_generation = run(file_->get(index)).value()->generation;
  put = run(storage->put_batch(manifest, frames.segment, 4096));
  ASSERT_TRUE(put) << put.error().to_string();
  EXPECT_EQ(names().size(), 2u);
  EXPECT_EQ(run(file_->get(batch)).value()->generation, batch_generation);
  EXPECT_EQ(run(file_->get(index)).value()->generation, index_generation);
}

// An object already there with other bytes is reported as a conflict and kept. The two halves put
// the foreign object first in the place of the batch and then in the place of the index.
TEST_F(ArchiveTest, ConflictingObjectsAreLeftAsTheyAre) {
  auto storage = storage_over(faults_);
  // Same name as the batch about to be put, but different content.
  store(batch, "other bytes");
  Status put = run(storage->put_batch(manifest, frames.segment, 4096));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().to_string(), "conflicting archive batch");
  EXPECT_TRUE(put.error().is(ErrorKind::conflict));
  EXPECT_EQ(names(), std::vector<std::string>{batch}) << "no index was written";
  EXPECT_EQ(object(batch), "other bytes");

  // The batch of the same bytes at offset 0, beside an index of other content.
  const std::string batch_at_0 = stream_name + "log~" + std::string(kId) + "~" + twenty_digits(0) + "~" +
                                 twenty_digits(frames.segment.size()) + ".batch";
  // Starting at 0 gives the batch a name of its own, away from the foreign one stored above, while
  // the index name stays the same. The put gets past the batch and then stops at this index.
  store(index, "{}");
  put = run(storage->put_batch(manifest, frames.segment, 0));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().to_string(), "conflicting archive index");
  EXPECT_EQ(object(batch_at_0), std::string(frames.segment.view())) << "the batch comes first";
  EXPECT_EQ(object(index), "{}");
}

// Validation has to come before the first upload: a batch written ahead of the check would remain
// in the archive without a usable index.
TEST_F(ArchiveTest, BytesThatAreNoWholeRecordsAreRefusedBeforeAnyWrite) {
  auto storage = storage_over(faults_);
  const std::string segment(frames.segment.view());
  struct Case {
    const char* name;
    std::string bytes;
    std::uint64_t start;
    std::string error;
  };
  // A tail shorter than the 48-byte header counts as incomplete, as with the 4 bytes of "RLG1" or
  // the 47-byte cut. A tail of 48 bytes has room for a header and is judged by its content, hence
  // the different error. In the last case the three frames hold at least 144 bytes of headers, so
  // adding their size to UINT64_MAX - 10 wraps around.
  const Case cases[] = {
      {"no bytes", "", 4096, "empty indexed batch"},
      {"bytes ending inside a frame", segment.substr(0, segment.size() - 1), 4096, "incomplete indexed batch"},
      {"a short tail after the frames", segment + "RLG1", 4096, "incomplete indexed batch"},
      {"only a torn header", segment.substr(0, 47), 4096, "incomplete indexed batch"},
      {"48 bytes without the magic", segment + std::string(48, 'x'), 4096, "invalid record header"},
      {"an end past 64 bits", segment, UINT64_MAX - 10, "batch offset overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status put = run(storage->put_batch(manifest, payload::Bytes::copy_of(c.bytes), c.start));
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().to_string(), c.error);
  }
  // An empty listing could also follow from writes that failed, so the call count shows as well
  // that no write was attempted.
  EXPECT_TRUE(names().empty());
  EXPECT_EQ(faults_->count(BucketOp::compare_and_swap), 0u);

  // The bytes are good here; the stream prefix is what gets refused, before a name can be built
  // from it.
  Manifest outside = manifest;
  outside.stream.prefix = "ostrel/v3/owners/x/";
  EXPECT_EQ(run(storage->put_batch(outside, frames.segment, 0)).error().to_string(), "invalid snapshot root");
}

// The batch is written before the index, so an interruption between them leaves a batch alone.
// Repeating the same put has to finish the pair.
TEST_F(ArchiveTest, AnIndexLostAfterItsBatchIsCompletedByTheRepeat) {
  auto storage = storage_over(faults_);
  // The prefix lets the batch write through and fails the index write; times = 1 leaves the repeat
  // undisturbed.
  faults_->inject({.kind = FaultKind::fail_before,
                   .op = BucketOp::compare_and_swap,
                   .prefix = stream_name + "index~",
                   .message = "index upload failed",
                   .times = 1});
  Status put = run(storage->put_batch(manifest, frames.segment, 4096));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().to_string(), "index upload failed");
  EXPECT_EQ(names(), std::vector<std::string>{batch});

  // The batch found in place has identical bytes, so it counts as written and the put goes on to
  // the index.
  put = run(storage->put_batch(manifest, frames.segment, 4096));
  ASSERT_TRUE(put) << put.error().to_string();
  EXPECT_EQ(names(), (std::vector<std::string>{index, batch}));
}

// The parameters are shared pointers and values, so the coroutine frame owns what it uses across
// its suspensions; time is a plain pointer that the caller keeps alive.
asio::awaitable<void> only_the_batch_write_is_bounded(async::ManualTime* time, std::shared_ptr<LogStorage> storage,
                                                      std::shared_ptr<testing::FaultBucket> faults, Manifest manifest,
                                                      payload::Bytes segment, std::string stream_name) {
  auto ex = co_await asio::this_coro::executor;
  // Without a prefix the fault takes the first write of the put, which is the batch.
  faults->inject({.kind = FaultKind::hang, .op = BucketOp::compare_and_swap, .times = 1});
  auto cut = async::spawn(ex, storage->put_batch(manifest, segment, 0));
  // Time may move once the write is really hanging; advancing earlier could pass before the bound
  // has begun to run.
  co_await faults->wait_hanging(1);
  // One millisecond short of the 250 ms bound the put must still be waiting, and the next advance
  // completes the bound exactly.
  co_await time->advance(250ms - 1ms);
  EXPECT_FALSE(cut.is_finished());
  co_await time->advance(1ms);
  Result<Status> outcome = co_await cut.join();
  RAPID_TEST_REQUIRE(outcome)
  RAPID_TEST_REQUIRE(!*outcome)
  EXPECT_EQ(outcome->error().to_string(), "log operation timed out");

  // This time the batch write passes and the index write hangs.
  faults->inject({.kind = FaultKind::hang, .op = BucketOp::compare_and_swap, .prefix = stream_name + "index~",
                  .times = 1});
  auto unbounded = async::spawn(ex, storage->put_batch(manifest, segment, 0));
  co_await faults->wait_hanging(1);
  // An hour is 14400 times the bound, so a limit derived from it would have fired long before.
  co_await time->advance(1h);
  EXPECT_FALSE(unbounded.is_finished()) << "the index write has no bound of its own";
  faults->release_hangs();
  outcome = co_await unbounded.join();
  RAPID_TEST_REQUIRE(outcome)
  EXPECT_TRUE(*outcome) << outcome->error().to_string();
}

TEST_F(ArchiveTest, TheBatchWriteRunsUnderTheBoundAndTheIndexWriteDoesNot) {
  auto storage = storage_over(faults_, 250ms);
  test::on_manual_time([&](async::ManualTime* time) {
    return only_the_batch_write_is_bounded(time, storage, faults_, manifest, frames.segment, stream_name);
  });
  // Both objects come from the second put, since the first was cut while its batch write hung.
  EXPECT_EQ(names().size(), 2u);
}

// ---- ranged reads from either zone ----------------------------------------------

struct TwoZones {
  // The two zones hold the same letters in different case, so the case of a result tells which
  // zone answered.
  std::shared_ptr<testing::MemoryZone> a = std::make_shared<testing::MemoryZone>("projects/_/buckets/zone-a");
  std::shared_ptr<testing::MemoryZone> b = std::make_shared<testing::MemoryZone>("projects/_/buckets/zone-b");
  std::vector<Replica> replicas;
  std::vector<std::shared_ptr<LogWriter>> writers;

  // Opens the same segment in both zones and flushes eight bytes into each. Replicas are collected
  // in the order a, b, matching zones(), so replicas[0] belongs to the first zone.
  TwoZones() {
    for (auto [zone, content] : {std::pair{a, "abcdefgh"}, std::pair{b, "ABCDEFGH"}}) {
      auto opened = test::run_here(zone->open("seg"));
      EXPECT_TRUE(opened);
      EXPECT_TRUE(test::run_here(opened->writer->append_and_flush(payload::Bytes::copy_of(content))));
      replicas.push_back(opened->replica);
      // The writers are kept for as long as the zones and the replicas of this object.
      writers.push_back(opened->writer);
    }
  }
  std::vector<std::shared_ptr<LogZone>> zones() const { return {a, b}; }
};

// Zones are tried in order, each failure costs one warning, and the second zone is not touched
// when the first one answers.
TEST_F(ArchiveTest, ReadRangeTakesTheFirstZoneThatAnswers) {
  TwoZones two;
  // Has to come before storage_over, which copies the list.
  zones_ = two.zones();
  auto storage = storage_over(faults_);
  struct Case {
    const char* name;
    std::function<void()> faults;
    std::vector<Replica> replicas;
    std::string result;
    std::size_t warnings;
    std::size_t second_zone_reads;
  };
  // The range is offset 2 with length 3, so "abcdefgh" gives "cde" and "ABCDEFGH" gives "CDE".
  // Without replicas there is no source to try, so the read fails with no warnings and no zone
  // reads.
  const Case cases[] = {
      {"both zones well", [] {}, two.replicas, "cde", 0, 0},
      {"the first zone failing",
       [&] { two.a->inject({.kind = testing::ZoneFaultKind::fail_before, .op = testing::ZoneOp::read_range}); },
       two.replicas, "CDE", 1, 1},
      {"both zones failing",
       [&] {
         two.a->inject({.kind = testing::ZoneFaultKind::fail_before, .op = testing::ZoneOp::read_range});
         two.b->inject({.kind = testing::ZoneFaultKind::fail_before, .op = testing::ZoneOp::read_range});
       },
       two.replicas, "both Rapid archive sources unavailable", 2, 1},
      {"a range past the end in the first zone only",
       [&] { two.a->inject({.kind = testing::ZoneFaultKind::missing_bytes, .op = testing::ZoneOp::read_range}); },
       two.replicas, "CDE", 1, 1},
      {"a manifest with one replica", [] {}, {two.replicas[0]}, "cde", 0, 0},
      {"a manifest without replicas", [] {}, {}, "both Rapid archive sources unavailable", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The zones are shared by the cases, so faults left from the previous case are removed before
    // this one sets its own.
    two.a->clear_faults();
    two.b->clear_faults();
    c.faults();
    // The counter runs on across the cases, so the reads of this case are the difference.
    const std::size_t before = two.b->calls(testing::ZoneOp::read_range);
    testing::LogCapture capture;
    auto read = run(storage->read_range(manifest_of(frames.stream, 7, c.replicas), 2, 3));
    EXPECT_EQ(read ? std::string(read->view()) : read.error().to_string(), c.result);
    const auto warnings = capture.messages("Rapid archive source unavailable");
    EXPECT_EQ(warnings.size(), c.warnings);
    if (!warnings.empty()) {
      EXPECT_EQ(warnings[0]["level"], "WARN");
      EXPECT_FALSE(warnings[0]["error"].get<std::string>().empty());
    }
    EXPECT_EQ(two.b->calls(testing::ZoneOp::read_range) - before, c.second_zone_reads);
  }
}

asio::awaitable<void> a_hanging_zone_is_cut_off(async::ManualTime* time, std::shared_ptr<LogStorage> storage,
                                                std::shared_ptr<testing::MemoryZone> first, Manifest manifest) {
  auto ex = co_await asio::this_coro::executor;
  first->inject({.kind = testing::ZoneFaultKind::hang, .op = testing::ZoneOp::read_range});
  testing::LogCapture capture;
  auto read = async::spawn(ex, storage->read_range(manifest, 0, 4));
  // The read must be in the first zone before time moves, otherwise the advance would not be
  // counted against its bound.
  co_await first->wait_hanging(1);
  // Exactly the bound given to the storage. The second zone then answers without more time
  // passing, so upper case letters are expected.
  co_await time->advance(50ms);
  Result<Result<payload::Bytes>> out = co_await read.join();
  RAPID_TEST_REQUIRE(out)
  RAPID_TEST_REQUIRE(*out)
  EXPECT_EQ((*out)->view(), "ABCD");
  const auto warnings = capture.messages("Rapid archive source unavailable");
  RAPID_TEST_REQUIRE(warnings.size() == 1)
  EXPECT_EQ(warnings[0]["error"], "log operation timed out");
  // The cut must cancel the hung read and give back its permit, or a hanging zone would go on
  // holding permits after the caller has moved on.
  EXPECT_EQ(first->hanging(), 0u);
  EXPECT_EQ(first->permit_holders(), 0u);
}

TEST_F(ArchiveTest, ReadRangeCutsAHangingZoneAtItsBound) {
  TwoZones two;
  zones_ = two.zones();
  auto storage = storage_over(faults_, 50ms);
  test::on_manual_time([&](async::ManualTime* time) {
    return a_hanging_zone_is_cut_off(time, storage, two.a, manifest_of(frames.stream, 7, two.replicas));
  });
}

// ---- segment markers ------------------------------------------------------------

TEST(ClosedSegmentJson, ExactBytesAndBothForms) {
  // The value that the exact text and the accepted forms in the table stand for.
  const archive::ClosedSegment closed{42, 8192};
  auto bytes = archive::encode_closed_segment(closed);
  ASSERT_TRUE(bytes) << bytes.error().to_string();
  EXPECT_EQ(bytes->view(), R"({"last_version":42,"end_offset":8192})");

  struct Case {
    const char* text;
    std::string error;  // "" when it reads as `closed`
  };
  // Besides the object form in any field order, an array of the two values in order is accepted,
  // and unknown fields are skipped whatever they hold. A repeated field is refused even when its
  // value is the same. 18446744073709551616 is 2^64, one more than a u64 can hold.
  const Case cases[] = {
      {R"({"last_version":42,"end_offset":8192})", ""},
      {R"({"end_offset":8192,"last_version":42})", ""},
      {R"( [42,8192] )", ""},
      {R"({"end_offset":8192,"note":{"a":[1]},"last_version":42})", ""},
      {R"({"last_version":42})", "missing field `end_offset`"},
      {R"({"last_version":42,"end_offset":1,"last_version":42})", "duplicate field `last_version`"},
      {R"([42])", "invalid length 1, expected struct ClosedSegment with 2 elements"},
      {R"([42,8192,1])", "trailing characters"},
      {R"({"last_version":-1,"end_offset":8192})", "expected u64"},
      {R"({"last_version":42,"end_offset":18446744073709551616})", "expected u64"},
      {R"("closed")", "expected struct ClosedSegment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = archive::decode_closed_segment(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().to_string();
      EXPECT_EQ(*read, closed);
    } else {
      ASSERT_FALSE(read);
      // The expected text may be part of a longer message, so it is searched for instead of
      // compared.
      EXPECT_NE(read.error().to_string().find(c.error), std::string::npos) << read.error().to_string();
    }
  }
}

// Both markers follow one rule: writing the same bytes again succeeds, other bytes are a conflict,
// and the first content stays.
TEST_F(ArchiveTest, MarkersAreWrittenOnceAndNeverChange) {
  struct Case {
    std::string_view word;
    std::function<asio::awaitable<Status>(std::shared_ptr<const Bucket>, Manifest, archive::ClosedSegment)> mark;
    std::string conflict;
  };
  const Case cases[] = {
      {archive::kClosedMarker, archive::mark_closed, "conflicting closed segment"},
      {archive::kReplicatedMarker, archive::mark_replicated, "conflicting replication coverage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    const std::string name = manifest.marker(c.word).value();
    ASSERT_TRUE(run(c.mark(faults_, manifest, {9, 8192})));
    ASSERT_TRUE(run(c.mark(faults_, manifest, {9, 8192}))) << "the same bytes again";
    // Same version but another end offset, which is enough to make the bytes differ.
    Status other = run(c.mark(faults_, manifest, {9, 8000}));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().to_string(), c.conflict);
    EXPECT_TRUE(other.error().is(ErrorKind::conflict));
    EXPECT_EQ(object(name), R"({"last_version":9,"end_offset":8192})");
  }
  EXPECT_EQ(object(manifest.marker("closed").value()), object(manifest.marker("replicated").value()));

  // With both the write and the read of the marker failing, the message of the read is the one
  // returned.
  faults_->inject({.kind = FaultKind::fail_before, .op = BucketOp::compare_and_swap, .message = "write refused"});
  faults_->inject({.kind = FaultKind::fail_before, .op = BucketOp::get, .message = "read refused"});
  Manifest another = manifest;
  // A fresh id gives a marker name that the loop above has not written.
  another.id = "00000000-0000-4000-8000-000000000000";
  EXPECT_EQ(run(archive::mark_closed(faults_, another, {9, 8192})).error().to_string(), "read refused");
  EXPECT_EQ(names().size(), 2u);
}

asio::awaitable<void> a_hanging_marker_write_times_out(async::ManualTime* time,
                                                       std::shared_ptr<testing::FaultBucket> faults,
                                                       Manifest manifest) {
  auto ex = co_await asio::this_coro::executor;
  faults->inject({.kind = FaultKind::hang, .op = BucketOp::compare_and_swap});
  auto write = async::spawn(ex, archive::mark_replicated(faults, manifest, {1, 10}));
  co_await faults->wait_hanging(1);
  // The marker functions take no bound as an argument, so the wait is measured against the
  // default, first to one millisecond before it.
  co_await time->advance(kLogOperationBound - 1ms);
  EXPECT_FALSE(write.is_finished());
  co_await time->advance(1ms);
  Result<Status> out = co_await write.join();
  RAPID_TEST_REQUIRE(out)
  RAPID_TEST_REQUIRE(!*out)
  EXPECT_EQ(out->error().to_string(), "log operation timed out");
  EXPECT_EQ(faults->hanging(), 0u);
}

TEST_F(ArchiveTest, AHangingMarkerWriteTimesOut) {
  test::on_manual_time(
      [&](async::ManualTime* time) { return a_hanging_marker_write_times_out(time, faults_, manifest); });
  // The cut write must not have left a marker, as a reader would take it as a statement that the
  // segment was replicated.
  EXPECT_TRUE(names().empty());
}

// A closed segment is checked against what the archive holds: its end offset and its records.
TEST(ClosedSegmentValidation, Table) {
  testing::SnapshotChain chain;
  const testing::LogFrames frames = testing::log_frames(chain, 7, 9);
  const Manifest m = manifest_of(frames.stream, 7);
  const auto records = frame::decode(frames.segment).value();
  const std::uint64_t end = frames.segment.size();
  struct Case {
    const char* name;
    archive::ClosedSegment closed;
    std::uint64_t archived_end;
    std::vector<frame::Record> archived;
    bool valid;
  };
  // The first version is 7, so an empty segment closes at 7 - 1 = 6 or later with an end of 0; 5
  // is too low and 8 is accepted. With records, the last version and the end offset must both
  // match the archive exactly: 8 fails against a last record of 9, and end - 1 fails against an
  // archive reaching end.
  const Case cases[] = {
      {"an empty segment against an empty archive", {6, 0}, 0, {}, true},
      {"an empty segment claiming 100 bytes", {6, 100}, 0, {}, false},
      {"an empty segment below its first version - 1", {5, 0}, 0, {}, false},
      {"an empty segment ahead of its first version", {8, 0}, 0, {}, true},
      {"the whole archive", {9, end}, end, records, true},
      {"an archive ending early", {9, end}, end - frames.frames[2].size(), {records[0], records[1]}, false},
      {"a last record of another version", {8, end}, end, records, false},
      {"an archive ending later", {9, end - 1}, end, records, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status status = c.closed.validate(m, c.archived_end, c.archived);
    // Invalid cases share one message, so the table needs a flag and no text.
    EXPECT_EQ(status ? std::string("valid") : status.error().to_string(),
              c.valid ? "valid" : "incomplete replicated segment");
  }
}

}  // namespace archive_test
}  // namespace
}  // namespace ostrel::bucket::rapid
