/*
 * Tests the merging of a chain of TXF files into one level-9 snapshot, and the ways in which that
 * merge is refused, timed out or cancelled. Inputs come from a real capture or from txf(), which
 * encodes small files with chosen ranges and pages. The compactor takes its time from a clock, so
 * the tests steer it with clocks that jump, stand still or block a chosen reading. The last test
 * drives the input reader alone, below the compactor.
 */
#include "walship/compaction.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "json/base64.hpp"
#include "pelto_txf/encode.hpp"
#include "walship/state_fixture.hpp"

namespace ostrel::walship::test {
namespace {

// A TXF file without checksums holding `pages` (each filled with its seed).
TxfFile txf(std::uint64_t first, std::uint64_t last, std::uint32_t commit, std::vector<std::uint32_t> pages,
            std::uint32_t page_size = 4096, std::uint8_t level = 0) {
  // The TXIDs go into the encoded header as well as into the returned record, so a test can later
  // change the record alone and make the two disagree. The commit field is the database size in
  // pages.
  pelto::txf::Header h;
  h.flags = pelto::txf::kNoChecksumFlag;
  h.page_size = page_size;
  h.commit = commit;
  h.min_txid = first;
  h.max_txid = last;
  pelto::txf::VectorWriter out;
  auto encoder = pelto::txf::Encoder::create(out, h);
  EXPECT_TRUE(encoder) << encoder.error().to_string();
  for (std::uint32_t p : pages) {
    // The fill depends on the page and on the first TXID, so versions of a page differ: page 2 is
    // filled with 7 in a file starting at 1 and with 12 in one starting at 6.
    std::vector<std::uint8_t> page(page_size, static_cast<std::uint8_t>(p * 3 + first));
    EXPECT_TRUE(encoder->write_page(p, page));
  }
  EXPECT_TRUE(encoder->finish(0));
  const std::string_view bytes(reinterpret_cast<const char*>(out.bytes().data()), out.bytes().size());
  // Record data is base64 text, so the encoder's raw bytes are converted here.
  return TxfFile{level, first, last, payload::Bytes::copy_of(json::base64_encode(bytes))};
}

// A clock that holds its `hold_at`-th reading until released.
class GatedClock final : public clock::Clock {
 public:
  explicit GatedClock(int hold_at) : hold_at_(hold_at) {}
  Result<std::uint64_t> now_ms() const override {
    std::unique_lock lock(mutex_);
    // Just the reading with this number blocks. The others return the same 1000, so time never
    // moves and a deadline ahead of it cannot pass.
    if (++calls_ == hold_at_) {
      reached_ = true;
      changed_.notify_all();
      // Waiting gives up the mutex, which lets wait_reached() and release() take it. Because
      // released_ is a stored flag, a release that comes before the wait is not lost.
      changed_.wait(lock, [&] { return released_; });
    }
    return 1000;
  }
  void wait_reached() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return reached_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  const int hold_at_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable int calls_ = 0;
  mutable bool reached_ = false;
  bool released_ = false;
};

// A clock that jumps forward by `step` on every reading after the first.
class SteppingClock final : public clock::Clock {
 public:
  explicit SteppingClock(std::uint64_t step) : step_(step) {}
  // fetch_add returns the value before the addition, so the first reading is 5000 and the next is
  // 5000 + step.
  Result<std::uint64_t> now_ms() const override { return now_.fetch_add(step_); }

 private:
  std::uint64_t step_;
  mutable std::atomic<std::uint64_t> now_{5000};
};

class CompactionTest : public StateTest {
 protected:
  Result<TxfFile> compact(std::vector<TxfFile> files, CompactorOptions options = {}) {
    InProcessCompactor compactor(std::move(options));
    return run(compactor.compact(std::move(files)));
  }
};

TEST_F(CompactionTest, ChainOfARealDatabaseCompactsToOneSnapshotWithTheSameRestore) {
  auto walship = make_walship();
  SqliteCapture capture = run(SqliteCapture::open(walship)).value();
  Writer writer(capture.database());
  writer.exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)");
  std::uint64_t txid = 0;
  for (int i = 0; i < 30; ++i) {
    // The keys repeat after 11 rows, so later files replace earlier content. The blobs grow from
    // 200 to 4550 bytes, which is more than a 4096-byte page holds, and the delete at 20 frees
    // pages along the way.
    writer.exec("INSERT OR REPLACE INTO t VALUES (" + std::to_string(i % 11) + ", randomblob(" +
                std::to_string(200 + i * 150) + "))");
    if (i == 20) writer.exec("DELETE FROM t WHERE k < 4");
    // Syncing in each round gives the chain many short files instead of a few long ones.
    txid = run(walship->sync(capture.database())).value();
  }
  const std::vector<TxfFile> chain = run(capture.commit({txid, {}})).value();
  ASSERT_GT(chain.size(), 20u);

  const TxfFile merged = compact(chain).value();
  EXPECT_EQ(merged.level, 9);
  EXPECT_EQ(merged.first, 1u);
  EXPECT_EQ(merged.last, txid);
  EXPECT_TRUE(merged.validate());

  auto restore = [&](const std::vector<TxfFile>& files, const std::string& name) {
    const fs::path root = tmp_ / name;
    EXPECT_TRUE(write_files_blocking(root / "replica", files));
    const auto restored = run(EmbeddedRestore().restore(root / "replica", root / "db.sqlite", txid));
    EXPECT_TRUE(restored) << restored.error().to_string();
    return read_bytes(root / "db.sqlite");
  };
  const auto from_chain = restore(chain, "chain");
  // Two failed restores could both give empty data and compare equal, so an empty result is ruled
  // out first.
  ASSERT_FALSE(from_chain.empty());
  EXPECT_TRUE(from_chain == restore({merged}, "merged"));
}

TEST_F(CompactionTest, ServiceRules) {
  // A file may start no later than one past the end reached so far: 3 after 5 is an overlap and
  // passes, 7 after 5 is a gap. The last case is contiguous, but its result would start at 2, and
  // a snapshot has to start at 1.
  const struct {
    const char* name;
    std::vector<TxfFile> files;
    std::string result;  // "ok:<last>" or the error
  } cases[] = {
      {"single snapshot", {txf(1, 7, 3, {1, 2, 3}, 4096, 9)}, "ok:7"},
      {"newest pages", {txf(1, 5, 8, {1, 2, 3, 4, 5, 6, 7, 8}), txf(6, 6, 9, {2, 9})}, "ok:6"},
      {"overlap", {txf(1, 5, 3, {1, 2, 3}), txf(3, 6, 3, {2})}, "ok:6"},
      {"empty", {}, "empty checkpoint"},
      {"gap", {txf(1, 5, 3, {1, 2, 3}), txf(7, 7, 3, {2})}, "compact TXF checkpoint: noncontiguous transaction ranges"},
      {"page sizes", {txf(1, 5, 3, {1, 2, 3}), txf(6, 6, 1, {1}, 8192)}, "compact TXF checkpoint: mismatched page sizes"},
      {"not from one", {txf(2, 5, 3, {1, 2, 3}), txf(6, 6, 3, {2})}, "compacted checkpoint transaction mismatch"},
  };
  for (const auto& c : cases) {
    const auto merged = compact(c.files);
    const std::string got = merged ? "ok:" + std::to_string(merged->last) : merged.error().to_string();
    EXPECT_EQ(got, c.result) << c.name;
    if (merged) {
      EXPECT_EQ(merged->level, 9);
      EXPECT_EQ(merged->first, 1u);
    }
  }
  // The record says 8 while the file's header says 7.
  TxfFile lying = txf(1, 7, 3, {1, 2, 3});
  lying.last = 8;
  EXPECT_EQ(error_of(compact({lying})), "compacted checkpoint transaction mismatch");
  // Base64 errors of an input are merge errors.
  TxfFile broken = txf(1, 7, 3, {1, 2, 3});
  // The asterisk (42) goes in after eight characters, which are two complete base64 groups, so the
  // error names offset 8.
  broken.data = payload::Bytes::copy_of(std::string(broken.data.view()).insert(8, "*"));
  EXPECT_EQ(error_of(compact({broken})), "compact TXF checkpoint: invalid symbol 42, offset 8");
}

TEST_F(CompactionTest, DeadlineStopsTheMerge) {
  const std::vector<TxfFile> chain = {txf(1, 5, 8, {1, 2, 3, 4, 5, 6, 7, 8}), txf(6, 6, 9, {2, 9})};
  // The deadline is read once; every input read then sees the clock 60 s later.
  EXPECT_EQ(error_of(compact(chain, {std::make_shared<SteppingClock>(60000), kCompactionTimeoutMs})),
            "compact TXF checkpoint: TXF compaction timed out");
  EXPECT_TRUE(compact(chain, {std::make_shared<SteppingClock>(1), kCompactionTimeoutMs}));
  // With no time allowed, the deadline equals the current time, and that already counts as passed.
  EXPECT_EQ(compact(chain, {std::make_shared<SteppingClock>(0), 0}).error().kind(), ErrorKind::timed_out);
}

TEST_F(CompactionTest, CancellingTheCallerStopsTheMerge) {
  const std::vector<TxfFile> chain = {txf(1, 5, 8, {1, 2, 3, 4, 5, 6, 7, 8}), txf(6, 6, 9, {2, 9})};
  auto clock = std::make_shared<GatedClock>(3);  // the deadline, the first read, then this one
  InProcessCompactor compactor({clock, kCompactionTimeoutMs});
  // The coroutine and the later emit share this strand, because a cancellation signal must not be
  // fired while its handler's coroutine runs on another thread.
  asio::any_io_executor strand = runtime_.make_strand();
  asio::cancellation_signal signal;
  std::promise<Result<TxfFile>> done;
  asio::co_spawn(strand, compactor.compact(chain),
                 asio::bind_cancellation_slot(signal.slot(), [&done](std::exception_ptr, Result<TxfFile> r) {
                   done.set_value(std::move(r));
                 }));
  // The order matters: the merge is held, then the signal is emitted, then the clock is released.
  // Releasing first would let the merge finish before the cancel arrives. The held clock does not
  // occupy the strand, so the posted emit can run.
  clock->wait_reached();
  std::promise<void> emitted;
  asio::post(strand, [&] {
    signal.emit(asio::cancellation_type::terminal);
    emitted.set_value();
  });
  emitted.get_future().wait();
  clock->release();
  // The clock still reads 1000, so the merge can end early through cancellation but not through
  // the deadline.
  EXPECT_EQ(error_of(done.get_future().get()), "compact TXF checkpoint: TXF compaction cancelled");
}

TEST(CompactionInput, ChecksTokenBeforeDeadline) {
  auto clock = std::make_shared<clock::ManualClock>(10);
  async::CancellationToken token;
  const payload::Bytes data = payload::Bytes::copy_of(json::base64_encode("hello world"));
  CompactionInput input(data, token, clock, 20);
  // A buffer of 4 is smaller than the 11 decoded bytes, so the text arrives over several reads,
  // and a read of 0 marks the end.
  std::vector<std::uint8_t> out(4);
  std::string read;
  for (;;) {
    const std::size_t n = input.read(out).value();
    if (n == 0) break;
    read.append(reinterpret_cast<const char*>(out.data()), n);
  }
  EXPECT_EQ(read, "hello world");
  // The deadline is 20, and reaching it exactly is too late. The check applies even though the
  // data is used up.
  clock->set(20);
  EXPECT_EQ(error_of(input.read(out)), "TXF compaction timed out");
  // Now both conditions hold, and the cancellation is the one reported.
  token.cancel();
  EXPECT_EQ(error_of(input.read(out)), "TXF compaction cancelled");
}

}  // namespace
}  // namespace ostrel::walship::test
