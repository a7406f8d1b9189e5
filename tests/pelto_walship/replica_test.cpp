/*
 * Checks how a restore chooses TXF files and applies them to an output file. put() writes small
 * files through the real encoder, with each page filled by one byte so that contents are easy to
 * predict, and the tests pass their keys to restore_plan(), apply_segment() and
 * validate_segment(). RestoreState starts empty, is filled by the first file applied and is what
 * the next file is compared with, so files must be applied in chain order using the same state.
 */
#include "pelto_walship/replica.hpp"

#include <map>

#include <fcntl.h>

#include <gtest/gtest.h>

#include "pelto_txf/encode.hpp"
#include "pelto_walship/test_dir.hpp"

namespace pelto::walship {
namespace {

namespace fs = std::filesystem;
using Pages = std::map<std::uint32_t, std::uint8_t>;  // page number -> fill byte

std::vector<std::uint8_t> page_of(std::uint8_t fill, std::uint32_t size = 512) {
  return std::vector<std::uint8_t>(size, fill);
}

// Folds the page sums starting from the empty-database value, giving the post-apply checksum that
// a file leading to exactly these pages should carry.
std::uint64_t database_checksum(const Pages& pages, std::uint32_t size = 512) {
  std::uint64_t sum = txf::kEmptyDatabaseChecksum;
  for (const auto& [pgno, fill] : pages) sum = txf::fold_database_checksum(sum, txf::page_checksum(pgno, page_of(fill, size)));
  return sum;
}

// Writes a TXF file under `key` whose header says [min, max] (the key's range
// unless given) holding `pages`.
void put(const ReplicaStore& store, SegmentKey key, const Pages& pages, std::uint32_t commit,
         std::uint32_t flags = txf::kNoChecksumFlag, std::uint64_t pre = 0, std::uint64_t post = 0,
         std::uint32_t page_size = 512, std::optional<std::uint64_t> header_max = std::nullopt) {
  txf::Header h;
  h.flags = flags;
  h.page_size = page_size;
  h.commit = commit;
  h.min_txid = key.min_txid;
  // `header_max` lets the header contradict the file name while the key itself stays valid.
  h.max_txid = header_max.value_or(key.max_txid);
  h.pre_apply_checksum = pre;
  auto writer = store.create(key).value();
  auto encoder = txf::Encoder::create(*writer, h).value();
  // ASSERT_TRUE returns only from this helper: the calling test is marked as failed but runs on.
  for (const auto& [pgno, fill] : pages) ASSERT_TRUE(encoder.write_page(pgno, page_of(fill, page_size)));
  // finish() must complete the file before commit() publishes it under the key.
  ASSERT_TRUE(encoder.finish(post));
  ASSERT_TRUE(writer->commit());
}

// A range starting at 1 gets page 1, which is the whole of a one-page database; later ranges carry
// no pages, as only their keys matter.
void touch_key(const FileStore& store, SegmentKey key) {
  put(store, key, key.min_txid == 1 ? Pages{{1, 1}} : Pages{}, 1);
}

class ReplicaTest : public ::testing::Test {
 protected:
  TestDir dir_;
  FileStore store_{dir_.path()};

  UniqueFd output() {
    const auto path = dir_.path() / "out.db";
    // Each call truncates the same path, so a test block starts from an empty output.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    return UniqueFd(fd);
  }
};

TEST_F(ReplicaTest, PlanTable) {
  struct Case {
    std::vector<SegmentKey> keys;
    std::optional<std::uint64_t> target;
    std::vector<SegmentKey> plan;
    // Null means that a plan is expected; otherwise this is the exact message.
    const char* error;
  };
  const char* gap = "replica has a transaction gap or target is unavailable";
  // Keys read level, first id, last id. In the first case the level 9 file covers 1 and 2, so only
  // 3 is added from level 0. In the last, 1 to 3 leaves 4 as the next id needed, and the range 2
  // to 5 contains it.
  const std::vector<Case> cases = {
      {{{0, 1, 1}, {0, 2, 2}, {0, 3, 3}, {9, 1, 2}}, std::nullopt, {{9, 1, 2}, {0, 3, 3}}, nullptr},
      {{{0, 1, 1}, {9, 1, 1}}, std::nullopt, {{9, 1, 1}}, nullptr},
      {{{0, 1, 1}, {0, 3, 3}}, std::nullopt, {}, gap},
      {{{0, 2, 2}, {0, 3, 3}}, std::nullopt, {}, gap},
      {{}, 3, {}, gap},
      {{}, std::nullopt, {}, "no replica files"},
      {{{0, 1, 1}}, 0, {}, "restore target must be positive"},
      {{{0, 1, 1}, {0, 2, 2}, {0, 3, 3}}, 2, {{0, 1, 1}, {0, 2, 2}}, nullptr},
      {{{0, 1, 1}, {0, 2, 2}, {0, 3, 3}}, 5, {}, gap},
      {{{0, 1, 3}, {0, 2, 5}}, std::nullopt, {{0, 1, 3}, {0, 2, 5}}, nullptr},  // overlap accepted
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A fresh directory per case keeps one case's files out of the next plan.
    TestDir dir;
    FileStore store(dir.path());
    for (const SegmentKey& key : cases[i].keys) touch_key(store, key);
    auto plan = restore_plan(store, cases[i].target);
    if (cases[i].error != nullptr) {
      ASSERT_FALSE(plan) << i;
      EXPECT_EQ(plan.error().message(), cases[i].error) << i;
    } else {
      ASSERT_TRUE(plan) << i << ": " << plan.error().to_string();
      EXPECT_EQ(*plan, cases[i].plan) << i;
    }
  }
}

TEST_F(ReplicaTest, LatestSegment) {
  EXPECT_EQ(latest_segment(store_).value(), std::nullopt);
  touch_key(store_, {0, 5, 5});
  touch_key(store_, {9, 1, 5});
  // Both files end at 5, and the tie goes to the higher level.
  EXPECT_EQ(latest_segment(store_).value(), (SegmentKey{9, 1, 5}));
}

TEST_F(ReplicaTest, FilenameAndHeaderMustAgree) {
  // The key ends at 4 but the header says 5.
  put(store_, {0, 4, 4}, {}, 1, txf::kNoChecksumFlag, 0, 0, 512, 5);
  EXPECT_EQ(open_segment(store_, {0, 4, 4}).error().message(), "TXF filename and header disagree");
  EXPECT_EQ(validate_segment(store_, {0, 4, 4}).error().message(), "TXF filename and header disagree");
}

TEST_F(ReplicaTest, ApplyWritesPagesAndTruncates) {
  put(store_, {0, 1, 1}, {{1, 1}, {2, 2}, {3, 3}, {4, 4}}, 4);
  put(store_, {0, 2, 2}, {{2, 9}}, 2);
  UniqueFd out = output();
  RestoreState state;
  ASSERT_TRUE(apply_segment(store_, {0, 1, 1}, out, state));
  EXPECT_EQ(out.size().value(), 4u * 512);
  ASSERT_TRUE(apply_segment(store_, {0, 2, 2}, out, state));
  // The second file carries one page, yet its commit of 2 cuts the output from 2048 to 1024 bytes.
  EXPECT_EQ(out.size().value(), 2u * 512);
  std::vector<std::uint8_t> page(512);
  // Page 2 begins at offset 512, since page numbers start at 1.
  ASSERT_EQ(out.read_at(512, page).value(), 512u);
  EXPECT_EQ(page, page_of(9));
  EXPECT_EQ(state->header.max_txid, 2u);
}

TEST_F(ReplicaTest, FormatChangeRefusedBeforeAnyPageIsWritten) {
  put(store_, {0, 1, 1}, {{1, 1}}, 1);
  // This file changes the page size, and the next one keeps 512 but turns checksums on; each must
  // be refused against the state left by the first.
  put(store_, {0, 2, 2}, {{1, 7}}, 1, txf::kNoChecksumFlag, 0, 0, 1024);
  put(store_, {0, 3, 3}, {{1, 7}}, 1, 0, 0x8000000000000001ULL, 0x8000000000000001ULL);
  UniqueFd out = output();
  RestoreState state;
  ASSERT_TRUE(apply_segment(store_, {0, 1, 1}, out, state));
  EXPECT_EQ(apply_segment(store_, {0, 2, 2}, out, state).error().message(), "TXF format changed within restore chain");
  EXPECT_EQ(apply_segment(store_, {0, 3, 3}, out, state).error().message(), "TXF format changed within restore chain");
  std::vector<std::uint8_t> page(512);
  ASSERT_EQ(out.read_at(0, page).value(), 512u);
  // Fill 1, not 7, shows that the refusal came before the write.
  EXPECT_EQ(page, page_of(1));
}

TEST_F(ReplicaTest, ChecksumChain) {
  const Pages base{{1, 1}, {2, 2}};
  const Pages after{{1, 1}, {2, 5}};
  const std::uint64_t base_sum = database_checksum(base);
  const std::uint64_t after_sum = database_checksum(after);
  // Flags of 0 turn checksums on. The first file has no predecessor, so its pre-apply value is 0.
  put(store_, {0, 1, 1}, base, 2, 0, 0, base_sum);
  // Good link, bad link, and a good link whose post-apply checksum lies.
  put(store_, {0, 2, 2}, {{2, 5}}, 2, 0, base_sum, after_sum);
  // Different levels let three versions of transaction 2 exist side by side. Flipping the lowest
  // bit spoils a checksum without touching its top bit.
  put(store_, {1, 2, 2}, {{2, 5}}, 2, 0, base_sum ^ 1, after_sum);
  put(store_, {2, 2, 2}, {{2, 5}}, 2, 0, base_sum, after_sum ^ 1);

  {
    UniqueFd out = output();
    RestoreState state;
    ASSERT_TRUE(apply_segment(store_, {0, 1, 1}, out, state));
    ASSERT_TRUE(apply_segment(store_, {0, 2, 2}, out, state));
    EXPECT_TRUE(verify_database_checksum(out, state->header, state->post_apply_checksum));
  }
  {
    UniqueFd out = output();
    RestoreState state;
    ASSERT_TRUE(apply_segment(store_, {0, 1, 1}, out, state));
    EXPECT_EQ(apply_segment(store_, {1, 2, 2}, out, state).error().message(), "TXF transaction checksum mismatch");
  }
  {
    UniqueFd out = output();
    RestoreState state;
    ASSERT_TRUE(apply_segment(store_, {0, 1, 1}, out, state));
    // The false post-apply value does not stop apply_segment(); it shows only when the whole
    // output is hashed and compared.
    ASSERT_TRUE(apply_segment(store_, {2, 2, 2}, out, state));
    EXPECT_EQ(verify_database_checksum(out, state->header, state->post_apply_checksum).error().message(),
              "restored database checksum mismatch");
  }
}

TEST_F(ReplicaTest, TornFileFailsToApply) {
  put(store_, {0, 1, 1}, {{1, 1}, {2, 2}}, 2);
  const fs::path path = store_.path({0, 1, 1});
  const auto size = fs::file_size(path);
  // One byte less damages the final checksum; 17 less removes it, the post-apply checksum and one
  // byte of the index size (8 + 8 + 1).
  for (const auto cut : {size - 1, size - 17, size / 2, std::uintmax_t{50}}) {
    // The previous round cut the file, so it is written whole again first.
    put(store_, {0, 1, 1}, {{1, 1}, {2, 2}}, 2);
    fs::resize_file(path, cut);
    UniqueFd out = output();
    RestoreState state;
    EXPECT_FALSE(apply_segment(store_, {0, 1, 1}, out, state)) << cut;
    EXPECT_FALSE(validate_segment(store_, {0, 1, 1})) << cut;
    // A failed first file must leave the state empty, so nothing can be chained onto it.
    EXPECT_FALSE(state);
  }
}

}  // namespace
}  // namespace pelto::walship
