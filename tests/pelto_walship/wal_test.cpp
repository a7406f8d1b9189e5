/*
 * Builds SQLite write-ahead logs in memory, writes them to files in a temporary directory and
 * checks what WalReader makes of them. WalBuilder lays down a header and checksum-chained frames,
 * which tests then damage, cut or splice before the fixture's write() stores them and reopens the
 * file for reading. Many expectations are file offsets: frames start at 32 and, with 512-byte
 * pages, follow each other every 536 bytes.
 */
#include "pelto_walship/wal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pelto_walship/test_dir.hpp"

namespace pelto::walship {
namespace {

using txf::put_be32;

// Builds write-ahead logs byte by byte, as SQLite lays them out.
class WalBuilder {
 public:
  WalBuilder(std::uint32_t page_size, bool big_endian = false, std::uint32_t salt1 = 0x1111, std::uint32_t salt2 = 0x2222)
      : page_size_(page_size), big_(big_endian), salt1_(salt1), salt2_(salt2) {
    bytes_.resize(kWalHeaderSize);
    put_be32(&bytes_[0], big_endian ? kWalMagicBig : kWalMagicLittle);
    put_be32(&bytes_[4], kWalVersion);
    put_be32(&bytes_[8], page_size);
    put_be32(&bytes_[16], salt1);
    put_be32(&bytes_[20], salt2);
    // The sum covers the 24 bytes filled in so far, so it has to come after them. It stays in sum_
    // as the seed for the first frame.
    sum_ = wal_checksum(big_, {}, {bytes_.data(), 24});
    put_be32(&bytes_[24], sum_.s0);
    put_be32(&bytes_[28], sum_.s1);
  }

  // Appends a frame of page `pgno` filled with `fill`; returns its offset.
  std::uint64_t frame(std::uint32_t pgno, std::uint32_t db_size, std::uint8_t fill) {
    const std::uint64_t offset = bytes_.size();
    std::vector<std::uint8_t> f(kWalFrameHeaderSize + page_size_, fill);
    put_be32(&f[0], pgno);
    put_be32(&f[4], db_size);
    put_be32(&f[8], salt1_);
    put_be32(&f[12], salt2_);
    // Continues from the previous frame's sum over the page number, the database size and the
    // page, but not the salts. Frames verify only in the order in which they were appended.
    sum_ = wal_checksum(big_, sum_, {f.data(), 8});
    sum_ = wal_checksum(big_, sum_, {f.data() + kWalFrameHeaderSize, page_size_});
    put_be32(&f[16], sum_.s0);
    put_be32(&f[20], sum_.s1);
    bytes_.insert(bytes_.end(), f.begin(), f.end());
    return offset;
  }

  // Mutable so that tests can damage a finished log. Edits do not reach sum_, so a later frame()
  // would chain from the undamaged state.
  std::vector<std::uint8_t>& bytes() { return bytes_; }

 private:
  std::uint32_t page_size_;
  bool big_;
  std::uint32_t salt1_, salt2_;
  WalChecksum sum_;
  std::vector<std::uint8_t> bytes_;
};

// Sets a header field and recomputes the header checksum over it.
void reseal(std::vector<std::uint8_t>& b, std::size_t offset, std::uint32_t value) {
  // Keeps the checksum valid around a bad field, so that the check behind it is reached. The fixed
  // false matches builders with the default byte order.
  put_be32(&b[offset], value);
  const auto s = wal_checksum(false, {}, {b.data(), 24});
  put_be32(&b[24], s.s0);
  put_be32(&b[28], s.s1);
}

class WalReaderTest : public ::testing::Test {
 protected:
  UniqueFd write(const std::vector<std::uint8_t>& bytes) {
    const auto path = dir_.path() / ("wal" + std::to_string(count_++));
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    return ostrel::sys::open_read(path).value();
  }
  TestDir dir_;
  int count_ = 0;
};

TEST_F(WalReaderTest, HeaderChecksInOrder) {
  struct Case {
    const char* name;
    void (*mangle)(std::vector<std::uint8_t>&);
    const char* message;
  };
  // The checksum case flips a bit in a field that no other case touches, so the sum alone gives it
  // away. Version and page size are resealed because a stale sum would be reported first; 1000 is
  // not a power of two.
  const Case cases[] = {
      {"magic", [](auto& b) { b[3] = 0x84; }, "invalid WAL magic"},
      {"checksum", [](auto& b) { b[12] ^= 1; }, "invalid WAL header checksum"},
      {"version", [](auto& b) { reseal(b, 4, 3007001); }, "unsupported WAL version"},
      {"page size", [](auto& b) { reseal(b, 8, 1000); }, "invalid WAL page size"},
  };
  for (const Case& c : cases) {
    WalBuilder wal(4096);
    c.mangle(wal.bytes());
    UniqueFd file = write(wal.bytes());
    auto reader = WalReader::open(file);
    ASSERT_FALSE(reader) << c.name;
    EXPECT_EQ(reader.error().message(), c.message) << c.name;
  }
  UniqueFd short_file = write(std::vector<std::uint8_t>(31, 0));
  EXPECT_FALSE(WalReader::open(short_file));
}

TEST_F(WalReaderTest, HeaderOnlyScansEmpty) {
  WalBuilder wal(4096);
  UniqueFd file = write(wal.bytes());
  auto scan = WalReader::open(file).value().read_transactions(0).value();
  EXPECT_TRUE(scan.pages.empty());
  // Without a commit the end offset is 0, not the 32 at which frames would begin.
  EXPECT_EQ(scan.end_offset, 0u);
  EXPECT_EQ(scan.page_count, 0u);
  EXPECT_TRUE(scan.commit_frame.empty());
}

TEST_F(WalReaderTest, CommittedTransactionsOnly) {
  // A non-zero database size marks a commit. Frames sit at 32, 568, 1104 and 1640: the second
  // commit moves page 1 from 32 to 1104, and the scan ends at 1104 + 536 = 1640, before the
  // uncommitted page 3.
  for (const bool big : {false, true}) {
    WalBuilder wal(512, big);
    wal.frame(1, 0, 1);
    const auto p2 = wal.frame(2, 3, 2);  // commit: 3 pages
    const auto p1 = wal.frame(1, 3, 3);  // commit: page 1 again
    wal.frame(3, 0, 4);                  // uncommitted tail
    UniqueFd file = write(wal.bytes());
    auto reader = WalReader::open(file).value();
    EXPECT_EQ(reader.big_endian(), big);
    auto scan = reader.read_transactions(0).value();
    const std::map<std::uint32_t, std::uint64_t> expected{{1, p1}, {2, p2}};
    EXPECT_EQ(scan.pages, expected);
    EXPECT_EQ(scan.end_offset, p1 + 512 + 24);
    EXPECT_EQ(scan.page_count, 3u);
    EXPECT_EQ(scan.commit_frame.size(), 536u);
    EXPECT_FALSE(scan.more);
  }
}

TEST_F(WalReaderTest, ShrinkDropsPagesAboveCommit) {
  WalBuilder wal(512);
  wal.frame(1, 0, 1);
  wal.frame(5, 5, 1);
  // Page 5 was committed at 568, but this commit cuts the database to 2 pages, so its entry must
  // go.
  const auto p1 = wal.frame(1, 2, 2);
  UniqueFd file = write(wal.bytes());
  auto scan = WalReader::open(file).value().read_transactions(0).value();
  EXPECT_EQ(scan.pages, (std::map<std::uint32_t, std::uint64_t>{{1, p1}}));
  EXPECT_EQ(scan.page_count, 2u);
}

TEST_F(WalReaderTest, OldGenerationAndTornFramesEndTheLog) {
  // An earlier generation's log, then a new header over its start.
  WalBuilder old_gen(512, false, 7, 8);
  for (std::uint32_t i = 1; i <= 4; ++i) old_gen.frame(i, i, 9);
  WalBuilder wal(512, false, 17, 18);
  const auto first = wal.frame(1, 1, 1);
  auto bytes = wal.bytes();
  // The new log is 568 bytes long, so old frames 2 to 4 follow on exact frame boundaries. Their
  // salts 7 and 8 differ from the header's 17 and 18, which ends the scan without an error.
  bytes.insert(bytes.end(), old_gen.bytes().begin() + static_cast<std::ptrdiff_t>(bytes.size()), old_gen.bytes().end());
  UniqueFd file = write(bytes);
  auto scan = WalReader::open(file).value().read_transactions(0).value();
  EXPECT_EQ(scan.pages, (std::map<std::uint32_t, std::uint64_t>{{1, first}}));

  WalBuilder torn(512);
  torn.frame(1, 1, 1);
  torn.frame(2, 2, 2);
  torn.bytes().resize(torn.bytes().size() - 10);
  UniqueFd torn_file = write(torn.bytes());
  auto torn_scan = WalReader::open(torn_file).value().read_transactions(0).value();
  EXPECT_EQ(torn_scan.page_count, 1u);

  WalBuilder flipped(512);
  flipped.frame(1, 1, 1);
  flipped.frame(2, 2, 2);
  flipped.bytes().back() ^= 0xff;
  UniqueFd flipped_file = write(flipped.bytes());
  EXPECT_EQ(WalReader::open(flipped_file).value().read_transactions(0).value().page_count, 1u);
}

TEST_F(WalReaderTest, PageZeroIsAnError) {
  WalBuilder wal(512);
  // Salts and checksum are valid, so this frame belongs to the log and its page number is an error
  // rather than the log's end.
  wal.frame(0, 1, 1);
  UniqueFd file = write(wal.bytes());
  EXPECT_EQ(WalReader::open(file).value().read_transactions(0).error().message(), "invalid WAL page number");
}

TEST_F(WalReaderTest, ByteLimitStopsAfterACommit) {
  WalBuilder wal(4096);
  wal.frame(1, 0, 1);
  wal.frame(2, 2, 1);
  wal.frame(3, 3, 1);
  UniqueFd file = write(wal.bytes());
  auto reader = WalReader::open(file).value();
  // The limit is smaller than one 4120-byte frame, yet the scan runs on to the commit in the
  // second frame, keeping the transaction whole.
  auto scan = reader.read_transactions(100).value();
  EXPECT_TRUE(scan.more);
  EXPECT_EQ(scan.page_count, 2u);
  auto rest = reader.read_transactions(100).value();
  // Being stopped by the limit sets more, even when no frame is left; the next call finds nothing
  // and clears it.
  EXPECT_TRUE(rest.more);
  EXPECT_EQ(rest.pages.size(), 1u);
  EXPECT_FALSE(reader.read_transactions(100).value().more);
}

TEST_F(WalReaderTest, ResumeAfterCapturedFrame) {
  WalBuilder wal(512);
  wal.frame(1, 1, 1);
  wal.frame(2, 2, 2);
  const auto p3 = wal.frame(3, 3, 3);
  UniqueFd file = write(wal.bytes());
  auto reader = WalReader::open(file).value();
  auto first = reader.read_transactions(500).value();  // stops after frame 1
  ASSERT_TRUE(first.more);

  auto resumed = WalReader::open(file).value();
  // A resume position must lie right behind a whole frame: 32 is the bare header, and 569 is one
  // past the boundary at 568.
  EXPECT_EQ(resumed.resume_at(32, first.commit_frame).error().message(), "unaligned WAL offset");
  EXPECT_EQ(resumed.resume_at(first.end_offset + 1, first.commit_frame).error().message(), "unaligned WAL offset");
  ASSERT_TRUE(resumed.resume_at(first.end_offset, first.commit_frame).value());
  auto rest = resumed.read_transactions(0).value();
  EXPECT_EQ(rest.end_offset, p3 + 536);
  EXPECT_EQ(rest.pages.size(), 2u);

  // A new generation overwrote the frame: cannot resume, without an error.
  WalBuilder next(512, false, 99, 98);
  next.frame(1, 1, 5);
  next.frame(2, 2, 6);
  UniqueFd rewritten = write(next.bytes());
  auto other = WalReader::open(rewritten).value();
  EXPECT_FALSE(other.resume_at(first.end_offset, first.commit_frame).value());
  EXPECT_FALSE(other.resume_at(first.end_offset, std::vector<std::uint8_t>(10)).value());
}

}  // namespace
}  // namespace pelto::walship
