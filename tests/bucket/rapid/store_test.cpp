// The store's snapshot operations, its log restore and its construction,
// over the in-memory zones and a directory bucket, on the runtime's manual
// time.
#include "bucket/rapid/store.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "async/task.hpp"
#include "async/timeout.hpp"
#include "bucket/rapid/archive.hpp"
#include "bucket/rapid/manifest.hpp"
#include "bucket/rapid/names.hpp"
#include "bucket/rapid/prepared.hpp"
#include "bucket/rapid/standard.hpp"
#include "bucket/rapid/writer.hpp"
#include "bucket/store_fixture.hpp"
#include "rapid_store_fixture.hpp"
#include "rapid_test.hpp"
#include "support/forwarding_bucket.hpp"
#include "support/log_capture.hpp"
#include "support/memory_zone.hpp"
#include "support/snapshot_chain.hpp"
#include "walship/compaction.hpp"

namespace ostrel::bucket::rapid {
namespace {
namespace store_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::BucketOp;
using testing::ZoneFault;
using testing::ZoneFaultKind;
using testing::ZoneOp;

// Lists one manifest more than the bucket holds, as if it had been deleted
// between the listing and its read.
class PhantomManifestBucket final : public testing::ForwardingBucket {
 public:
  using ForwardingBucket::ForwardingBucket;
  // The extra name starts with whatever prefix was asked for, so it looks like part of that
  // listing. No object stands behind it, so reading it through the wrapped bucket finds nothing.
  boost::asio::awaitable<Result<std::vector<std::string>>> list(std::string prefix) const override {
    CO_TRY(std::vector<std::string> names, co_await inner()->list(prefix));
    names.push_back(prefix + "00000000-0000-4000-8000-000000000000.manifest");
    co_return names;
  }
};

class StoreTest : public test::RapidStoreFixture {
 protected:
  // Drops the installed session (its workers with it), as a crashed host
  // leaves its log.
  void drop_session() const { store->session()->session.reset(); }
  // Turns success into "ok", so that a table or a single comparison can cover good and bad
  // outcomes alike, and a failed check prints the error's text.
  template <class T>
  static std::string error_of(const Result<T>& r) {
    return r ? "ok" : r.error().to_string();
  }
  // Sums whole and ranged reads over both zones, because a lookup may be served by either zone and
  // by either kind of read. Tests compare two values of it.
  std::size_t zone_reads() const {
    return zone_a->calls(ZoneOp::read) + zone_b->calls(ZoneOp::read) + zone_a->calls(ZoneOp::read_range) +
           zone_b->calls(ZoneOp::read_range);
  }
};

TEST_F(StoreTest, GetAsksEachSourceInTurn) {
  testing::LogCapture capture;
  test::on_manual_time([&](async::ManualTime*) -> asio::awaitable<void> {
    RAPID_TEST_REQUIRE(co_await store->start(stream));
    for (std::uint64_t v = 1; v <= 3; ++v) RAPID_TEST_REQUIRE(co_await put(v));

    // The key just put comes from the session cache, with both zones hung.
    zone_a->inject(ZoneFault{.kind = ZoneFaultKind::hang});
    // With both zones hanging, a lookup that went on to the log would not come back, so the answer
    // below proves that the cache was asked first.
    zone_b->inject(ZoneFault{.kind = ZoneFaultKind::hang});
    auto cached = co_await store->get(key(3));
    RAPID_TEST_REQUIRE(cached && *cached);
    EXPECT_EQ((*cached)->view(), snap(3).view());
    zone_a->clear_faults();
    zone_b->clear_faults();

    // A remembered version comes from the live log; the standard store is
    // not asked.
    const std::size_t gets = faults_->count(BucketOp::get);
    // Both counts are taken before the lookup. The cache holds one key, now 3, so key 2 has to
    // pass it: the bucket's count must stay the same while the zones' count grows.
    const std::size_t reads = zone_reads();
    auto live = co_await store->get(key(2));
    RAPID_TEST_REQUIRE(live && *live);
    EXPECT_EQ((*live)->view(), snap(2).view());
    EXPECT_EQ(faults_->count(BucketOp::get), gets);
    EXPECT_GT(zone_reads(), reads);

    // Keys no source knows.
    struct Case {
      std::string key;
      std::string error;
    };
    // The first key has a path but no version in its last part. The other two have no path, and
    // "7.json" is refused for that although its name does hold a number.
    const std::vector<Case> cases = {
        {chain.prefix() + "notes.txt", "invalid snapshot version"},
        {"no-slash.json", "invalid snapshot name"},
        {"7.json", "invalid snapshot name"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.key);
      EXPECT_EQ(error_of(co_await store->get(c.key)), c.error);
    }
    // A versioned key beyond the log is simply absent.
    auto absent = co_await store->get(key(9));
    // The outer result tells whether the lookup worked and the inner one whether there is a
    // snapshot. An absent version is a success with nothing in it, not an error.
    RAPID_TEST_REQUIRE(absent);
    EXPECT_FALSE(*absent);
    drop_session();
  });
  // An absent or refused key must not be mistaken for a failed index listing, which is what this
  // event reports.
  EXPECT_TRUE(capture.events("rapid_index_fallback").empty());
}

TEST_F(StoreTest, FailedIndexListingFallsBackToTheWholeLog) {
  test::on_manual_time([&](async::ManualTime*) -> asio::awaitable<void> {
    RAPID_TEST_REQUIRE(co_await store->start(stream));
    for (std::uint64_t v = 1; v <= 2; ++v) RAPID_TEST_REQUIRE(co_await put(v));
    drop_session();
  });
  // A store of another process: nothing cached, nothing remembered.
  auto other = std::make_shared<RapidSnapshots>(log_over(faults_), async::CancellationToken());
  // Capturing starts after the writing session is gone, so the events counted below come from the
  // second store's lookup.
  testing::LogCapture capture;
  // Just one listing fails. The fault is used up by the index listing, and a later listing made by
  // the fallback goes through.
  faults_->inject({.op = BucketOp::list, .message = "listing refused", .times = 1});
  test::on_manual_time([&](async::ManualTime*) -> asio::awaitable<void> {
    auto found = co_await other->get(key(1));
    RAPID_TEST_REQUIRE(found && *found);
    EXPECT_EQ((*found)->view(), snap(1).view());
  });
  const auto fallbacks = capture.events("rapid_index_fallback");
  ASSERT_EQ(fallbacks.size(), 1u);
  EXPECT_EQ(fallbacks[0]["level"], "WARN");
  EXPECT_EQ(fallbacks[0]["prefix"], chain.prefix());
  EXPECT_EQ(fallbacks[0]["error"], "listing refused");
  // The error of the index listing is logged and not returned: the caller gets the snapshot, at
  // the price of one scan of the log.
  EXPECT_EQ(capture.events("rapid_history_scanned").size(), 1u) << "the whole log was read";
}

TEST_F(StoreTest, ListAndLatestJoinTheStandardStoreAndTheLog) {
  test::on_manual_time([&](async::ManualTime*) -> asio::awaitable<void> {
    RAPID_TEST_REQUIRE(co_await store->start(stream));
    for (std::uint64_t v = 1; v <= 2; ++v) RAPID_TEST_REQUIRE(co_await put(v));
    // Version 1 also archived whole; a later version only in the standard
    // store sorts between them by bytes.
    RAPID_TEST_REQUIRE(co_await log->standard->put(key(1), snap(1)));
    // Version 10 was not put through the session, so it can reach the results just from the
    // standard store, while version 2 can come just from the log. Version 1 is in both and tests
    // the removal of duplicates.
    RAPID_TEST_REQUIRE(co_await log->standard->put(key(10), snap(10)));
    auto listed = co_await store->list(chain.prefix());
    RAPID_TEST_REQUIRE(listed);
    // Ascending, each once; the snapshots among the segment's own objects.
    EXPECT_TRUE(std::is_sorted(listed->begin(), listed->end()));
    // In a sorted list equal keys are neighbours, so finding no equal pair proves that no key is
    // there twice.
    EXPECT_EQ(std::adjacent_find(listed->begin(), listed->end()), listed->end());
    std::vector<std::string> snapshots;
    for (const std::string& k : *listed)
      if (k.ends_with(".json")) snapshots.push_back(k);
    // Keys are ordered as text, not by number, which puts 10 between 1 and 2.
    EXPECT_EQ(snapshots, (std::vector<std::string>{key(1), key(10), key(2)}));

    auto newest = co_await store->latest(chain.prefix());
    RAPID_TEST_REQUIRE(newest && *newest);
    // The newest snapshot is chosen by version number. Taking the last key of the byte-ordered
    // listing would give version 2.
    EXPECT_EQ((*newest)->key, key(10));
    drop_session();
  });
}

// What the cleanup loops a store started saw.
struct LoopRecord {
  // One entry for each loop that began to run, in order of their start.
  std::vector<std::string> listings;
  // Counts loops that are gone, whether they returned or were aborted while waiting.
  int ended = 0;
};

// A cleanup loop that records its listing prefix and waits for its end.
asio::awaitable<void> recording_loop(LoopRecord* record, std::shared_ptr<const LogStorage>,
                                     std::weak_ptr<SessionSlot> slot, async::CancellationToken cancel,
                                     std::string listing) {
  // Recorded before the loop first suspends, so the number of entries is the number of loops that
  // were started and got to run.
  record->listings.push_back(listing);
  // An abort destroys the suspended frame without running the rest of the body. Counting in a
  // destructor covers that case as well as a normal return.
  struct Ends {
    LoopRecord* record;
    ~Ends() { ++record->ended; }
  } ends{record};
  // The slot must exist when a loop begins. The reference taken here is gone at the end of the
  // line, so the waiting loop does not keep the slot alive.
  EXPECT_TRUE(slot.lock());
  (void)co_await async::with_cancel(cancel, async::sleep_for(std::chrono::hours(24)));
}

TEST_F(StoreTest, StartInstallsOneSessionAndItsCleanupLoop) {
  // The loops write to this record through a plain pointer, even while they are being destroyed,
  // so it has to outlive them. The store is a fixture member and lives longer than this local,
  // hence the explicit end of the last loop below.
  LoopRecord record;
  std::vector<std::string>& listings = record.listings;
  int& ended = record.ended;
  // Set before the first start, which is where the store launches the loop. The lambda is not a
  // coroutine itself: it moves its arguments into one, so no suspended frame depends on the
  // lambda's captures.
  store->set_cleanup_loop([&record](std::shared_ptr<const LogStorage> log, std::weak_ptr<SessionSlot> slot,
                                    async::CancellationToken cancel, std::string listing) {
    return recording_loop(&record, std::move(log), std::move(slot), std::move(cancel), std::move(listing));
  });
  test::on_manual_time([&](async::ManualTime* time) -> asio::awaitable<void> {
    RAPID_TEST_REQUIRE(co_await store->start(stream));
    co_await settle(time, [&] { return listings.size() == 1; });
    EXPECT_TRUE(store->cleanup_running());
    // The slot holds one session at a time. The refusal must come before the running loop is
    // touched, which the unchanged count of listings confirms.
    EXPECT_EQ(error_of(co_await store->start(stream)), "log stream is already activated");
    EXPECT_EQ(listings.size(), 1u) << "a refused start starts no loop";

    RAPID_TEST_REQUIRE(co_await put(1));
    RAPID_TEST_REQUIRE(co_await store->finish(stream, time->now() + 30s));
    // Finishing empties the slot, so a put afterwards is refused and a new session can be started.
    EXPECT_FALSE(store->session()->session);
    EXPECT_EQ(error_of(co_await put(2)), "log stream is not activated");

    storage::StateStream next = stream;
    // The next session continues from version 1, the one the first session wrote, under a session
    // name of its own.
    next.base_version = 1;
    next.session = "session-2";
    RAPID_TEST_REQUIRE(co_await store->start(next));
    // Both conditions are needed: the second entry shows that the new loop runs, the count of 1
    // that the old one is gone.
    co_await settle(time, [&] { return listings.size() == 2 && ended == 1; });
    EXPECT_TRUE(store->cleanup_running()) << "the new loop replaced the old one";
    RAPID_TEST_REQUIRE(co_await store->finish(next, time->now() + 30s));
    // An empty handle in place of the running loop aborts it here, while `record` still exists.
    // That is also what brings the number of ended loops to 2.
    store->replace_cleanup({});
  });
  // The loop is given the flat name of the actor's whole snapshot path, not the prefix of one
  // stream. Both sessions belong to the same actor, so both loops get the same listing.
  const std::string expected = object_name(storage_paths::snapshots(chain.actor).value()).value();
  EXPECT_EQ(listings, (std::vector<std::string>{expected, expected}));
  EXPECT_EQ(ended, 2);
}

TEST_F(StoreTest, RecoverFinalisesEverySegmentBeforeAnswering) {
  test::on_manual_time([&](async::ManualTime*) -> asio::awaitable<void> {
    RAPID_TEST_REQUIRE(co_await store->start(stream));
    for (std::uint64_t v = 1; v <= 3; ++v) RAPID_TEST_REQUIRE(co_await put(v));
    drop_session();  // the host dies with its log open
  });
  // The successor has a log storage and session slot of its own, so what it recovers has to come
  // from the bucket and the zones, not from memory of the puts.
  auto successor = std::make_shared<RapidSnapshots>(log_over(faults_), async::CancellationToken());
  test::on_manual_time([&](async::ManualTime*) -> asio::awaitable<void> {
    auto recovered = co_await successor->recover(stream);
    RAPID_TEST_REQUIRE(recovered && *recovered);
    EXPECT_EQ((*recovered)->key, key(3));
    EXPECT_EQ((*recovered)->bytes.view(), snap(3).view());
  });
  // Every segment is closed and replicated, and the newest snapshot is in
  // the standard store.
  auto names = run(file_->list(flat(chain.prefix())));
  ASSERT_TRUE(names);
  std::size_t manifests = 0;
  for (const std::string& name : *names) {
    // The listing also returns markers, batches and snapshots; just the manifests identify
    // segments.
    if (!name.ends_with(".manifest")) continue;
    ++manifests;
    const Manifest manifest = decode_manifest(run(file_->get(name)).value()->bytes.view()).value();
    // A segment's state is kept as separate marker objects beside its manifest, so a state is
    // reached when the object with that name exists.
    for (std::string_view word : {archive::kClosedMarker, archive::kReplicatedMarker})
      EXPECT_TRUE(run(file_->get(manifest.marker(word).value())).value()) << word;
  }
  // Three puts of one session fit in one segment, and the recovery itself adds none. The check
  // also ensures that the loop above looked at something.
  EXPECT_EQ(manifests, 1u);
  auto standard = run(file_->get(flat(key(3))));
  // Read straight from the underlying bucket, so this is the stored copy and not an answer put
  // together from the log.
  ASSERT_TRUE(standard && *standard);
  EXPECT_EQ((*standard)->bytes.view(), snap(3).view());
}

TEST_F(StoreTest, RecoverWithoutManifestsWritesTheNewestSnapshotBack) {
  test::on_manual_time([&](async::ManualTime*) -> asio::awaitable<void> {
    RAPID_TEST_REQUIRE(co_await log->standard->put(key(4), snap(4)));
    RAPID_TEST_REQUIRE(co_await log->standard->put(key(5), snap(5)));
    // Taken after the two direct puts, so that the difference below counts the writes of the
    // recovery alone.
    const std::size_t writes = faults_->count(BucketOp::compare_and_swap);
    auto recovered = co_await store->recover(stream);
    RAPID_TEST_REQUIRE(recovered && *recovered);
    EXPECT_EQ((*recovered)->key, key(5));
    // One write, for version 5. The older version 4 is not written again.
    EXPECT_EQ(faults_->count(BucketOp::compare_and_swap), writes + 1);
    // The write-back is also the last call made on the bucket, so nothing is read or listed after
    // it.
    EXPECT_EQ(faults_->calls().back().key, flat(key(5)));

    // An empty stream recovers nothing and writes nothing.
    storage::StateStream empty = stream;
    // Another owner epoch gives another prefix, under which the two snapshots above are not found.
    empty.prefix = testing::SnapshotChain{.owner_epoch = 8}.prefix();
    auto nothing = co_await store->recover(empty);
    RAPID_TEST_REQUIRE(nothing);
    EXPECT_FALSE(*nothing);
    EXPECT_EQ(faults_->count(BucketOp::compare_and_swap), writes + 1);
  });
  auto phantom = std::make_shared<RapidSnapshots>(log_over(std::make_shared<PhantomManifestBucket>(faults_)),
                                                  async::CancellationToken());
  test::on_manual_time([&](async::ManualTime*) -> asio::awaitable<void> {
    // A manifest that was listed but cannot be read ends the recovery with an error. It is not
    // skipped, even though snapshots 4 and 5 are there to be returned: the unread segment might
    // hold something newer.
    EXPECT_EQ(error_of(co_await phantom->recover(stream)), "manifest disappeared");
  });
}

// --- Restore

class RestoreTest : public StoreTest {
 protected:
  // A session on the chain's stream at `base`, installed as `start` does.
  asio::awaitable<std::shared_ptr<Session>> start_at(std::uint64_t base) {
    // Changes the fixture's own `stream`, so that a later `finish(stream)` names the stream that
    // was started. The returned pointer shares ownership of the session: after `drop_session()`
    // the session lives on until the test's copy is gone too.
    stream.base_version = base;
    EXPECT_TRUE(co_await store->start(stream));
    co_return store->session()->session;
  }
  // The chain's snapshot `v` (no parent), as the stream at base `v` - 1
  // would have written it.
  payload::Bytes restored(std::uint64_t v) const {
    // Works on a copy, so the fixture's `stream` keeps the base its session was started with.
    storage::StateStream writer = stream;
    writer.base_version = 0;
    return testing::snapshot_bytes(writer, v);
  }
};

TEST_F(RestoreTest, AFreshSessionOnTheSnapshotAdoptsIt) {
  struct Case {
    std::uint64_t base;
    bool checkpoint;
  };
  // Both bases must fill the cache. Version 7 leaves no checkpoint task, while version 40 starts
  // one and logs it once.
  for (const Case c : {Case{7, false}, Case{40, true}}) {
    SCOPED_TRACE(c.base);
    // Each round needs a new fixture, because a store with an active session refuses another
    // start.
    fresh();
    testing::LogCapture capture;
    test::on_manual_time([&](async::ManualTime*) -> asio::awaitable<void> {
      auto session = co_await start_at(c.base);
      auto walked = co_await store->restore(key(c.base), restored(c.base));
      RAPID_TEST_REQUIRE(walked);
      RAPID_TEST_REQUIRE(session->cached);
      EXPECT_EQ(session->cached->first, key(c.base));
      EXPECT_EQ(session->progress.task.has_value(), c.checkpoint);

      // From here on a zone read would hang, and the bucket's reads are counted, so the cache is
      // the one source left that can answer unnoticed.
      zone_a->inject(ZoneFault{.kind = ZoneFaultKind::hang});
      zone_b->inject(ZoneFault{.kind = ZoneFaultKind::hang});
      const std::size_t gets = faults_->count(BucketOp::get);
      auto got = co_await store->get(key(c.base));
      RAPID_TEST_REQUIRE(got && *got);
      EXPECT_EQ((*got)->view(), restored(c.base).view());
      EXPECT_EQ(faults_->count(BucketOp::get), gets) << "answered from the cache";
      // Lets operations caught by the hang go on before the session is dropped, so that none is
      // left waiting on a zone.
      zone_a->release_hangs();
      zone_b->release_hangs();
      drop_session();
    });
    EXPECT_EQ(capture.events("sqlite_checkpoint_started").size(), c.checkpoint ? 1u : 0u);
  }
}

TEST_F(RestoreTest, OtherSessionsAreLeftAlone) {
  // A session on another base, one that already wrote, and none at all.
  test::on_manual_time([&](async::ManualTime*) -> asio::awaitable<void> {
    // The session is based on 6 and the snapshot is 7. The restore succeeds, but the versions
    // differ, so the session must not take the snapshot as its own.
    auto session = co_await start_at(6);
    RAPID_TEST_REQUIRE(co_await store->restore(key(7), restored(7)));
    EXPECT_FALSE(session->cached);
    drop_session();
  });
  fresh();
  test::on_manual_time([&](async::ManualTime*) -> asio::awaitable<void> {
    auto session = co_await start_at(7);
    RAPID_TEST_REQUIRE(co_await put(8));
    RAPID_TEST_REQUIRE(co_await store->restore(key(7), restored(7)));
    RAPID_TEST_REQUIRE(session->cached);
    // The base matches here, but the session has moved on to version 8. Adopting the restored 7
    // would put an older snapshot in place of the newer cached one.
    EXPECT_EQ(session->cached->first, key(8));
    drop_session();
  });
  fresh();
  test::on_manual_time([&](async::ManualTime*) -> asio::awaitable<void> {
    // No session was started: the restore still returns its snapshots and leaves the slot empty.
    auto walked = co_await store->restore(key(7), restored(7));
    RAPID_TEST_REQUIRE(walked);
    EXPECT_FALSE(store->session()->session);
  });
}

TEST_F(RestoreTest, AFailedWalkReturnsItsErrorUntouched) {
  test::on_manual_time([&](async::ManualTime*) -> asio::awaitable<void> {
    auto session = co_await start_at(7);
    // Snapshot 7 names a parent 6 that no source holds.
    const payload::Bytes orphan =
        testing::snapshot_bytes(stream, 7, storage::SnapshotRef::make(key(6), 6, "req-6", "{}"));
    // The log's own answer serves as the reference, so the test compares the two errors without
    // fixing their wording.
    auto direct = co_await log->restore(key(7), orphan);
    RAPID_TEST_REQUIRE(!direct);
    auto walked = co_await store->restore(key(7), orphan);
    RAPID_TEST_REQUIRE(!walked);
    EXPECT_EQ(walked.error().to_string(), direct.error().to_string());
    // The session is changed after a successful walk and not before, so a failure leaves neither a
    // cached snapshot nor a checkpoint task.
    EXPECT_FALSE(session->cached);
    EXPECT_FALSE(session->progress.task);
    drop_session();
  });
}

// A restore seeds the cache while the first segment's opening is still
// uncollected; the session then idles past the rotation age under its
// maintenance ticks, and only then is written to and sealed. No segment may
// be left open behind it: every manifest ends closed, replicated and
// cleaned, and no zonal object of the stream remains.
TEST_F(RestoreTest, AnIdleRestoredSessionLeavesNoSegmentBehind) {
  test::on_manual_time([&](async::ManualTime* time) -> asio::awaitable<void> {
    async::CancellationToken cancel;
    // The maintenance runs before a session exists and holds the slot weakly. It has to cope with
    // an empty slot and find the session once it is installed.
    auto ticking = async::spawn_owned(co_await asio::this_coro::executor,
                                      writer::maintain(log, store->weak_session(), cancel));
    auto session = co_await start_at(7);
    RAPID_TEST_REQUIRE(co_await store->restore(key(7), restored(7)));
    RAPID_TEST_REQUIRE(session->cached);
    co_await time->advance(60s);
    // A rotation, had one started, finishes its preparation and is swapped
    // in at the next tick.
    co_await settle(time, [&] { return !session->preparing || session->preparing->is_finished(); });
    co_await time->advance(1s);
    RAPID_TEST_REQUIRE(co_await put(8));
    EXPECT_EQ(error_of(co_await store->finish(stream, time->now() + 30s)), "ok");
    // The maintenance loop has a token of its own and would go on ticking. It is cancelled and
    // waited for, so that it does not run past the test's coroutine.
    cancel.cancel();
    co_await settle(time, [&] { return ticking.is_finished(); });
  });
  // Once every task has run (a replicated segment's cleanup is detached).
  auto listed = run(file_->list(flat(chain.prefix()) + "log~"));
  ASSERT_TRUE(listed) << listed.error().to_string();
  std::size_t manifests = 0;
  for (const std::string& name : *listed) {
    if (!name.ends_with(".manifest")) continue;
    ++manifests;
    auto stored = run(file_->get(name));
    ASSERT_TRUE(stored && *stored) << name;
    auto manifest = decode_manifest((*stored)->bytes.view());
    ASSERT_TRUE(manifest) << manifest.error().to_string();
    // The three markers stand for successive steps. A segment that was opened and then forgotten
    // would show up here as a manifest without "closed".
    for (const char* word : {"closed", "replicated", "cleaned"}) {
      EXPECT_TRUE(run(file_->get(manifest->marker(word).value())).value()) << name << " has no \"" << word << "\" marker";
    }
    for (const Replica& replica : manifest->replicas) {
      // Neither zone may still hold a replica. The check asks both zones for each name, so it does
      // not depend on which replica lies where.
      EXPECT_FALSE(zone_a->object(replica.object) || zone_b->object(replica.object)) << replica.object << " remains";
    }
  }
  // Without this an empty listing would pass, as the loop would have nothing to check. The number
  // is open upwards because a rotation may add a segment.
  EXPECT_GE(manifests, 1u);
}

// --- Construction over any zones

TEST_F(StoreTest, BuildChecksTheLogAndPreparesTheActorsFirstSegment) {
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<LogZone>> zones;
    std::uint64_t bytes;
    std::uint64_t interval_ms;
    const char* error;
  };
  // This lies 8,388,608 below the largest 64-bit value. It is the last batch size accepted: one
  // more is refused because no room for a record would be left.
  const std::uint64_t max_bytes = 18'446'744'073'701'163'007ull;
  // Each limit is tried on both sides: batch sizes 0 and `max_bytes` + 1 fail while 1 and
  // `max_bytes` pass, and intervals of 0 and of the largest value fail. A zone given twice counts
  // as one, since its copies would be lost together.
  const std::vector<Case> cases = {
      {"smallest batch", {zone_a, zone_b}, 1, 1, "ok"},
      {"largest batch", {zone_a, zone_b}, max_bytes, 10000, "ok"},
      {"batch too large", {zone_a, zone_b}, max_bytes + 1, 10000,
       "archive batch bytes must be positive and leave room for one record"},
      {"empty batch", {zone_a, zone_b}, 0, 10000, "archive batch bytes must be positive and leave room for one record"},
      {"no interval", {zone_a, zone_b}, 1, 0, "archive batch interval must be positive and representable"},
      {"endless interval", {zone_a, zone_b}, 1, std::numeric_limits<std::uint64_t>::max(),
       "archive batch interval must be positive and representable"},
      {"one zone", {zone_a}, 1, 1, "two independent log replicas required"},
      {"the same zone twice", {zone_a, zone_a}, 1, 1, "two independent log replicas required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Hides the fixture's `log` inside the loop, so that each case is checked on a storage of its
    // own with just the values of its row.
    auto log = std::make_shared<LogStorage>(LogStorageParts{
        .zones = c.zones,
        .bucket = faults_,
        .standard = std::make_shared<standard::GcsSnapshots>(faults_),
        .compactor = std::make_shared<walship::InProcessCompactor>(),
        .batch_bytes = c.bytes,
        .batch_interval_ms = c.interval_ms,
    });
    test::on_manual_time([&](async::ManualTime*) -> asio::awaitable<void> {
      async::CancellationToken cancel;
      auto built = RapidSnapshots::build(co_await asio::this_coro::executor, log, cancel, std::nullopt, {});
      EXPECT_EQ(error_of(built), c.error);
      EXPECT_FALSE(log->take_prepared()) << "nothing prepared without an actor";
      cancel.cancel();  // ends the maintenance task
    });
  }

  // With an actor, the first segment's objects exist before any put.
  test::on_manual_time([&](async::ManualTime* time) -> asio::awaitable<void> {
    async::CancellationToken cancel;
    auto built = RapidSnapshots::build(co_await asio::this_coro::executor, log, cancel, chain.actor, {});
    RAPID_TEST_REQUIRE(built);
    // Taking the prepared segment empties the storage's place for it, so the test owns it until it
    // is put back below.
    std::shared_ptr<Prepared> prepared = log->take_prepared();
    RAPID_TEST_REQUIRE(prepared);
    // The segment is prepared from the actor alone, before any stream is known, so it carries the
    // actor's log prefix.
    EXPECT_EQ(prepared->prefix(), log_prefix(chain.actor).value());
    // The build returns while the preparation still runs in the background. The objects can be
    // expected in the zones once its task is done.
    co_await settle(time, [&] { return prepared->task().is_finished(); });
    EXPECT_TRUE(zone_a->object(prepared->object_name()));
    EXPECT_TRUE(zone_b->object(prepared->object_name()));
    // Without this the stream would find nothing prepared and would have to open a segment of its
    // own.
    log->put_prepared(prepared);

    // The first put of the actor's stream takes it.
    RAPID_TEST_REQUIRE(co_await (*built)->start(stream));
    RAPID_TEST_REQUIRE(co_await (*built)->put(key(1), snap(1)));
    EXPECT_FALSE(log->take_prepared());
    // One open in the whole test, made by the preparation. A second would mean that the put did
    // not use the prepared segment.
    EXPECT_EQ(zone_a->calls(ZoneOp::open), 1u);
    RAPID_TEST_REQUIRE(co_await (*built)->finish(stream, time->now() + 30s));
    cancel.cancel();
  });
}

}  // namespace store_test
}  // namespace
}  // namespace ostrel::bucket::rapid
