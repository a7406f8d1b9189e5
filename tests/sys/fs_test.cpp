/*
 * Checks that a file is replaced as a whole and that failed or abandoned writes leave no temporary
 * file, then that UUID text is made and parsed in the standard forms. Content is published in one
 * call, through a temporary file that the caller writes and then renames, or through an owned one
 * that removes itself unless persisted. The temporary files sit in the target's directory, and the
 * tests count its entries to see that the target is all that remains.
 */
#include "sys/fs.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <span>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "sys/uuid.hpp"

namespace ostrel::sys {
namespace {

// A file that cannot be opened yields an empty string, so callers see a missing file as wrong
// content.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(TemporaryPath, SitsBesideTheTargetWithTheExtensionReplaced) {
  struct Case {
    const char* target;
    const char* unique;
    const char* ready;
  } cases[] = {
      {"/run/host.json", "/run/host.U.tmp", "/run/host.tmp"},
      {"/run/host", "/run/host.U.tmp", "/run/host.tmp"},
      {"/run/.hidden", "/run/.hidden.U.tmp", "/run/.hidden.tmp"},
      {"/run/a.b.c", "/run/a.b.U.tmp", "/run/a.b.tmp"},
      {"host.json", "host.U.tmp", "host.tmp"},
      // A target already named .tmp never gets itself as temporary file.
      {"/run/ready.tmp", "/run/ready.U.tmp", "/run/ready.tmp.tmp"},
  };
  // Only the last extension goes: a.b.c gives a.b.tmp, while .hidden has none and keeps its whole
  // name. For ready.tmp that rule would give back the target itself, so temporary_path appends
  // .tmp there; the unique form already differs through its U.
  for (const Case& c : cases) {
    EXPECT_EQ(unique_temporary_path(c.target, "U"), c.unique) << c.target;
    EXPECT_EQ(temporary_path(c.target), c.ready) << c.target;
    EXPECT_NE(temporary_path(c.target), std::filesystem::path(c.target)) << c.target;
  }
}

class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("ostrel-fs-" + random_uuid_text());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(PublishTest, ReplacesTheTargetAndLeavesNoTemporaryFile) {
  std::filesystem::path target = dir_ / "host.json";
  ASSERT_TRUE(publish_file(target, "old", dir_ / "host.1.tmp"));
  ASSERT_TRUE(publish_file(target, "new", dir_ / "host.2.tmp"));
  EXPECT_EQ(read_file(target), "new");
  // One entry means that neither temporary name is left.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 1);
}

TEST_F(PublishTest, WrittenTemporaryFileReplacesTheTarget) {
  const std::filesystem::path target = dir_ / "object";
  ASSERT_TRUE(publish_file(target, "old", dir_ / "object.tmp"));
  TemporaryFile temp = create_temporary_file(dir_, 0600, ".object.").value();
  EXPECT_TRUE(temp.path.filename().string().starts_with(".object."));
  EXPECT_EQ(temp.path.filename().string().size(), 14u);
  const std::string_view text = "new";
  ASSERT_TRUE(temp.file.write_at(0, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  ASSERT_TRUE(publish_temporary(std::move(temp), target));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 1);

  // A rename that fails leaves neither the target nor the temporary file.
  TemporaryFile stray = create_temporary_file(dir_, 0600).value();
  // Copied first, because the move below hands the path over with the file.
  const std::filesystem::path stray_path = stray.path;
  const std::filesystem::path elsewhere = dir_ / "missing" / "object";
  const Status failed = publish_temporary(std::move(stray), elsewhere);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "rename " + stray_path.string() + " to " + elsewhere.string() +
                                            ": No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(stray_path));
  EXPECT_EQ(read_file(target), "new");
}

TEST_F(PublishTest, OwnedTemporaryFileIsRemovedUnlessPersisted) {
  auto entries = [&] {
    return std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator());
  };
  std::filesystem::path dropped_path;
  {
    OwnedTemporaryFile dropped = OwnedTemporaryFile::create(dir_, 0600).value();
    dropped_path = dropped.path();
    const std::string name = dropped_path.filename().string();
    ASSERT_EQ(name.size(), 10u);
    EXPECT_TRUE(name.starts_with(".tmp"));
    EXPECT_EQ(std::filesystem::status(dropped_path).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(entries(), 1);
  }
  EXPECT_FALSE(std::filesystem::exists(dropped_path));

  // A failed persist keeps the file owned; a persisted one replaces the
  // target and outlives its owner.
  const std::filesystem::path target = dir_ / "actors.mjs";
  ASSERT_TRUE(publish_file(target, "old", dir_ / "actors.tmp"));
  {
    OwnedTemporaryFile temp = OwnedTemporaryFile::create(dir_, 0600).value();
    ASSERT_EQ(::write(temp.fd(), "new", 3), 3);
    const Status missing = temp.persist(dir_ / "missing" / "actors.mjs");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "failed to persist temporary file: No such file or directory (os error 2)");
    // Moving hands over the duty to remove the file: temp then owns nothing, and its destructor at
    // the end of the block does not undo the persist made through moved.
    OwnedTemporaryFile moved = std::move(temp);
    ASSERT_TRUE(moved.persist(target));
  }
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(entries(), 1);
}

TEST_F(PublishTest, MissingDirectoryFails) {
  std::filesystem::path target = dir_ / "missing" / "host.json";
  Status status = publish_file(target, "x", dir_ / "missing" / "host.t.tmp");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().os_error(), ENOENT);
  // The message names the temporary file because creating it is the first step to fail; the target
  // is not reached.
  EXPECT_NE(status.error().to_string().find("host.t.tmp"), std::string::npos);
}

TEST_F(PublishTest, ReadersNeverSeeAPartialFile) {
  std::filesystem::path target = dir_ / "ready.json";
  // The two texts differ in length and letter, so a cut or mixed read equals neither. Their size
  // gives a read in progress time to overlap with a publish.
  const std::string a(256 * 1024, 'a');
  const std::string b(128 * 1024, 'b');
  ASSERT_TRUE(publish_file(target, a, dir_ / "ready.tmp"));
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      std::string text = read_file(target);
      // A read that finds no target counts as bad too, being empty, so this also checks that the
      // name exists throughout the replacement.
      if (text != a && text != b) bad.fetch_add(1);
      reads.fetch_add(1);
    }
  });
  // The target starts as a and i = 0 publishes b, so each round changes the content.
  // temporary_path gives the same ready.tmp every time, which works because a single thread
  // publishes.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(publish_file(target, i % 2 ? a : b, temporary_path(target)));
  while (reads.load() < 10) std::this_thread::yield();
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(Uuid, RandomVersionFourText) {
  std::string a = random_uuid_text();
  std::string b = random_uuid_text();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36u);
  // Character 14 is the version digit and 19 the variant, whose two fixed top bits 10 allow 8, 9,
  // a or b.
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef-"), std::string::npos);
  ASSERT_TRUE(parse_uuid(a));
  EXPECT_EQ(to_string(*parse_uuid(a)), a);
}

TEST(Uuid, ParsesTheStandardFormsOnly) {
  // Upper case, missing hyphens, braces and the urn prefix are accepted, and printing brings each
  // back to lower case with hyphens.
  const char* good[] = {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                        "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                        "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"};
  for (const char* text : good) {
    ASSERT_TRUE(parse_uuid(text)) << text;
    EXPECT_EQ(to_string(*parse_uuid(text)), "67e55044-10b1-426f-9247-bb680e5fe0c8") << text;
  }
  // Besides the empty text: a digit too few, a trailing space, a misplaced hyphen, a letter that
  // is not hexadecimal, an unclosed brace, an upper-case urn prefix and underscores.
  const char* bad[] = {"", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044-10b1-426f-9247-bb680e5fe0c8 ",
                       "67e5504410b1-426f-9247-bb680e5fe0c8-", "g7e55044-10b1-426f-9247-bb680e5fe0c8",
                       "{67e55044-10b1-426f-9247-bb680e5fe0c8", "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
                       "67e55044_10b1_426f_9247_bb680e5fe0c8"};
  for (const char* text : bad) EXPECT_FALSE(parse_uuid(text)) << text;
}

}  // namespace
}  // namespace ostrel::sys
