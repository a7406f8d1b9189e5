// The in-memory zone: the zone contract, and the faults later tests rely on.
#include "support/memory_zone.hpp"

#include <gtest/gtest.h>

#include "async/task.hpp"
#include "bucket/rapid/frame.hpp"
#include "log_zone_contract.hpp"
#include "rapid_test.hpp"
#include "support/log_frames.hpp"
#include "support/settle.hpp"

namespace ostrel::bucket::rapid {

namespace contract {
// Runs the shared zone contract over the in-memory zone. Every factory call builds a new zone, so
// objects made through one do not appear in the next. The callback captures the shared pointer by
// value, which keeps the zone alive for as long as the callback exists.
INSTANTIATE_TEST_SUITE_P(Memory, LogZoneContract,
                         ::testing::Values(LogZoneFactory{"memory",
                                                          [] {
                                                            auto zone = std::make_shared<testing::MemoryZone>(
                                                                "projects/_/buckets/zone-a");
                                                            return ZoneUnderTest{zone, [zone](const std::string& name) {
                                                                                   zone->finalize(name);
                                                                                 }};
                                                          }}),
                         [](const auto& info) { return info.param.name; });
}  // namespace contract

namespace {
namespace memory_zone_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::MemoryZone;
using testing::ZoneFault;
using testing::ZoneFaultKind;
using testing::ZoneOp;

using test::on_manual_time;
using test::run_here;

// A failed open is recorded as a non-fatal failure and gives a default OpenedReplica, because
// gtest's ASSERT macros cannot be used in a function that returns a value. The message is
// evaluated on failure alone, so error() is not asked of a successful result.
OpenedReplica opened_in(const MemoryZone& zone, const std::string& name) {
  auto opened = run_here(zone.open(name));
  EXPECT_TRUE(opened) << opened.error().to_string();
  return opened ? std::move(*opened) : OpenedReplica{};
}

// The number returned is the object's whole persisted size, not the length of this append: "cdef"
// after "ab" reports 6.
Result<std::uint64_t> appended(LogWriter& writer, std::string_view bytes) {
  return run_here(writer.append_and_flush(payload::Bytes::copy_of(bytes)));
}

// A zone holding "seg" with `content` persisted, its writer still open, and
// `fault` injected from then on.
struct SeededZone {
  // The zone must stay declared before `opened`: the constructor opens "seg" through it, and
  // members are destroyed in reverse, so the writer goes before its zone.
  MemoryZone zone{"projects/_/buckets/zone-a"};
  OpenedReplica opened;
  SeededZone(std::string_view content, ZoneFault fault) : opened(opened_in(zone, "seg")) {
    // The seeding append comes before the injection, so the fault meets the test's own calls and
    // not the setup.
    EXPECT_EQ(appended(*opened.writer, content), content.size());
    zone.inject(std::move(fault));
  }
};

TEST(MemoryZone, FaultsOnWritesTable) {
  struct Case {
    const char* name;
    ZoneFault fault;
    std::string result;      // the reported size, or the error
    std::string persisted;   // what the object holds afterwards
  };
  // The seed is "ab" and the append "cdef", so an undisturbed call reports 6 and leaves "abcdef".
  // With the short persist just "c" lands and 3 is reported. The wrong sizes shift the reply
  // alone, 6 + 2 = 8 and 6 - 1 = 5, while the content is complete. The last row's prefix does not
  // match "seg", so its fault stays idle.
  const Case cases[] = {
      {"error before", {.kind = ZoneFaultKind::fail_before, .op = ZoneOp::append}, "injected zone fault", "ab"},
      {"applied, then an error", {.kind = ZoneFaultKind::fail_after, .op = ZoneOp::append}, "injected zone fault",
       "abcdef"},
      {"fewer bytes persisted than sent", {.kind = ZoneFaultKind::short_persist, .op = ZoneOp::append, .bytes = 3},
       "3", "abc"},
      {"a persisted size too large", {.kind = ZoneFaultKind::wrong_size, .op = ZoneOp::append, .bytes = 2}, "8",
       "abcdef"},
      {"a persisted size too small", {.kind = ZoneFaultKind::wrong_size, .op = ZoneOp::append, .bytes = -1}, "5",
       "abcdef"},
      {"a fault on another object", {.kind = ZoneFaultKind::fail_before, .prefix = "other"}, "6", "abcdef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SeededZone seeded("ab", c.fault);
    auto size = appended(*seeded.opened.writer, "cdef");
    EXPECT_EQ(size ? std::to_string(*size) : size.error().to_string(), c.result);
    EXPECT_EQ(seeded.zone.object("seg")->content, c.persisted);
    // The seed and the faulted append make two; a call that fails before taking effect is counted
    // too.
    EXPECT_EQ(seeded.zone.calls(ZoneOp::append), 2u);
  }
}

TEST(MemoryZone, FaultsOnOpenAndDelete) {
  MemoryZone zone("projects/_/buckets/zone-a");
  // With `times` at 1 the fault is used up by the next matching call, so the later opens in this
  // test are not hit by it.
  zone.inject({.kind = ZoneFaultKind::fail_before, .op = ZoneOp::open, .times = 1});
  EXPECT_FALSE(run_here(zone.open("a")));
  EXPECT_FALSE(zone.object("a")) << "nothing was created";
  EXPECT_EQ(zone.open_writers(), 0u);

  zone.inject({.kind = ZoneFaultKind::fail_after, .op = ZoneOp::open, .prefix = "b", .times = 1});
  EXPECT_FALSE(run_here(zone.open("b")));
  ASSERT_TRUE(zone.object("b")) << "the object exists though its reply was lost";
  // The lost reply took the writer handle with it, so the object is left behind without a writer.
  EXPECT_FALSE(zone.object("b")->has_writer);
  EXPECT_FALSE(run_here(zone.open("b"))) << "so a second create fails";

  OpenedReplica c = opened_in(zone, "c");
  EXPECT_EQ(zone.open_writers(), 1u);
  zone.inject({.kind = ZoneFaultKind::fail_after, .op = ZoneOp::remove, .times = 1});
  EXPECT_FALSE(run_here(zone.remove(c.replica)));
  EXPECT_FALSE(zone.object("c")) << "deleted before the error";
  // Dropping the handle is what lowers the count, so the test has to release it before expecting
  // zero.
  c.writer.reset();
  EXPECT_EQ(zone.open_writers(), 0u);
}

TEST(MemoryZone, FaultsOnReadsTable) {
  struct Case {
    const char* name;
    ZoneOp op;
    // Used for whole reads alone; the range rows set it but the call below does not pass it on.
    bool fenced;
    ZoneFault fault;
    std::size_t chunk;
    std::string result;  // the bytes, or the error
  };
  // A delay on remove stands for "no fault" here, since nothing in this test removes an object.
  // The object holds ten bytes, so a reported size shifted by -10 becomes 0 and the takeover read
  // succeeds with an empty result. The range rows ask for 6 bytes from offset 2, which is
  // "234567".
  const Case cases[] = {
      {"whole read in chunks", ZoneOp::read, true, {.kind = ZoneFaultKind::delay, .op = ZoneOp::remove}, 3,
       "0123456789"},
      {"a byte more than the size", ZoneOp::read, false, {.kind = ZoneFaultKind::extra_bytes, .op = ZoneOp::read}, 4,
       "log read exceeded persisted size"},
      {"a byte fewer than the size", ZoneOp::read, false,
       {.kind = ZoneFaultKind::missing_bytes, .op = ZoneOp::read}, 0, "incomplete fenced log read"},
      {"a takeover reporting another size", ZoneOp::read, true, {.kind = ZoneFaultKind::wrong_size, .op = ZoneOp::read},
       0, "incomplete fenced log read"},
      {"a takeover reporting 0 bytes", ZoneOp::read, true,
       {.kind = ZoneFaultKind::wrong_size, .op = ZoneOp::read, .bytes = -10}, 0, ""},
      {"a range in chunks", ZoneOp::read_range, false, {.kind = ZoneFaultKind::delay, .op = ZoneOp::remove}, 2,
       "234567"},
      {"a range with more bytes", ZoneOp::read_range, false,
       {.kind = ZoneFaultKind::extra_bytes, .op = ZoneOp::read_range}, 1, "Rapid range exceeded requested length"},
      {"a range with fewer bytes", ZoneOp::read_range, false,
       {.kind = ZoneFaultKind::missing_bytes, .op = ZoneOp::read_range}, 0, "incomplete Rapid range"},
      {"a read error", ZoneOp::read, true, {.kind = ZoneFaultKind::fail_before, .op = ZoneOp::read}, 0,
       "injected zone fault"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SeededZone seeded("0123456789", c.fault);
    seeded.zone.set_chunk_size(c.chunk);
    const Replica& replica = seeded.opened.replica;
    auto bytes = c.op == ZoneOp::read ? run_here(seeded.zone.read(replica, c.fenced))
                                      : run_here(seeded.zone.read_range(replica, 2, 6));
    EXPECT_EQ(bytes ? std::string(bytes->view()) : bytes.error().to_string(), c.result);
    // The permit must be given back on failed reads as well as on successful ones; a leak would
    // starve later reads.
    EXPECT_EQ(seeded.zone.permit_holders(), 0u);
  }
}

TEST(MemoryZone, FencedReadWithLostReplyStillCutsTheWriterOff) {
  SeededZone seeded("abc", {.kind = ZoneFaultKind::fail_after, .op = ZoneOp::read, .times = 1});
  EXPECT_FALSE(run_here(seeded.zone.read(seeded.opened.replica, true)));
  EXPECT_FALSE(appended(*seeded.opened.writer, "d")) << "the takeover happened before the error";
  // The writer still counted is the seed's: its handle is held by `seeded`, even though it can no
  // longer append.
  EXPECT_EQ(seeded.zone.open_writers(), 1u) << "the reading writer went with the read";
}

// Three reads compete for two permits. The semaphore is made here and handed to the zone, so the
// test can watch its waiting and available counts from outside.
asio::awaitable<void> reads_share_the_permits(async::ManualTime* time) {
  async::Semaphore permits(2);
  MemoryZone zone("projects/_/buckets/zone-a", permits);
  auto opened = co_await zone.open("seg");
  RAPID_TEST_REQUIRE(opened)
  zone.inject({.kind = ZoneFaultKind::delay, .op = ZoneOp::read, .delay = 1s});
  auto ex = co_await asio::this_coro::executor;
  auto first = async::spawn(ex, zone.read(opened->replica, false));
  auto second = async::spawn(ex, zone.read(opened->replica, false));
  // The object is empty, so a range of length 0 is one it can satisfy.
  auto third = async::spawn(ex, zone.read_range(opened->replica, 0, 0));
  // Lets the spawned reads run until they are parked, without moving the clock, so the counts
  // below are taken while both delays are pending.
  co_await testing::settle();
  EXPECT_EQ(zone.permit_holders(), 2u) << "two permits, two holders";
  EXPECT_EQ(permits.waiting(), 1u);
  EXPECT_EQ(zone.calls(ZoneOp::read_range), 0u) << "the third waits for a permit";
  // One second ends both delays and frees the permits. The fault matches `read` and not
  // `read_range`, so the third read needs no further time.
  co_await time->advance(1s);
  EXPECT_TRUE(co_await first.join());
  EXPECT_TRUE(co_await second.join());
  EXPECT_TRUE(co_await third.join());
  EXPECT_EQ(zone.permit_holders(), 0u);
  EXPECT_EQ(permits.available(), 2u);
}

TEST(MemoryZone, ReadsHoldOnePermitOfTheGivenSemaphore) { on_manual_time(reads_share_the_permits); }

// Follows one append that is waited for and one that is given up, both under a lag of 2s, to show
// that the lag belongs to the zone and not to the caller.
asio::awaitable<void> lagged_appends_land_anyway(async::ManualTime* time) {
  MemoryZone zone("projects/_/buckets/zone-a");
  auto opened = co_await zone.open("seg");
  RAPID_TEST_REQUIRE(opened)
  zone.inject({.kind = ZoneFaultKind::lag, .op = ZoneOp::append, .delay = 2s});
  auto ex = co_await asio::this_coro::executor;

  auto waited = async::spawn(ex, opened->writer->append_and_flush(payload::Bytes::copy_of("abc")));
  co_await time->advance(1s);
  EXPECT_EQ(zone.object("seg")->content, "") << "not persisted during the lag";
  co_await time->advance(1s);
  // The outer result is the task's own, the inner one the append's; both have to succeed before
  // the size is looked at.
  Result<Result<std::uint64_t>> landed = co_await waited.join();
  EXPECT_TRUE(landed && *landed && **landed == 3u) << "reported once persisted";

  auto bounded =
      async::spawn(ex, with_timeout(opened->writer->append_and_flush(payload::Bytes::copy_of("de")), 500ms));
  // The bound of 500ms runs out long before the lag of 2s, so the caller sees a timeout while the
  // bytes are still on their way.
  co_await time->advance(500ms);
  Result<Result<std::uint64_t>> abandoned = co_await bounded.join();
  EXPECT_TRUE(abandoned && !*abandoned && abandoned->error().is(ErrorKind::timed_out)) << "the bound passed first";
  EXPECT_EQ(zone.object("seg")->content, "abc");
  // 500ms + 1500ms reaches the 2s lag counted from the start of the second append.
  co_await time->advance(1500ms);
  EXPECT_EQ(zone.object("seg")->content, "abcde") << "the abandoned append landed after its lag";
  // Checks that neither the lag nor the timeout leaves a timer behind.
  EXPECT_EQ(time->armed(), 0u);
}

TEST(MemoryZone, LaggedAppendsLandEvenWhenTheCallerGivesUp) { on_manual_time(lagged_appends_land_anyway); }

TEST(LogFrames, ASegmentOfAValidChainDecodesToItsSnapshots) {
  testing::SnapshotChain chain;
  // Versions 3 to 6 inclusive: four frames whose stream starts from base version 2, the one before
  // the first.
  testing::LogFrames frames = testing::log_frames(chain, 3, 6);
  EXPECT_EQ(frames.stream.base_version, 2u);
  ASSERT_EQ(frames.frames.size(), 4u);
  auto records = frame::decode(frames.segment);
  ASSERT_TRUE(records) << records.error().to_string();
  ASSERT_EQ(records->size(), 4u);
  for (std::size_t i = 0; i < records->size(); ++i) {
    EXPECT_EQ((*records)[i].version, 3 + i);
    EXPECT_EQ((*records)[i].payload.view(), frames.snapshots[i].view());
    auto snapshot = state_log::StateSnapshot::decode(frames.snapshots[i]);
    ASSERT_TRUE(snapshot) << snapshot.error().to_string();
    EXPECT_EQ(snapshot->state_version, 3 + i);
    // The first snapshot of the segment stands alone and the later ones name a parent, so the
    // segment can be understood without version 2.
    EXPECT_EQ(snapshot->sqlite.parent.has_value(), i > 0);
  }
}

}  // namespace memory_zone_test
}  // namespace
}  // namespace ostrel::bucket::rapid
