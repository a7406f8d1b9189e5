/*
 * Checks the owning descriptor and the file helpers against real files in a fresh directory per
 * test. Ownership is judged from outside, by asking the system whether the raw number is still
 * open, and failures are checked by error number or by the full message with its path. The raw
 * number has to be noted before the owner gives it up, since the owner no longer knows it
 * afterwards.
 */
#include "sys/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "sys/fs.hpp"
#include "sys/uuid.hpp"

namespace ostrel::sys {
namespace {

namespace fs = std::filesystem;

// F_GETFD changes nothing and fails on a number that is not open. The answer holds only while
// nothing else opens a file, since numbers are reused.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

class FdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ostrel-fd-" + random_uuid_text());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  UniqueFd open_rw(const char* name) { return open_file(dir_ / name, O_RDWR | O_CREAT, 0600).value(); }

  fs::path dir_;
};

TEST_F(FdTest, OwnershipMovesWithTheObjectAndEndsWithIt) {
  int raw = -1;
  {
    UniqueFd first = open_rw("a");
    raw = first.get();
    UniqueFd second = std::move(first);
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), raw);
    first = UniqueFd();  // assigning over an empty owner closes nothing
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));

  UniqueFd kept = open_rw("b");
  const int released = kept.release();
  EXPECT_FALSE(kept);
  EXPECT_TRUE(is_open(released));
  ::close(released);
}

TEST_F(FdTest, CloseReportsTheSystemsFailure) {
  UniqueFd fd = open_rw("a");
  ASSERT_EQ(::close(fd.get()), 0);  // closed behind the owner's back
  const Status closed = fd.close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().os_error(), EBADF);
  // The owner is empty even after the failed close, so the number is not closed a second time when
  // fd goes out of scope.
  EXPECT_FALSE(fd);
  EXPECT_TRUE(UniqueFd().close());
}

TEST_F(FdTest, OpenedDescriptorsAreCloseOnExecAndFailuresNameThePath) {
  UniqueFd fd = open_rw("a");
  EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  const auto missing = open_read(dir_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "open " + (dir_ / "missing").string() + ": No such file or directory (os error 2)");
}

TEST_F(FdTest, PositionedIoReadsShortOnlyAtTheEnd) {
  UniqueFd fd = open_rw("a");
  const std::vector<std::uint8_t> bytes{1, 2, 3, 4, 5};
  ASSERT_TRUE(fd.write_at(2, bytes));
  // Writing 5 bytes at offset 2 makes the size 7, and the gap of 2 reads back as zeros.
  EXPECT_EQ(fd.size().value(), 7u);
  std::vector<std::uint8_t> out(10, 0xFF);
  EXPECT_EQ(fd.read_at(0, out).value(), 7u);
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 7), (std::vector<std::uint8_t>{0, 0, 1, 2, 3, 4, 5}));
  ASSERT_TRUE(fd.truncate(3));
  ASSERT_TRUE(fd.sync_data());
  // Cut to 3 bytes, the file has 2 left from offset 1; offset 9 lies past the end and gives 0
  // without an error.
  EXPECT_EQ(fd.read_at(1, out).value(), 2u);
  EXPECT_EQ(fd.read_at(9, out).value(), 0u);
}

TEST_F(FdTest, TemporaryFilesAreExclusiveBesideEachOther) {
  ::umask(022);
  auto a = create_temporary_file(dir_, 0640).value();
  auto b = create_temporary_file(dir_, 0640).value();
  EXPECT_NE(a.path, b.path);
  EXPECT_EQ(a.path.parent_path(), dir_);
  EXPECT_TRUE(a.path.filename().string().starts_with(".tmp"));
  EXPECT_EQ(a.path.filename().string().size(), 10u);
  struct stat st {};
  ASSERT_EQ(::fstat(a.file.get(), &st), 0);
  // The mask 022 takes no bit from 0640, so the mode arrives whole.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_NE(::fcntl(a.file.get(), F_GETFD) & FD_CLOEXEC, 0);

  const auto missing = create_temporary_file(dir_ / "missing", 0600);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_error(), ENOENT);
  EXPECT_TRUE(missing.error().to_string().starts_with("create " + (dir_ / "missing").string() + "/.tmp"));
}

TEST_F(FdTest, SyncDirectoryNamesAMissingDirectory) {
  EXPECT_TRUE(sync_directory(dir_));
  EXPECT_TRUE(sync_directory(""));  // the current directory
  const Status missing = sync_directory(dir_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "open directory " + (dir_ / "missing").string() + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace ostrel::sys
