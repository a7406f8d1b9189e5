// The behaviour every LogZone must show, as a parameterised suite: the
// in-memory zone runs it, and so does the transport to the zonal service.
//
//   INSTANTIATE_TEST_SUITE_P(Memory, LogZoneContract,
//       ::testing::Values(LogZoneFactory{"memory", [] {
//         auto zone = std::make_shared<testing::MemoryZone>("projects/_/buckets/zone-a");
//         return ZoneUnderTest{zone, [zone](const std::string& name) { zone->finalize(name); }};
//       }}),
//       [](const auto& info) { return info.param.name; });
//
// The factory returns a fresh, empty zone per test, and optionally a way to
// finalise an object (the append log never does; the zone must refuse to
// take a finalised object over). Include this header in exactly one source
// file of a test binary.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

#include "async/runtime.hpp"
#include "bucket/rapid/zone.hpp"

namespace ostrel::bucket::rapid::contract {

// What a factory hands to one test. An empty finalize is allowed and makes the finalisation test
// skip itself.
struct ZoneUnderTest {
  std::shared_ptr<LogZone> zone;
  std::function<void(const std::string& name)> finalize;  // may be empty
};

// The test parameter. make runs in SetUp for each test, so object names may repeat between tests
// without meeting earlier objects.
struct LogZoneFactory {
  std::string name;
  std::function<ZoneUnderTest()> make;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LogZoneFactory. Without it a failing test would show the parameter as raw bytes.
inline void PrintTo(const LogZoneFactory& factory, std::ostream* out) { *out << factory.name; }

// Wraps the asynchronous zone calls in blocking helpers that return plain strings and numbers, so
// each test reads as a sequence of steps. Every step finishes before the next begins.
class LogZoneContract : public ::testing::TestWithParam<LogZoneFactory> {
 protected:
  void SetUp() override {
    under_test_ = GetParam().make();
    ASSERT_NE(under_test_.zone, nullptr);
  }

  template <class T>
  T run(boost::asio::awaitable<T> work) {
    // Blocks the test thread until the work is done on the runtime's own threads.
    return runtime_.block_on(std::move(work));
  }
  const LogZone& zone() const { return *under_test_.zone; }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failure is
  // recorded and a default OpenedReplica comes back; tests that expect a refusal call zone().open
  // directly.
  OpenedReplica open(const std::string& name) {
    auto opened = run(zone().open(name));
    EXPECT_TRUE(opened) << opened.error().to_string();
    return opened ? std::move(*opened) : OpenedReplica{};
  }
  // The result is the object's length after the flush, not the number of bytes in this call: "abc"
  // gives 3 and a following "d" gives 4.
  Result<std::uint64_t> append(LogWriter& writer, std::string_view bytes) {
    return run(writer.append_and_flush(payload::Bytes::copy_of(bytes)));
  }
  // fenced chooses between a plain read and one that first takes the write stream over, which ends
  // the earlier writer. Copying into a string leaves the result independent of the payload.
  Result<std::string> read(const Replica& replica, bool fenced) {
    auto bytes = run(zone().read(replica, fenced));
    if (!bytes) return fail(std::move(bytes.error()));
    return std::string(bytes->view());
  }
  Result<std::string> range(const Replica& replica, std::uint64_t offset, std::uint64_t length) {
    auto bytes = run(zone().read_range(replica, offset, length));
    if (!bytes) return fail(std::move(bytes.error()));
    return std::string(bytes->view());
  }
  Status remove(const Replica& replica) { return run(zone().remove(replica)); }

  // Declared before under_test_, so it is destroyed after it and is still there while the zone and
  // the finalize callback are released.
  async::Runtime runtime_{async::RuntimeOptions{.io_threads = 2}};
  ZoneUnderTest under_test_;
};

TEST_P(LogZoneContract, OpenCreatesOnceAndNamesTheReplica) {
  OpenedReplica first = open("ostrel-v3-logs-x~a.segment");
  EXPECT_EQ(first.replica.bucket, zone().bucket());
  EXPECT_EQ(first.replica.object, "ostrel-v3-logs-x~a.segment");
  EXPECT_GT(first.replica.generation, 0);
  ASSERT_EQ(append(*first.writer, "abc"), 3u);

  // Opening is create-only. The refusal must have no side effects: the object keeps its bytes and
  // the first writer can go on appending.
  auto again = run(zone().open("ostrel-v3-logs-x~a.segment"));
  EXPECT_FALSE(again) << "a live object of the name exists";
  EXPECT_EQ(read(first.replica, false), "abc") << "the failed open changed nothing";
  EXPECT_EQ(append(*first.writer, "d"), 4u) << "nor cut off the writer";
}

TEST_P(LogZoneContract, AppendsReportThePersistedEndAndReadsSeeThem) {
  OpenedReplica fresh = open("fresh.segment");
  EXPECT_EQ(read(fresh.replica, false), "") << "an unfenced read of an empty object";
  // A range of no bytes at offset 0 succeeds even on an empty object.
  EXPECT_EQ(range(fresh.replica, 0, 0), "");

  OpenedReplica opened = open("data.segment");
  EXPECT_EQ(append(*opened.writer, "0123456789"), 10u);
  EXPECT_EQ(append(*opened.writer, "abcde"), 15u);
  EXPECT_EQ(read(opened.replica, false), "0123456789abcde");
  // Offsets 3 to 11 span both appends, so the boundary between two flushes must not show in the
  // data.
  EXPECT_EQ(range(opened.replica, 3, 9), "3456789ab");
  EXPECT_EQ(range(opened.replica, 14, 1), "e");
  // Starts inside the object but ends at 16, one past its length of 15. The zone must report this
  // and not return the five bytes that exist.
  auto past = range(opened.replica, 10, 6);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().to_string(), "incomplete Rapid range") << "a range past the end is a short stream";
}

TEST_P(LogZoneContract, FencedReadTakesTheWriteStreamOver) {
  OpenedReplica empty = open("empty.segment");
  EXPECT_EQ(read(empty.replica, true), "") << "a takeover of 0 bytes reads nothing";
  // The takeover has to happen even when there is nothing to read, or a late writer could fill a
  // segment already judged empty.
  EXPECT_FALSE(append(*empty.writer, "late")) << "the writer was cut off even so";

  OpenedReplica opened = open("fenced.segment");
  ASSERT_EQ(append(*opened.writer, "frame-1"), 7u);
  EXPECT_EQ(read(opened.replica, true), "frame-1");
  // The refusal alone is not enough: the reads that follow check that no byte of "frame-2" was
  // stored.
  auto cut = append(*opened.writer, "frame-2");
  EXPECT_FALSE(cut) << "the earlier writer's next append fails";
  EXPECT_EQ(read(opened.replica, true), "frame-1") << "an idle object can be fenced again";
  EXPECT_EQ(read(opened.replica, false), "frame-1") << "nothing of the cut-off append landed";
}

TEST_P(LogZoneContract, FinalizedObjectsRefuseTheTakeover) {
  if (!under_test_.finalize) GTEST_SKIP() << "this zone cannot finalise objects";
  OpenedReplica opened = open("final.segment");
  ASSERT_EQ(append(*opened.writer, "x"), 1u);
  // Lets go of the write stream first, so the refusal below comes from the finalised state and not
  // from an open writer.
  opened.writer.reset();
  under_test_.finalize("final.segment");
  auto fenced = read(opened.replica, true);
  ASSERT_FALSE(fenced);
  EXPECT_NE(fenced.error().to_string().find("object is already finalized"), std::string::npos)
      << fenced.error().to_string();
  EXPECT_EQ(read(opened.replica, false), "x");
}

TEST_P(LogZoneContract, DeletesAndReadsAddressOneGeneration) {
  OpenedReplica old = open("gen.segment");
  ASSERT_EQ(append(*old.writer, "old"), 3u);
  old.writer.reset();
  EXPECT_TRUE(remove(old.replica));
  // Repeating a delete succeeds, so cleanup can be run again after an interruption.
  EXPECT_TRUE(remove(old.replica)) << "an object already gone counts as deleted";
  EXPECT_FALSE(read(old.replica, false)) << "nothing to read";

  // Reusing the name gives a new generation, so the old replica now points at nothing although an
  // object of that name exists.
  OpenedReplica renewed = open("gen.segment");
  EXPECT_NE(renewed.replica.generation, old.replica.generation);
  ASSERT_EQ(append(*renewed.writer, "new!"), 4u);
  EXPECT_FALSE(read(old.replica, false)) << "a read of the old generation does not see the new object";
  EXPECT_FALSE(range(old.replica, 0, 1));
  EXPECT_FALSE(read(old.replica, true)) << "nor can it be fenced";
  // 4 bytes plus 1 gives 5, which a writer cut off by the old generation's fenced read could not
  // have reached.
  EXPECT_EQ(append(*renewed.writer, "?"), 5u) << "the old generation's fence did not touch the new writer";

  // With a different generation live, the delete is an error and does not count as already gone,
  // as it did when the name was free.
  EXPECT_FALSE(remove(old.replica)) << "a delete of another generation fails";
  EXPECT_EQ(read(renewed.replica, false), "new!?") << "and leaves the new object";
  EXPECT_TRUE(remove(renewed.replica));
}

}  // namespace ostrel::bucket::rapid::contract
