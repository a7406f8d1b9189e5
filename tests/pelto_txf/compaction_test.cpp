/*
 * Feeds chains of small TXF files to compact_txf and decodes the result to see which pages, header
 * fields and checksums survive. A TxfSpec goes through encode to become an input file, and merge
 * runs the compaction over a list of them, oldest first, then reads the output back with the
 * decoder. Refused chains are compared by error text through merge_error. The last test builds a
 * chain of 100 files from a changing SQLite database and expects the merge to equal its newest
 * image.
 */
#include <gtest/gtest.h>

#include <memory>

#include "pelto_txf/compaction.hpp"
#include "pelto_txf/decode.hpp"
#include "pelto_txf/encode.hpp"
#include "pelto_txf/txf_fixtures.hpp"

namespace pelto::txf {
namespace {

using testing::Bytes;
using PageMap = std::map<std::uint32_t, Bytes>;

// Tests fill this with positional lists, so the member order matters: {1, 7, 7, pages, false, 0,
// 0, 4096, 1234} ends with the page size and the timestamp. A member inserted in the middle would
// shift the values after it.
struct TxfSpec {
  std::uint64_t min_txid;
  std::uint64_t max_txid;
  std::uint32_t commit;
  PageMap pages;
  bool checksums = false;
  std::uint64_t pre_apply = 0;
  std::uint64_t post_apply = 0;
  std::uint32_t page_size = 4096;
  std::int64_t timestamp = 0;
};

Bytes encode(const TxfSpec& spec) {
  Header h;
  h.flags = spec.checksums ? 0 : kNoChecksumFlag;
  h.page_size = spec.page_size;
  h.commit = spec.commit;
  h.min_txid = spec.min_txid;
  h.max_txid = spec.max_txid;
  h.timestamp = spec.timestamp;
  h.pre_apply_checksum = spec.pre_apply;
  // Every input carries a WAL position, so zeros in a merged header show that compaction cleared
  // it and did not merely pass on an empty one.
  h.wal_offset = 32;
  h.wal_size = 4120;
  h.wal_salt1 = 5;
  VectorWriter out;
  auto encoder = Encoder::create(out, h);
  EXPECT_TRUE(encoder) << encoder.error().to_string();
  for (const auto& [pgno, page] : spec.pages) EXPECT_TRUE(encoder->write_page(pgno, page));
  auto finished = encoder->finish(spec.post_apply);
  EXPECT_TRUE(finished) << finished.error().to_string();
  return out.bytes();
}

// Both ends are included. The seed is spread by 1000, so page 3 is patterned from 1003 with seed 1
// and from 2003 with seed 2, and a test can tell which input a page came from.
PageMap pages_of(std::uint32_t first, std::uint32_t last, std::uint32_t seed, std::uint32_t page_size = 4096) {
  PageMap pages;
  for (std::uint32_t p = first; p <= last; ++p) pages[p] = testing::patterned_page(page_size, seed * 1000 + p);
  return pages;
}

struct Merged {
  Result<Header> header;
  PageMap pages;
  std::uint64_t post_apply = 0;
};

Merged merge(const std::vector<Bytes>& files) {
  // Each reader lives in its own allocation, so the raw pointers in inputs stay valid when this
  // vector grows and moves its elements.
  std::vector<std::unique_ptr<MemoryReader>> readers;
  std::vector<Reader*> inputs;
  for (const auto& f : files) {
    readers.push_back(std::make_unique<MemoryReader>(f));
    inputs.push_back(readers.back().get());
  }
  VectorWriter out;
  // The compaction runs while this aggregate is being initialised. On failure the output is not
  // decoded and pages stays empty.
  Merged m{compact_txf(inputs, out), {}, 0};
  if (!m.header) return m;
  MemoryReader reader(out.bytes());
  auto decoder = Decoder::create(reader);
  EXPECT_TRUE(decoder) << decoder.error().to_string();
  // The header that compact_txf returns must equal the one it wrote.
  EXPECT_EQ(decoder->header(), *m.header);
  for (;;) {
    auto page = decoder->next_page();
    EXPECT_TRUE(page) << page.error().to_string();
    // EXPECT does not stop the function, so a failed page has to end the loop here before it is
    // dereferenced.
    if (!page || !*page) break;
    m.pages[(*page)->pgno] = Bytes((*page)->data.begin(), (*page)->data.end());
  }
  m.post_apply = decoder->post_apply_checksum().value_or(0);
  return m;
}

std::string merge_error(const std::vector<Bytes>& files) {
  auto m = merge(files);
  return m.header ? "no error" : m.header.error().to_string();
}

TEST(Compaction, SingleSnapshotKeepsItsPagesAndRange) {
  const PageMap pages = pages_of(1, 7, 1);
  auto m = merge({encode({1, 7, 7, pages, false, 0, 0, 4096, 1234})});
  ASSERT_TRUE(m.header) << m.header.error().to_string();
  EXPECT_EQ(m.header->min_txid, 1u);
  EXPECT_EQ(m.header->max_txid, 7u);
  EXPECT_EQ(m.header->timestamp, 1234);
  EXPECT_EQ(m.header->wal_offset, 0);
  EXPECT_EQ(m.header->wal_size, 0);
  EXPECT_EQ(m.header->wal_salt1, 0u);
  EXPECT_EQ(m.pages, pages);
}

TEST(Compaction, NewestPageWinsAndCommitOfLastInputBounds) {
  {
    const PageMap base = pages_of(1, 8, 1);
    // Page 2 is in both inputs and page 9 in the later one alone, so the merge has to replace one
    // page and add another. The commit grows from 8 to 9.
    const PageMap newer = {{2, testing::patterned_page(4096, 77)}, {9, testing::patterned_page(4096, 99)}};
    auto m = merge({encode({1, 5, 8, base}), encode({6, 6, 9, newer, false, 0, 0, 4096, 55})});
    ASSERT_TRUE(m.header) << m.header.error().to_string();
    PageMap expected = base;
    expected[2] = newer.at(2);
    expected[9] = newer.at(9);
    EXPECT_EQ(m.pages, expected);
    EXPECT_EQ(m.header->commit, 9u);
    EXPECT_EQ(m.header->timestamp, 55);
  }
  {
    const PageMap base = pages_of(1, 10, 2);
    // The later commit of 4 is smaller than the base's 10, so base pages 5 to 10 must vanish while
    // 1, 2 and 4 are still taken from the base.
    const PageMap newer = {{3, testing::patterned_page(4096, 33)}};
    auto m = merge({encode({1, 5, 10, base}), encode({6, 6, 4, newer})});
    ASSERT_TRUE(m.header) << m.header.error().to_string();
    EXPECT_EQ(m.header->commit, 4u);
    PageMap expected = {{1, base.at(1)}, {2, base.at(2)}, {3, newer.at(3)}, {4, base.at(4)}};
    EXPECT_EQ(m.pages, expected);
  }
}

TEST(Compaction, ChainRules) {
  // Covers transactions 1 to 5 with pages 1 to 3. Of the ranges tried after it, 7..7 leaves out 6
  // and 3..5 adds nothing new, while 3..6 overlaps but extends the chain and is accepted. The last
  // case raises the commit to 5 and brings page 5 alone, so page 4 is in neither input.
  const Bytes snap = encode({1, 5, 3, pages_of(1, 3, 1)});
  EXPECT_EQ(merge_error({}), "at least one TXF input required");
  EXPECT_EQ(merge_error({snap, encode({7, 7, 3, {}})}), "noncontiguous transaction ranges");
  EXPECT_EQ(merge_error({snap, encode({3, 5, 3, {}})}), "noncontiguous transaction ranges");
  EXPECT_EQ(merge_error({snap, encode({3, 6, 3, {}})}), "no error");
  EXPECT_EQ(merge_error({encode({1, 5, 3, pages_of(1, 3, 1, 8192), false, 0, 0, 8192}), encode({6, 6, 3, {}})}),
            "mismatched page sizes");
  // Both checksums carry the flag bit, so the second input is valid by itself and the mix of modes
  // is what remains to object to.
  EXPECT_EQ(merge_error({snap, encode({6, 6, 3, {}, true, kChecksumFlag, kChecksumFlag | 4})}),
            "mismatched checksum modes");

  // A chain that does not start at transaction 1 merges into a non-snapshot.
  auto partial = merge({encode({2, 5, 4, pages_of(2, 3, 1)}), encode({6, 6, 4, pages_of(4, 4, 2)})});
  ASSERT_TRUE(partial.header);
  EXPECT_EQ(partial.header->min_txid, 2u);
  EXPECT_EQ(partial.pages.size(), 3u);

  // Errors of an input are its decoder's.
  Bytes damaged = encode({6, 6, 3, {}});
  damaged.push_back(0);
  EXPECT_EQ(merge_error({snap, damaged}), "trailing bytes after TXF trailer");

  // A snapshot chain must still hold every page up to the last commit.
  EXPECT_EQ(merge_error({snap, encode({6, 6, 5, pages_of(5, 5, 3)})}), "snapshot has a missing page");
}

TEST(Compaction, TransactionChecksumsMustChain) {
  const PageMap base = pages_of(1, 3, 1);
  const std::uint64_t c1 = testing::ref_database_checksum(base);
  PageMap next = base;
  next[2] = testing::patterned_page(4096, 5);
  const std::uint64_t c2 = testing::ref_database_checksum(next);
  // c1 is the post-apply value of this file and the pre-apply value of the next, which is the link
  // the merge checks. Flipping its lowest bit further down breaks the link but keeps the flag bit,
  // so that header is still valid.
  const Bytes first = encode({1, 1, 3, base, true, 0, c1});
  auto ok = merge({first, encode({2, 2, 3, {{2, next[2]}}, true, c1, c2})});
  ASSERT_TRUE(ok.header) << ok.header.error().to_string();
  EXPECT_EQ(ok.post_apply, c2);
  EXPECT_EQ(ok.pages, next);

  EXPECT_EQ(merge_error({first, encode({2, 2, 3, {{2, next[2]}}, true, c1 ^ 1, c2})}), "transaction checksum mismatch");
  // A post-apply checksum that does not describe the merged pages.
  EXPECT_EQ(merge_error({first, encode({2, 2, 3, {{2, next[2]}}, true, c1, c1})}), "snapshot checksum mismatch");
}

// Each transaction changes the database; its TXF file holds the pages that
// differ from the previous image. The merge of all of them must equal the
// newest database, checksums included.
TEST(Compaction, HundredFileChainOfRealSqliteEqualsNewestPages) {
  testing::SqliteFile db("chain");
  db.insert_rows(3000, 1);
  PageMap image = db.pages();
  std::uint64_t checksum = testing::ref_database_checksum(image);
  std::vector<Bytes> files;
  // The chain starts with a full snapshot, whose pre-apply checksum must be 0. The cast is needed
  // because a braced list does not accept narrowing from size_t to the 32-bit commit.
  files.push_back(encode({1, 1, static_cast<std::uint32_t>(image.size()), image, true, 0, checksum}));
  for (std::uint64_t txid = 2; txid <= 100; ++txid) {
    // The operations rotate so that the chain mixes inserts, scattered updates, deletes and
    // rebuilds. Transaction 53, for example, updates ids 1060 to 1100. Transaction 54 falls in the
    // default group (54 % 5 = 4) and drops rows before its VACUUM, so the database can shrink in
    // mid-chain.
    switch (txid % 5) {
      case 0: db.insert_rows(60, static_cast<int>(txid)); break;
      case 1: db.exec("UPDATE items SET body = body || 'x' WHERE id % 37 = " + std::to_string(txid % 37)); break;
      case 2: db.exec("DELETE FROM items WHERE id % 50 = " + std::to_string(txid % 50)); break;
      case 3: db.exec("UPDATE items SET score = score + 1 WHERE id BETWEEN " + std::to_string(txid * 20) + " AND " +
                      std::to_string(txid * 20 + 40));
        break;
      default: db.exec(txid == 54 ? "DELETE FROM items WHERE id > 1500; VACUUM" : "VACUUM"); break;
    }
    const PageMap next = db.pages();
    PageMap changed;
    // Pages cut off by a shrink need no entry, as the smaller commit drops them. One that comes
    // back later counts as changed, because the previous image lacks it.
    for (const auto& [pgno, page] : next) {
      auto old = image.find(pgno);
      if (old == image.end() || old->second != page) changed[pgno] = page;
    }
    const std::uint64_t next_checksum = testing::ref_database_checksum(next);
    files.push_back(
        encode({txid, txid, static_cast<std::uint32_t>(next.size()), changed, true, checksum, next_checksum}));
    // Moves on only after the file is encoded, since both the changed pages and the pre-apply
    // checksum refer to the previous image.
    image = next;
    checksum = next_checksum;
  }
  auto m = merge(files);
  ASSERT_TRUE(m.header) << m.header.error().to_string();
  EXPECT_EQ(m.header->min_txid, 1u);
  EXPECT_EQ(m.header->max_txid, 100u);
  EXPECT_EQ(m.header->commit, image.size());
  EXPECT_EQ(m.pages, image);
  EXPECT_EQ(m.post_apply, checksum);
}

}  // namespace
}  // namespace pelto::txf
