/*
 * Runs a Database against a real SQLite file and checks that what it captures into a replica store
 * can be restored byte for byte. Tests change the database through a separate writer connection,
 * call sync(), snapshot() or checkpoint(), and file the serialized database in `images_` under the
 * transaction id that came back. expect_restores() then rebuilds each recorded id from the store
 * and compares. An image must therefore be taken while the writer still sees exactly the state
 * that the id stands for. The last tests cover damaged files, blocked checkpoints and failed
 * commits.
 */
#include "pelto_walship/database.hpp"

#include <map>

#include <fcntl.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "pelto_txf/decode.hpp"
#include "pelto_walship/internal/database.hpp"
#include "pelto_walship/replica.hpp"
#include "pelto_walship/test_dir.hpp"

namespace pelto::walship {
namespace {

namespace fs = std::filesystem;
using Image = std::vector<std::uint8_t>;

// The database as `conn` sees it, every page.
Image serialize(ostrel::sys::SqliteConnection& conn) {
  sqlite3_int64 size = 0;
  // With flags 0 SQLite returns a newly allocated copy that the caller owns, so it is moved into a
  // vector and released with sqlite3_free().
  unsigned char* data = sqlite3_serialize(conn.handle(), "main", &size, 0);
  Image image(data, data + size);
  sqlite3_free(data);
  return image;
}

// Restores `store` at `txid` into memory by applying its plan.
Image restore(const ReplicaStore& store, std::uint64_t txid, const fs::path& scratch) {
  const auto plan = restore_plan(store, txid).value();
  // O_TRUNC lets the same scratch path serve one restore after another without leftovers from a
  // larger database.
  UniqueFd out(::open(scratch.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  // One state runs through the whole plan, because each file is checked against the one applied
  // before it.
  RestoreState state;
  for (const SegmentKey& key : plan) EXPECT_TRUE(apply_segment(store, key, out, state));
  Image image(out.size().value());
  EXPECT_EQ(out.read_at(0, image).value(), image.size());
  return image;
}

// A store whose commits fail once `fail` is set.
class FailingStore final : public ReplicaStore {
 public:
  explicit FailingStore(fs::path root) : inner_(std::move(root)) {}
  Result<std::vector<SegmentKey>> list(std::uint8_t level) const override { return inner_.list(level); }
  Result<std::unique_ptr<txf::Reader>> open(const SegmentKey& key) const override { return inner_.open(key); }
  Status remove(const SegmentKey& key) const override { return inner_.remove(key); }
  Result<std::unique_ptr<SegmentWriter>> create(const SegmentKey& key) const override {
    auto writer = TRY(inner_.create(key));
    // The flag is read when a writer is created, so a writer handed out earlier still commits
    // normally.
    if (!fail) return writer;
    return std::unique_ptr<SegmentWriter>(new Failing(std::move(writer)));
  }
  bool fail = false;

 private:
  struct Failing final : SegmentWriter {
    explicit Failing(std::unique_ptr<SegmentWriter> inner) : inner(std::move(inner)) {}
    Status write(std::span<const std::uint8_t> bytes) override { return inner->write(bytes); }
    Status flush() override { return {}; }
    // The inner commit is never called, so the data has been written but the file does not appear
    // under its final name.
    Status commit() override { return ostrel::fail("injected rename failure"); }
    std::unique_ptr<SegmentWriter> inner;
  };
  FileStore inner_;
};

// Each test gets its own directory holding both the database and its replica, plus one writer
// connection that plays the application.
class DatabaseTest : public ::testing::Test {
 protected:
  fs::path db() const { return dir_.path() / "db.sqlite"; }
  fs::path replica() const { return dir_.path() / "replica"; }

  // Sets the checkpoint interval to zero whatever the caller passed; other options are kept.
  std::unique_ptr<Database> open(DatabaseOptions options = {}) {
    options.checkpoint_interval = std::chrono::milliseconds(0);
    return Database::open(db(), store_, options).value();
  }
  // The connection opens on first use, and that call also commits the table's creation. A test
  // that counts transactions calls it before its first sync to keep this commit out of the later
  // ones.
  ostrel::sys::SqliteConnection& writer() {
    if (!writer_.handle()) {
      writer_ = internal::open_connection(db(), std::chrono::seconds(1)).value();
      EXPECT_TRUE(writer_.exec("CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, v BLOB)"));
    }
    return writer_;
  }
  // Returns the database right after the statement, which is what the next sync should capture if
  // nothing else is written in between.
  Image write(const char* sql) {
    EXPECT_TRUE(writer().exec(sql)) << sql;
    return serialize(writer());
  }
  void expect_restores() {
    for (const auto& [txid, image] : images_)
      EXPECT_TRUE(restore(*store_, txid, dir_.path() / "scratch") == image) << "txid " << txid;
  }

  // `store_` takes its path from `dir_`, so `dir_` must be declared first. It is also destroyed
  // last, after the writer has closed its files.
  TestDir dir_;
  std::shared_ptr<FileStore> store_ = std::make_shared<FileStore>(replica());
  ostrel::sys::SqliteConnection writer_;
  // Expected database content by transaction id.
  std::map<std::uint64_t, Image> images_;
};

TEST_F(DatabaseTest, FirstSyncIsFullThenIncremental) {
  auto database = open();
  Image image = write("INSERT INTO t(v) VALUES(randomblob(5000))");
  SyncResult first = database->sync().value();
  EXPECT_EQ(first.txid, 1u);
  EXPECT_TRUE(first.captured && first.full);
  images_[1] = image;
  // With nothing committed since, sync() repeats the last id and captures nothing.
  const SyncResult idle = database->sync().value();
  EXPECT_EQ(idle.txid, 1u);
  EXPECT_FALSE(idle.captured);

  image = write("INSERT INTO t(v) VALUES(randomblob(100))");
  const SyncResult second = database->sync().value();
  EXPECT_TRUE(second.captured);
  EXPECT_FALSE(second.full);
  EXPECT_GT(second.wal_bytes, 0u);
  images_[2] = image;

  // Uncommitted frames at the end of the log are left for a later sync.
  ASSERT_TRUE(writer().exec("PRAGMA cache_size=2; BEGIN; INSERT INTO t(v) SELECT randomblob(3000) FROM "
                            "(WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<200) SELECT x FROM c)"));
  // The two-page cache makes SQLite spill the open transaction into the log before COMMIT, so this
  // sync meets frames that no commit has sealed yet.
  EXPECT_FALSE(database->sync().value().captured);
  ASSERT_TRUE(writer().exec("COMMIT"));
  images_[database->sync().value().txid] = serialize(writer());

  // A shrink: the file's commit is the smaller size.
  image = write("DELETE FROM t; VACUUM");
  const SyncResult shrunk = database->sync().value();
  images_[shrunk.txid] = image;
  auto reader = store_->open({0, shrunk.txid, shrunk.txid}).value();
  // The header's commit counts pages, so multiplied by the page size it must equal the vacuumed
  // image's length.
  EXPECT_EQ(txf::Decoder::create(*reader).value().header().commit * database->page_size(), image.size());
  expect_restores();
}

TEST_F(DatabaseTest, SnapshotTakesTheNextTxid) {
  auto database = open();
  // Since C++17 the right side of an assignment is evaluated first: write() commits, then sync()
  // captures that commit and supplies the key.
  for (int i = 0; i < 3; ++i) images_[database->sync().value().txid] = write("INSERT INTO t(v) VALUES(1)");
  // The last image is of the commit after the third sync: capture it too.
  images_.erase(3);
  // A snapshot takes an id of its own even though nothing was written after the third sync: 3
  // becomes 4.
  const SyncResult snapshot = database->snapshot().value();
  EXPECT_EQ(snapshot.txid, 4u);
  EXPECT_TRUE(snapshot.full);
  images_[4] = serialize(writer());
  images_[5] = write("INSERT INTO t(v) VALUES(2)");
  EXPECT_EQ(database->sync().value().txid, 5u);
  const std::vector<SegmentKey> level9{{9, 1, 4}};
  EXPECT_EQ(store_->list(9).value(), level9);
  EXPECT_EQ(store_->list(0).value().back(), (SegmentKey{0, 5, 5}));
  // The snapshot covers 1 to 4 in one file, so the plan starts there and needs only transaction 5
  // from level 0.
  EXPECT_EQ(restore_plan(*store_, std::nullopt).value(), (std::vector<SegmentKey>{{9, 1, 4}, {0, 5, 5}}));
  expect_restores();
}

// Pages come from the log and from the database file in runs of many pages
// at a time: a database of several hundred pages, checkpointed into its file,
// then changed here and there and snapshotted, restores page for page.
TEST_F(DatabaseTest, LargeCapturesMixLogAndFilePages) {
  auto database = open();
  images_[database->sync().value().txid] = write(
      "INSERT INTO t(v) SELECT randomblob(3000) FROM "
      "(WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<400) SELECT x FROM c)");
  // Truncating moves the pages into the database file and empties the log, so later captures must
  // find unchanged pages in the file.
  const SyncResult truncated = database->checkpoint(CheckpointMode::truncate).value();
  images_[truncated.txid] = serialize(writer());
  // Of the 400 ids only the ten multiples of 37 up to 370 match, so few pages are in the log and
  // most are only in the file.
  images_[database->sync().value().txid] = write("UPDATE t SET v=randomblob(3000) WHERE id % 37 = 0");
  const SyncResult grown = [&] {
    // The id is not known until sync() returns. Key 0 holds the image meanwhile, as ids start at
    // 1, and must be erased before expect_restores(), since 0 is no valid restore target.
    images_[0] = write("INSERT INTO t(v) SELECT randomblob(3000) FROM "
                       "(WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<150) SELECT x FROM c)");
    return database->sync().value();
  }();
  images_[grown.txid] = images_[0];
  images_.erase(0);
  const SyncResult snapshot = database->snapshot().value();
  EXPECT_TRUE(snapshot.full);
  images_[snapshot.txid] = serialize(writer());
  expect_restores();
  EXPECT_EQ(restore(*store_, snapshot.txid, dir_.path() / "scratch").size(), serialize(writer()).size());
}

TEST_F(DatabaseTest, ByteLimitSplitsASyncIntoSeveralFiles) {
  DatabaseOptions options;
  // Less than a single page, so every commit reaches the limit and ends its file.
  options.max_segment_bytes = 100;
  auto database = open(options);
  writer();
  database->sync().value();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(writer().exec("INSERT INTO t(v) VALUES(randomblob(2000))"));
  const Image image = serialize(writer());
  const SyncResult synced = database->sync().value();
  // The first sync took id 1 and the four inserts take 2 to 5; the result reports the last.
  // Restoring 5 has to chain all of these files.
  EXPECT_EQ(synced.txid, 5u);  // one file per commit
  images_[5] = image;
  expect_restores();
}

TEST_F(DatabaseTest, DroppedControlTablesAreCreatedAgain) {
  auto database = open();
  writer();
  database->sync().value();
  ASSERT_TRUE(writer().exec("DROP TABLE _walship_seq; DROP TABLE _walship_lock"));
  auto recreated = database->sync();
  ASSERT_TRUE(recreated) << recreated.error().to_string();
  EXPECT_TRUE(recreated->captured);
  // An underscore is a wildcard in LIKE, so it is escaped to match the control tables' literal
  // prefix.
  auto count = writer().query_int64("SELECT count(*) FROM sqlite_schema WHERE name LIKE '\\_walship\\_%' ESCAPE '\\'");
  ASSERT_TRUE(count) << count.error().to_string();
  EXPECT_EQ(*count, 2);
  // Creating the tables again changed the database, so the image is taken after the sync and not
  // before.
  images_[recreated->txid] = serialize(writer());
  const Image image = write("INSERT INTO t(v) VALUES(3)");
  auto next = database->sync();
  ASSERT_TRUE(next) << next.error().to_string();
  images_[next->txid] = image;
  expect_restores();
}

TEST_F(DatabaseTest, ReopenContinuesAndRefusesADamagedNewestFile) {
  {
    auto database = open();
    database->sync().value();
    write("INSERT INTO t(v) VALUES(1)");
    // close() captures what is still pending: sync() made transaction 1, and the insert becomes
    // transaction 2 here.
    ASSERT_TRUE(database->close());
  }
  auto reopened = open();
  EXPECT_EQ(reopened->txid(), 2u);
  // The first sync after reopening captures every page under a new id, although nothing was
  // written in between.
  const SyncResult full = reopened->sync().value();
  EXPECT_EQ(full.txid, 3u);
  EXPECT_TRUE(full.full);
  reopened.reset();
  // Transaction 3 is the newest file, and opening has to notice that it is cut short instead of
  // continuing after it.
  fs::resize_file(store_->path({0, 3, 3}), 120);
  EXPECT_FALSE(Database::open(db(), store_, {}));
}

TEST_F(DatabaseTest, CheckpointBlockedByAReaderThenRecovers) {
  DatabaseOptions options;
  // Keeps the wait for the blocked checkpoint short.
  options.busy_timeout = std::chrono::milliseconds(50);
  auto database = open(options);
  database->sync().value();
  write("INSERT INTO t(v) VALUES(randomblob(3000))");
  ostrel::sys::SqliteConnection reader = internal::open_connection(db(), std::chrono::milliseconds(50)).value();
  // The reader now holds a view older than the next write, and the log cannot be reset while that
  // view is in use.
  ASSERT_TRUE(internal::acquire_read_lock(reader));
  write("INSERT INTO t(v) VALUES(randomblob(3000))");
  auto blocked = database->checkpoint(CheckpointMode::truncate);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "checkpoint blocked by another SQLite reader");
  reader.close();
  const Image image = write("INSERT INTO t(v) VALUES(4)");
  const SyncResult recovered = database->sync().value();
  EXPECT_TRUE(recovered.full);  // the log was to be rewritten: every page again
  images_[recovered.txid] = image;
  expect_restores();
}

TEST_F(DatabaseTest, FailedPublishFencesTheCapture) {
  auto failing = std::make_shared<FailingStore>(replica());
  // Opened directly because the fixture's open() always uses `store_`.
  auto database = Database::open(db(), failing, {}).value();
  database->sync().value();
  write("INSERT INTO t(v) VALUES(1)");
  failing->fail = true;
  EXPECT_EQ(database->sync().error().message(), "injected rename failure");
  EXPECT_TRUE(database->fenced());
  failing->fail = false;
  // The store works again, but one failed commit shuts the capture for good: sync, snapshot and
  // close all report the fence.
  EXPECT_EQ(database->sync().error().message(), std::string(kFencedMessage));
  EXPECT_EQ(database->snapshot().error().message(), std::string(kFencedMessage));
  EXPECT_EQ(database->close().error().message(), std::string(kFencedMessage));
  // Released: the writer is now the last connection and may checkpoint.
  writer_.close();
  // SQLite deletes the log when the last connection closes, so its absence shows that the fenced
  // database gave up its own connection in close() despite the error.
  EXPECT_FALSE(fs::exists(wal_path(db())));
}

}  // namespace
}  // namespace pelto::walship
