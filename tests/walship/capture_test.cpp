/*
 * Drives a SQLite capture through its life: open, write, sync, commit, restore and drop, then
 * checks the TXF records and their JSON, names and disk form. A write goes in through a separate
 * Writer connection, sync turns it into TXF files in the replica directory, and commit hands out
 * the files between the last committed TXID and the one the executor reports. A sync therefore has
 * to come before the commit that asks for its TXID. The capture tests share one Walship per
 * fixture and often edit the replica directory by hand to reach the failure cases.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "json/base64.hpp"
#include "json/record.hpp"
#include "walship/state_fixture.hpp"

namespace ostrel::walship::test {
namespace {

using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Reduces files to their [first, last] pairs in the given order. The level is dropped, so tests
// that care about it check it separately.
Ranges ranges_of(const std::vector<TxfFile>& files) {
  Ranges out;
  for (const auto& f : files) out.emplace_back(f.first, f.last);
  return out;
}

class CaptureTest : public StateTest {
 protected:
  // One transaction through the writer, then the executor connection's sync.
  std::uint64_t commit_row(SqliteCapture& capture, Writer& writer, int n) {
    // Opening a capture already uses TXID 1, so tests number their rows from 2 and, until a
    // snapshot takes a TXID, n equals the TXID that sync returns.
    writer.exec("INSERT INTO __pelto_fields (name, value) VALUES ('k" + std::to_string(n) + "', '" +
                std::to_string(n) + "')");
    return run(walship_->sync(capture.database())).value();
  }
  // Lists what is on disk for one level, without asking the capture. The records have empty data,
  // so they serve for ranges and paths but would not validate. A level directory that does not
  // exist counts as empty.
  std::vector<TxfFile> level_files(const SqliteCapture& capture, int level) {
    std::vector<TxfFile> out;
    const fs::path dir = capture.replica() / "txf" / std::to_string(level);
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) {
      const auto r = range(e.path().filename().string());
      if (r) out.push_back(TxfFile{static_cast<std::uint8_t>(level), r->first, r->second, {}});
    }
    // Directory iteration has no defined order, so the files are sorted before tests compare
    // ranges.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
  }

  std::shared_ptr<Walship> walship_ = make_walship();
};

TEST_F(CaptureTest, CommitHandsOutExactlyTheFilesSinceThePreviousCommit) {
  SqliteCapture capture = run(SqliteCapture::open(walship_)).value();
  EXPECT_EQ(capture.state(), (SqliteState{1, capture.database().string()}));
  EXPECT_EQ(capture.replica(), capture.directory() / "replica");
  EXPECT_EQ(capture.directory().parent_path(), tmp_);
  Writer writer(capture.database());
  EXPECT_EQ(commit_row(capture, writer, 2), 2u);
  EXPECT_EQ(commit_row(capture, writer, 3), 3u);

  // Nothing has been committed yet, so the window starts at TXID 1 and includes the file made by
  // opening.
  auto files = run(capture.commit({3, {}})).value();
  EXPECT_EQ(ranges_of(files), (Ranges{{1, 1}, {2, 2}, {3, 3}}));
  for (const auto& f : files) {
    EXPECT_EQ(f.level, 0);
    EXPECT_TRUE(f.validate());
  }
  EXPECT_EQ(capture.txid(), 3u);
  EXPECT_EQ(capture.committed(), 3u);

  // Nothing new: an empty list, nothing changed.
  EXPECT_TRUE(run(capture.commit({3, {}})).value().empty());
  // TXID 2 lies below the committed 3, which is an error, whereas repeating 3 is a valid commit
  // with no files.
  EXPECT_EQ(error_of(run(capture.commit({2, {}}))), "SQLite transaction went backwards");
  // The executor is ahead of the replica.
  writer.exec("INSERT INTO __pelto_fields VALUES ('x', '1')");
  // The row was written but not synced, so the replica still ends at 3. The refusal changes no
  // state, which is why the same commit succeeds once sync has run.
  EXPECT_EQ(error_of(run(capture.commit({4, {}}))), "Walship has not replicated the actor commit");
  EXPECT_EQ(capture.txid(), 3u);
  run(walship_->sync(capture.database())).value();
  EXPECT_EQ(ranges_of(run(capture.commit({4, {}})).value()), (Ranges{{4, 4}}));

  // The files rebuild the database the writer sees.
  const fs::path out = tmp_ / "check";
  // The list still holds [1,1] to [3,3] from the first commit, so the restore asks for TXID 3 and
  // not 4.
  ASSERT_TRUE(write_files_blocking(out, files));
  ASSERT_TRUE(run(walship_->restore(out, tmp_ / "restored.sqlite", 3)));
}

// Entries of the replica directory that are not TXF names (a writer's
// temporary file, a name with a byte that is not UTF-8, a near miss, a
// directory) are skipped by the listing.
TEST_F(CaptureTest, CommitSkipsEntriesThatAreNotTxfNames) {
  SqliteCapture capture = run(SqliteCapture::open(walship_)).value();
  Writer writer(capture.database());
  EXPECT_EQ(commit_row(capture, writer, 2), 2u);
  const fs::path dir = capture.replica() / "txf" / "0";
  // The "\xff" literal is split from the digits because a hex escape would swallow them. That byte
  // takes the place of the first digit, so the name keeps the length of a real one.
  for (const std::string name : {".tmpAb12Cd", "\xff" "000000000000002-0000000000000002.txf",
                                 "0000000000000002-0000000000000002.TXF", "0000000000000002-0000000000000002.txf~"}) {
    std::ofstream(dir / name) << "not a TXF file";
  }
  // The second number has 15 digits instead of 16, so the name fails to parse as well as belonging
  // to a directory.
  fs::create_directory(dir / "0000000000000001-000000000000000.txf");
  EXPECT_EQ(ranges_of(run(capture.commit({2, {}})).value()), (Ranges{{1, 1}, {2, 2}}));
  EXPECT_EQ(capture.committed(), 2u);
}

TEST_F(CaptureTest, GapAndOverflowAndSnapshotBase) {
  SqliteCapture capture = run(SqliteCapture::open(walship_)).value();
  Writer writer(capture.database());
  for (int i = 2; i <= 3; ++i) commit_row(capture, writer, i);
  ASSERT_EQ(run(capture.commit({3, {}})).value().size(), 3u);

  // [4,4], then a snapshot [1,S] (a snapshot takes a TXID of its own), then [S+1,S+1].
  commit_row(capture, writer, 4);
  // Moving the clock on by the snapshot interval makes the next sync write a level-9 snapshot. Its
  // TXID is read into s instead of being assumed to be 5.
  clock_->advance(kSnapshotIntervalMs);
  const std::uint64_t s = commit_row(capture, writer, 5);
  EXPECT_EQ(ranges_of(level_files(capture, 9)), (Ranges{{1, s}}));
  const std::uint64_t after = commit_row(capture, writer, 6);
  ASSERT_EQ(after, s + 1);

  // Without the snapshot, a missing level-0 file in the window is a gap.
  const fs::path snapshot = TxfFile{9, 1, s, {}}.path(capture.replica());
  // The snapshot is parked outside the replica, where the capture's listing cannot find it.
  const fs::path snapshot_aside = tmp_ / "snapshot.txf";
  fs::rename(snapshot, snapshot_aside);
  std::vector<std::pair<fs::path, fs::path>> moved;
  // Moves the level-0 files that start after 4 and no later than s. With 3 committed, [4,4] still
  // follows on, but the next file begins at s + 1, so the chain breaks after 4.
  for (const TxfFile& f : level_files(capture, 0)) {
    if (f.first > 4 && f.first <= s) {
      moved.emplace_back(f.path(capture.replica()), tmp_ / ("moved-" + std::to_string(f.first)));
      fs::rename(moved.back().first, moved.back().second);
    }
  }
  ASSERT_FALSE(moved.empty());
  EXPECT_EQ(error_of(run(capture.commit({after, {}}))), "Walship capture has a transaction gap");
  // The failed commit leaves the committed TXID at 3, so the same commit can be tried again once
  // the files are back.
  EXPECT_EQ(capture.committed(), 3u);
  for (const auto& [from, to] : moved) fs::rename(to, from);
  fs::rename(snapshot_aside, snapshot);

  // With the snapshot, [4,4] and the rest it covers are skipped and the
  // replica is pruned.
  auto files = run(capture.commit({after, {}})).value();
  // The snapshot holds the whole database up to s, so it replaces the level-0 files it covers
  // although it starts at 1, far below the window. Just the file after it is still needed.
  EXPECT_EQ(ranges_of(files), (Ranges{{1, s}, {after, after}}));
  EXPECT_EQ(files[0].level, 9);
  EXPECT_EQ(ranges_of(level_files(capture, 0)), (Ranges{{after, after}}));
  EXPECT_EQ(ranges_of(level_files(capture, 9)), (Ranges{{1, s}}));
  // The snapshot is outside the next window and not handed out again.
  const std::uint64_t next = commit_row(capture, writer, 7);
  // The last commit ended at s + 1, so the new window begins at s + 2. The snapshot ends at s and
  // stays on disk without being returned.
  EXPECT_EQ(ranges_of(run(capture.commit({next, {}})).value()), (Ranges{{next, next}}));
  EXPECT_EQ(ranges_of(level_files(capture, 9)), (Ranges{{1, s}}));

  // A file ending at the last TXID, and an executor reporting it.
  const TxfFile forged = TxfFile{0, next + 1, std::numeric_limits<std::uint64_t>::max(), {}};
  // The forged name claims next + 1 up to the largest 64-bit value, so the chain has no gap and
  // the commit gets as far as the overflow check. The content is copied from a real file.
  fs::copy_file(TxfFile{0, next, next, {}}.path(capture.replica()), forged.path(capture.replica()));
  EXPECT_EQ(error_of(run(capture.commit({std::numeric_limits<std::uint64_t>::max(), {}}))),
            "Walship transaction overflow");
  fs::remove(forged.path(capture.replica()));
  // With the forged file gone the error is the same, so the reported TXID is enough to cause it.
  // The capture's own TXID stays at next.
  EXPECT_EQ(error_of(run(capture.commit({std::numeric_limits<std::uint64_t>::max(), {}}))),
            "Walship transaction overflow");
  EXPECT_EQ(capture.txid(), next);
}

TEST_F(CaptureTest, RestoreRebuildsTheChainAndCapturesAfresh) {
  std::vector<TxfFile> chain;
  {
    SqliteCapture first = run(SqliteCapture::open(walship_)).value();
    Writer writer(first.database());
    for (int i = 2; i <= 4; ++i) commit_row(first, writer, i);
    // The chain is taken before the first capture is destroyed; the restore below works from these
    // records and not from the old replica.
    chain = run(first.commit({4, {}})).value();
  }
  SqliteCapture restored = run(SqliteCapture::restore(walship_, chain, 4)).value();
  // A restored capture starts its numbering again at 1 and does not continue from 4.
  EXPECT_EQ(restored.txid(), 1u);
  EXPECT_FALSE(fs::exists(restored.directory() / "recovery"));
  Writer reader(restored.database());
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(reader.get(), "SELECT count(*) FROM __pelto_fields", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  // The rows are those written for 2, 3 and 4, so the content survives even though the TXIDs do
  // not.
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 3);
  sqlite3_finalize(stmt);
  // Its first commit is a complete database again.
  EXPECT_EQ(ranges_of(run(restored.commit({1, {}})).value()), (Ranges{{1, 1}}));
}

TEST_F(CaptureTest, FailedRestoreLeavesNoDirectory) {
  std::vector<TxfFile> chain;
  {
    SqliteCapture first = run(SqliteCapture::open(walship_)).value();
    Writer writer(first.database());
    for (int i = 2; i <= 3; ++i) commit_row(first, writer, i);
    chain = run(first.commit({3, {}})).value();
  }
  // Whatever the first capture left (its drop may still be under way) was
  // there before the restores: none of them may add a directory.
  const std::set<std::string> before = entries_named(tmp_, "ostrel-actor-");
  // Reports just the directories that appeared after the snapshot of names in before, so a late
  // deletion of the first capture's directory cannot disturb the result.
  const auto added = [&] {
    std::vector<std::string> out;
    for (const std::string& name : entries_named(tmp_, "ostrel-actor-"))
      if (!before.contains(name)) out.push_back(name);
    return out;
  };
  // Without [1,1] the chain has no base to build on, so the restore fails, as it does for an empty
  // list.
  const std::vector<TxfFile> tail(chain.begin() + 1, chain.end());
  EXPECT_FALSE(run(SqliteCapture::restore(walship_, tail, 3)));
  EXPECT_FALSE(run(SqliteCapture::restore(walship_, {}, 3)));
  std::vector<TxfFile> invalid = chain;
  // Level 3 is neither 0 nor 9, so validation rejects the record.
  invalid[1].level = 3;
  EXPECT_EQ(error_of(run(SqliteCapture::restore(walship_, invalid, 3))), "invalid TXF level");
  EXPECT_EQ(added(), std::vector<std::string>{});
}

TEST_F(CaptureTest, DropUnregistersAndDeletesInsideARuntime) {
  fs::path dir, database;
  {
    SqliteCapture capture = run(SqliteCapture::open(walship_)).value();
    dir = capture.directory();
    database = capture.database();
    ASSERT_TRUE(fs::exists(database));
  }  // dropped on this thread: deleted at once, registration kept
  EXPECT_FALSE(fs::exists(dir));
  // Unregistering succeeds although the file is gone, which shows that the drop outside the
  // runtime left the registration in place.
  EXPECT_TRUE(run(walship_->unregister(database)));

  // The pointer is taken by value so that the coroutine frame owns it across suspensions. The
  // capture is a local, so it is destroyed on the runtime after the returned path has been copied.
  auto drop_inside = [](std::shared_ptr<Walship> walship) -> asio::awaitable<fs::path> {
    SqliteCapture capture = (co_await SqliteCapture::open(walship)).value();
    co_return capture.directory();
  };
  dir = run(drop_inside(walship_));
  // The deletion runs on the blocking pool: bounded only so that a hang fails.
  for (const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       fs::exists(dir) && std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(fs::exists(dir));
  // This is the opposite of the first half: a drop inside the runtime also removes the
  // registration, so there is nothing left to unregister.
  EXPECT_EQ(error_of(run(walship_->unregister(dir / "actor.sqlite"))), "SQLite database is not registered");
}

TEST_F(CaptureTest, PrepareRefusesADamagedDatabase) {
  const fs::path db = tmp_ / "damaged.sqlite";
  {
    sqlite3* raw = nullptr;
    sqlite3_open(db.c_str(), &raw);
    // 400 rows of 300 random bytes make about 120000 bytes, or some 30 pages of 4096, so the file
    // reaches well past the page damaged below.
    sqlite3_exec(raw,
                 "CREATE TABLE t(x); CREATE INDEX tx ON t(x);"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400)"
                 " INSERT INTO t SELECT randomblob(300) FROM n;",
                 nullptr, nullptr, nullptr);
    sqlite3_close(raw);
  }
  // Scribble over a page in the middle of the file.
  {
    // Opening for both input and output keeps the existing content; output alone would truncate
    // the file.
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    // The write covers bytes 81928 to 83927, inside the page that spans 81920 to 86015. The first
    // 8 bytes of that page are left as they were.
    f.seekp(4096 * 20 + 8);
    const std::string junk(2000, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  EXPECT_EQ(error_of(prepare_database(db)), "invalid actor SQLite database");
  // A path with no file is accepted, in contrast to a damaged one.
  EXPECT_TRUE(prepare_database(tmp_ / "fresh.sqlite"));
}

TEST(TxfRecords, Validate) {
  auto make = [](std::uint8_t level, std::uint64_t first, std::uint64_t last, std::string data) {
    return TxfFile{level, first, last, payload::Bytes::copy_of(data)};
  };
  // The cases also fix the order of the checks: level 1 with range 0 to 0 and no data reports the
  // level. A level-9 file has to start at 1. Data must be strict base64: "QQ==" is the single byte
  // A, while in "QR==" the R (82) sets bits that fall outside that byte, so it is refused. Missing
  // padding, spaces and a trailing newline fail too.
  const struct {
    TxfFile file;
    std::string message;
  } cases[] = {
      {make(9, 1, 7, "QUJD"), "ok"},
      {make(9, 2, 7, "QUJD"), "invalid TXF snapshot"},
      {make(1, 0, 0, ""), "invalid TXF level"},
      {make(0, 0, 1, "QQ=="), "invalid TXF transaction range"},
      {make(0, 5, 4, "QQ=="), "invalid TXF transaction range"},
      {make(0, 1, 1, ""), "empty TXF file"},
      {make(0, 1, 1, "QQ"), "invalid padding"},
      {make(0, 1, 1, "QR=="), "invalid last symbol 82, offset 1"},
      {make(0, 1, 1, "QQ=="), "ok"},
      {make(0, 1, 1, "QU JD"), "invalid symbol 32, offset 2"},
      {make(0, 1, 1, "QUJD\n"), "invalid symbol 10, offset 4"},
  };
  // error_of gives "ok" for a success, so one column serves both outcomes.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.file.validate()), c.message) << c.file.data.view();
}

TEST(TxfRecords, NamesAndRanges) {
  // The level becomes a directory, and both TXIDs are written as 16 lowercase hex digits, so 255
  // ends in ff.
  EXPECT_EQ(TxfFile({0, 1, 255, {}}).path("/r"), fs::path("/r/txf/0/0000000000000001-00000000000000ff.txf"));
  using R = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
  // Parsing is looser than writing: uppercase digits are accepted (AB is 10 * 16 + 11 = 171), and
  // so is a plus sign in place of the first digit. A first TXID of 0, a reversed range, a 15-digit
  // number and an uppercase extension are all refused.
  const struct {
    std::string name;
    R expected;
  } cases[] = {
      {"0000000000000001-00000000000000ff.txf", std::pair<std::uint64_t, std::uint64_t>(1, 255)},
      {"00000000000000AB-00000000000000ab.txf", std::pair<std::uint64_t, std::uint64_t>(171, 171)},
      {"+000000000000001-+000000000000002.txf", std::pair<std::uint64_t, std::uint64_t>(1, 2)},
      {"0000000000000000-0000000000000001.txf", std::nullopt},
      {"0000000000000002-0000000000000001.txf", std::nullopt},
      {"000000000000001-0000000000000001.txf", std::nullopt},
      {"0000000000000001-0000000000000001.TXF", std::nullopt},
      {"0000000000000001-000000000000000g.txf", std::nullopt},
      {"0000000000000001-00000000000-0001.txf", std::nullopt},
      {".tmpabc123", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(range(c.name), c.expected) << c.name;
}

TEST(TxfRecords, Json) {
  // Keys may come in another order and unknown ones are ignored; writing restores the fixed order.
  // The next read shows that a plain array is taken by position.
  const TxfFile f = json::read<TxfFile>(R"({"data":"QQ==","x":[1],"last":3,"level":0,"first":2})").value();
  EXPECT_EQ(json::to_json(f), R"({"level":0,"first":2,"last":3,"data":"QQ=="})");
  const TxfFile g = json::read<TxfFile>(R"([9,1,7,"QUJD"])").value();
  EXPECT_EQ(json::to_json(g), R"({"level":9,"first":1,"last":7,"data":"QUJD"})");
  EXPECT_EQ(json::read<TxfFile>(R"({"level":0,"first":2,"last":3,"data":"Q\u0051=="})").value().data.view(), "QQ==");
  // Columns count from 1 and point at the last character read. In the first case the closing brace
  // is character 30, and that is where the missing field is noticed. In the second, the last digit
  // of 256 is character 12.
  const struct {
    std::string text, message;
  } cases[] = {
      {R"({"level":0,"first":2,"last":3})", "missing field `data` at line 1 column 30"},
      {R"({"level":256,"first":2,"last":3,"data":""})", "invalid value: integer `256`, expected u8 at line 1 column 12"},
      {R"({"level":0,"first":2,"first":2,"last":3,"data":""})", "duplicate field `first` at line 1 column 28"},
      {R"({"level":0,"first":2,"last":3,"data":7})", "invalid type: integer `7`, expected a string at line 1 column 38"},
      {R"([0,1,1])", "invalid length 3, expected struct TxfFile with 4 elements at line 1 column 7"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(json::read<TxfFile>(c.text)), c.message) << c.text;
}

TEST(SqliteStateRecord, Json) {
  // An absent path is left out when writing, and reading treats null, or a one-element array, as
  // absent. The txid is required, and extra elements or repeated keys fail.
  EXPECT_EQ(json::to_json(SqliteState{12, {}}), R"({"txid":12})");
  EXPECT_EQ(json::to_json(SqliteState{12, "/db"}), R"({"txid":12,"path":"/db"})");
  EXPECT_EQ(json::read<SqliteState>(R"({"txid":12,"path":null,"x":1})").value(), (SqliteState{12, {}}));
  EXPECT_EQ(json::read<SqliteState>("[12]").value(), (SqliteState{12, {}}));
  EXPECT_EQ(json::read<SqliteState>(R"([12,"/db"])").value(), (SqliteState{12, "/db"}));
  EXPECT_FALSE(json::read<SqliteState>("{}"));
  EXPECT_FALSE(json::read<SqliteState>("[]"));
  EXPECT_FALSE(json::read<SqliteState>(R"([12,"/db",3])"));
  EXPECT_FALSE(json::read<SqliteState>(R"({"txid":1,"txid":2})"));
}

TEST(TxfRecords, FilesRoundTripThroughDisk) {
  // The process id keeps parallel runs apart, and the removal below clears what an earlier run
  // with the same id may have left.
  const fs::path dir = fs::temp_directory_path() / ("txf-records-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  std::string bytes(300000, '\0');
  // i * 7 alone repeats after 256 bytes. Adding i / 251 shifts the pattern along the file, so a
  // dropped or swapped block would show in the comparison.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  const fs::path source = dir / "source.bin";
  fs::create_directories(dir);
  // The temporary stream is closed at the end of this statement, so the bytes are on disk before
  // they are read back.
  std::ofstream(source, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  const TxfFile file = read_txf_file(source, 1, 4, 0).value();
  EXPECT_EQ(file.data.view(), json::base64_encode(bytes));
  ASSERT_TRUE(write_files_blocking(dir / "out", {file}));
  const auto written = read_bytes(file.path(dir / "out"));
  EXPECT_EQ(std::string(written.begin(), written.end()), bytes);

  // An empty file reads as empty data, which fails validation.
  std::ofstream(dir / "empty.bin").close();
  const TxfFile empty = read_txf_file(dir / "empty.bin", 1, 1, 0).value();
  EXPECT_EQ(error_of(empty.validate()), "empty TXF file");
  // One invalid record fails the whole call, even with a valid one before it.
  EXPECT_EQ(error_of(write_files_blocking(dir / "out", {file, empty})), "empty TXF file");
  EXPECT_FALSE(read_txf_file(dir / "missing.bin", 1, 1, 0));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ostrel::walship::test
