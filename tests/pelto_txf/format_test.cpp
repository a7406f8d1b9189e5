/*
 * Pins the low-level TXF rules to fixed numbers and reference results: the CRC-64 code, page and
 * database checksums, and the header with its validation. The CRC code is compared with a table
 * version and with the fixture's reference on the same bytes. Validation cases start from a valid
 * header, change something and compare the exact error, which also fixes the rule reported first
 * when several are broken. The page, complete and checksum methods are called directly with
 * numbers, so no file has to be built for them.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "pelto_txf/format.hpp"
#include "pelto_txf/txf_fixtures.hpp"

namespace pelto::txf {
namespace {

using testing::Bytes;

TEST(Crc64, CheckValueAndAgreementWithBoost) {
  const std::string text = "123456789";
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  EXPECT_EQ(crc64(bytes), 0xB90956C775A41001ULL);

  // Every length around the folding thresholds, from any register state and
  // split at any point, matches the reference and the portable table path.
  std::mt19937_64 rng(7);
  // The generator has a fixed seed, so a failing length can be reproduced.
  Bytes data(1500);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  // The lengths sit on and next to 16, 64 and 128 and include the empty input, so leftover bytes
  // after whole blocks are covered too.
  for (std::size_t len : {0, 1, 7, 8, 15, 16, 17, 63, 64, 65, 127, 128, 129, 200, 511, 1024, 1500}) {
    testing::Crc ref;
    ref.process_bytes(data.data(), len);
    EXPECT_EQ(crc64({data.data(), len}), ref.checksum()) << len;
    const std::uint64_t state = rng();
    // These functions work on the raw register, so the two are compared from a random state and
    // not only from the one a fresh checksum starts with.
    EXPECT_EQ(detail::crc64_update(state, data.data(), len), detail::crc64_update_table(state, data.data(), len))
        << len;
    Crc64 split;
    // A third of the bytes goes in first: 1500 splits into 500 and 1000, and for a length of 1 the
    // first part is empty.
    split.update(data.data(), len / 3);
    split.update(data.data() + len / 3, len - len / 3);
    EXPECT_EQ(split.value(), ref.checksum()) << len;
  }
}

TEST(Crc64, PageHasherMatchesDirectComputation) {
  for (std::uint32_t page_size : {512u, 4096u, 65536u}) {
    const Bytes page = testing::patterned_page(page_size, page_size);
    PageHasher hasher(page_size);
    Crc64 file;
    // These 10 bytes move the register away from its starting state before the page arrives, as
    // earlier file content would. Copying file afterwards lets direct continue from the same
    // point.
    file.update(reinterpret_cast<const std::uint8_t*>("frame head"), 10);
    Crc64 direct = file;
    // One feed call does two jobs: it advances the file checksum over the page and returns the
    // page's own checksum, which also covers page number 77. Both results are checked against
    // separate computations.
    const std::uint64_t checksum = hasher.feed(file, 77, page);
    direct.update(page);
    EXPECT_EQ(file.value(), direct.value()) << page_size;
    EXPECT_EQ(checksum, testing::ref_page_checksum(77, page)) << page_size;
    EXPECT_EQ(checksum, page_checksum(77, page)) << page_size;
    // Moving a register across the page equals feeding it zero bytes.
    const Bytes zeros(page_size, 0);
    // The constant depends on the page size alone, so one value serves all three register states:
    // a mixed pattern, all bits set and a single bit.
    const std::uint64_t constant = detail::crc64_shift_constant(page_size);
    for (std::uint64_t state : {0x0123456789ABCDEFULL, ~0ULL, 1ULL}) {
      const std::uint64_t expected = detail::crc64_update_table(state, zeros.data(), zeros.size());
      EXPECT_EQ(detail::crc64_shift(state, constant), expected) << page_size;
      EXPECT_EQ(detail::crc64_shift_portable(state, constant), expected) << page_size;
    }
  }
}

TEST(Checksums, KnownVectors) {
  const Bytes zeros(4096, 0);
  const std::uint64_t one = page_checksum(1, zeros);
  const std::uint64_t two = page_checksum(2, zeros);
  EXPECT_EQ(one, 0xd9328f592d9e733dULL);
  EXPECT_EQ(two, 0xf7901e47304ca33fULL);  // the page number is checksummed too
  // Folding page 1 then 2 gives the same value as 2 then 1, so a database checksum does not depend
  // on the order in which its pages are folded in.
  EXPECT_EQ(fold_database_checksum(fold_database_checksum(kEmptyDatabaseChecksum, one), two), 0xaea2911e1dd2d002ULL);
  EXPECT_EQ(fold_database_checksum(fold_database_checksum(kEmptyDatabaseChecksum, two), one), 0xaea2911e1dd2d002ULL);
}

TEST(Header, LockPage) {
  // The lock page is the one that holds SQLite's lock bytes at offset 2^30: 1073741824 / 4096 + 1
  // = 262145. Larger pages bring the number down, as with 65536: 16384 + 1 = 16385.
  EXPECT_EQ(lock_page(4096), 262145u);
  EXPECT_EQ(lock_page(512), 2097153u);
  EXPECT_EQ(lock_page(65536), 16385u);
  EXPECT_EQ(max_compressed_size(4096), 4525u);
}

// Starting at transaction 3 makes this an incremental header, and its WAL fields stay 0. The tests
// rely on it being valid as it stands, so that an error can be put down to their own edit.
Header valid_header() {
  Header h;
  h.flags = kNoChecksumFlag;
  h.page_size = 4096;
  h.commit = 10;
  h.min_txid = 3;
  h.max_txid = 4;
  return h;
}

TEST(Header, ValidateRulesInOrder) {
  struct Case {
    const char* name;
    std::function<void(Header&)> edit;
    const char* message;  // nullptr: valid
  };
  // A page size of 1000 is within the limits but no power of two, and 131072 is a power of two but
  // too large. A range starting at transaction 1 is a snapshot with no earlier state, so a
  // pre-apply checksum is refused there, while an incremental header with checksums on must have
  // one with bit 63 set.
  const Case cases[] = {
      {"valid", [](Header&) {}, nullptr},
      {"unknown flag", [](Header& h) { h.flags = 1; }, "unknown header flags"},
      {"unknown flag before page size", [](Header& h) { h.flags = 0x10; h.page_size = 0; }, "unknown header flags"},
      {"page size 512", [](Header& h) { h.page_size = 512; }, nullptr},
      {"page size 65536", [](Header& h) { h.page_size = 65536; }, nullptr},
      {"page size 0", [](Header& h) { h.page_size = 0; }, "invalid page size"},
      {"page size 511", [](Header& h) { h.page_size = 511; }, "invalid page size"},
      {"page size 1000", [](Header& h) { h.page_size = 1000; }, "invalid page size"},
      {"page size 131072", [](Header& h) { h.page_size = 131072; }, "invalid page size"},
      {"txid 0..0", [](Header& h) { h.min_txid = 0; h.max_txid = 0; }, "invalid transaction range"},
      {"txid reversed", [](Header& h) { h.min_txid = 5; }, "invalid transaction range"},
      {"txid equal", [](Header& h) { h.min_txid = 4; }, nullptr},
      {"negative wal offset", [](Header& h) { h.wal_offset = -1; }, "negative WAL position"},
      {"negative wal size", [](Header& h) { h.wal_offset = 32; h.wal_size = -5; }, "negative WAL position"},
      {"wal position", [](Header& h) { h.wal_offset = 32; h.wal_size = 4120; h.wal_salt1 = 1; h.wal_salt2 = 2; }, nullptr},
      {"salt without offset", [](Header& h) { h.wal_salt2 = 7; }, "missing WAL offset"},
      {"size without offset", [](Header& h) { h.wal_size = 7; }, "missing WAL offset"},
      {"no-checksum with pre-apply", [](Header& h) { h.pre_apply_checksum = 0x8000000000000001ULL; }, "unexpected pre-apply checksum"},
      {"checksums, pre-apply missing", [](Header& h) { h.flags = 0; }, "missing pre-apply checksum"},
      {"checksums, pre-apply without bit 63", [](Header& h) { h.flags = 0; h.pre_apply_checksum = 5; }, "missing pre-apply checksum"},
      {"checksums, pre-apply present", [](Header& h) { h.flags = 0; h.pre_apply_checksum = 0x8000000000000005ULL; }, nullptr},
      {"snapshot with pre-apply", [](Header& h) { h.flags = 0; h.min_txid = 1; h.pre_apply_checksum = kChecksumFlag; }, "unexpected pre-apply checksum"},
      {"snapshot, checksums on", [](Header& h) { h.flags = 0; h.min_txid = 1; }, nullptr},
  };
  for (const auto& c : cases) {
    // A fresh header for each case keeps one edit from leaking into the next.
    Header h = valid_header();
    c.edit(h);
    auto status = h.validate();
    if (c.message == nullptr) {
      EXPECT_TRUE(status) << c.name << ": " << status.error().to_string();
    } else {
      ASSERT_FALSE(status) << c.name;
      EXPECT_EQ(status.error().to_string(), c.message) << c.name;
      EXPECT_TRUE(status.error().is(ostrel::ErrorKind::invalid_data)) << c.name;
    }
  }
}

TEST(Header, BytesAndParse) {
  // The fields get different values, so two of them swapped in bytes() would show up.
  Header h = valid_header();
  h.flags = 0;
  h.pre_apply_checksum = 0x8123456789ABCDEFULL;
  h.timestamp = -2;
  h.wal_offset = 32;
  h.wal_size = 8240;
  h.wal_salt1 = 0xDEADBEEF;
  h.wal_salt2 = 0x01020304;
  h.node_id = 0x1122334455667788ULL;
  const auto b = h.bytes();
  // Numbers are big-endian: the flags take bytes 4 to 7, the page size 4096 is 00 00 10 00 from
  // byte 8, and the commit of 10 ends at byte 15.
  const Bytes expected_prefix = {'T', 'X', 'F', '1', 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 10};
  EXPECT_TRUE(std::equal(expected_prefix.begin(), expected_prefix.end(), b.begin()));
  EXPECT_EQ(get_be64(&b[24]), 4u);
  // The signed timestamp -2 is stored in 8 bytes as its two's complement, 2^64 - 2.
  EXPECT_EQ(get_be64(&b[32]), 0xFFFFFFFFFFFFFFFEULL);
  EXPECT_EQ(get_be32(&b[64]), 0xDEADBEEFu);
  EXPECT_EQ(get_be64(&b[72]), 0x1122334455667788ULL);
  for (std::size_t i = 80; i < 100; ++i) EXPECT_EQ(b[i], 0) << i;
  auto parsed = Header::parse(b);
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  EXPECT_EQ(*parsed, h);

  // The reserved bytes are ignored; the magic is checked before any field.
  auto reserved = b;
  reserved[90] = 0xFF;
  EXPECT_TRUE(Header::parse(reserved));
  for (std::size_t i = 0; i < 4; ++i) {
    auto bad = b;
    // Flipping this bit turns 'T' into 't', so a comparison that ignored case would fail here.
    bad[i] ^= 0x20;
    bad[8] = 0xFF;  // also an invalid page size
    auto r = Header::parse(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid TXF magic");
  }
}

TEST(Header, PageOrderAndLockPage) {
  // The snapshot reaches one page past the lock page 262145. The arguments of page() are the
  // previous page number, 0 before the first page, and the number that is to follow.
  Header h = testing::snapshot_header(4096, 262146);
  EXPECT_TRUE(h.page(0, 1));
  EXPECT_EQ(h.page(0, 2).error().message(), "snapshot has a missing page");
  EXPECT_EQ(h.page(5, 3).error().message(), "invalid page order or number");
  EXPECT_EQ(h.page(5, 5).error().message(), "invalid page order or number");
  EXPECT_EQ(h.page(0, 0).error().message(), "invalid page order or number");
  EXPECT_EQ(h.page(262144, 262145).error().message(), "invalid page order or number");
  // Going from 262144 to 262146 is no gap, as the page between them is the lock page, which a file
  // must not contain. From 262143 the ordinary page 262144 is skipped as well, and that is a gap.
  EXPECT_TRUE(h.page(262144, 262146));
  EXPECT_EQ(h.page(262143, 262146).error().message(), "snapshot has a missing page");
  // Beyond commit reports the order rule first, also in a snapshot.
  EXPECT_EQ(h.page(262146, 262148).error().message(), "invalid page order or number");

  Header incremental = valid_header();
  // An incremental file may start at a later page and leave gaps, but its commit of 10 still
  // bounds the numbers.
  EXPECT_TRUE(incremental.page(0, 7));
  EXPECT_TRUE(incremental.page(7, 10));
  EXPECT_EQ(incremental.page(7, 11).error().message(), "invalid page order or number");
}

TEST(Header, Complete) {
  EXPECT_TRUE(testing::snapshot_header(4096, 262146).complete(262146));
  // With a commit of 262145 the last page is the lock page itself, so the snapshot is complete at
  // 262144. Stopping at 262143, as tried below, leaves an ordinary page out.
  EXPECT_TRUE(testing::snapshot_header(4096, 262145).complete(262144));
  EXPECT_TRUE(testing::snapshot_header(4096, 0).complete(0));
  EXPECT_EQ(testing::snapshot_header(4096, 5).complete(4).error().message(), "incomplete snapshot");
  EXPECT_EQ(testing::snapshot_header(4096, 262145).complete(262143).error().message(), "incomplete snapshot");
  // An incremental file may hold no pages at all and still be complete.
  EXPECT_TRUE(valid_header().complete(0));
}

TEST(Header, ChecksumRules) {
  const Header off = testing::snapshot_header(4096, 3);
  // The first argument is the stored post-apply value and the second the one computed from the
  // pages. With checksums off the stored value must be 0, and the computed 123 does not matter.
  EXPECT_TRUE(off.checksum(0, 123));
  EXPECT_EQ(off.checksum(kChecksumFlag, kChecksumFlag).error().message(), "unexpected post-apply checksum");

  const Header snap = testing::snapshot_header(4096, 3, 1, true);
  // The two values agree, but 5 lacks bit 63, which marks a checksum as present.
  EXPECT_EQ(snap.checksum(5, 5).error().message(), "missing post-apply checksum");
  EXPECT_EQ(snap.checksum(0x8000000000000005ULL, 0x8000000000000006ULL).error().message(), "snapshot checksum mismatch");
  EXPECT_TRUE(snap.checksum(0x8000000000000005ULL, 0x8000000000000005ULL));

  // With a commit of 0 it is not enough that the two values match: they must equal
  // kEmptyDatabaseChecksum.
  const Header empty = testing::snapshot_header(4096, 0, 1, true);
  EXPECT_TRUE(empty.checksum(kEmptyDatabaseChecksum, kEmptyDatabaseChecksum));
  EXPECT_EQ(empty.checksum(0x8000000000000001ULL, 0x8000000000000001ULL).error().message(),
            "nonempty checksum for empty database");

  Header incremental = valid_header();
  incremental.flags = 0;
  incremental.pre_apply_checksum = 0x8000000000000009ULL;
  EXPECT_TRUE(incremental.checksum(0x8000000000000001ULL, kEmptyDatabaseChecksum));  // not compared
}

}  // namespace
}  // namespace pelto::txf
