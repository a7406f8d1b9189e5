// The writer session over the in-memory zones and a directory bucket, on the
// runtime's manual time.
#include "bucket/rapid/writer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bucket/rapid/archive.hpp"
#include "bucket/rapid/checkpoint.hpp"
#include "bucket/rapid/index.hpp"
#include "bucket/rapid/names.hpp"
#include "bucket/rapid/prepared.hpp"
#include "bucket/rapid/standard.hpp"
#include "bucket/rapid/store.hpp"
#include "bucket/store_fixture.hpp"
#include "rapid_store_fixture.hpp"
#include "rapid_test.hpp"
#include "support/log_capture.hpp"
#include "support/memory_zone.hpp"
#include "support/snapshot_chain.hpp"
#include "walship/compaction.hpp"

namespace ostrel::bucket::rapid {
namespace {
namespace writer_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::BucketFault;
using testing::BucketOp;
using testing::FaultKind;
using testing::ZoneFault;
using testing::ZoneFaultKind;
using testing::ZoneOp;

// The tests share one shape: start() puts a session in the store's slot, put() drives versions
// through it, and finish() seals it and empties the slot. A session that has become uncertain is
// not sealed by finish, so tests that end in that state clear the slot by hand. Time moves only
// when a test advances it, which makes the 60 s rotation age and the log and drain bounds exact.
class WriterTest : public test::RapidStoreFixture {
 protected:
  // Opens a session on the stream and installs it in the slot, as the
  // store's start does.
  asio::awaitable<std::shared_ptr<Session>> start() {
    // Opening the session does not wait for its first segment. That work runs in session->opening,
    // so start() returns even while a zone open hangs, and a failure there surfaces in the first
    // put.
    auto session = Session::open(co_await asio::this_coro::executor, log, stream);
    EXPECT_TRUE(session);
    store->session()->session = *session;
    co_return *session;
  }
  asio::awaitable<Status> finish(async::ManualTime* time, std::chrono::seconds within = 30s) {
    // The deadline is absolute, taken from the manual clock at the moment of the call. With the
    // default, a finish begun at 60 s expires at 90 s of manual time.
    co_return co_await store->finish(stream, time->now() + within);
  }
  // Summed over both zones, so an unchanged total shows that a put wrote to neither of them.
  std::size_t appends() const { return zone_a->calls(ZoneOp::append) + zone_b->calls(ZoneOp::append); }
  // 60 s on, put `v` (which starts preparing the next segment), let the
  // preparation finish, and put `v` + 1 (which swaps it in when it opened).
  asio::awaitable<void> rotate_at(async::ManualTime* time, const std::shared_ptr<Session>& session, std::uint64_t v) {
    // With v = 2, put 2 still lands in the old segment and only starts the preparation. Put 3
    // swaps before it appends, so it is the first record of the new segment. If the preparation
    // failed, put 3 goes to the old one.
    co_await time->advance(60s);
    EXPECT_EQ(error_of(co_await put(v)), "ok");
    co_await settle(time, [&] { return session->preparing && session->preparing->is_finished(); });
    EXPECT_EQ(error_of(co_await put(v + 1)), "ok");
  }
  // One maintenance tick's work on the session.
  asio::awaitable<void> maintenance_tick(const std::shared_ptr<Session>& session) {
    // rotate runs under the slot's lock, and the guard holds it until this coroutine returns.
    auto guard = co_await store->session()->lock.lock();
    co_await session->rotate(log);
  }
  // Success maps to a fixed word, so one EXPECT_EQ covers both outcomes and a mismatch prints the
  // actual error text.
  std::string error_of(const Status& s) const { return s ? "ok" : s.error().to_string(); }
};

// After a failed append the two zones may hold different bytes, so the session cannot tell what is
// durable. It then refuses every later put and the seal, whatever the zones do afterwards.
TEST_F(WriterTest, BothZonesMustAcknowledge) {
  struct Case {
    const char* name;
    ZoneFault fault;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"zone error", ZoneFault{.kind = ZoneFaultKind::fail_before, .op = ZoneOp::append}, "injected zone fault"},
      {"size one off", ZoneFault{.kind = ZoneFaultKind::wrong_size, .op = ZoneOp::append, .bytes = 1},
       "unexpected persisted log offset"},
      {"hang past the bound", ZoneFault{.kind = ZoneFaultKind::hang, .op = ZoneOp::append}, "log operation timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case ends with an uncertain session and used zones, so each case starts from
    // new state.
    fresh();
    test::on_manual_time([&](async::ManualTime* time) -> asio::awaitable<void> {
      auto session = co_await start();
      RAPID_TEST_REQUIRE(co_await put(1));
      zone_b->inject(c.fault);
      // Spawned rather than awaited, because in the hang case the put ends only once this
      // coroutine moves the clock to the bound.
      auto second = async::spawn_owned(co_await asio::this_coro::executor, put(2));
      if (c.fault.kind == ZoneFaultKind::hang) {
        // The append must already be hanging before time moves, otherwise its bound would not yet
        // be running when the clock jumps.
        co_await zone_b->wait_hanging();
        co_await time->advance(kLogOperationBound);
      }
      Result<Status> failed = co_await second.join();
      RAPID_TEST_REQUIRE(failed);
      EXPECT_EQ(error_of(*failed), c.error);
      EXPECT_FALSE(session->certain);
      EXPECT_FALSE(session->segment->certain);
      // Both zones work again from here, so the errors below can come only from the session's own
      // state. Version 2, which may be half written, and version 3 get the same answer.
      zone_b->clear_faults();
      zone_b->release_hangs();
      EXPECT_EQ(error_of(co_await put(2)), "uncertain write requires activation recovery");
      EXPECT_EQ(error_of(co_await put(3)), "uncertain write requires activation recovery");
      EXPECT_EQ(error_of(co_await finish(time)), "uncertain write cannot be sealed");
      EXPECT_TRUE(store->session()->session) << "the session stays for recovery";
      store->session()->session.reset();
    });
  }
}

// The first put is where the result of the opening task is taken. An abnormal end and an ordinary
// error both leave the session uncertain, and a retry does not open the segment again.
TEST_F(WriterTest, FailedFirstOpeningFailsThePutForGood) {
  // The opening task ends abnormally.
  test::on_manual_time([&](async::ManualTime*) -> asio::awaitable<void> {
    // The hang keeps the opening task unfinished, so the abort on it surely finds it still
    // running.
    zone_a->inject(ZoneFault{.kind = ZoneFaultKind::hang, .op = ZoneOp::open});
    auto session = co_await start();
    session->opening->abort();
    EXPECT_EQ(error_of(co_await put(1)), "Rapid preparation failed");
    EXPECT_FALSE(session->certain);
    EXPECT_EQ(error_of(co_await put(1)), "uncertain write requires activation recovery");
    zone_a->release_hangs();
    store->session()->session.reset();
  });
  // The open fails: a prepared segment of another actor waits in the slot.
  fresh();
  test::on_manual_time([&](async::ManualTime* time) -> asio::awaitable<void> {
    testing::SnapshotChain other;
    other.actor = actor::ActorKey{"demo", "counter", "b2"};
    // The session takes its first segment from this slot when one is waiting there. The prepared
    // one was made under the log prefix of actor b2, so the opening refuses it instead of writing
    // this stream's records under that prefix.
    log->put_prepared(
        std::make_shared<Prepared>(co_await asio::this_coro::executor, log_prefix(other.actor).value(), log->zones));
    auto session = co_await start();
    EXPECT_EQ(error_of(co_await put(1)), "prepared log belongs to another actor");
    EXPECT_FALSE(session->certain);
    EXPECT_EQ(error_of(co_await finish(time)), "uncertain write cannot be sealed");
    store->session()->session.reset();
  });
}

// Dropping a put in mid-append leaves the same doubt as a failed append: one zone may hold the
// record while the other does not. The session must therefore be uncertain even though no error
// was ever returned to a caller.
TEST_F(WriterTest, AbandonedPutLeavesTheSessionUncertain) {
  test::on_manual_time([&](async::ManualTime*) -> asio::awaitable<void> {
    auto session = co_await start();
    RAPID_TEST_REQUIRE(co_await put(1));
    zone_a->inject(ZoneFault{.kind = ZoneFaultKind::hang, .op = ZoneOp::append});
    auto second = async::spawn_owned(co_await asio::this_coro::executor, put(2));
    // Waiting for the hang places the abort inside the append; an earlier abort could stop the put
    // before it wrote anything.
    co_await zone_a->wait_hanging();
    (void)co_await second.abort_and_join();
    EXPECT_FALSE(session->certain);
    zone_a->clear_faults();
    EXPECT_EQ(error_of(co_await put(2)), "uncertain write requires activation recovery");
    store->session()->session.reset();
  });
}

TEST_F(WriterTest, LaggingZoneIsAwaitedAndAcknowledged) {
  testing::LogCapture capture;
  test::on_manual_time([&](async::ManualTime* time) -> asio::awaitable<void> {
    auto session = co_await start();
    // The delay is 2 s and the clock moves in two steps of 1 s. After the first step zone_a has
    // been called but the put is still open; after the second, zone_b answers and the put
    // completes.
    zone_b->inject(ZoneFault{.kind = ZoneFaultKind::lag, .op = ZoneOp::append, .delay = 2s});
    auto first = async::spawn_owned(co_await asio::this_coro::executor, put(1));
    co_await settle(time, [&] { return zone_a->calls(ZoneOp::append) == 1; });
    co_await time->advance(1s);
    EXPECT_FALSE(first.is_finished()) << "the put waits for the slower zone";
    co_await time->advance(1s);
    Result<Status> done = co_await first.join();
    RAPID_TEST_REQUIRE(done);
    EXPECT_EQ(error_of(*done), "ok");
    EXPECT_TRUE(session->certain);
    // The acknowledged end of the segment equals the full size of the slower zone's copy, so the
    // put did not return before those bytes were there.
    EXPECT_EQ(session->segment->end, zone_b->object(session->segment->manifest.replicas[1].object)->content.size());
    store->session()->session.reset();
  });
  // The log is checked after the coroutine has ended. The ASSERT macros expand to a plain return,
  // which a coroutine body cannot contain.
  const auto events = capture.events("rapid_log_snapshot");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["ack_zones"], 2);
}

// These refusals are made before anything is appended, so unlike a failed append they leave the
// session certain and the next correct put succeeds.
TEST_F(WriterTest, StreamRules) {
  testing::LogCapture capture;
  test::on_manual_time([&](async::ManualTime*) -> asio::awaitable<void> {
    auto session = co_await start();
    EXPECT_EQ(error_of(co_await put(2)), "nonconsecutive state version");
    EXPECT_TRUE(session->certain);
    EXPECT_EQ(error_of(co_await put(1)), "ok");
    const std::size_t written = appends();
    // Repeating the last version with identical bytes is accepted without a write, which lets a
    // caller retry a put whose answer it lost. The same version with different bytes, as below, is
    // refused.
    EXPECT_EQ(error_of(co_await put(1)), "ok") << "the same snapshot again";
    EXPECT_EQ(appends(), written);
    const payload::Bytes other = payload::Bytes::copy_of(
        testing::SnapshotChain::encode(chain.snapshot(1, {testing::SnapshotChain::txf(1, 1)}, std::nullopt, "req-other")));
    EXPECT_EQ(error_of(co_await store->put(key(1), other)), "nonconsecutive state version");
    // The bytes are those of version 2 under the key of version 3. Key and content must agree, so
    // the put is refused although the snapshot itself is the next one due.
    EXPECT_EQ(error_of(co_await store->put(key(3), snap(2))), "snapshot belongs to another stream");
    EXPECT_EQ(error_of(co_await put(2)), "ok");
    EXPECT_EQ(session->version, 2u);
    EXPECT_EQ(session->cached_bytes(key(2))->view(), snap(2).view());
    store->session()->session.reset();
  });
  // Six puts were made, but only versions 1 and 2 were written. The repeat and the three refusals
  // leave no event.
  EXPECT_EQ(capture.events("rapid_log_snapshot").size(), 2u);
  fresh();
  test::on_manual_time([&](async::ManualTime*) -> asio::awaitable<void> {
    EXPECT_EQ(error_of(co_await put(1)), "log stream is not activated");
  });
}

// A zone that cannot be opened is not an uncertain write, since nothing was appended. The session
// marks itself unavailable and sends each snapshot straight to the bucket, with no segment to
// archive and hence no archiver.
TEST_F(WriterTest, UnavailableFirstSegmentWritesToTheStandardStore) {
  testing::LogCapture capture;
  // Injected before start(), because the opening task may reach the zones as soon as the session
  // exists.
  zone_b->inject(ZoneFault{.kind = ZoneFaultKind::fail_before, .op = ZoneOp::open});
  test::on_manual_time([&](async::ManualTime* time) -> asio::awaitable<void> {
    auto session = co_await start();
    for (std::uint64_t v = 1; v <= 3; ++v) EXPECT_EQ(error_of(co_await put(v)), "ok");
    EXPECT_TRUE(session->unavailable);
    EXPECT_FALSE(session->archiver);
    EXPECT_EQ(appends(), 0u);
    const std::size_t writes = faults_->count(BucketOp::compare_and_swap);
    EXPECT_EQ(error_of(co_await finish(time)), "ok");
    EXPECT_EQ(faults_->count(BucketOp::compare_and_swap), writes + 1) << "the last snapshot once more";
    EXPECT_EQ(faults_->calls().back().key, flat(key(3)));
  });
  for (std::uint64_t v = 1; v <= 3; ++v) {
    auto stored = run(file_->get(flat(key(v))));
    ASSERT_TRUE(stored && *stored) << v;
    EXPECT_EQ((*stored)->bytes.view(), snap(v).view());
  }
  // Zero acknowledging zones marks a snapshot that went to the bucket instead of the log.
  const auto events = capture.events("rapid_log_snapshot");
  ASSERT_EQ(events.size(), 3u);
  for (const auto& event : events) EXPECT_EQ(event["ack_zones"], 0);
  EXPECT_FALSE(store->session()->session);
}

TEST_F(WriterTest, RotationPreparesAfterSixtySecondsAndSwapsLater) {
  testing::LogCapture capture;
  test::on_manual_time([&](async::ManualTime* time) -> asio::awaitable<void> {
    auto session = co_await start();
    RAPID_TEST_REQUIRE(co_await put(1));
    // A copy, not a reference: session->segment is replaced at the swap, and the checks below
    // compare against the old manifest.
    const Manifest first = session->segment->manifest;
    co_await time->advance(59s);
    RAPID_TEST_REQUIRE(co_await put(2));
    EXPECT_FALSE(session->preparing) << "not before 60 s";
    co_await time->advance(1s);
    RAPID_TEST_REQUIRE(co_await put(3));
    RAPID_TEST_REQUIRE(session->preparing);
    EXPECT_EQ(session->segment->manifest, first) << "the swap waits for the preparation";
    co_await settle(time, [&] { return session->preparing->is_finished(); });

    // The retired worker hangs on an archive index write (which has no bound
    // of its own, so the worker keeps running). The fault is in place before
    // the swap closes the segment, whose rest the worker archives only then,
    // so it cannot have finished first.
    faults_->inject(BucketFault{.kind = FaultKind::hang, .op = BucketOp::compare_and_swap,
                                .prefix = flat(chain.prefix()) + "index~"});
    RAPID_TEST_REQUIRE(co_await put(4));
    const Manifest second = session->segment->manifest;
    EXPECT_NE(second.id, first.id);
    // The preparation began on put 3 and the swap came with put 4, so first_version is a lower
    // bound on the versions in the segment and not the number of its first record.
    EXPECT_EQ(second.first_version, 3u) << "below its first record, 4";
    EXPECT_TRUE(session->retiring);
    EXPECT_FALSE(session->preparing);

    // 61 s makes the new segment old enough to rotate, so only the retired worker can be holding
    // the next rotation back.
    co_await time->advance(61s);
    co_await faults_->wait_hanging();
    RAPID_TEST_REQUIRE(co_await put(5));
    EXPECT_FALSE(session->preparing) << "no rotation while the retired worker runs";
    faults_->clear_faults();
    faults_->release_hangs();
    co_await settle(time, [&] { return session->retiring->finished(); });
    // One call does both steps: it collects the finished worker, then starts the next preparation,
    // since the segment is already past 60 s.
    co_await maintenance_tick(session);
    EXPECT_FALSE(session->retiring);
    EXPECT_TRUE(session->preparing) << "the next tick starts the next rotation";
    EXPECT_FALSE(session->retirement_failure);
    EXPECT_EQ(error_of(co_await finish(time)), "ok");
  });
  EXPECT_TRUE(capture.messages("Rapid retirement deferred").empty());
}

// Failing to prepare a new segment costs nothing but the rotation: puts go on in the old segment,
// the session stays usable and a later finish still succeeds.
TEST_F(WriterTest, FailedRotationKeepsTheSegmentAndRetriesLater) {
  testing::LogCapture capture;
  test::on_manual_time([&](async::ManualTime* time) -> asio::awaitable<void> {
    auto session = co_await start();
    RAPID_TEST_REQUIRE(co_await put(1));
    const Manifest first = session->segment->manifest;
    // The next segment's manifest cannot be written.
    faults_->inject(BucketFault{.kind = FaultKind::fail_before,
                                .op = BucketOp::compare_and_swap,
                                .prefix = flat(chain.prefix()) + "log~",
                                .message = "manifest refused"});
    co_await rotate_at(time, session, 2);
    EXPECT_EQ(session->segment->manifest, first);
    EXPECT_FALSE(session->preparing);
    EXPECT_FALSE(session->retiring);
    // The segment is still more than 60 s old here. Without a restarted clock this put would begin
    // another preparation at once, and a lasting fault would be hit on each put.
    RAPID_TEST_REQUIRE(co_await put(4));
    EXPECT_FALSE(session->preparing) << "the rotation clock restarted";
    // The archive worker's batches fail too: once it rests in its 1 s retry
    // pause (the only wait due then), the faults go and the pause ends.
    co_await time->wait_armed_at(time->now() + 1s);
    faults_->clear_faults();
    co_await time->advance(1s);
    EXPECT_EQ(error_of(co_await finish(time)), "ok");
  });
  // The put that found the failure returned ok, so this single warning, carrying the bucket's own
  // message, is the only trace of it.
  const auto deferred = capture.messages("Rapid rotation preparation deferred");
  ASSERT_EQ(deferred.size(), 1u);
  EXPECT_NE(deferred[0]["error"].get<std::string>().find("manifest refused"), std::string::npos);
}

// A preparation that ends abnormally (here: aborted) is only a warning: the
// segment stays, nothing else changes, and the rotation clock restarts.
TEST_F(WriterTest, AnAbortedRotationPreparationIsAWarningAndKeepsTheSegment) {
  testing::LogCapture capture;
  test::on_manual_time([&](async::ManualTime* time) -> asio::awaitable<void> {
    auto session = co_await start();
    RAPID_TEST_REQUIRE(co_await put(1));
    const Manifest first = session->segment->manifest;
    // The next segment's objects are still being created when it is aborted.
    zone_a->inject(ZoneFault{.kind = ZoneFaultKind::hang, .op = ZoneOp::open});
    co_await time->advance(60s);
    RAPID_TEST_REQUIRE(co_await put(2));
    RAPID_TEST_REQUIRE(session->preparing);
    // The abort must hit a preparation that is inside the zone open, not one that has yet to begin
    // or has already ended.
    co_await zone_a->wait_hanging();
    session->preparing->abort();
    co_await settle(time, [&] { return session->preparing->is_finished(); });
    zone_a->clear_faults();
    zone_a->release_hangs();
    RAPID_TEST_REQUIRE(co_await put(3));
    EXPECT_FALSE(session->preparing);
    EXPECT_EQ(session->segment->manifest, first);
    EXPECT_FALSE(session->retiring);
    EXPECT_TRUE(session->certain);
    RAPID_TEST_REQUIRE(co_await put(4));
    EXPECT_FALSE(session->preparing) << "the rotation clock restarted";
    EXPECT_EQ(error_of(co_await finish(time)), "ok");
  });
  const auto failed = capture.messages("Rapid rotation preparation failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "WARN");
  EXPECT_FALSE(failed[0]["error"].get<std::string>().empty());
  // The two messages are distinct: "deferred" is for a preparation that returned an error,
  // "failed" for one that ended without a result.
  EXPECT_TRUE(capture.messages("Rapid rotation preparation deferred").empty());
}

// finish names its stream: one that differs from the session's in any of
// its four parts is refused, and the session is left as it was.
TEST_F(WriterTest, FinishOfAnotherStreamIsRefusedAndLeavesTheSession) {
  struct Case {
    const char* part;
    std::function<void(storage::StateStream&)> change;
  };
  // Each change is relative to the fixture's value, so the copy differs in exactly one part
  // whatever that value is.
  const std::vector<Case> cases = {
      {"session", [](storage::StateStream& s) { s.session += "-other"; }},
      {"prefix", [](storage::StateStream& s) { s.prefix += "x/"; }},
      {"owner_epoch", [](storage::StateStream& s) { ++s.owner_epoch; }},
      {"base_version", [](storage::StateStream& s) { ++s.base_version; }},
  };
  test::on_manual_time([&](async::ManualTime* time) -> asio::awaitable<void> {
    auto session = co_await start();
    RAPID_TEST_REQUIRE(co_await put(1));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.part);
      storage::StateStream other = stream;
      c.change(other);
      EXPECT_EQ(error_of(co_await store->finish(other, time->now() + 30s)), "cannot finish another log stream");
      EXPECT_TRUE(session->certain);
      EXPECT_TRUE(session->segment);
      EXPECT_EQ(store->session()->session, session);
    }
    // The next version and the seal still work with the right stream, so the four refusals had no
    // lasting effect.
    RAPID_TEST_REQUIRE(co_await put(2));
    EXPECT_EQ(error_of(co_await finish(time)), "ok");
  });
  EXPECT_FALSE(store->session()->session);
}

// Holds the compaction of the history that ends at transaction `held` until
// it is cancelled; merges any other at once into one file.
class HoldingCompactor final : public walship::TxfCompactor {
 public:
  explicit HoldingCompactor(std::uint64_t held) : held_(held) {}
  asio::awaitable<Result<walship::TxfFile>> compact(std::vector<walship::TxfFile> files) override {
    if (files.empty()) co_return fail("nothing to compact");
    if (files.back().last == held_) {
      // Set before the sleep, so a test that reads true knows the checkpoint is already inside its
      // compaction.
      holding.store(true);
      co_await async::sleep_for(std::chrono::hours(24));  // never, in manual time: only its cancellation
    }
    co_return walship::TxfFile{9, 1, files.back().last, files.back().data};
  }
  std::atomic<bool> holding{false};

 private:
  std::uint64_t held_;
};

// A background checkpoint of an older version still running at finish is
// cancelled ("superseded_on_shutdown") and the final one is made for the
// last version.
TEST_F(WriterTest, TheFinalCheckpointSupersedesARunningOne) {
  testing::LogCapture capture;
  const std::uint64_t step = checkpoint::kCheckpointStep;
  // The background checkpoint of `step` is held in its compaction.
  auto compactor = std::make_shared<HoldingCompactor>(step);
  // The compactor is passed in when the log is built, so both the log and the store on top of it
  // are replaced before a session starts.
  log = log_over(faults_, compactor);
  store = std::make_shared<RapidSnapshots>(log, async::CancellationToken());
  test::on_manual_time([&](async::ManualTime* time) -> asio::awaitable<void> {
    auto session = co_await start();
    // Each version names the one before as its parent, so that a checkpoint
    // has a history to compact.
    payload::Bytes previous = snap(1);
    RAPID_TEST_REQUIRE(co_await store->put(key(1), previous));
    // The loop goes one version past `step`. Put `step` starts the background checkpoint, and put
    // `step` + 1 makes it out of date. The final checkpoint's history ends at `step` + 1, which
    // the compactor does not hold.
    for (std::uint64_t v = 2; v <= step + 1; ++v) {
      payload::Bytes next = testing::snapshot_bytes(stream, v, state_log::accept(stream, previous).value());
      RAPID_TEST_REQUIRE(co_await store->put(key(v), next));
      previous = std::move(next);
    }
    RAPID_TEST_REQUIRE(session->progress.task);
    EXPECT_EQ(session->progress.task->version, step);
    co_await settle(time, [&] { return compactor->holding.load(); });
    auto sealing = async::spawn_owned(co_await asio::this_coro::executor, finish(time));
    co_await settle(time, [&] { return sealing.is_finished(); });
    EXPECT_TRUE(sealing.is_finished()) << "finish waited for the superseded checkpoint";
    // If finish did wait for the held checkpoint, this moves the clock to its deadline, so the
    // test fails on the check above instead of blocking in the join.
    if (!sealing.is_finished()) co_await time->advance(30s);
    Result<Status> sealed = co_await sealing.join();
    RAPID_TEST_REQUIRE(sealed);
    EXPECT_EQ(error_of(*sealed), "ok");
  });
  const auto cancelled = capture.events("sqlite_checkpoint_cancelled");
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0]["state_version"], step);
  EXPECT_EQ(cancelled[0]["reason"], "superseded_on_shutdown");
  const auto started = capture.events("sqlite_checkpoint_started");
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[1]["state_version"], step + 1);
  EXPECT_EQ(started[1]["trigger"], "shutdown");
  EXPECT_TRUE(capture.messages("checkpoint incomplete; archived history remains recoverable").empty());
  EXPECT_TRUE(run(file_->get(flat(key(step + 1) + ".checkpoint"))).value()) << "the final checkpoint is stored";
  EXPECT_FALSE(run(file_->get(flat(key(step) + ".checkpoint"))).value()) << "the superseded one never landed";
}

TEST_F(WriterTest, FailedRetirementFailsTheNextFinish) {
  testing::LogCapture capture;
  test::on_manual_time([&](async::ManualTime* time) -> asio::awaitable<void> {
    auto session = co_await start();
    RAPID_TEST_REQUIRE(co_await put(1));
    const Manifest first = session->segment->manifest;
    // The fault matches only the closed marker of the first segment. Its worker fails after the
    // swap, while the new segment's archiving is untouched.
    faults_->inject(BucketFault{.kind = FaultKind::fail_before,
                                .op = BucketOp::compare_and_swap,
                                .prefix = first.marker(archive::kClosedMarker).value(),
                                .message = "archive refused"});
    co_await rotate_at(time, session, 2);
    RAPID_TEST_REQUIRE(session->retiring);
    co_await settle(time, [&] { return session->retiring->finished(); });
    // The put that collects the failed worker still succeeds. The error is kept in
    // retirement_failure and reported by finish, because a seal must not claim that the whole
    // history is archived.
    RAPID_TEST_REQUIRE(co_await put(4));
    EXPECT_FALSE(session->retiring);
    RAPID_TEST_REQUIRE(session->retirement_failure);
    const std::string finished = error_of(co_await finish(time));
    EXPECT_TRUE(finished.starts_with("previous archive retirement failed: ")) << finished;
    EXPECT_NE(finished.find("archive refused"), std::string::npos) << finished;
  });
  EXPECT_EQ(capture.messages("Rapid retirement deferred").size(), 1u);
}

TEST_F(WriterTest, FinishRightAfterOpenWritesNothing) {
  testing::LogCapture capture;
  test::on_manual_time([&](async::ManualTime* time) -> asio::awaitable<void> {
    auto session = co_await start();
    // finish has to wait for the opening task and clear it, even though no put ever did. The
    // single rapid_log_open event below shows that the opening ran.
    EXPECT_EQ(error_of(co_await finish(time)), "ok");
    EXPECT_FALSE(session->opening.has_value());
    EXPECT_FALSE(session->archiver);
  });
  for (const auto& call : faults_->calls()) {
    if (call.op == BucketOp::compare_and_swap) {
      // Only keys containing ".json" are ruled out. Other compare-and-swap writes are allowed,
      // since opening a segment stores its manifest in the bucket that way.
      EXPECT_EQ(call.key.find(".json"), std::string::npos) << call.key;
    }
  }
  EXPECT_TRUE(capture.events("sqlite_checkpoint_started").empty());
  EXPECT_EQ(capture.events("rapid_log_open").size(), 1u);
  EXPECT_FALSE(store->session()->session);
}

TEST_F(WriterTest, DrainPastTheDeadlineLeavesTheSessionUncertain) {
  test::on_manual_time([&](async::ManualTime* time) -> asio::awaitable<void> {
    auto session = co_await start();
    RAPID_TEST_REQUIRE(co_await put(1));
    // There is no prefix, so each compare-and-swap hangs and the archive cannot drain whatever it
    // writes first.
    faults_->inject(BucketFault{.kind = FaultKind::hang, .op = BucketOp::compare_and_swap});
    auto sealing = async::spawn_owned(co_await asio::this_coro::executor, finish(time, 5s));
    co_await faults_->wait_hanging();
    co_await time->advance(5s);
    Result<Status> sealed = co_await sealing.join();
    RAPID_TEST_REQUIRE(sealed);
    EXPECT_EQ(error_of(*sealed), "archive drain timed out");
    EXPECT_FALSE(session->certain);
    faults_->clear_faults();
    faults_->release_hangs();
    // The bucket works again, yet the seal is refused: once a drain has run past its deadline, the
    // session stays uncertain and needs recovery.
    EXPECT_EQ(error_of(co_await finish(time)), "uncertain write cannot be sealed");
  });
}

TEST_F(WriterTest, FinalCheckpointFailingIsDeferred) {
  testing::LogCapture capture;
  test::on_manual_time([&](async::ManualTime* time) -> asio::awaitable<void> {
    co_await start();
    RAPID_TEST_REQUIRE(co_await put(1));
    // Version 2 names a parent that exists nowhere: its checkpoint fails.
    const payload::Bytes first = snap(1);
    const payload::Bytes second = testing::snapshot_bytes(stream, 2, state_log::accept(stream, first).value());
    RAPID_TEST_REQUIRE(co_await store->put(key(2), second));
    // With range reads failing in both zones and the bucket refusing version 1, the checkpoint of
    // version 2 cannot load its parent. Archiving does not need those reads, so finish still
    // reports ok and the missing checkpoint is only logged.
    zone_a->inject(ZoneFault{.kind = ZoneFaultKind::fail_before, .op = ZoneOp::read_range});
    zone_b->inject(ZoneFault{.kind = ZoneFaultKind::fail_before, .op = ZoneOp::read_range});
    faults_->inject(BucketFault{.kind = FaultKind::fail_before, .op = BucketOp::get, .prefix = flat(key(1))});
    EXPECT_EQ(error_of(co_await finish(time)), "ok");
  });
  const auto deferred = capture.messages("checkpoint incomplete; archived history remains recoverable");
  ASSERT_EQ(deferred.size(), 1u);
  EXPECT_EQ(deferred[0]["event"], "sqlite_checkpoint_deferred");
  EXPECT_EQ(deferred[0]["state_version"], 2);
  EXPECT_EQ(deferred[0]["object"], key(2));
  EXPECT_FALSE(store->session()->session);
}

TEST_F(WriterTest, CleanFinishArchivesEverySegment) {
  std::vector<Manifest> segments;
  test::on_manual_time([&](async::ManualTime* time) -> asio::awaitable<void> {
    auto session = co_await start();
    RAPID_TEST_REQUIRE(co_await put(1));
    segments.push_back(session->segment->manifest);
    // Puts 2 and 3 happen here. Versions 1 and 2 end up in the first segment, 3 and 4 in the
    // second, so finish has to deal with both a retired segment and the current one.
    co_await rotate_at(time, session, 2);
    segments.push_back(session->segment->manifest);
    RAPID_TEST_REQUIRE(co_await put(4));
    EXPECT_EQ(error_of(co_await finish(time)), "ok");
  });
  ASSERT_EQ(segments.size(), 2u);
  for (const Manifest& m : segments) {
    for (const char* word : {"closed", "replicated", "cleaned"}) {
      EXPECT_TRUE(run(file_->get(m.marker(word).value())).value()) << word;
    }
    // Each replica name is looked up in both zones, so the check does not depend on which zone
    // held which copy. The zone objects are gone because the archive has taken over their content.
    for (const auto& replica : m.replicas) {
      EXPECT_FALSE(zone_a->object(replica.object));
      EXPECT_FALSE(zone_b->object(replica.object));
    }
  }
  auto last = run(file_->get(flat(key(4))));
  ASSERT_TRUE(last && *last);
  EXPECT_EQ((*last)->bytes.view(), snap(4).view());
  // The records are read back after the zone copies were deleted, so all four versions, from both
  // segments, must come from the archive.
  auto records = run(log->records(chain.prefix()));
  ASSERT_TRUE(records) << records.error().to_string();
  ASSERT_EQ(records->size(), 4u);
  for (std::uint64_t v = 1; v <= 4; ++v) EXPECT_EQ(records->at(key(v)).view(), snap(v).view()) << v;
}

TEST_F(WriterTest, MaintenanceRotatesOnTicksAndEndsWithTheStore) {
  test::on_manual_time([&](async::ManualTime* time) -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    async::CancellationToken cancel;
    // Started before the session exists, so the task also has to get through ticks that find an
    // empty slot.
    auto ticking = async::spawn_owned(executor, writer::maintain(log, store->weak_session(), cancel));
    auto session = co_await start();
    RAPID_TEST_REQUIRE(co_await put(1));
    const Manifest first = session->segment->manifest;
    // No put follows the first one, so the ticks alone drive the rotation: the one at 60 s starts
    // the preparation and the one at 61 s makes the swap.
    co_await time->advance(59s);
    EXPECT_FALSE(session->preparing);
    co_await time->advance(1s);
    RAPID_TEST_REQUIRE(session->preparing);  // a tick after 60 s starts the preparation
    co_await settle(time, [&] { return session->preparing->is_finished(); });
    co_await time->advance(1s);
    EXPECT_FALSE(session->preparing);
    EXPECT_NE(session->segment->manifest.id, first.id) << "the next tick swaps";
    EXPECT_EQ(error_of(co_await finish(time)), "ok");
    cancel.cancel();
    co_await settle(time, [&] { return ticking.is_finished(); });

    // Without the store the task ends at its next tick.
    auto orphan = async::spawn_owned(executor, writer::maintain(log, store->weak_session(), async::CancellationToken()));
    store.reset();
    co_await time->advance(1s);
    co_await settle(time, [&] { return orphan.is_finished(); });
  });
}

}  // namespace writer_test
}  // namespace
}  // namespace ostrel::bucket::rapid
