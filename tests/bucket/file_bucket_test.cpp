/*
 * Runs the shared bucket contract against the directory-backed bucket, then checks what is
 * particular to it: the file layout, key rules, damaged files, listing, permissions and locking.
 * The single-process tests work through bucket_ and inspect or forge files under root_ directly,
 * which ties them to the on-disk format. The last tests start helper processes on the same
 * directory, to show that locking and replacement hold between processes and when a writer is
 * killed in the middle of its work.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "bucket/file/file_bucket.hpp"
#include "bucket_contract.hpp"
#include "race_content.hpp"
#include "support/subprocess.hpp"

namespace ostrel::bucket {
namespace {

namespace fs = std::filesystem;
using contract::BucketContract;
using contract::BucketFactory;

INSTANTIATE_TEST_SUITE_P(File, BucketContract,
                         ::testing::Values(BucketFactory{"file",
                                                         [](const fs::path& scratch) {
                                                           // The bucket gets a subdirectory that does not exist
                                                           // yet, so the contract tests also depend on create
                                                           // making its root.
                                                           return std::shared_ptr<Bucket>(
                                                               FileBucket::create(scratch / "bucket").value());
                                                         }}),
                         [](const auto& info) { return info.param.name; });

// A file that cannot be opened reads as an empty string, so comparisons with non-empty content
// fail instead of throwing.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Goes round the bucket: no lock, no header and no generation check. Tests use it to forge files
// the bucket would not write itself.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The generation as 8 bytes, most significant first, as it stands at the start of an object file.
// For 258 the shifts by 8 and 0 give the last two bytes 1 and 2, and the six before them are zero.
std::string header(std::int64_t generation) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>(static_cast<std::uint64_t>(generation) >> (56 - 8 * i));
  return out;
}

class FileBucketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device device;
    dir_ = fs::temp_directory_path() / ("ostrel-file-bucket-" + std::to_string(::getpid()) + "-" + std::to_string(device()));
    // Two directory levels are missing here, and create must make both.
    bucket_ = FileBucket::create(dir_ / "nested" / "root").value();
    // Taken from the bucket rather than from dir_, since the bucket resolves its root and the
    // temporary directory may itself be reached through a link.
    root_ = bucket_->root();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return runtime_.block_on(std::move(work));
  }
  Result<bool> cas(const std::string& key, std::optional<std::int64_t> expected, std::string_view bytes) {
    return run(bucket_->compare_and_swap(key, expected, Bytes::copy_of(bytes)));
  }

  async::Runtime runtime_{async::RuntimeOptions{.io_threads = 2, .blocking_threads = 8}};
  fs::path dir_;
  fs::path root_;
  std::shared_ptr<FileBucket> bucket_;
};

TEST_F(FileBucketTest, ConstructionCreatesAndCanonicalisesTheRoot) {
  EXPECT_TRUE(fs::is_directory(root_));
  EXPECT_TRUE(root_.is_absolute());
  // A "." in the path must resolve to the same root, while a path that names a regular file is
  // refused below.
  auto again = FileBucket::create(dir_ / "nested" / "." / "root");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->root(), root_);
  write_file(dir_ / "plain", "x");
  EXPECT_FALSE(FileBucket::create(dir_ / "plain"));
}

TEST_F(FileBucketTest, ObjectFileLayoutAndLockFile) {
  ASSERT_EQ(cas("a/b", std::nullopt, "hello"), true);
  EXPECT_TRUE(fs::is_directory(root_ / "a"));
  // An object file is the header followed directly by the bytes. Generations start at 1 and grow
  // by one with each write, which the general contract does not promise.
  EXPECT_EQ(read_file(root_ / "a" / "b"), header(1) + "hello");
  EXPECT_TRUE(fs::is_regular_file(root_ / "a" / ".b.lock"));
  EXPECT_EQ(fs::file_size(root_ / "a" / ".b.lock"), 0u);
  // The lock file lies beside the object but must not appear as a key.
  EXPECT_EQ(run(bucket_->list("a")).value(), std::vector<std::string>{"a/b"});

  EXPECT_EQ(cas("a/b", std::nullopt, "x"), false);
  ASSERT_EQ(cas("a/b", 1, "world"), true);
  EXPECT_EQ(read_file(root_ / "a" / "b"), header(2) + "world");
  EXPECT_EQ(cas("a/b", 1, "again"), false);

  // A refused write to a missing object still leaves its directory and lock file behind, but no
  // object file.
  EXPECT_EQ(cas("c/d", 5, "x"), false);
  EXPECT_TRUE(fs::is_directory(root_ / "c"));
  EXPECT_TRUE(fs::exists(root_ / "c" / ".d.lock"));
  EXPECT_FALSE(fs::exists(root_ / "c" / "d"));
}

TEST_F(FileBucketTest, KeysThatCannotNameAnObjectAreRejected) {
  // The length is given because the constructor would otherwise stop at the embedded zero byte and
  // produce the valid key "a/b".
  const std::string nul_key("a/b\0c", 5);
  // These are empty, absolute or unfinished paths, empty or dot components, a backslash and a zero
  // byte. Names with a leading dot are refused too, which keeps keys apart from lock files such as
  // ".b.lock".
  for (const std::string& key : {std::string(""), std::string("/a"), std::string("a/"), std::string("a//b"),
                                 std::string("."), std::string("a/.."), std::string("../a"), std::string("a/.hidden"),
                                 std::string("a\\b"), nul_key}) {
    // A success becomes a marker text, so an accepted key fails the comparison with a readable
    // message.
    auto error_of = [](const auto& result) { return result ? std::string("<success>") : result.error().to_string(); };
    EXPECT_EQ(error_of(run(bucket_->get(key))), "invalid bucket object path") << "get " << key;
    EXPECT_EQ(error_of(run(bucket_->range(key, 0, 0))), "invalid bucket object path") << "range " << key;
    EXPECT_EQ(error_of(cas(key, std::nullopt, "x")), "invalid bucket object path") << "write " << key;
    // A write after a read, with the bad key read (the judge is not asked)
    // or written (after the judge).
    int judged = 0;
    Bucket::Judge judge = [&judged](const std::optional<BucketObject>&) -> Status {
      ++judged;
      return {};
    };
    // The judge is passed by copy to both calls, but the copies count into the same variable, so
    // judged runs on from 0 to 1.
    EXPECT_EQ(error_of(run(bucket_->read_then_compare_and_swap(key, judge, "a/w", std::nullopt, Bytes::copy_of("x")))),
              "invalid bucket object path")
        << "read before a write " << key;
    EXPECT_EQ(judged, 0);
    EXPECT_EQ(error_of(run(bucket_->read_then_compare_and_swap("a/r", judge, key, std::nullopt, Bytes::copy_of("x")))),
              "invalid bucket object path")
        << "write after a read " << key;
    EXPECT_EQ(judged, 1);
  }
  EXPECT_EQ(cas("dir/state.v1/12.json", std::nullopt, "x"), true) << "dots inside a component are fine";
  // Neither the refused keys nor the read of "a/r" may create a directory as a side effect.
  EXPECT_FALSE(fs::exists(root_ / "a"));
}

TEST_F(FileBucketTest, ShortHeadersAreIncompleteObjects) {
  // Five bytes are less than the 8-byte header, so there is no generation to read.
  write_file(root_ / "short", "12345");
  auto got = run(bucket_->get("short"));
  ASSERT_FALSE(got);
  // Only the first context is compared, which leaves room for further detail in the error.
  EXPECT_EQ(got.error().contexts().front(), "incomplete bucket object");
  auto ranged = run(bucket_->range("short", 0, 0));
  ASSERT_FALSE(ranged);
  EXPECT_EQ(ranged.error().contexts().front(), "incomplete bucket object");
  auto written = cas("short", 1, "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().contexts().front(), "incomplete bucket object");
  // A damaged object is not overwritten, whatever generation the caller expects.
  EXPECT_EQ(read_file(root_ / "short"), "12345");

  // A header with nothing after it is a complete, empty object, unlike the short file above.
  write_file(root_ / "empty", header(3));
  auto empty = run(bucket_->get("empty"));
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_TRUE((*empty)->bytes.empty());
  EXPECT_EQ((*empty)->generation, 3);
  auto zero = run(bucket_->range("empty", 0, 0));
  ASSERT_TRUE(zero && zero->has_value());
  EXPECT_TRUE((*zero)->bytes.empty());
  auto one = run(bucket_->range("empty", 0, 1));
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().to_string(), "incomplete object range");
}

TEST_F(FileBucketTest, RangeOffsetOverflowAndGenerationOverflow) {
  ASSERT_EQ(cas("obj", std::nullopt, "abc"), true);
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Adding the 8 header bytes to max - 7 gives exactly 2^64, which wraps to 0. Unchecked, such a
  // read would land at the start of the file.
  for (std::uint64_t offset : {max, max - 7}) {
    auto r = run(bucket_->range("obj", offset, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "range overflow");
  }
  // Offset 4 lies past the 3-byte object but overflows nothing, so it gets the ordinary range
  // error.
  auto past = run(bucket_->range("obj", 4, 1));
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().to_string(), "incomplete object range");

  const std::int64_t top = std::numeric_limits<std::int64_t>::max();
  write_file(root_ / "top", header(top) + "old");
  // The expected generation is right, yet it has no successor. That is an error rather than false,
  // and the stored file stays as it was.
  auto over = cas("top", top, "new");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), "bucket generation overflow");
  EXPECT_EQ(read_file(root_ / "top"), header(top) + "old");
  ASSERT_EQ(cas("below", std::nullopt, "x"), true);
  // One below the maximum still has a successor, so this write succeeds and reaches the last
  // possible generation.
  write_file(root_ / "below", header(top - 1) + "x");
  EXPECT_EQ(cas("below", top - 1, "y"), true);
  EXPECT_EQ(read_file(root_ / "below"), header(top) + "y");
}

TEST_F(FileBucketTest, ListSkipsHiddenEntriesAndLinksAndSorts) {
  for (const char* key : {"z", "m/2", "m/10", "b/a/c"}) ASSERT_EQ(cas(key, std::nullopt, key), true);
  write_file(root_ / "m" / ".2.AbC123", "stray temporary file");
  write_file(root_ / ".hidden" / "inside", "x");
  fs::create_directories(root_ / "emptydir");
  fs::create_symlink(root_ / "z", root_ / "link");
  fs::create_directory_symlink(root_ / "m", root_ / "dirlink");
  // The name has four bytes and the last is not valid UTF-8. The listing shows U+FFFD in its
  // place, the bytes EF BF BD, instead of failing or dropping the entry.
  write_file(root_ / std::string("bad\xff", 4), header(1));
  auto keys = run(bucket_->list(""));
  ASSERT_TRUE(keys) << keys.error().to_string();
  // Sorted by bytes, not by number: "m/10" comes before "m/2". Both links are skipped, so neither
  // "link" nor the objects below "dirlink" appear a second time.
  EXPECT_EQ(*keys, (std::vector<std::string>{"b/a/c", "bad\xEF\xBF\xBD", "m/10", "m/2", "z"}));
}

TEST_F(FileBucketTest, ReplacementKeepsTheObjectsPermissions) {
  ASSERT_EQ(cas("perm", std::nullopt, "one"), true);
  ASSERT_EQ(::chmod((root_ / "perm").c_str(), 0640), 0);
  ASSERT_EQ(cas("perm", 1, "two"), true);
  struct stat st;
  ASSERT_EQ(::stat((root_ / "perm").c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits. A new file put in place of the old
  // one would not have them unless they were carried over.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(FileBucketTest, LockOfOneKeyBlocksOnlyThatKeyAcrossThreads) {
  ASSERT_EQ(cas("d/held", std::nullopt, "x"), true);
  // Another open file description of the same lock file: flock excludes it
  // even inside this process.
  int fd = ::open((root_ / "d" / ".held.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // Runs on its own thread because it has to wait for the lock held here.
  auto blocked = std::async(std::launch::async, [&] { return cas("d/held", 1, "y"); });
  EXPECT_EQ(cas("d/free", std::nullopt, "z"), true) << "another key of the same directory does not wait";
  // A timeout means the write is still waiting after 300 ms, and the file must be unchanged until
  // then.
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(read_file(root_ / "d" / "held"), header(1) + "x");
  ::close(fd);
  // Closing the descriptor released the lock. The waiting write then finds generation 1 as
  // expected and stores generation 2.
  EXPECT_EQ(blocked.get(), true);
  EXPECT_EQ(read_file(root_ / "d" / "held"), header(2) + "y");
}

// ---- Several processes ------------------------------------------------------

class FileBucketProcesses : public FileBucketTest {
 protected:
  // Builds the command line of the helper program, with its path first. The environment entry
  // turns off leak checking in the child, which only matters in a build with AddressSanitizer.
  testing::SubprocessOptions helper(std::vector<std::string> args) {
    testing::SubprocessOptions options;
    options.argv = {BUCKET_HELPER};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env["ASAN_OPTIONS"] = "detect_leaks=0";
    return options;
  }
};

TEST_F(FileBucketProcesses, RacingProcessesWinEachGenerationExactlyOnce) {
  constexpr int kProcesses = 6;
  constexpr std::int64_t kTarget = 120;
  const std::string key = "ostrel/v3/race/object.json";
  // Writer 0 stores generation 1 before the children, numbered from 1, start. The content is made
  // for that generation because the children check the two against each other.
  ASSERT_EQ(run(bucket_->compare_and_swap(key, std::nullopt, Bytes::copy_of(race::content(0, 1, 8192)))), true);
  std::vector<std::unique_ptr<testing::Subprocess>> children;
  for (int i = 1; i <= kProcesses; ++i) {
    children.push_back(std::make_unique<testing::Subprocess>(
        helper({"race", root_.string(), key, std::to_string(kTarget), std::to_string(i), "8192"})));
  }
  std::map<std::int64_t, int> wins;
  std::map<int, int> per_process;
  // The children already run side by side; waiting for them in turn only collects their exit codes
  // and output.
  for (int i = 0; i < kProcesses; ++i) {
    auto status = children[static_cast<std::size_t>(i)]->wait(std::chrono::seconds(120));
    ASSERT_EQ(status, 0) << children[static_cast<std::size_t>(i)]->err();
    std::istringstream lines(children[static_cast<std::size_t>(i)]->out());
    std::string word;
    long long generation = 0;
    while (lines >> word >> generation) {
      // A helper that reads an inconsistent object prints "torn" but still exits with 0, so it is
      // caught here and not by the status check.
      ASSERT_EQ(word, "win") << "process " << i + 1 << " saw " << word << " " << generation;
      ++wins[generation];
      ++per_process[i + 1];
    }
  }
  // Generation 1 was stored beforehand, so 2 to 120 leave 119 wins. Since no generation may be won
  // twice, the counts are then checked one by one.
  ASSERT_EQ(wins.size(), static_cast<std::size_t>(kTarget - 1));
  for (std::int64_t g = 2; g <= kTarget; ++g) EXPECT_EQ(wins[g], 1) << "generation " << g;
  auto final_object = run(bucket_->get(key));
  ASSERT_TRUE(final_object && final_object->has_value());
  EXPECT_EQ((*final_object)->generation, kTarget);
  EXPECT_TRUE(race::check((*final_object)->bytes.view(), kTarget));
  EXPECT_GE(per_process.size(), 2u) << "the processes should have contended";
}

// Each round kills a writer at a random moment, checks that the object is whole, and lets a new
// process write the next generation.
TEST_F(FileBucketProcesses, KilledWriterLeavesOldOrNewObjectAndNoStuckLock) {
  const std::string key = "crash/object";
  std::mt19937 rng(12345);
  std::int64_t last_generation = 0;
  for (int round = 0; round < 6; ++round) {
    // Objects of 4 MiB (4 << 20 bytes) make a write last long enough for the kill to fall inside
    // one.
    testing::Subprocess writer(helper({"writer", root_.string(), key, std::to_string(4 << 20)}));
    // "ready" comes after the first finished write, so even the first round has an object to read.
    ASSERT_TRUE(writer.wait_for_output("ready")) << writer.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 40)(rng)));
    writer.signal(SIGKILL);
    // A process ended by a signal is reported as 128 plus its number, here 137.
    ASSERT_EQ(writer.wait(), 128 + SIGKILL);

    auto object = file_bucket::get(root_, key);
    ASSERT_TRUE(object && object->has_value()) << "round " << round;
    EXPECT_GE((*object)->generation, last_generation);
    EXPECT_TRUE(race::check((*object)->bytes.view(), (*object)->generation))
        << "round " << round << ": torn object at generation " << (*object)->generation;
    last_generation = (*object)->generation;

    auto keys = file_bucket::list(root_, "");
    ASSERT_TRUE(keys);
    EXPECT_EQ(*keys, std::vector<std::string>{key}) << "stray temporary files are not listed";

    // The system drops a file lock when its holder dies. If one did stay behind, the 30 second
    // limit would turn the wait into a failure.
    testing::Subprocess next(helper({"once", root_.string(), key}));
    ASSERT_EQ(next.wait(std::chrono::seconds(30)), 0) << "the killed writer's lock must not block: " << next.err();
    EXPECT_EQ(next.out(), "ok " + std::to_string(last_generation + 1) + "\n");
    // Counts the write just made by the second helper, so the next round may not find anything
    // older.
    last_generation += 1;
  }
}

}  // namespace
}  // namespace ostrel::bucket
