/*
 * Runs SQLite databases through capture into a replica directory and restores them, comparing the
 * result byte for byte with images saved by the writer. Most capture tests pair a TXID from a sync
 * with the image current at that moment, then hand the pairs to `expect_restores`. Some drive
 * `pw::Database` directly to control checkpoints, while others go through the `Walship` registry
 * to cover snapshots, registration, threads and failures. Replica files are also damaged or
 * written by hand, to check that a bad chain ends in an error and leaves no output behind.
 */
#include "walship.hpp"

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "async/runtime.hpp"
#include "pelto_txf/decode.hpp"
#include "pelto_txf/encode.hpp"
#include "pelto_walship/internal/database.hpp"
#include "pelto_walship/replica.hpp"
#include "pelto_walship/test_dir.hpp"
#include "walship/writer_process.hpp"

namespace ostrel::walship {
namespace {

namespace fs = std::filesystem;
namespace pw = pelto::walship;
using pw::TestDir;
using testing::WriterProcess;

// A file that cannot be opened gives an empty vector, so callers compare sizes as well as
// contents.
std::vector<char> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// PRAGMA integrity_check of a restored copy, opened read-only and immutable.
std::string integrity(const fs::path& path) {
  // `immutable=1` makes SQLite skip locking and ignore any log, so the check sees the restored
  // file alone and creates nothing beside it.
  const std::string uri = "file:" + path.string() + "?immutable=1";
  auto opened = sys::SqliteConnection::open(uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
  if (!opened) return "cannot open";
  sys::SqliteConnection conn = std::move(*opened);
  auto stmt = conn.prepare("PRAGMA integrity_check").value();
  // A sound database gives one row, `ok`. The other strings returned here differ from it, so a
  // failed open also fails the caller's comparison.
  if (!stmt.step().value()) return "no row";
  return stmt.column_text(0);
}

// Counts entries of any kind, and 0 for a missing directory, so a result of 0 does not show that
// the directory exists.
std::size_t count_files(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return 0;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

class WalshipTest : public ::testing::Test {
 protected:
  fs::path db() const { return dir_.path() / "actor.db"; }
  fs::path replica() const { return dir_.path() / "replica"; }
  fs::path images() const { return dir_.path() / "images"; }

  template <class T>
  T run(asio::awaitable<T> op) {
    return runtime_.block_on(std::move(op));
  }

  // Restores every recorded TXID and compares it with the writer's image.
  void expect_restores(Walship& walship, const std::map<std::uint64_t, int>& recorded) {
    // A failed ASSERT returns from this helper only; the calling test goes on.
    for (const auto& [txid, image] : recorded) {
      const fs::path out = dir_.path() / "restored" / (std::to_string(txid) + ".db");
      auto restored = run(walship.restore(replica(), out, txid));
      ASSERT_TRUE(restored) << txid << ": " << restored.error().to_string();
      const auto expected = read_file(images() / (std::to_string(image) + ".bin"));
      const auto actual = read_file(out);
      ASSERT_EQ(actual.size(), expected.size()) << "txid " << txid;
      // Compared inside EXPECT_TRUE so that a mismatch does not print whole databases.
      EXPECT_TRUE(actual == expected) << "pages differ at txid " << txid;
      EXPECT_EQ(integrity(out), "ok") << txid;
      EXPECT_EQ(fs::status(out).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
      // A restore refuses an output that already exists, so the path must be free before it is
      // used again.
      fs::remove(out);
    }
  }

  // Declared before the runtime, so the runtime is destroyed first and the directory is removed
  // after it.
  TestDir dir_;
  async::Runtime runtime_{async::RuntimeOptions{2, 2}};
};

TEST_F(WalshipTest, ExternalWriterRestoresExactlyAtEveryTxid) {
  Walship walship;
  ASSERT_TRUE(run(walship.register_database(db(), replica())));
  WriterProcess writer(db(), images(), 11);
  std::map<std::uint64_t, int> recorded;
  int image = writer.commit();
  ASSERT_GE(image, 0);
  std::uint64_t txid = run(walship.sync(db())).value();
  EXPECT_EQ(txid, 1u);
  recorded[txid] = image;
  // A fixed seed gives the same sequence of rounds in every run.
  std::mt19937 rng(5);
  for (int round = 0; round < 30; ++round) {
    // One to three commits go into a single sync. The TXID counts captures, not commits: three
    // commits after TXID 7 still give 8, and the image of the last one is what 8 must restore to.
    const int commits = 1 + static_cast<int>(rng() % 3);
    for (int c = 0; c < commits; ++c) image = writer.commit(round == 15 && c == 0 ? "vacuum" : "tx");
    ASSERT_GE(image, 0);
    const std::uint64_t next = run(walship.sync(db())).value();
    EXPECT_EQ(next, txid + 1);
    txid = next;
    recorded[txid] = image;
    // Nothing new: the same TXID, nothing written.
    EXPECT_EQ(run(walship.sync(db())).value(), txid);
  }
  // The first capture plus 30 rounds make 31 files. A repeated sync that wrote something would
  // raise the count.
  EXPECT_EQ(count_files(replica() / "txf" / "0"), recorded.size());
  ASSERT_TRUE(run(walship.unregister(db())));
  expect_restores(walship, recorded);
}

TEST_F(WalshipTest, KilledWriterUncommittedFramesNeverCaptured) {
  Walship walship;
  ASSERT_TRUE(run(walship.register_database(db(), replica())));
  std::map<std::uint64_t, int> recorded;
  {
    WriterProcess writer(db(), images(), 3);
    const int image = writer.commit();
    recorded[run(walship.sync(db())).value()] = image;
    // The writer is killed after `spill` with no commit in between, so the sync below must still
    // answer 1 and add no file.
    ASSERT_EQ(writer.command("spill"), "spilled");
    writer.kill();
  }
  const std::size_t files = count_files(replica() / "txf" / "0");
  EXPECT_EQ(run(walship.sync(db())).value(), 1u);
  EXPECT_EQ(count_files(replica() / "txf" / "0"), files);
  {
    WriterProcess writer(db(), images(), 4);
    for (int i = 0; i < 3; ++i) {
      const int image = writer.commit();
      recorded[run(walship.sync(db())).value()] = image;
    }
  }
  // The writer closed its connection. Had this process lost its POSIX locks on
  // the database file, SQLite would have taken that connection for the last
  // one, checkpointed and deleted the log under the capture.
  EXPECT_TRUE(fs::exists(pw::wal_path(db())));
  // TXID 1 came from the first writer and 2 to 4 from the second, so the killed transaction used
  // up no number.
  EXPECT_EQ(recorded.rbegin()->first, 4u);
  ASSERT_TRUE(run(walship.unregister(db())));
  expect_restores(walship, recorded);
}

// The capture driven directly, with checkpoints after every capture so the
// log is restarted by the writer again and again.
TEST_F(WalshipTest, LogRestartsAfterCheckpointsStayIncremental) {
  auto store = std::make_shared<pw::FileStore>(replica());
  // Starts from the options the registry uses, so apart from the threshold below the capture
  // behaves as it does there.
  pw::DatabaseOptions options = registry_database_options();
  options.min_checkpoint_frames = 1;
  auto database = pw::Database::open(db(), store, options).value();
  WriterProcess writer(db(), images(), 21);
  std::map<std::uint64_t, int> recorded;
  // SQLite changes the salts in the log header when it restarts the log, so the number of distinct
  // values here is the number of log generations captured.
  std::set<std::uint32_t> salts;
  for (int i = 0; i < 12; ++i) {
    const int image = writer.commit();
    const pw::SyncResult synced = database->sync().value();
    EXPECT_TRUE(synced.captured);
    // Only the first capture after open copies every page.
    EXPECT_EQ(synced.full, i == 0) << i;
    recorded[synced.txid] = image;
  }
  // Twelve captures need not mean twelve salts: a restart depends on the checkpoint having
  // finished, hence the loose bound of more than five.
  const std::vector<pw::SegmentKey> level0 = store->list(0).value();
  for (const pw::SegmentKey& key : level0) {
    auto reader = store->open(key).value();
    salts.insert(pelto::txf::Decoder::create(*reader).value().header().wal_salt1);
  }
  EXPECT_GT(salts.size(), 5u) << "the log was expected to restart after each complete checkpoint";

  // A truncating checkpoint rewrites the log: the next capture is full.
  const pw::SyncResult truncated = database->checkpoint(pw::CheckpointMode::truncate).value();
  EXPECT_TRUE(truncated.full);
  const int image = writer.commit();
  // The truncating checkpoint made a capture of its own, which is not recorded; this later TXID
  // has to restore across it.
  recorded[database->sync().value().txid] = image;
  ASSERT_TRUE(database->close());
  // Nothing is registered with this instance: restoring needs the replica directory and no live
  // capture.
  Walship walship;
  expect_restores(walship, recorded);
}

// The writer commits freely while the capture syncs, snapshots and
// checkpoints at random; the end state restores exactly.
TEST_F(WalshipTest, ConcurrentWriterWithRandomSnapshotsAndCheckpoints) {
  auto store = std::make_shared<pw::FileStore>(replica());
  pw::DatabaseOptions options = registry_database_options();
  options.min_checkpoint_frames = 50;
  auto database = pw::Database::open(db(), store, options).value();
  WriterProcess writer(db(), images(), 99);
  std::atomic<int> image = -1;
  std::atomic<bool> finished = false;
  // The command blocks until the writer is through, so it gets its own thread. `image` is stored
  // before `finished`, and a value still below zero after the join means the writer failed.
  std::thread driver([&] {
    image = writer.commit("run 300");
    finished = true;
  });
  std::mt19937 rng(17);
  int operations = 0;
  // Until the writer is done (or has died), and at least 20 operations.
  while (!finished || operations < 20) {
    // Of 20 equally likely values, one takes a snapshot, one checkpoints passively, one truncates,
    // and the other 17 sync.
    const unsigned pick = rng() % 20;
    Result<pw::SyncResult> done = pick == 0   ? database->snapshot()
                                  : pick == 1 ? database->checkpoint(pw::CheckpointMode::passive)
                                  : pick == 2 ? database->checkpoint(pw::CheckpointMode::truncate)
                                              : database->sync();
    // The writer may hold SQLite's locks past the busy timeout; nothing else fails.
    if (!done) {
      EXPECT_THAT(done.error().message(), ::testing::AnyOf("checkpoint blocked by another SQLite reader",
                                                           "database is locked"));
    }
    ++operations;
  }
  // Must come before the writer is used again below: until then the driver thread may still be
  // talking to it.
  driver.join();
  ASSERT_GE(image, 0);
  // The capture writes its own control row after a truncating checkpoint, so
  // the image to compare with is taken after the last sync.
  const std::uint64_t last = database->sync().value().txid;
  const int final_image = writer.commit("image");
  ASSERT_TRUE(database->close());
  Walship walship;
  expect_restores(walship, {{last, final_image}});
}

TEST_F(WalshipTest, DamagedReplicasNeverGiveAWrongDatabase) {
  Walship walship;
  ASSERT_TRUE(run(walship.register_database(db(), replica())));
  std::map<std::uint64_t, int> recorded;
  {
    WriterProcess writer(db(), images(), 8);
    for (int i = 0; i < 5; ++i) {
      const int image = writer.commit();
      recorded[run(walship.sync(db())).value()] = image;
    }
  }
  // Ends the registry's capture before the files are damaged and before the test opens a capture
  // of its own on the same database.
  ASSERT_TRUE(run(walship.unregister(db())));
  pw::FileStore store(replica());
  auto restore_to = [&](std::uint64_t txid) {
    return run(walship.restore(replica(), dir_.path() / "out.db", txid));
  };
  const fs::path level0 = replica() / "txf" / "0";

  // A torn newest file: restoring to it fails, earlier TXIDs still restore,
  // and a capture refuses to open over it.
  const fs::path newest = store.path({0, 5, 5});
  // Kept so that the file can be put back whole; the later stages each start from an undamaged
  // replica.
  const auto saved = read_file(newest);
  fs::resize_file(newest, saved.size() - 7);
  EXPECT_FALSE(restore_to(5));
  EXPECT_FALSE(fs::exists(dir_.path() / "out.db"));
  // Searching backwards from position 0 can match only at the start, so this looks for names
  // beginning with `.tmp`, the leftovers of a failed restore.
  for (const auto& entry : fs::directory_iterator(dir_.path()))
    EXPECT_NE(entry.path().filename().string().rfind(".tmp", 0), 0u) << entry.path();
  EXPECT_FALSE(pw::Database::open(db(), std::make_shared<pw::FileStore>(replica()), registry_database_options()));
  // TXID 4 is rebuilt from files 1 to 4, so the torn fifth must not get in the way.
  expect_restores(walship, {{4, recorded[4]}});
  std::ofstream(newest, std::ios::binary | std::ios::trunc).write(saved.data(), static_cast<std::streamsize>(saved.size()));

  // A gap in the chain.
  const fs::path third = store.path({0, 3, 3});
  // Moved out of the replica, so the files run 1, 2, 4, 5. The target itself is present, but it
  // cannot be reached.
  fs::rename(third, dir_.path() / "aside");
  auto gap = restore_to(5);
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error().message(), "replica has a transaction gap or target is unavailable");
  fs::rename(dir_.path() / "aside", third);

  // A file whose name and header disagree.
  fs::copy_file(store.path({0, 4, 4}), level0 / "0000000000000006-0000000000000006.txf");
  auto disagree = restore_to(6);
  ASSERT_FALSE(disagree);
  EXPECT_EQ(disagree.error().message(), "TXF filename and header disagree");
  fs::remove(level0 / "0000000000000006-0000000000000006.txf");

  EXPECT_FALSE(fs::exists(dir_.path() / "out.db"));
  // With the damage undone, all five TXIDs restore again, so the failed attempts changed nothing
  // in the replica.
  expect_restores(walship, recorded);
}

// Checksummed files written by hand: a broken link between two files, and a
// final image that does not match its checksum.
TEST_F(WalshipTest, ChecksumMismatchesLeaveNothingBehind) {
  pw::FileStore store(replica());
  const std::vector<std::uint8_t> page(512, 7);
  // The checksum of a database whose only page is `page`: that page's checksum folded into the
  // value for an empty database. Both files write the same page, so this is the right value after
  // either of them.
  const std::uint64_t base = pelto::txf::fold_database_checksum(pelto::txf::kEmptyDatabaseChecksum,
                                                               pelto::txf::page_checksum(1, page));
  // Writes a one-page file for `key` that claims the database had checksum `pre` before it and has
  // `post` after it. Nothing here checks the claims, which lets the test store false ones. An
  // ASSERT inside ends the lambda, not the test.
  auto put = [&](pw::SegmentKey key, std::uint64_t pre, std::uint64_t post) {
    pelto::txf::Header h;
    h.page_size = 512;
    h.commit = 1;
    h.min_txid = key.min_txid;
    h.max_txid = key.max_txid;
    h.pre_apply_checksum = pre;
    auto writer = store.create(key).value();
    auto encoder = pelto::txf::Encoder::create(*writer, h).value();
    ASSERT_TRUE(encoder.write_page(1, page));
    ASSERT_TRUE(encoder.finish(post));
    ASSERT_TRUE(writer->commit());
  };
  put({0, 1, 1}, 0, base);
  // The first file ends at `base` and this one claims to start from `base ^ 2`, so the link
  // between them is broken although its final checksum is right.
  put({0, 2, 2}, base ^ 2, base);
  const fs::path out = dir_.path() / "out" / "restored.db";
  EmbeddedRestore embedded;
  auto link = run(embedded.restore(replica(), out, 2));
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(), "TXF transaction checksum mismatch");
  // Replaces the second file under the same key. The link now holds, but the restored page gives
  // `base` where the file promises `base ^ 4`.
  put({0, 2, 2}, base, base ^ 4);
  auto final_check = run(embedded.restore(replica(), out, 2));
  ASSERT_FALSE(final_check);
  EXPECT_EQ(final_check.error().message(), "restored database checksum mismatch");
  EXPECT_EQ(count_files(out.parent_path()), 0u);
  // TXID 1 does not need the second file, so its wrong checksum does not matter. The output is the
  // single 512-byte page.
  ASSERT_TRUE(run(embedded.restore(replica(), out, 1)));
  EXPECT_EQ(read_file(out).size(), 512u);
}

TEST_F(WalshipTest, RestoreOutputRules) {
  EmbeddedRestore embedded;
  const fs::path out = dir_.path() / "out.db";
  // TXID 0 stands before the first transaction, so there is no database to write. The refused call
  // must not create the replica directory either.
  auto empty = run(embedded.restore(replica(), out, 0));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "cannot restore an empty SQLite position");
  EXPECT_FALSE(fs::exists(replica()));

  // The replica does not exist yet; that is reported like a gap, not as a filesystem error.
  auto unreachable = run(embedded.restore(replica(), out, 3));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().message(), "replica has a transaction gap or target is unavailable");
  EXPECT_FALSE(fs::exists(out));

  Walship walship;
  ASSERT_TRUE(run(walship.register_database(db(), replica())));
  ASSERT_EQ(run(walship.sync(db())).value(), 1u);
  std::ofstream(out) << "keep me";
  auto exists = run(embedded.restore(replica(), out, 1));
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().message(), "restore output already exists");
  // `keep me` is 7 bytes: the refused restore neither truncated nor replaced the file.
  EXPECT_EQ(read_file(out).size(), 7u);
  // The root directory is a path with no file name and no place for a new file; it is refused like
  // any existing output.
  auto root = restore_files(pw::FileStore(replica()), "/", 1);
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message(), "restore output already exists");
  ASSERT_TRUE(run(walship.unregister(db())));
}

// An in-process writer connection and an injected clock for the snapshot rule.
class RegistryTest : public WalshipTest {
 protected:
  void commit() {
    // Opened at the first commit and then reused. Tests that call this close `writer_` themselves
    // before they unregister the database for the last time.
    if (!writer_.handle()) writer_ = pw::internal::open_connection(db(), std::chrono::seconds(1)).value();
    ASSERT_TRUE(writer_.exec("CREATE TABLE IF NOT EXISTS w(x); INSERT INTO w VALUES(randomblob(100))"));
  }
  std::vector<pw::SegmentKey> keys() { return pw::list_segments(pw::FileStore(replica())).value(); }

  std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>(1000);
  sys::SqliteConnection writer_;
};

TEST_F(RegistryTest, SnapshotAfterSixtySecondsOfCapturing) {
  Walship walship(WalshipOptions{clock_, {}});
  ASSERT_TRUE(run(walship.register_database(db(), replica())));
  // The clock started at 1000, so this is 59999 ms after registration, one short of the limit.
  clock_->set(1000 + 59999);
  EXPECT_EQ(run(walship.sync(db())).value(), 1u);  // the first full capture, no snapshot
  commit();
  // Exactly 60000 ms is enough. The commit is captured as 2 and the snapshot takes a TXID of its
  // own, so the sync answers 3.
  clock_->set(1000 + 60000);
  EXPECT_EQ(run(walship.sync(db())).value(), 3u);  // [2,2], then the snapshot [1,3]
  clock_->set(1000 + 5 * 3600 * 1000);
  EXPECT_EQ(run(walship.sync(db())).value(), 3u);  // nothing captured: no snapshot however old
  EXPECT_EQ(run(walship.sync(db())).value(), 3u);
  commit();
  EXPECT_EQ(run(walship.sync(db())).value(), 5u);  // [4,4] and the snapshot [1,5]
  commit();
  // Counted from the snapshot just taken, not from registration, so one millisecond is missing
  // again and the sync yields 6 alone.
  clock_->advance(59999);
  EXPECT_EQ(run(walship.sync(db())).value(), 6u);
  // Snapshots are at level 9 and start at transaction 1. Level 0 has no 3 or 5 because the
  // snapshots used those numbers.
  const std::vector<pw::SegmentKey> expected{{0, 1, 1}, {0, 2, 2}, {0, 4, 4}, {0, 6, 6}, {9, 1, 3}, {9, 1, 5}};
  EXPECT_EQ(keys(), expected);
  writer_.close();
  ASSERT_TRUE(run(walship.unregister(db())));
  const auto plan = pw::restore_plan(pw::FileStore(replica()), std::nullopt).value();
  // The newest snapshot replaces everything up to 5, leaving one level 0 file to apply.
  EXPECT_EQ(plan, (std::vector<pw::SegmentKey>{{9, 1, 5}, {0, 6, 6}}));
}

TEST_F(RegistryTest, RegistrationLifecycle) {
  Walship walship;
  Walship shared = walship;  // copies share one registry
  ASSERT_TRUE(run(walship.register_database(db(), replica())));
  // Made through the copy, so the refusal also shows that the two objects see the same
  // registrations.
  auto twice = run(shared.register_database(db(), replica()));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "SQLite database already registered");
  commit();
  EXPECT_EQ(run(shared.sync(db())).value(), 1u);

  auto unknown = run(walship.sync(dir_.path() / "other.db"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "SQLite database is not registered");

  ASSERT_TRUE(run(walship.unregister(db())));
  auto again = run(walship.unregister(db()));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "SQLite database is not registered");

  // Registered again, the capture continues the replica's TXIDs.
  ASSERT_TRUE(run(walship.register_database(db(), replica())));
  // Nothing was committed since TXID 1, yet the first sync after reopening captures again and
  // moves to 2.
  EXPECT_EQ(run(walship.sync(db())).value(), 2u);
  writer_.close();
  ASSERT_TRUE(run(walship.unregister(db())));

  auto bad = run(walship.register_database(dir_.path() / "missing" / "x.db", replica()));
  EXPECT_FALSE(bad);
  // The failed registration must not leave its name behind: a sync reports it as unknown.
  auto after_bad = run(walship.sync(dir_.path() / "missing" / "x.db"));
  EXPECT_EQ(after_bad.error().message(), "SQLite database is not registered");
}

// Syncs of one database run one at a time, of different databases in
// parallel; every caller sees a TXID that only grows.
TEST_F(RegistryTest, ParallelSyncsFromManyThreads) {
  Walship walship;
  const fs::path other = dir_.path() / "other.db";
  ASSERT_TRUE(run(walship.register_database(db(), replica())));
  ASSERT_TRUE(run(walship.register_database(other, dir_.path() / "other-replica")));
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  // Threads 0 and 2 share one database, 1 and 3 the other, so there is contention within a
  // database and work in parallel between them.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const fs::path path = t % 2 == 0 ? db() : other;
      sys::SqliteConnection conn = pw::internal::open_connection(path, std::chrono::seconds(5)).value();
      std::uint64_t seen = 0;
      for (int i = 0; i < 10; ++i) {
        if (!conn.exec("CREATE TABLE IF NOT EXISTS p(x); INSERT INTO p VALUES(1)")) ++failures;
        auto txid = runtime_.block_on(walship.sync(path));
        // An equal TXID is fine: the other thread's sync may already have captured this thread's
        // commit. A smaller one means a result went backwards.
        if (!txid || *txid < seen) ++failures;
        if (txid) seen = *txid;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(run(walship.unregister(db())));
  ASSERT_TRUE(run(walship.unregister(other)));
  // The last file of the restore plan must end at the newest TXID in the replica, so no
  // transaction is cut off by a gap.
  EXPECT_EQ(pw::latest_segment(pw::FileStore(replica())).value()->max_txid,
            pw::restore_plan(pw::FileStore(replica()), std::nullopt).value().back().max_txid);
}

// A registration opens its database without holding up the captures of the
// others; a sync of the name being registered waits for the open.
TEST_F(RegistryTest, RegistrationDoesNotHoldUpOtherCaptures) {
  const fs::path other = dir_.path() / "other.db";
  Walship* registry = nullptr;
  std::thread other_sync, same_sync;
  // Both begin as errors, so a thread that never ran shows up when the value is read.
  Result<std::uint64_t> other_txid = fail("not synced"), same_txid = fail("not synced");
  bool other_done_while_opening = false;
  WalshipOptions options;
  options.on_locked = [&](std::string_view stage) {
    // The hook also runs while `other` is registered, when `registry` is still null. The
    // `joinable` test keeps a later call from starting the threads again.
    if (stage != "open" || registry == nullptr || other_sync.joinable()) return;
    std::promise<void> synced;
    std::future<void> done = synced.get_future();
    // The promise moves into the thread because the hook may give up waiting and return first; a
    // promise left on its stack would then be gone when the thread sets it.
    other_sync = std::thread([&, synced = std::move(synced)]() mutable {
      other_txid = registry->sync_blocking(other);
      synced.set_value();
    });
    // Not waited for here: this sync needs the open that the hook is holding up, so waiting for it
    // would deadlock.
    same_sync = std::thread([&] { same_txid = registry->sync_blocking(db()); });
    // Bounded only so that a registry that blocks the other capture fails.
    other_done_while_opening = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  };
  Walship walship(options);
  ASSERT_TRUE(run(walship.register_database(other, dir_.path() / "other-replica")));
  // Set after the first registration, which arms the hook for the second.
  registry = &walship;
  ASSERT_TRUE(run(walship.register_database(db(), replica())));
  other_sync.join();
  same_sync.join();
  EXPECT_TRUE(other_done_while_opening);
  EXPECT_EQ(other_txid.value(), 1u);
  // The sync started before its database was open and still got TXID 1, so it waited instead of
  // reporting the name as unregistered.
  EXPECT_EQ(same_txid.value(), 1u);
  EXPECT_EQ(run(walship.sync(db())).value(), 1u);
  ASSERT_TRUE(run(walship.unregister(db())));
  ASSERT_TRUE(run(walship.unregister(other)));
}

TEST_F(RegistryTest, LocksPoisonedByAnEscapingException) {
  std::string throw_at;
  WalshipOptions options;
  // `throw_at` is captured by reference, so the test can change the failing stage after the
  // registry is built.
  options.on_locked = [&throw_at](std::string_view stage) {
    if (stage == throw_at) throw std::runtime_error("injected");
  };
  Walship walship(options);
  ASSERT_TRUE(run(walship.register_database(db(), replica())));
  throw_at = "sync";
  auto failed = run(walship.sync(db()));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("injected"), std::string::npos);
  throw_at.clear();
  // The exception escaped while the capture was locked, so its state may be half changed. The
  // capture stays refused after the cause is gone, for unregistering as well as for syncing.
  EXPECT_EQ(run(walship.sync(db())).error().message(), "SQLite capture poisoned");
  EXPECT_EQ(run(walship.unregister(db())).error().message(), "SQLite capture poisoned");

  throw_at = "register";
  EXPECT_FALSE(run(walship.register_database(db(), replica())));
  throw_at.clear();
  EXPECT_EQ(run(walship.register_database(db(), replica())).error().message(), "SQLite registry poisoned");
  // The capture of this database was already poisoned, but the registry is consulted first, so its
  // error is the one returned.
  EXPECT_EQ(run(walship.sync(db())).error().message(), "SQLite registry poisoned");
}

}  // namespace
}  // namespace ostrel::walship
