// SQLite checkpoints of the append log and the history walk over the log,
// on snapshot chains captured from a real SQLite database.
#include "bucket/rapid/checkpoint.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bucket/rapid/names.hpp"
#include "bucket/rapid/segment.hpp"
#include "bucket/rapid/standard.hpp"
#include "bucket/rapid/storage.hpp"
#include "bucket/store_fixture.hpp"
#include "rapid_test.hpp"
#include "state_log.hpp"
#include "support/log_capture.hpp"
#include "support/memory_zone.hpp"
#include "support/snapshot_chain.hpp"
#include "walship.hpp"
#include "walship/compaction.hpp"
#include "walship/storage.hpp"

namespace ostrel::bucket::rapid {
namespace {
namespace checkpoint_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using checkpoint::Progress;
using testing::BucketFault;
using testing::BucketOp;
using testing::FaultKind;

// The in-process compactor, counted.
class CountingCompactor final : public walship::TxfCompactor {
 public:
  // The count goes up before the work is handed on, so a compaction that fails is counted as well.
  asio::awaitable<Result<walship::TxfFile>> compact(std::vector<walship::TxfFile> files) override {
    ++calls;
    co_return co_await inner_.compact(std::move(files));
  }
  std::atomic<int> calls{0};

 private:
  walship::InProcessCompactor inner_;
};

// The rows of table t, in key order, as text.
std::string dump(const fs::path& database) {
  sqlite3* db = nullptr;
  std::string out;
  // Read-only without the create flag makes a missing file an open error instead of a new empty
  // database. The failure marks the test as failed but does not stop it; the caller then gets an
  // empty string.
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "open " << database;
  } else {
    // The result code is ignored, so a database without table t yields the same empty string as an
    // empty table. After two captured versions the text is "0=v1;2=v2-", then 80 x characters and
    // a semicolon.
    sqlite3_exec(
        db, "SELECT k, v FROM t ORDER BY k",
        [](void* sink, int, char** values, char**) {
          *static_cast<std::string*>(sink) += std::string(values[0]) + "=" + values[1] + ";";
          return 0;
        },
        &out, nullptr);
  }
  // Closed on both branches, because SQLite usually hands out a handle even when the open fails.
  sqlite3_close_v2(db);
  return out;
}

// Fixture for a captured chain and the places it can be stored. capture_chain must run first:
// store_standard and write_segment both loop over the snapshots it collects and would store
// nothing without it.
class CheckpointTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // The standard store sits on the same fault bucket as the log, so injected faults and recorded
    // calls cover both. The compactor is a member that outlives this call, so its count carries on
    // when a test sets up again.
    log = std::make_shared<LogStorage>(LogStorageParts{
        .zones = {zone_a, zone_b},
        .bucket = faults_,
        .standard = std::make_shared<standard::GcsSnapshots>(faults_),
        .compactor = compactor,
        .batch_bytes = 1 << 20,
        .batch_interval_ms = 10000,
    });
  }

  // Captures versions 1..n of a real database, one commit each; version 1
  // creates the table, each later one changes a row.
  void capture_chain(std::uint64_t n) {
    // Each version goes through the same steps: SQL commit, sync to get its transaction id,
    // capture of the files for that id, then a snapshot encoded with a reference to the one
    // before.
    auto walship = std::make_shared<walship::Walship>(
        walship::WalshipOptions{std::make_shared<clock::ManualClock>(1000), {}});
    auto capture = run(walship::SqliteCapture::open(walship));
    ASSERT_TRUE(capture) << capture.error().to_string();
    database = capture->database();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // Stops SQLite from checkpointing the WAL by itself, so each commit is still there for the
    // sync that follows it.
    sqlite3_exec(db, "PRAGMA wal_autocheckpoint=0", nullptr, nullptr, nullptr);
    std::optional<storage::SnapshotRef> parent;
    // Versions from 2 on write key v % 5, with text that grows by 40 characters each time. Version
    // 5 therefore replaces the first row, version 6 adds key 1, and version 7 replaces the row of
    // version 2. Later files overwrite earlier rows, so a restore that misses or misorders one
    // shows up in the dump.
    for (std::uint64_t v = 1; v <= n; ++v) {
      const std::string sql = v == 1 ? "CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES (0, 'v1')"
                                     : "INSERT OR REPLACE INTO t VALUES (" + std::to_string(v % 5) + ", 'v" +
                                           std::to_string(v) + "-" + std::string(v * 40, 'x') + "')";
      ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
      const std::uint64_t txid = run(walship->sync(database)).value();
      std::vector<walship::TxfFile> files = run(capture->commit({txid, {}})).value();
      const payload::Bytes bytes = chain.snapshot(v, std::move(files), parent).encode().value();
      // The accepted reference becomes the parent of the next version. Version 1 has none, which
      // makes it a full snapshot where every walk can end.
      parent = state_log::accept(chain.stream(), bytes).value();
      snapshots.push_back(bytes);
    }
    sqlite3_close_v2(db);
    source_rows = dump(database);
    captures.push_back(std::move(*capture));  // the capture keeps the database
  }
  std::string key(std::uint64_t v) const { return chain.key(v); }
  // Versions count from 1 and the vector from 0, so version 1 is snapshots[0]. The argument must
  // lie between 1 and the number of captured versions; 0 would wrap around.
  const payload::Bytes& bytes(std::uint64_t v) const { return snapshots[v - 1]; }

  // Every snapshot in the standard store.
  void store_standard() {
    for (std::uint64_t v = 1; v <= snapshots.size(); ++v) ASSERT_TRUE(run(log->standard->put(key(v), bytes(v))));
  }
  // Every snapshot as a record of one live segment; returns its manifest.
  Manifest write_segment(bool remember) {
    auto opened = run(Segment::open(log, chain.stream(), 1));
    // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
    // function that returns a manifest.
    EXPECT_TRUE(opened && *opened);
    Segment segment = std::move(**opened);
    for (std::uint64_t v = 1; v <= snapshots.size(); ++v) {
      // The framed bytes go two ways: into the live segment, and onto segment_bytes, from which a
      // test can write the same run as a batch object.
      const payload::Bytes framed = frame::Record{bytes(v), v}.encode().value();
      segment_bytes += std::string(framed.view());
      auto sizes = run(Segment::append(segment.writers, framed));
      // The end has to move before remember is called, which takes the offset just past the record
      // together with the size of the record.
      segment.end += framed.size();
      // Without this call the log object has no note of where the records lie, and a restore must
      // find them through the index or by scanning.
      if (remember) log->remember(segment.manifest, segment.end, v, framed.size());
    }
    // Kept in the fixture, so the writers outlive the local segment.
    writers = segment.writers;
    return segment.manifest;
  }
  // Restores the history of the newest snapshot and returns the rows of the
  // database it rebuilds.
  std::string restored_rows(const RestoredHistory& restored, const std::string& name) {
    // Each restore gets its own directory, so files from one cannot mix with those of another in
    // the same test.
    const fs::path root = dir_ / name;
    EXPECT_TRUE(walship::write_files_blocking(root / "replica", restored.sqlite.files));
    auto done = run(walship::EmbeddedRestore().restore(root / "replica", root / "db.sqlite", restored.sqlite.txid));
    EXPECT_TRUE(done) << done.error().to_string();
    return dump(root / "db.sqlite");
  }

  std::shared_ptr<testing::MemoryZone> zone_a = std::make_shared<testing::MemoryZone>("projects/_/buckets/zone-a");
  std::shared_ptr<testing::MemoryZone> zone_b = std::make_shared<testing::MemoryZone>("projects/_/buckets/zone-b");
  std::shared_ptr<CountingCompactor> compactor = std::make_shared<CountingCompactor>();
  std::shared_ptr<LogStorage> log;
  testing::SnapshotChain chain;
  std::vector<payload::Bytes> snapshots;
  std::vector<walship::SqliteCapture> captures;
  std::vector<std::shared_ptr<LogWriter>> writers;
  // Grows with each call of write_segment and is not reset by SetUp; a test that writes a second
  // segment has to clear it first.
  std::string segment_bytes;
  fs::path database;
  std::string source_rows;
};

// One captured chain is stored in four ways, and each way must rebuild the same rows. The log
// events then prove which source answered, since equal rows alone would not show it.
TEST_F(CheckpointTest, EverySourceRestoresTheSourceDatabase) {
  capture_chain(6);
  ASSERT_FALSE(source_rows.empty());
  const std::vector<std::string> sources = {"live log", "standard store", "index", "whole log"};
  for (std::size_t i = 0; i < sources.size(); ++i) {
    SCOPED_TRACE(sources[i]);
    // Teardown and setup are run by hand so that each source meets a new LogStorage that remembers
    // nothing from the round before. The captured snapshots are plain members and stay.
    TearDown();
    SetUp();
    segment_bytes.clear();
    if (i == 1) {
      store_standard();
    } else {
      // Round 0 remembers the records, rounds 2 and 3 do not. Round 2 also writes the batch below,
      // which leaves round 3 with only the raw segment to scan.
      const Manifest manifest = write_segment(i == 0);
      if (i == 2) {
        ASSERT_TRUE(run(log->put_batch(manifest, payload::Bytes::copy_of(segment_bytes), 0)));
      }
    }
    testing::LogCapture capture;
    auto restored = run(log->restore(key(6), bytes(6)));
    ASSERT_TRUE(restored) << restored.error().to_string();
    EXPECT_FALSE(restored->checkpoint);
    // The walk from 6 visits 5, 4, 3, 2 and 1; the starting snapshot is passed in and not counted.
    EXPECT_EQ(restored->parents, 5u);
    EXPECT_EQ(restored_rows(*restored, "db-" + std::to_string(i)), source_rows);
    const auto events = capture.events("sqlite_history_restored");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["parents"], 5);
    EXPECT_EQ(events[0]["archive_epochs"], 1);
    EXPECT_EQ(events[0]["checkpoint_gets"], 0);
    EXPECT_EQ(events[0]["files"], restored->sqlite.files.size());
    std::uint64_t base64 = 0;
    for (const auto& file : restored->sqlite.files) base64 += file.data.size();
    EXPECT_EQ(events[0]["txf_base64_bytes"], base64);
    // Each source answered the walk on its own.
    EXPECT_EQ(capture.events("rapid_index_read").size(), i == 2 ? 1u : 0u);
    EXPECT_EQ(capture.events("rapid_history_scanned").size(), i == 3 ? 1u : 0u);
    // The standard store holds one object per snapshot, so five parents cost five gets. The log
    // sources find the other parents through what the first read brought in.
    EXPECT_EQ(events[0]["dependency_gets"], i == 1 ? 5 : 1) << "a map read once answers the older parents";
  }
}

// Versions 1 to 5 are folded into one checkpoint, which must be made once, found again on a
// repeat, and then end the walk from a later version.
TEST_F(CheckpointTest, CheckpointPublishesOnceAndCutsTheWalk) {
  capture_chain(8);
  store_standard();
  testing::LogCapture capture;
  ASSERT_TRUE(run(log->checkpoint(key(5), bytes(5))));
  EXPECT_EQ(compactor->calls.load(), 1);
  auto published = capture.events("sqlite_checkpoint");
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0]["outcome"], "published");
  // Each of the five versions brings at least one file, hence a lower bound and not an exact
  // count.
  EXPECT_GE(published[0]["input_files"].get<int>(), 5);
  // The checkpoint is stored beside its snapshot, under the snapshot's key with a suffix.
  EXPECT_TRUE(run(file_->get(object_name(key(5) + ".checkpoint").value())).value());

  // A second run finds it and compacts nothing.
  ASSERT_TRUE(run(log->checkpoint(key(5), bytes(5))));
  EXPECT_EQ(compactor->calls.load(), 1);
  published = capture.events("sqlite_checkpoint");
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[1]["outcome"], "existing");

  // The walk from 8 stops at 5 and reads nothing older.
  faults_->clear_faults();
  // Marks where the restore's own bucket calls begin, as the earlier checkpoint of 5 did read
  // versions 1 to 4.
  const auto before = faults_->calls().size();
  auto restored = run(log->restore(key(8), bytes(8)));
  ASSERT_TRUE(restored) << restored.error().to_string();
  EXPECT_TRUE(restored->checkpoint);
  EXPECT_EQ(restored->checkpoint_version, 5u);
  // The parents visited are 7, 6 and 5. Version 5 counts although its checkpoint ends the walk
  // there.
  EXPECT_EQ(restored->parents, 3u);
  const auto calls = faults_->calls();
  for (std::size_t i = before; i < calls.size(); ++i) {
    for (std::uint64_t v = 1; v < 5; ++v) EXPECT_NE(calls[i].key, object_name(key(v)).value()) << v;
  }
  const auto events = capture.events("sqlite_history_restored");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["checkpoint"], true);
  EXPECT_EQ(events.back()["checkpoint_version"], 5);
  EXPECT_EQ(events.back()["checkpoint_gets"], 1);
  EXPECT_EQ(restored_rows(*restored, "from-checkpoint"), source_rows);
}

// Version 1 has no parent, so there is no chain to shorten. The call succeeds without touching the
// bucket or the compactor.
TEST_F(CheckpointTest, FullSnapshotNeedsNoCheckpoint) {
  capture_chain(1);
  testing::LogCapture capture;
  const auto before = faults_->calls().size();
  ASSERT_TRUE(run(log->checkpoint(key(1), bytes(1))));
  EXPECT_EQ(faults_->calls().size(), before);
  const auto events = capture.events("sqlite_checkpoint");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["outcome"], "full_snapshot");
  EXPECT_EQ(compactor->calls.load(), 0);
}

TEST_F(CheckpointTest, ParentFoundNowhereIsMissing) {
  capture_chain(3);
  // Only version 3 is stored, so the walk fails at its first step, looking for version 2. Making a
  // checkpoint needs the same history and must fail too, with its own context in the error.
  ASSERT_TRUE(run(log->standard->put(key(3), bytes(3))));
  auto restored = run(log->restore(key(3), bytes(3)));
  ASSERT_FALSE(restored);
  EXPECT_NE(restored.error().to_string().find("SQLite dependency missing"), std::string::npos)
      << restored.error().to_string();
  auto made = run(log->checkpoint(key(3), bytes(3)));
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().to_string().find("resolve checkpoint inputs"), std::string::npos);
}

// ---- Progress and the step rule, on the runtime's manual time ----

class ProgressTest : public CheckpointTest {
 protected:
  // A snapshot of `version` that checkpoints at once (it has no parent).
  std::optional<std::pair<std::string, payload::Bytes>> cached(std::uint64_t version) const {
    return std::pair{key(version), testing::snapshot_bytes(chain.stream(), version)};
  }
  // A snapshot whose checkpoint fails (it does not decode).
  std::optional<std::pair<std::string, payload::Bytes>> broken(std::uint64_t version) const {
    // The bytes are refused at decoding, so the failure needs no bucket fault.
    return std::pair{key(version), payload::Bytes::copy_of("not a snapshot")};
  }
  // Lets the checkpoint task run to its end.
  static asio::awaitable<void> settle(async::ManualTime* time, Progress& progress) {
    while (progress.task && !progress.task->task.is_finished()) co_await time->advance(std::chrono::milliseconds(0));
  }
};

TEST_F(ProgressTest, StepStartsEveryThirtyTwoVersionsAndRetriesAfterFiveSeconds) {
  testing::LogCapture capture;
  test::on_manual_time([&](async::ManualTime* time) -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    Progress progress;
    // With the mark at 10, version 41 is 31 ahead and starts nothing; 42 is 32 ahead and is the
    // first that may start.
    progress.checkpointed = 10;
    for (std::uint64_t v = 11; v <= 41; ++v) checkpoint::checkpoint_step(progress, executor, log, cached(v), v);
    EXPECT_FALSE(progress.task);
    checkpoint::checkpoint_step(progress, executor, log, std::nullopt, 42);
    EXPECT_FALSE(progress.task) << "nothing cached, nothing to checkpoint";
    checkpoint::checkpoint_step(progress, executor, log, cached(42), 42);
    RAPID_TEST_REQUIRE(progress.task);
    EXPECT_EQ(progress.task->version, 42u);
    co_await settle(time, progress);
    // A finished task does not move the mark by itself; the result counts once it is collected.
    progress.collect(executor);
    EXPECT_EQ(progress.checkpointed, 42u);

    // A failed checkpoint of 50 holds the next start back for 5 s.
    Progress failing;
    checkpoint::checkpoint_step(failing, executor, log, broken(50), 50);
    RAPID_TEST_REQUIRE(failing.task);
    co_await settle(time, failing);
    // No collect comes before this step, so the step itself takes in the failed task, sets the
    // retry time and starts nothing, although 60 is more than 32 above the mark of 0.
    checkpoint::checkpoint_step(failing, executor, log, cached(60), 60);
    EXPECT_FALSE(failing.task);
    EXPECT_EQ(failing.checkpointed, 0u);
    co_await time->advance(std::chrono::milliseconds(4999));
    checkpoint::checkpoint_step(failing, executor, log, cached(60), 60);
    EXPECT_FALSE(failing.task);
    co_await time->advance(std::chrono::milliseconds(1));
    // The wait ends at exactly 5000 ms, not after it. The new start uses the version cached now,
    // 60, and does not go back to the failed 50.
    checkpoint::checkpoint_step(failing, executor, log, cached(60), 60);
    RAPID_TEST_REQUIRE(failing.task);
    EXPECT_EQ(failing.task->version, 60u);
    co_await settle(time, failing);
    failing.collect(executor);
    EXPECT_EQ(failing.checkpointed, 60u);
    EXPECT_FALSE(failing.retry_at);
  });
  const auto started = capture.events("sqlite_checkpoint_started");
  // The starts are 42, 50 and 60. Steps that only wait log nothing, so the single failure gives a
  // single deferral.
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(started[0]["trigger"], "background");
  EXPECT_EQ(started[0]["state_version"], 42);
  const auto failed = capture.events("sqlite_checkpoint_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["state_version"], 50);
  const auto deferred = capture.events("sqlite_checkpoint_deferred");
  ASSERT_EQ(deferred.size(), 1u);
  EXPECT_EQ(deferred[0]["message"], "SQLite checkpoint will retry");
}

TEST_F(ProgressTest, RunningCheckpointIsLeftAloneByTheStepAndCancelledByStart) {
  capture_chain(2);
  // The checkpoint of 2 reads the standard store, which hangs.
  faults_->inject(BucketFault{.kind = FaultKind::hang, .op = BucketOp::get});
  testing::LogCapture capture;
  test::on_manual_time([&](async::ManualTime* time) -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    Progress progress;
    const std::optional<std::pair<std::string, payload::Bytes>> second{std::pair{key(2), bytes(2)}};
    // The version given here is just the mark to record and need not match the snapshot's own, so
    // small captured snapshots can stand for versions 40 and 45.
    progress.start(executor, log, key(2), bytes(2), 40, "background");
    // Waits until the task is really stuck in its get; otherwise the step could run before the
    // checkpoint has begun its read.
    co_await faults_->wait_hanging();
    checkpoint::checkpoint_step(progress, executor, log, second, 80);
    RAPID_TEST_REQUIRE(progress.task);
    EXPECT_EQ(progress.task->version, 40u) << "a running checkpoint is left alone";

    faults_->clear_faults();
    // Unlike the step, start replaces a running task. Version 1 is a full snapshot and finishes
    // without the bucket, so the mark can reach 45 while the old get still hangs.
    progress.start(executor, log, key(1), bytes(1), 45, "shutdown");
    co_await settle(time, progress);
    progress.collect(executor);
    EXPECT_EQ(progress.checkpointed, 45u);

    // A late success of a lower version keeps the higher mark.
    progress.start(executor, log, key(1), bytes(1), 40, "background");
    co_await settle(time, progress);
    progress.collect(executor);
    EXPECT_EQ(progress.checkpointed, 45u);
    faults_->release_hangs();
  });
  EXPECT_TRUE(capture.events("sqlite_checkpoint_failed").empty()) << "the cancelled one reports nothing";
  EXPECT_TRUE(capture.events("sqlite_checkpoint_deferred").empty());
}

TEST_F(ProgressTest, CheckpointPastItsLimitTimesOut) {
  capture_chain(2);
  faults_->inject(BucketFault{.kind = FaultKind::hang, .op = BucketOp::get});
  testing::LogCapture capture;
  test::on_manual_time([&](async::ManualTime* time) -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    Progress progress;
    progress.start(executor, log, key(2), bytes(2), 2, "background");
    co_await faults_->wait_hanging();
    // Moves manual time by the whole limit in one go, so the hanging get is ended by the timeout
    // and not by the bucket.
    co_await time->advance(checkpoint::kCheckpointLimit);
    co_await settle(time, progress);
    progress.collect(executor);
    EXPECT_EQ(progress.checkpointed, 0u);
    // A timeout is handled like any other failure: the mark stays where it was and a retry time is
    // set.
    EXPECT_TRUE(progress.retry_at);
  });
  const auto failed = capture.events("sqlite_checkpoint_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"], "checkpoint timed out");
}

}  // namespace checkpoint_test
}  // namespace
}  // namespace ostrel::bucket::rapid
