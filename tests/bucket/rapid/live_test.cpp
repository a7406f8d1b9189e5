// The cheap reads of recent records: live positions and the archive index.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bucket/rapid/index.hpp"
#include "bucket/rapid/names.hpp"
#include "bucket/rapid/standard.hpp"
#include "bucket/rapid/storage.hpp"
#include "bucket/store_fixture.hpp"
#include "rapid_test.hpp"
#include "storage/names.hpp"
#include "storage_paths.hpp"
#include "support/log_capture.hpp"
#include "support/log_frames.hpp"
#include "support/memory_zone.hpp"

namespace ostrel::bucket::rapid {
namespace {
namespace live_test {

// Manifest ids. Segment B has no archive of its own here; it serves as a different segment to stop
// a join and as an index name with no object behind it.
constexpr std::string_view kSegmentA = "0b8f2c1d-5b6a-4c7d-8e9f-0a1b2c3d4e5f";
constexpr std::string_view kSegmentB = "1c9f2c1d-5b6a-4c7d-8e9f-0a1b2c3d4e5f";

// Puts the same ten frames into two in-memory zones and keeps the replicas that describe them.
// Tests then build a LogStorage over a chosen bucket and tell it, through remember or put_batch,
// where those frames lie.
class LiveTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // The zones are visited in the order storage_over lists them, so replicas[0] belongs to
    // zones[0] and replicas[1] to zones[1].
    for (auto& zone : {zone_a, zone_b}) {
      auto opened = test::run_here(zone->open("segment-a"));
      ASSERT_TRUE(opened);
      ASSERT_TRUE(test::run_here(opened->writer->append_and_flush(frames.segment)));
      replicas.push_back(opened->replica);
    }
  }
  // Each call makes a new storage, so positions remembered in one table row do not reach the next.
  // The snapshot reader and the storage share one bucket, which lets the tests count or fail its
  // operations through faults_. batch_bytes also caps how far a live range may grow.
  std::shared_ptr<LogStorage> storage_over(std::shared_ptr<const Bucket> bucket, std::uint64_t batch_bytes = 1 << 20) {
    return std::make_shared<LogStorage>(LogStorageParts{
        .zones = {zone_a, zone_b},
        .bucket = bucket,
        .standard = std::make_shared<standard::GcsSnapshots>(bucket),
        .compactor = nullptr,
        .batch_bytes = batch_bytes,
        .batch_interval_ms = 10000,
    });
  }
  // Different ids share the same replicas, so a test can vary the segment's identity or its stream
  // while the bytes stay readable.
  Manifest manifest(std::string_view id, const storage::StateStream& stream) const {
    Manifest m;
    m.id = std::string(id);
    m.stream = stream;
    m.first_version = 1;
    m.replicas = replicas;
    return m;
  }
  // The offset just past the frame of `version` in the segment of 1..10.
  std::uint64_t end_of(std::uint64_t version) const {
    // Version 0 gives 0, and end_of(v - 1) is where frame v begins. The argument must not exceed
    // 10, since frames are indexed by version - 1.
    std::uint64_t end = 0;
    for (std::uint64_t v = 1; v <= version; ++v) end += frames.frames[v - 1].size();
    return end;
  }
  // Remembers 1..10 as written to segment A (or `other` for version 9).
  void remember_all(LogStorage& storage, const Manifest* other_for_9 = nullptr) const {
    // The offsets stay the same when version 9 is given another manifest, so the positions still
    // touch and identity alone can break the join. The pointer is borrowed for this call.
    const Manifest a = manifest(kSegmentA, frames.stream);
    for (std::uint64_t v = 1; v <= 10; ++v)
      storage.remember(v == 9 && other_for_9 ? *other_for_9 : a, end_of(v), v, frames.frames[v - 1].size());
  }
  std::string key(std::uint64_t version) const { return chain.key(version); }

  std::shared_ptr<testing::MemoryZone> zone_a = std::make_shared<testing::MemoryZone>("projects/_/buckets/zone-a");
  std::shared_ptr<testing::MemoryZone> zone_b = std::make_shared<testing::MemoryZone>("projects/_/buckets/zone-b");
  std::vector<Replica> replicas;
  testing::SnapshotChain chain;
  // Must stay below chain: members are initialised in declaration order and the frames are built
  // from it.
  testing::LogFrames frames = testing::log_frames(chain, 1, 10);
};

TEST_F(LiveTest, PositionsKeepTheHighestVersionsOnly) {
  auto storage = storage_over(file_);
  const Manifest a = manifest(kSegmentA, frames.stream);
  // Stores the end offset and the length, so a record's start has to be derived: version 3 ends at
  // 300 and is 100 long, hence 200 below.
  for (std::uint64_t v = 1; v <= 130; ++v) storage->remember(a, v * 100, v, 100);
  const auto kept = storage->positions();
  // 130 records against a limit of 128 drop versions 1 and 2, leaving 3 as the lowest. A dropped
  // version gives no range, which is an ordinary answer and not an error.
  EXPECT_EQ(kept.size(), 128u);
  EXPECT_EQ(kept.begin()->first, 3u);
  EXPECT_FALSE(storage->live_range(key(2), 2));
  auto range = storage->live_range(key(3), 3);
  ASSERT_TRUE(range);
  EXPECT_EQ(range->start, 200u);
  EXPECT_EQ(range->length, 100u);
}

TEST_F(LiveTest, LiveRangeJoinsAdjacentRecordsOfOneSegment) {
  const std::uint64_t f8 = frames.frames[7].size(), f9 = frames.frames[8].size(), f10 = frames.frames[9].size();
  // Same id and same offsets as the usual manifest, but the stream's prefix differs, so a lookup
  // under the chain's own key must not find it.
  Manifest other_stream = manifest(kSegmentA, frames.stream);
  other_stream.stream.prefix = chain.prefix() + "other/";
  const Manifest segment_b = manifest(kSegmentB, frames.stream);
  struct Case {
    const char* name;
    std::uint64_t batch_bytes;
    const Manifest* version_9;
    std::string object;
    std::uint64_t lowest;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> range;  // start, length
  };
  // The requested record is returned even if it alone exceeds the cap or lies below lowest. Older
  // ones are joined only while they are in the same segment and the total fits, so one byte less
  // than f8 + f9 + f10 already leaves version 8 out.
  const Case cases[] = {
      {"8 to 10 within the cap", f8 + f9 + f10, nullptr, key(10), 8, std::pair{end_of(7), f8 + f9 + f10}},
      {"the cap stops at 9", f8 + f9 + f10 - 1, nullptr, key(10), 8, std::pair{end_of(8), f9 + f10}},
      {"9 in another segment", 1 << 20, &segment_b, key(10), 8, std::pair{end_of(9), f10}},
      {"lowest equal to the version", 1 << 20, nullptr, key(10), 10, std::pair{end_of(9), f10}},
      {"lowest above the version", 1 << 20, nullptr, key(10), 12, std::pair{end_of(9), f10}},
      {"a record larger than the cap", 1, nullptr, key(10), 8, std::pair{end_of(9), f10}},
      {"not remembered", 1 << 20, nullptr, key(11), 8, std::nullopt},
      {"no snapshot key", 1 << 20, nullptr, chain.prefix() + "ten.json", 8, std::nullopt},
      {"remembered under another stream", 1 << 20, &other_stream, key(9), 9, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilt per row because both the cap and the remembered manifest of version 9 change.
    auto storage = storage_over(file_, c.batch_bytes);
    remember_all(*storage, c.version_9);
    auto range = storage->live_range(c.object, c.lowest);
    // ASSERT keeps the dereference of c.range below within rows that expect a range.
    ASSERT_EQ(range.has_value(), c.range.has_value());
    if (range) {
      EXPECT_EQ(std::pair(range->start, range->length), *c.range);
    }
  }
}

TEST_F(LiveTest, LiveRecordsReadOneRangeOrAnswerNone) {
  auto storage = storage_over(file_);
  remember_all(*storage);
  // Asks for version 10 and accepts records down to 8, so one read can return all three.
  auto read = run(storage->live_records(key(10), 8));
  ASSERT_TRUE(read) << read.error().to_string();
  ASSERT_TRUE(*read);
  std::vector<std::string> keys;
  for (const auto& [k, bytes] : **read) keys.push_back(k);
  // Keys compare as text: "10.json" sorts before "8.json" because '1' is less than '8'. Code that
  // walks this map must not take its order for version order.
  EXPECT_EQ(keys, (std::vector<std::string>{key(10), key(8), key(9)})) << "ordered by key bytes";
  // The frames and snapshots are indexed from zero, so version 9 is element 8.
  EXPECT_EQ((*read)->at(key(9)).view(), frames.snapshots[8].view());
  EXPECT_EQ(zone_a->calls(testing::ZoneOp::read_range), 1u) << "one ranged read";

  // Unknown versions and unreadable zones give none, not an error.
  read = run(storage->live_records(key(11), 11));
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read);
  // Both zones must fail, since either replica holds the bytes and could answer in place of the
  // other.
  zone_a->inject({.op = testing::ZoneOp::read_range});
  zone_b->inject({.op = testing::ZoneOp::read_range});
  read = run(storage->live_records(key(10), 10));
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read);
}

TEST_F(LiveTest, LiveRecordsMissingTheObjectFail) {
  auto storage = storage_over(file_);
  // Version 10 remembered over the bytes of version 9.
  storage->remember(manifest(kSegmentA, frames.stream), end_of(9), 10, frames.frames[8].size());
  // The range itself is readable and decodes to version 9, so the requested key is absent from the
  // result. That contradicts the remembered position and is reported as an error, unlike a version
  // that was never remembered.
  auto read = run(storage->live_records(key(10), 10));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().to_string(), "live record missing");
}

TEST(IndexSegment, NamesOfOneStreamCoveringAVersion) {
  // The flat name of one stream, ending in its separator, so that names of stream E do not match
  // it.
  const std::string n = "ostrel-v3-snapshots-D~p~";
  struct Case {
    std::string name;
    std::uint64_t version;
    std::string result;  // "id:<id>", "none" or the error
  };
  // Both ends of the version range are included: 5 and 9 are covered and 10 is not. A name of
  // another stream or with another ending is simply not a match, while one that has the prefix and
  // .idx but cannot be split into two versions and an id is an error.
  const Case cases[] = {
      {n + "index~00000000000000000005~00000000000000000009~abc.idx", 7, "id:abc"},
      {n + "index~00000000000000000005~00000000000000000009~abc.idx", 5, "id:abc"},
      {n + "index~00000000000000000005~00000000000000000009~abc.idx", 9, "id:abc"},
      {n + "index~00000000000000000005~00000000000000000009~abc.idx", 10, "none"},
      {n + "index~+5~0009~abc.idx", 7, "id:abc"},
      {"ostrel-v3-snapshots-E~p~index~00000000000000000005~00000000000000000009~abc.idx", 7, "none"},
      {n + "index~00000000000000000005~00000000000000000009~abc.json", 7, "none"},
      {n + "index~.idx", 7, "invalid archive index name"},
      {n + "index~5~9.idx", 7, "invalid archive index name"},
      {n + "index~5~9~a~b.idx", 7, "invalid archive index name"},
      {n + "index~9~5~abc.idx", 7, "invalid archive index range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = index::index_segment(c.name, n, c.version);
    // Separates three outcomes that must not be confused: an error, no match, and a match with its
    // id.
    EXPECT_EQ(!got ? got.error().to_string() : *got ? "id:" + **got : "none", c.result);
  }
  auto bad_number = index::index_segment(n + "index~5x~9~abc.idx", n, 7);
  EXPECT_FALSE(bad_number) << "the integer parse error";
}

TEST_F(LiveTest, IndexedRecordsReadOneRangeOfTheFirstCoveringIndex) {
  auto storage = storage_over(faults_, 1 << 20);
  const Manifest a = manifest(kSegmentA, frames.stream);
  // Records 1..10 archived as one batch from offset 0.
  ASSERT_TRUE(run(storage->put_batch(a, frames.segment, 0)));
  // Archiving the batch also writes its index object, which is why exactly one name is listed.
  auto names = run(storage->index_keys(frames.stream.prefix));
  ASSERT_TRUE(names);
  ASSERT_EQ(names->size(), 1u);

  testing::LogCapture capture;
  // Counts are compared as differences, because put_batch and the listing have already used the
  // same bucket.
  const std::size_t ranges_before = faults_->count(testing::BucketOp::range);
  // Wants version 9 with 8 as the lowest, so the range covers two of the ten records and
  // downloaded_bytes is the sum of those two frames, not the size of the batch.
  auto read = run(storage->indexed_records(key(9), *names, 8));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), 2u);
  EXPECT_EQ(read->at(key(8)).view(), frames.snapshots[7].view());
  EXPECT_EQ(faults_->count(testing::BucketOp::range) - ranges_before, 1u);
  const auto events = capture.events("rapid_index_read");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["state_version"], 9);
  EXPECT_EQ(events[0]["downloaded_bytes"], frames.frames[7].size() + frames.frames[8].size());
  EXPECT_EQ(events[0]["records"], 2);

  // The index, once decoded, is kept: reading again costs the range alone.
  const std::size_t gets_before = faults_->count(testing::BucketOp::get);
  // Version 10 lies in the same index, so its decoded copy is reused: the get count stands still
  // while one more range is read.
  read = run(storage->indexed_records(key(10), *names, 10));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->at(key(10)).view(), frames.snapshots[9].view());
  EXPECT_EQ(faults_->count(testing::BucketOp::get), gets_before);
  EXPECT_EQ(faults_->count(testing::BucketOp::range) - ranges_before, 2u);

  // A second covering name after the first is never looked at; before it,
  // it is used (and its missing index is the error, turned into none).
  const std::string flat = object_name(frames.stream.prefix).value();
  // Claims versions 1 to 10, so it covers version 9 by name, but no such object was written.
  const std::string phantom = flat + "index~1~10~" + std::string(kSegmentB) + ".idx";
  read = run(storage->indexed_records(key(9), {(*names)[0], phantom}, 9));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), 1u);
  // The first covering name decides. Its failure ends the attempt without trying the valid name
  // behind it, and the caller gets none plus a warning.
  read = run(storage->indexed_records(key(9), {phantom, (*names)[0]}, 9));
  EXPECT_FALSE(read);
  const auto fallbacks = capture.events("rapid_index_fallback");
  ASSERT_EQ(fallbacks.size(), 1u);
  EXPECT_EQ(fallbacks[0]["level"], "WARN");
  EXPECT_EQ(fallbacks[0]["object"], key(9));
  EXPECT_EQ(fallbacks[0]["error"], "archive index missing");

  // No covering name: none without a warning.
  read = run(storage->indexed_records(key(11), *names, 11));
  EXPECT_FALSE(read);
  // The capture has been running since the first read, so a count still at one shows that this
  // lookup added no warning.
  EXPECT_EQ(capture.events("rapid_index_fallback").size(), 1u);
}

TEST_F(LiveTest, AFailingIndexListingGivesNoNames) {
  auto storage = storage_over(faults_);
  // A refused listing becomes an empty list with a warning, so callers go on as if nothing had
  // been archived.
  faults_->inject({.op = testing::BucketOp::list, .message = "listing refused"});
  testing::LogCapture capture;
  auto names = run(storage->index_keys(frames.stream.prefix));
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());
  const auto warnings = capture.events("rapid_index_fallback");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["level"], "WARN");
  EXPECT_EQ(warnings[0]["prefix"], frames.stream.prefix);
  EXPECT_EQ(warnings[0]["error"], "listing refused");
}

TEST_F(LiveTest, ADirectoryOfAnotherEpochIsRefused) {
  auto storage = storage_over(file_);
  // The epoch-7 records archived under a stream whose directory names epoch 8.
  storage::StateStream stream = frames.stream;
  // Ends in the nonce of epoch 8, while the frames in the segment were written for epoch 7.
  // Archiving succeeds, and the mismatch is found when a record is read back.
  stream.prefix = storage_paths::snapshots(chain.actor).value() + storage::owner_nonce(8) + "/";
  ASSERT_TRUE(run(storage->put_batch(manifest(kSegmentA, stream), frames.segment, 0)));
  auto names = run(storage->index_keys(stream.prefix));
  ASSERT_TRUE(names);
  const std::string object = stream.prefix + "9.json";
  // read_indexed reports the error itself. indexed_records, called below with the same arguments,
  // turns it into none and logs it.
  auto failed = run(storage->read_indexed(object, *names, 9));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "indexed record epoch mismatch");

  testing::LogCapture capture;
  auto read = run(storage->indexed_records(object, *names, 9));
  EXPECT_FALSE(read);
  const auto warnings = capture.events("rapid_index_fallback");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["error"], "indexed record epoch mismatch");
}

TEST(DecodeRecords, RefusesWhatIsNotWholeOwnRecords) {
  testing::SnapshotChain chain;
  const auto frames = testing::log_frames(chain, 1, 3);
  // decode_records takes the directory without its closing slash, so the last character is cut
  // off.
  const std::string directory = chain.prefix().substr(0, chain.prefix().size() - 1);
  auto map = index::decode_records(directory, frames.segment);
  ASSERT_TRUE(map) << map.error().to_string();
  EXPECT_EQ(map->size(), 3u);

  // One byte short leaves the third frame incomplete. The whole range is refused, and the two
  // complete frames before it are not returned.
  auto torn = index::decode_records(directory, frames.segment.slice(0, frames.segment.size() - 1));
  ASSERT_FALSE(torn);
  EXPECT_EQ(torn.error().to_string(), "incomplete indexed range");
}

}  // namespace live_test
}  // namespace
}  // namespace ostrel::bucket::rapid
