// Whole-segment reads of the append log: the two zones reconciled with each
// other and with the archive, stream reads, and segment finalisation.
#include "bucket/rapid/reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "async/task.hpp"
#include "bucket/rapid/archive.hpp"
#include "bucket/rapid/index.hpp"
#include "bucket/rapid/names.hpp"
#include "bucket/rapid/standard.hpp"
#include "bucket/rapid/storage.hpp"
#include "bucket/store_fixture.hpp"
#include "rapid_test.hpp"
#include "support/fault_bucket.hpp"
#include "support/forwarding_bucket.hpp"
#include "support/log_capture.hpp"
#include "support/log_frames.hpp"
#include "support/memory_zone.hpp"

namespace ostrel::bucket::rapid {
namespace {
namespace reader_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ZoneFaultKind;
using testing::ZoneOp;

// Tests that need several segments replace the first character, since opening a name that already
// exists in a zone fails.
constexpr std::string_view kSegmentId = "5d1e2c1d-5b6a-4c7d-8e9f-0a1b2c3d4e5f";

// A zone that runs a hook before each read, as a process elsewhere acting
// between the reader's first look and its zone reads.
class HookedZone final : public LogZone {
 public:
  // The inner zone stays shared with the test, so faults and call counts set or read on it also
  // cover calls made through this wrapper.
  explicit HookedZone(std::shared_ptr<testing::MemoryZone> inner) : inner_(std::move(inner)) {}
  // Runs once, before the next read.
  mutable std::function<asio::awaitable<void>()> before_read;

  const std::string& bucket() const override { return inner_->bucket(); }
  asio::awaitable<Result<OpenedReplica>> open(std::string name) const override {
    co_return co_await inner_->open(std::move(name));
  }
  asio::awaitable<Result<payload::Bytes>> read(Replica replica, bool fenced) const override {
    // The member is emptied before the hook runs, so a read started by the hook itself would not
    // run it again. The local copy keeps the lambda's captures alive while its coroutine is
    // suspended.
    auto hook = std::exchange(before_read, nullptr);  // kept alive across its run
    if (hook) co_await hook();
    co_return co_await inner_->read(std::move(replica), fenced);
  }
  asio::awaitable<Result<payload::Bytes>> read_range(Replica replica, std::uint64_t offset,
                                                     std::uint64_t length) const override {
    co_return co_await inner_->read_range(std::move(replica), offset, length);
  }
  asio::awaitable<Status> remove(Replica replica) const override { co_return co_await inner_->remove(replica); }

 private:
  std::shared_ptr<testing::MemoryZone> inner_;
};

// A bucket that runs a hook before the `nth` get of `key`.
class HookedBucket final : public testing::ForwardingBucket {
 public:
  using ForwardingBucket::ForwardingBucket;
  // Receives the inner bucket, so what the hook reads or writes does not pass through this wrapper
  // and does not advance its count.
  std::function<asio::awaitable<void>(const Bucket&)> hook;
  // Runs the hook before the `nth` get of `key` from now on.
  void watch(std::string key, int nth) {
    key_ = std::move(key);
    nth_ = nth;
    // Restarting the count lets one bucket serve several scenarios in a test.
    seen_ = 0;
  }

  asio::awaitable<Result<std::optional<BucketObject>>> get(std::string name) const override {
    // The count moves for the watched key alone, because the name is compared first. The test is
    // for equality, so later gets of the key pass without the hook.
    if (name == key_ && ++seen_ == nth_ && hook) co_await hook(*inner());
    co_return co_await ForwardingBucket::get(std::move(name));
  }

 private:
  std::string key_;
  int nth_ = 0;
  mutable int seen_ = 0;
};

// Holds what the reader tests share: two in-memory zones, the first behind a hook, and ten chained
// snapshot frames. A test builds a storage with storage_over(), lays down a segment with
// segment(), and checks the bucket through object() and names().
class ReaderTest : public StoreFixture {
 protected:
  // Every call makes a new LogStorage over the same zones. The first zone is always the hooked
  // one, so a hook acts at the start of that zone's whole read. Small batch sizes and short bounds
  // are passed by the tests that depend on them.
  std::shared_ptr<LogStorage> storage_over(std::shared_ptr<const Bucket> bucket, std::uint64_t batch_bytes = 1 << 20,
                                           async::SteadyClock::duration bound = kLogOperationBound) {
    return std::make_shared<LogStorage>(LogStorageParts{
        .zones = {hooked_a, zone_b},
        .bucket = bucket,
        .standard = std::make_shared<standard::GcsSnapshots>(bucket),
        .compactor = nullptr,
        .batch_bytes = batch_bytes,
        .batch_interval_ms = 10000,
        .operation_bound = bound,
    });
  }
  // A segment of first version `first` whose zones hold `in_a` and `in_b`;
  // its manifest is stored in the bucket.
  Manifest segment(std::uint64_t first, payload::Bytes in_a, payload::Bytes in_b, std::string_view id = kSegmentId) {
    Manifest m;
    m.id = std::string(id);
    m.stream = frames.stream;
    // The base is the version before the segment's first, so a segment that starts at 4 has base
    // 3.
    m.stream.base_version = first - 1;
    m.first_version = first;
    // Drops the previous segment's handles, so `writers` describes the latest segment alone.
    writers.clear();
    for (auto [zone, bytes] : {std::pair{zone_a, in_a}, std::pair{zone_b, in_b}}) {
      // Both zones use the same object name, and the id is part of it; a repeated id would make
      // the open fail.
      auto opened = test::run_here(zone->open(log_prefix(chain.actor).value() + std::string(id) + ".segment"));
      EXPECT_TRUE(opened);
      // Gives up with a partial manifest, as a function returning a value cannot use ASSERT. The
      // expectation above has already failed the test.
      if (!opened) return m;
      // Empty content skips the append, which leaves an object that exists and holds nothing.
      if (bytes.size() > 0) {
        EXPECT_TRUE(test::run_here(opened->writer->append_and_flush(bytes)));
      }
      m.replicas.push_back(opened->replica);
      // Keeping the writers open leaves the segment live, which the finalisation test needs in
      // order to see them cut off.
      writers.push_back(opened->writer);
    }
    // Stored last, because the manifest lists the replicas that the opens returned.
    store(m.key().value(), m.encode().value().view());
    return m;
  }
  // Both ends are inclusive and count from 1: frames_of(1, 3) joins the entries at indexes 0 to 2.
  // This holds while `frames` starts at version 1, so it cannot be used after a test replaces
  // `frames` with a later range.
  payload::Bytes frames_of(std::uint64_t first, std::uint64_t last) const {
    return testing::join_frames(
        std::vector<payload::Bytes>(frames.frames.begin() + (first - 1), frames.frames.begin() + last));
  }
  // The byte offset just past `version`, which is also where the next record begins; batch names
  // and closed markers are expressed in these offsets.
  std::uint64_t end_of(std::uint64_t version) const { return frames_of(1, version).size(); }
  static std::vector<std::uint64_t> versions(const std::vector<frame::Record>& records) {
    std::vector<std::uint64_t> out;
    for (const auto& r : records) out.push_back(r.version);
    return out;
  }
  // Looks into the file bucket directly, so the check is not subject to faults or hooks and is not
  // counted as a call on the wrappers.
  std::optional<std::string> object(const std::string& name) {
    auto got = run(file_->get(name)).value();
    if (!got) return std::nullopt;
    return std::string(got->bytes.view());
  }
  std::vector<std::string> names(const std::string& prefix = "") { return run(file_->list(prefix)).value(); }

  std::shared_ptr<testing::MemoryZone> zone_a = std::make_shared<testing::MemoryZone>("projects/_/buckets/zone-a");
  std::shared_ptr<testing::MemoryZone> zone_b = std::make_shared<testing::MemoryZone>("projects/_/buckets/zone-b");
  std::shared_ptr<HookedZone> hooked_a = std::make_shared<HookedZone>(zone_a);
  std::vector<std::shared_ptr<LogWriter>> writers;
  testing::SnapshotChain chain;
  testing::LogFrames frames = testing::log_frames(chain, 1, 10);
};

// ---- two zones -------------------------------------------------------------------

TEST_F(ReaderTest, ReplicasAreReconciledInZoneOrder) {
  // Record 3 as a full snapshot instead of one that names record 2: a valid
  // frame of other bytes.
  auto other_3 = chain.snapshot(3, {testing::SnapshotChain::txf(1, 3)}, std::nullopt).encode().value();
  const std::string damaged(testing::join_frames({frames.frames[0], frames.frames[1], frame::Record{other_3, 3}.encode().value(),
                                                  frames.frames[3], frames.frames[4]})
                                .view());
  const std::string garbage(48, 'x');
  struct Case {
    const char* name;
    std::string in_a, in_b;
    bool a_unreadable = false, b_unreadable = false;
    std::string result;  // the versions "1-6" or the error
    std::size_t warnings = 0;
  };
  const std::string r15(frames_of(1, 5).view()), r16(frames_of(1, 6).view());
  // When both zones answer, the shorter must be a prefix of the longer, and the longer wins. An
  // unreadable zone is warned about and the other one decides alone, even if it is shorter: zone 1
  // held 1-6, yet the result is 1-5. Damaged bytes are another matter: the zone did answer, so its
  // decode error fails the read even with a good copy in the other zone.
  const Case cases[] = {
      {"zone 2 longer", r15, r16, false, false, "1-6"},
      {"zone 1 longer", r16, r15, false, false, "1-6"},
      {"a byte of record 3 differs", damaged, r16, false, false, "divergent log replicas"},
      {"zone 1 unreadable", r16, r15, true, false, "1-5", 1},
      {"zone 1 unreadable, zone 2 damaged", r16, garbage + r15, true, false, "invalid record header", 1},
      {"zone 1 damaged, zone 2 fine", garbage, r15, false, false, "invalid record header"},
      {"both unreadable", r15, r15, true, true, "acknowledged log is unavailable in both zones", 2},
      {"both empty", "", "", false, false, "none"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The zones are shared by all rows and these faults have no limit, so they would otherwise
    // carry over into the next row.
    zone_a->clear_faults();
    zone_b->clear_faults();
    auto storage = storage_over(file_);
    const Manifest m = segment(1, payload::Bytes::copy_of(c.in_a), payload::Bytes::copy_of(c.in_b),
                               std::string(kSegmentId).replace(0, 1, std::to_string(n++ % 10)));
    if (c.a_unreadable) zone_a->inject({.op = ZoneOp::read});
    if (c.b_unreadable) zone_b->inject({.op = ZoneOp::read});
    testing::LogCapture capture;
    auto read = run(storage->read_replicas(m, false));
    std::string got;
    if (!read)
      got = read.error().to_string();
    else if (read->empty())
      got = "none";
    else
      got = std::to_string(read->front().version) + "-" + std::to_string(read->back().version);
    EXPECT_EQ(got, c.result);
    const auto warnings = capture.messages("Rapid log replica unavailable during read");
    // One warning for each zone that could not be read; divergence and damage are reported as
    // errors and add none.
    EXPECT_EQ(warnings.size(), c.warnings);
    for (const auto& w : warnings) EXPECT_EQ(w["error"], "injected zone fault");
  }
}

// The storage, zone and manifest are taken by value, so the coroutine owns them across its
// suspensions.
asio::awaitable<void> a_hanging_zone_times_out(async::ManualTime* time, std::shared_ptr<LogStorage> storage,
                                               std::shared_ptr<testing::MemoryZone> zone, Manifest m) {
  auto ex = co_await asio::this_coro::executor;
  zone->inject({.kind = ZoneFaultKind::hang, .op = ZoneOp::read});
  testing::LogCapture capture;
  auto read = async::spawn(ex, storage->read_replicas(m, false));
  // Waits until the read is parked in zone 1. Advancing the clock earlier could pass the moment
  // before the bound was armed.
  co_await zone->wait_hanging(1);
  co_await time->advance(50ms);
  auto out = co_await read.join();
  RAPID_TEST_REQUIRE(out && *out)
  EXPECT_EQ((*out)->size(), 5u);
  const auto warnings = capture.messages("Rapid log replica unavailable during read");
  RAPID_TEST_REQUIRE(warnings.size() == 1)
  EXPECT_EQ(warnings[0]["level"], "WARN");
  EXPECT_EQ(warnings[0]["error"], "log operation timed out");
}

// Zone 1 holds the longer copy, so getting five records instead of six shows that the answer came
// from zone 2 after zone 1 was cut off.
TEST_F(ReaderTest, AZoneThatHangsIsCutAtTheBound) {
  auto storage = storage_over(file_, 1 << 20, 50ms);
  const Manifest m = segment(1, frames_of(1, 6), frames_of(1, 5));
  test::on_manual_time([&](async::ManualTime* time) { return a_hanging_zone_times_out(time, storage, zone_a, m); });
}

TEST_F(ReaderTest, TheArchiveAnswersWhenTheSegmentWasReplicatedMeanwhile) {
  auto storage = storage_over(file_);
  // Both zones hold all five records, but the faults below have no limit, so they stay unreadable
  // for both reads of this test.
  const Manifest m = segment(1, frames_of(1, 5), frames_of(1, 5));
  zone_a->inject({.op = ZoneOp::read});
  zone_b->inject({.op = ZoneOp::read});
  // Both zones fail, still not replicated: the zones' error.
  auto read = run(storage->segment_records(m, false));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().to_string(), "acknowledged log is unavailable in both zones");

  // A worker completes the archive between the first look and the reads.
  hooked_a->before_read = [&]() -> asio::awaitable<void> {
    // The batch goes in before the marker, since the marker states that the archive already holds
    // everything up to its end offset.
    EXPECT_TRUE(co_await storage->put_batch(m, frames_of(1, 5), 0));
    EXPECT_TRUE(co_await archive::mark_replicated(file_, m, archive::ClosedSegment{5, end_of(5)}));
  };
  // The same call as before, with the zones still failing. The storage saw no marker on its first
  // look, so it has to look again after the zones failed to find the archive complete.
  read = run(storage->segment_records(m, false));
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(versions(*read), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
}

// ---- zones and archive -----------------------------------------------------------

TEST_F(ReaderTest, ZonalRecordsAreMergedWithTheArchive) {
  auto storage = storage_over(file_);
  const Manifest m = segment(1, frames_of(1, 5), frames_of(1, 5));
  // The archive holds 1-3 and the zones 1-5. The overlap has identical bytes, so those versions
  // appear once in the result.
  ASSERT_TRUE(run(storage->put_batch(m, frames_of(1, 3), 0)));
  auto read = run(storage->segment_records(m, false));
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(versions(*read), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
}

TEST_F(ReaderTest, AnArchivedRecordThatDiffersFromTheZonesFails) {
  auto storage = storage_over(file_);
  const Manifest m = segment(1, frames_of(1, 5), frames_of(1, 5));
  // Record 2 as a full snapshot instead of one that names record 1.
  auto other_2 = chain.snapshot(2, {testing::SnapshotChain::txf(1, 2)}, std::nullopt).encode().value();
  auto frame_2 = frame::Record{other_2, 2}.encode().value();
  // Both versions of record 2 are valid frames, so decoding cannot tell them apart; the conflict
  // shows up when the bytes are compared.
  ASSERT_TRUE(run(storage->put_batch(m, testing::join_frames({frames.frames[0], frame_2}), 0)));
  auto read = run(storage->segment_records(m, false));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().to_string(), "conflicting archived record");
}

TEST_F(ReaderTest, ArchivedBatchesAreCheckedByNameAndContent) {
  // Offsets of the ends of records 1 and 2, used to build batch names that agree or disagree with
  // the bytes stored under them.
  const std::uint64_t f1 = frames.frames[0].size(), f12 = end_of(2);
  const std::string b1(frames_of(1, 1).view()), b12(frames_of(1, 2).view()), b3(frames_of(3, 3).view());
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> batches;  // name after the prefix, bytes
    std::string result;  // "end:records" or the error
  };
  // Builds a well-formed name with both offsets in fixed-width digits; the malformed rows spell
  // theirs out by hand.
  auto n = [](std::uint64_t a, std::uint64_t b) { return index::fixed_digits(a) + "~" + index::fixed_digits(b) + ".batch"; };
  // In the overlapping row both batches start at 0 and repeat record 1; it counts once, giving two
  // records that end at f12. In the gap row the batches are sound on their own, but the bytes from
  // f1 to f12, record 2, are covered by neither.
  const Case cases[] = {
      {"no batch", {}, "0:0"},
      {"overlapping batches with equal first records", {{n(0, f1), b1}, {n(0, f12), b12}}, std::to_string(f12) + ":2"},
      {"a gap", {{n(0, f1), b1}, {n(f12, f12 + b3.size()), b3}}, "gap in archived segment"},
      {"a named range longer than the batch", {{n(0, f1 + 52), b1}}, "archive batch length mismatch"},
      {"equal start and end", {{"5~5.batch", b1}}, "invalid archive batch boundary"},
      {"a single number", {{"5.batch", b1}}, "invalid archive batch range"},
      {"a letter in the start", {{"5a~9.batch", b1}}, "invalid digit found in string"},
      {"not ending in .batch", {{"0~9.bytes", b1}}, "invalid archive batch key"},
  };
  int round = 0;
  auto storage = storage_over(file_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A segment of its own per case.
    const Manifest m = segment(1, frames_of(1, 5), frames_of(1, 5),
                               std::string(kSegmentId).replace(0, 1, std::to_string(round++)));
    const std::string prefix = index::batch_prefix(m).value();
    for (const auto& [name, bytes] : c.batches) store(prefix + name, bytes);
    auto read = run(storage->archived(m));
    EXPECT_EQ(read ? std::to_string(read->end) + ":" + std::to_string(read->records.size()) : read.error().to_string(),
              c.result);
  }
}

TEST_F(ReaderTest, AReplicatedSegmentIsReadFromItsMarkerAndArchive) {
  auto storage = storage_over(file_);
  // An empty segment that starts at version 4. A marker with last version 3 and end offset 0 is
  // how it is closed without records.
  const Manifest m = segment(4, payload::Bytes(), payload::Bytes());
  ASSERT_TRUE(run(archive::mark_replicated(file_, m, archive::ClosedSegment{3, 0})));
  zone_a->inject({.op = ZoneOp::read});
  zone_b->inject({.op = ZoneOp::read});
  auto read = run(storage->segment_records(m, false));
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_TRUE(read->empty());
  // Failed calls are counted too, so zero shows that the zones were not even tried.
  EXPECT_EQ(zone_a->calls(ZoneOp::read) + zone_b->calls(ZoneOp::read), 0u) << "no zone is read";

  const Manifest other = segment(4, payload::Bytes(), payload::Bytes(), "6d1e2c1d-5b6a-4c7d-8e9f-0a1b2c3d4e5f");
  // The marker promises 100 bytes but no batch exists, so the read must fail instead of returning
  // an empty segment.
  ASSERT_TRUE(run(archive::mark_replicated(file_, other, archive::ClosedSegment{3, 100})));
  read = run(storage->segment_records(other, false));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().to_string(), "incomplete replicated segment");
}

// ---- stream reads ----------------------------------------------------------------

TEST_F(ReaderTest, RecordsOfAStreamWithoutSegments) {
  auto storage = storage_over(file_);
  testing::LogCapture capture;
  auto map = run(storage->records(frames.stream.prefix));
  ASSERT_TRUE(map) << map.error().to_string();
  EXPECT_TRUE(map->empty());
  // The scan is logged even when it finds nothing, with both counts at zero.
  const auto events = capture.events("rapid_history_scanned");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["prefix"], frames.stream.prefix);
  EXPECT_EQ(events[0]["manifests"], 0);
  EXPECT_EQ(events[0]["records"], 0);
  EXPECT_TRUE(events[0]["duration_ms"].is_number_float());

  // Asks for a manifest that was not stored, as if it had been deleted between the listing and the
  // read.
  auto gone = run(storage->segment(object_name(frames.stream.prefix).value() + "log~x.manifest",
                                   frames.stream.prefix, false));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().to_string(), "log manifest disappeared");
}

TEST_F(ReaderTest, LatestJoinsTheStandardStoreAndTheLog) {
  auto storage = storage_over(file_);
  const auto late = testing::log_frames(chain, 9, 10);
  // segment() takes the stream from `frames`, so the later range has to replace it before the
  // segment is made.
  frames = late;
  Manifest m = segment(9, late.segment, late.segment);
  testing::LogCapture capture;
  auto latest = run(storage->latest(late.stream.prefix));
  ASSERT_TRUE(latest) << latest.error().to_string();
  ASSERT_TRUE(*latest);
  EXPECT_EQ((*latest)->key, chain.key(10)) << "10 over 9, although 9's key sorts later";
  EXPECT_EQ((*latest)->bytes.view(), late.snapshots[1].view());
  const auto scanned = capture.events("rapid_history_scanned");
  ASSERT_EQ(scanned.size(), 1u);
  EXPECT_EQ(scanned[0]["manifests"], 1);
  EXPECT_EQ(scanned[0]["records"], 2);

  // The standard store holding the same snapshot: one entry.
  ASSERT_TRUE(run(storage->standard->put(chain.key(10), late.snapshots[1])));
  // The two sources now both hold version 10. Equal bytes are accepted as one entry; the next test
  // stores other bytes under that key.
  latest = run(storage->latest(late.stream.prefix));
  ASSERT_TRUE(latest) << latest.error().to_string();
  ASSERT_TRUE(*latest);
  EXPECT_EQ((*latest)->key, chain.key(10));
  EXPECT_EQ((*latest)->bytes.view(), late.snapshots[1].view());
}

TEST_F(ReaderTest, LatestRefusesAStandardSnapshotOtherThanTheLogs) {
  auto storage = storage_over(file_);
  const auto late = testing::log_frames(chain, 9, 10);
  frames = late;
  segment(9, late.segment, late.segment);
  // Version 9's bytes under version 10's key: the standard store and the log now disagree about
  // the same version, and neither may be preferred silently.
  ASSERT_TRUE(run(storage->standard->put(chain.key(10), late.snapshots[0])));
  auto latest = run(storage->latest(late.stream.prefix));
  ASSERT_FALSE(latest);
  EXPECT_EQ(latest.error().to_string(), "conflicting state records");
}


// ---- finalisation ----------------------------------------------------------------

class FinalizeTest : public ReaderTest {
 protected:
  // Takes a picture of the whole bucket, name to bytes, so that two finalisations can be compared
  // object by object.
  std::map<std::string, std::string> contents(const std::shared_ptr<FileBucket>& bucket) {
    std::map<std::string, std::string> out;
    const std::vector<std::string> listed = run(bucket->list("")).value();
    for (const std::string& name : listed)
      out[name] = std::string(run(bucket->get(name)).value()->bytes.view());
    return out;
  }
  // A batch size between two and three frames of versions 3 to 10.
  std::uint64_t three_frames() const {
    // Starts at index 2, version 3, because the test below has versions 1 and 2 archived
    // beforehand. Any three of the remaining frames add up to at least three times the smallest,
    // so a batch is full by its third frame.
    std::uint64_t smallest = UINT64_MAX;
    for (std::size_t i = 2; i < frames.frames.size(); ++i)
      smallest = std::min<std::uint64_t>(smallest, frames.frames[i].size());
    return 3 * smallest;
  }
};

TEST_F(FinalizeTest, ALiveSegmentIsTakenOverArchivedBehindItsEndAndMarked) {
  auto storage = storage_over(faults_, three_frames());
  const Manifest m = segment(1, frames.segment, frames.segment);
  // Archives versions 1 and 2 first, so finalisation has to continue from end_of(2) and not from
  // the start.
  ASSERT_TRUE(run(storage->put_batch(m, frames_of(1, 2), 0)));

  Status done = run(storage->finalize_segment(m));
  ASSERT_TRUE(done) << done.error().to_string();
  for (const auto& writer : writers) {
    auto append = test::run_here(writer->append_and_flush(payload::Bytes::copy_of("late")));
    EXPECT_FALSE(append) << "the earlier writer is cut off in every zone";
  }
  const std::string prefix = index::batch_prefix(m).value();
  // Names the batch that holds the versions after `a` up to `b`: batch(2, 5) covers records 3, 4
  // and 5.
  auto batch = [&](std::uint64_t a, std::uint64_t b) {
    return prefix + index::fixed_digits(end_of(a)) + "~" + index::fixed_digits(end_of(b)) + ".batch";
  };
  auto listed = names(prefix);
  // The offsets have a fixed width, so sorting by name also sorts by position in the segment.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{prefix + index::fixed_digits(0) + "~" +
                                                  index::fixed_digits(end_of(2)) + ".batch",
                                              batch(2, 5), batch(5, 8), batch(8, 10)}))
      << "full batches of three frames from the archived end, then the rest";
  const auto closed = object(m.marker(archive::kClosedMarker).value());
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, R"({"last_version":10,"end_offset":)" + std::to_string(frames.segment.size()) + "}");
  // The replicated marker repeats the closed marker's exact bytes, so a reader can take the end of
  // the segment from either.
  EXPECT_EQ(object(m.marker(archive::kReplicatedMarker).value()), closed);

  // A replicated segment is left untouched.
  const std::size_t writes = faults_->count(testing::BucketOp::compare_and_swap);
  done = run(storage->finalize_segment(m));
  ASSERT_TRUE(done) << done.error().to_string();
  // Compares the number of conditional writes before and after, which would also reveal a rewrite
  // that left the contents the same.
  EXPECT_EQ(faults_->count(testing::BucketOp::compare_and_swap), writes);
}

TEST_F(FinalizeTest, AClosedMarkerWrittenMeanwhileIsWhatReplicatedHolds) {
  // An empty segment whose worker closes it at the session's version 5,
  // between the first look at "closed" and the second.
  const Manifest m = segment(4, payload::Bytes(), payload::Bytes());
  auto hooked = std::make_shared<HookedBucket>(file_);
  // The first get finds no marker; the hook then writes one just before the second, which is where
  // finalisation must notice it.
  hooked->watch(m.marker(archive::kClosedMarker).value(), 2);
  hooked->hook = [&m](const Bucket& inner) -> asio::awaitable<void> {
    auto bytes = archive::encode_closed_segment({5, 0}).value();
    // Expects the marker to be absent, so this write succeeds only if finalisation has not stored
    // its own yet.
    EXPECT_TRUE(co_await inner.compare_and_swap(m.marker(archive::kClosedMarker).value(), std::nullopt, bytes));
  };
  auto storage = storage_over(hooked);
  Status done = run(storage->finalize_segment(m));
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(object(m.marker(archive::kClosedMarker).value()), R"({"last_version":5,"end_offset":0})");
  EXPECT_EQ(object(m.marker(archive::kReplicatedMarker).value()), R"({"last_version":5,"end_offset":0})");

  // A marker that does not match what was read is refused.
  const Manifest other = segment(4, frames_of(4, 5), frames_of(4, 5), "7d1e2c1d-5b6a-4c7d-8e9f-0a1b2c3d4e5f");
  hooked->watch(other.marker(archive::kClosedMarker).value(), 2);
  hooked->hook = [&other](const Bucket& inner) -> asio::awaitable<void> {
    auto bytes = archive::encode_closed_segment({4, 0}).value();
    EXPECT_TRUE(co_await inner.compare_and_swap(other.marker(archive::kClosedMarker).value(), std::nullopt, bytes));
  };
  done = run(storage->finalize_segment(other));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().to_string(), "incomplete replicated segment");
  EXPECT_FALSE(object(other.marker(archive::kReplicatedMarker).value()));
}

TEST_F(FinalizeTest, AnInterruptedFinalisationRunAgainEndsTheSame) {
  // The zones are shared by all runs, and only the buckets are new, so each finalisation starts
  // from the same segment with an empty archive.
  const Manifest m = segment(1, frames.segment, frames.segment);
  auto clean_bucket = FileBucket::create(dir_ / "clean").value();
  ASSERT_TRUE(run(storage_over(clean_bucket, three_frames())->finalize_segment(m)));
  const auto clean = contents(clean_bucket);
  ASSERT_GE(clean.size(), 4u) << "batches, their indexes and two markers";

  int round = 0;
  // Goes through every object that a clean run leaves behind and interrupts a new run at that one,
  // so each stored step is a stopping point once.
  for (const auto& [name, bytes] : clean) {
    SCOPED_TRACE(name);
    auto bucket = FileBucket::create(dir_ / ("round-" + std::to_string(round++))).value();
    auto faults = std::make_shared<testing::FaultBucket>(bucket);
    // The write takes effect and its reply is lost, which is the state a process leaves when it
    // dies straight after storing the object.
    faults->inject({.kind = testing::FaultKind::fail_after, .op = testing::BucketOp::compare_and_swap,
                    .prefix = name, .times = 1});
    // One get of the same name fails as well; with the write alone faulted, a run that reads the
    // object back could still succeed.
    faults->inject({.kind = testing::FaultKind::fail_after, .op = testing::BucketOp::get, .prefix = name,
                    .times = 1});
    auto storage = storage_over(faults, three_frames());
    Status first = run(storage->finalize_segment(m));
    EXPECT_FALSE(first) << "the write's reply was lost";
    // Removes faults that were not used up, so the second run is undisturbed.
    faults->clear_faults();
    Status again = run(storage->finalize_segment(m));
    ASSERT_TRUE(again) << again.error().to_string();
    // Batches and markers end the same. An index whose batch landed before
    // the interruption is not rewritten (the batch counts as archived); the
    // index is only a shortcut, whose readers fall back to the segment.
    auto after = contents(bucket);
    for (const auto& [other, other_bytes] : clean) {
      if (other.ends_with(".idx") && !after.contains(other)) continue;
      // A missing object is inserted as an empty string by the map's operator[], so a lost batch
      // or marker shows up here as a difference in bytes.
      EXPECT_EQ(after[other], other_bytes) << other;
    }
    EXPECT_LE(after.size(), clean.size());
    // At most one object may be absent, the index whose batch was interrupted; the bound above
    // rules out extra objects.
    EXPECT_GE(after.size(), clean.size() - 1);
  }
}

}  // namespace reader_test
}  // namespace
}  // namespace ostrel::bucket::rapid
