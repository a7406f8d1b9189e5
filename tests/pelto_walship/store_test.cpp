/*
 * Checks how FileStore maps segment keys to files: the path layout, which directory entries list()
 * accepts, which keys are refused, and when a written file becomes visible. The listing tests
 * plant files by name, while the publishing test goes through create(), write() and commit() and
 * then reads the bytes back.
 */
#include "pelto_walship/store.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "pelto_walship/test_dir.hpp"

namespace pelto::walship {
namespace {

namespace fs = std::filesystem;

// The content is no valid TXF file, which suffices because listing goes by name and file type.
void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(FileStore, PathLayout) {
  FileStore store("/r");
  // Ids are written as 16 hexadecimal digits, so 26 ends in 1a.
  EXPECT_EQ(store.path({9, 1, 26}), fs::path("/r/txf/9/0000000000000001-000000000000001a.txf"));
  // 16 digits, a dash, 16 digits and the four-character extension make 37.
  EXPECT_EQ(store.path({0, 255, 256}).filename().string().size(), 37u);
}

TEST(FileStore, ListSkipsStrangersAndSorts) {
  TestDir dir;
  FileStore store(dir.path());
  // A level whose directory does not exist yet is empty, not an error.
  EXPECT_EQ(store.list(3).value(), std::vector<SegmentKey>{});
  const fs::path level0 = dir.path() / "txf" / "0";
  touch(level0 / "0000000000000002-0000000000000002.txf");
  touch(level0 / "0000000000000001-0000000000000003.txf");
  touch(level0 / ".tmpabc123");
  touch(level0 / "notes.txt");
  touch(level0 / "000000000000000A-000000000000000A.txf");
  touch(level0 / "0000000000000000-0000000000000001.txf");  // invalid key
  touch(level0 / "000000000000000g-0000000000000001.txf");  // not hexadecimal
  // A directory and a symbolic link with well-formed names are left out too: only regular files
  // count.
  fs::create_directory(level0 / "0000000000000004-0000000000000004.txf");
  fs::create_symlink(level0 / "0000000000000002-0000000000000002.txf", level0 / "0000000000000005-0000000000000005.txf");
  // Sorted by first id; the upper-case A was accepted and read as 10.
  const std::vector<SegmentKey> expected{{0, 1, 3}, {0, 2, 2}, {0, 10, 10}};
  EXPECT_EQ(store.list(0).value(), expected);
  EXPECT_EQ(store.list(10).error().message(), "invalid TXF level");
}

TEST(FileStore, SnapshotKeysMustStartAtOne) {
  TestDir dir;
  FileStore store(dir.path());
  touch(dir.path() / "txf" / "9" / "0000000000000002-0000000000000005.txf");
  // Listing passes over the misnamed snapshot silently, while opening it by key reports why.
  EXPECT_TRUE(store.list(9).value().empty());
  EXPECT_EQ(store.open({9, 2, 5}).error().message(), "snapshot must start at transaction one");
}

TEST(FileStore, InvalidKeysRefusedEverywhere) {
  TestDir dir;
  FileStore store(dir.path());
  // In turn: an id of zero, a range that runs backwards, and a level above 9.
  for (const SegmentKey key : {SegmentKey{0, 0, 1}, SegmentKey{0, 3, 2}, SegmentKey{10, 1, 1}}) {
    EXPECT_EQ(store.open(key).error().message(), "invalid TXF segment");
    EXPECT_EQ(store.create(key).error().message(), "invalid TXF segment");
    EXPECT_EQ(store.remove(key).error().message(), "invalid TXF segment");
  }
}

TEST(FileStore, CommitPublishesAndDropLeavesNothing) {
  TestDir dir;
  FileStore store(dir.path());
  {
    auto writer = store.create({0, 1, 1}).value();
    ASSERT_TRUE(writer->write(bytes("hello")));
    // Nothing visible under the final name before commit.
    EXPECT_TRUE(store.list(0).value().empty());
    ASSERT_TRUE(writer->commit());
  }
  {
    auto writer = store.create({0, 2, 2}).value();
    // The writer goes out of scope without commit().
    ASSERT_TRUE(writer->write(bytes("dropped")));
  }
  const fs::path level0 = dir.path() / "txf" / "0";
  std::vector<std::string> names;
  // Walks the directory itself because list() would hide a leftover temporary file.
  for (const auto& entry : fs::directory_iterator(level0)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"0000000000000001-0000000000000001.txf"});

  auto reader = store.open({0, 1, 1}).value();
  std::vector<std::uint8_t> got(5);
  ASSERT_TRUE(txf::read_exact(*reader, got));
  EXPECT_EQ(got, bytes("hello"));

  ASSERT_TRUE(store.remove({0, 1, 1}));
  // Removing a missing file is an error that carries ENOENT, so callers can tell it from other
  // failures.
  const auto missing = store.remove({0, 1, 1});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_error(), ENOENT);
  EXPECT_EQ(store.open({0, 1, 1}).error().os_error(), ENOENT);
}

TEST(FileStore, CreateDirectoryRules) {
  TestDir dir;
  // An empty path counts as success, as does a directory that already exists; a regular file in
  // the way, at the end or in the middle, is a failure.
  EXPECT_TRUE(walship::create_directory(""));
  EXPECT_TRUE(walship::create_directory(dir.path() / "a" / "b" / "c"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "a" / "b" / "c"));
  EXPECT_TRUE(walship::create_directory(dir.path() / "a"));
  touch(dir.path() / "file");
  EXPECT_FALSE(walship::create_directory(dir.path() / "file"));
  EXPECT_FALSE(walship::create_directory(dir.path() / "file" / "sub"));
}

}  // namespace
}  // namespace pelto::walship
