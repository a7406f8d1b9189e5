/*
 * Compares an index of a replica directory, `txf_entries`, with a direct read of the same
 * directory, `read_txf_entries`. Changes are made with ordinary filesystem calls, so the index has
 * to learn of them from the kernel. `txf_directory_reads` counts the index's directory reads; the
 * tests save it before a query and compare afterwards, which shows whether the index followed the
 * changes or started over. The steps of the first test build on one another and must run in order.
 */
#include "walship/internal/replica_index.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "support/temp_dir.hpp"
#include "walship/storage.hpp"

namespace ostrel::walship::internal {
namespace {

namespace fs = std::filesystem;
using Found = std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>>;

// Makes two results comparable whatever order they list entries in. An error becomes one row
// holding its text, so a failure differs from an empty list, and two failures are equal if their
// messages are.
Found sorted(const Result<std::vector<TxfEntry>>& entries) {
  Found out;
  if (!entries) return {{0, 0, "error: " + entries.error().to_string()}};
  for (const TxfEntry& e : *entries) out.emplace_back(e.first, e.last, e.name);
  std::sort(out.begin(), out.end());
  return out;
}

void touch(const fs::path& path) { std::ofstream(path) << "x"; }

// After every change, made behind the index's back, the index answers what
// reading the directory answers, for a window and for everything.
TEST(ReplicaIndex, AnswersWhatReadingTheDirectoryWouldAfterEveryChange) {
  const testing::TempDir tmp("replica-index");
  const fs::path root = tmp.path() / "replica";
  const fs::path dir = root / "txf" / "0";
  // Under the same temporary directory as the replica, so the renames below stay within one
  // filesystem.
  const fs::path elsewhere = tmp.path() / "elsewhere";
  fs::create_directories(elsewhere);
  auto name = [](std::uint64_t first, std::uint64_t last) { return txf_file_name(first, last); };

  // Whether the step leaves the same directory in place, which the index
  // then follows without reading it again.
  const std::vector<std::tuple<std::string, bool, std::function<void()>>> steps = {
      {"no directory yet", false, [] {}},
      {"an empty directory", false, [&] { fs::create_directories(dir); }},
      {"files, names that are not TXF names and a directory", true,
       [&] {
         // The last entry has a well-formed name but is a directory, so the name alone does not
         // settle how it is treated; both readings must agree.
         for (std::uint64_t i = 1; i <= 5; ++i) touch(dir / name(i, i));
         touch(dir / ".tmpAb12Cd");
         touch(dir / (name(6, 6) + "~"));
         touch(dir / "0000000000000007-0000000000000007.TXF");
         fs::create_directory(dir / name(8, 9));
       }},
      {"a temporary file renamed into place", true, [&] {
         touch(dir / ".tmpZz99Yy");
         fs::rename(dir / ".tmpZz99Yy", dir / name(10, 12));
       }},
      {"removals", true, [&] {
         fs::remove(dir / name(2, 2));
         fs::remove(dir / name(8, 9));
       }},
      {"moved out of and into the directory", true, [&] {
         fs::rename(dir / name(3, 3), elsewhere / name(3, 3));
         touch(elsewhere / name(13, 13));
         fs::rename(elsewhere / name(13, 13), dir / name(13, 13));
       }},
      {"a rename over an existing file and a hard link", true, [&] {
         // The rename replaces a name that is already listed, and a duplicate would show up in the
         // comparison. The hard link adds a name without any file being written.
         touch(elsewhere / "replacement");
         fs::rename(elsewhere / "replacement", dir / name(4, 4));
         fs::create_hard_link(dir / name(4, 4), dir / name(14, 14));
       }},
      {"an upper-case twin of a name", true, [&] { touch(dir / "000000000000000A-000000000000000a.txf"); }},
      {"the directory removed", false, [&] { fs::remove_all(dir); }},
      {"the directory made again", false, [&] {
         // Same path, but a new directory: a watch on the removed one reports nothing about it.
         fs::create_directories(dir);
         touch(dir / name(20, 21));
       }},
      {"an ancestor moved away and another put in its place", false, [&] {
         // The old directory lives on under another name and gets a file of its own afterwards. An
         // index still following it would list 31 instead of 30.
         fs::rename(root, tmp.path() / "old-replica");
         fs::create_directories(dir);
         touch(dir / name(30, 30));
         touch(tmp.path() / "old-replica" / "txf" / "0" / name(31, 31));
       }},
      {"a file where the directory was", false, [&] {
         // Has to be the last step: the error check after the loop needs a plain file at `dir`.
         fs::remove_all(dir);
         touch(dir);
       }},
  };
  for (const auto& [what, followed, change] : steps) {
    change();
    // Taken after the change and before the queries, so the difference covers the three windows
    // below. The direct reads must not count, or the check for followed steps would fail.
    const std::uint64_t reads = txf_directory_reads();
    // Windows exclude `after` and include `upto`: everything, a middle part whose upper end
    // matters once 10-12 and 13-13 exist, and the empty range (12, 12].
    for (const auto& [after, upto] : {std::pair<std::uint64_t, std::uint64_t>{0, ~0ULL}, {3, 13}, {12, 12}}) {
      EXPECT_EQ(sorted(txf_entries(dir, after, upto)), sorted(read_txf_entries(dir, after, upto)))
          << what << ", window (" << after << ", " << upto << "]";
    }
    if (followed) {
      EXPECT_EQ(txf_directory_reads(), reads) << what;
    }
  }
  const Result<std::vector<TxfEntry>> refused = txf_entries(dir, 0, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "read directory " + dir.string() + ": Not a directory (os error 20)");
}

// More changes than the kernel queues: the index finds it lost track and
// reads the directory again.
TEST(ReplicaIndex, ReadsTheDirectoryAgainAfterMissingChanges) {
  const testing::TempDir tmp("replica-index");
  const fs::path dir = tmp.path() / "txf" / "0";
  fs::create_directories(dir);
  // This first query makes the index start following the directory while it is empty; otherwise
  // the later query would be a first read and prove nothing about lost changes.
  ASSERT_TRUE(sorted(txf_entries(dir, 0, ~0ULL)).empty());
  const std::uint64_t reads = txf_directory_reads();
  std::uint64_t queued = 16384;
  if (std::ifstream limit("/proc/sys/fs/inotify/max_queued_events"); limit) limit >> queued;
  if (queued > 100000) GTEST_SKIP() << "the kernel queues " << queued << " events; too many to overflow here";
  // Creating a file queues at least one event, and no query drains the queue meanwhile. With a
  // limit of 16384, 16400 files overflow it.
  for (std::uint64_t i = 1; i <= queued + 16; ++i) {
    const int fd = ::open((dir / txf_file_name(i, i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  // Asks for the files created last, whose events are the ones that found the queue full: 16385 to
  // 16400 for a limit of 16384.
  const Found found = sorted(txf_entries(dir, queued, ~0ULL));
  ASSERT_EQ(found.size(), 16u);
  EXPECT_EQ(std::get<0>(found.front()), queued + 1);
  EXPECT_EQ(txf_directory_reads(), reads + 1);
  EXPECT_EQ(sorted(txf_entries(dir, 0, ~0ULL)).size(), queued + 16);
  // The one fresh read repaired the index, so the query for everything needs no second.
  EXPECT_EQ(txf_directory_reads(), reads + 1);
}

}  // namespace
}  // namespace ostrel::walship::internal
