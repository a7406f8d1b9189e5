/*
 * Checks the path payload bytes take from single writes to one finished, readable value. A spool
 * gathers writes in memory, moves all of them to a temporary file once they pass the memory limit,
 * and is consumed by finish, whose result then keeps the file alive. The writer tests put a
 * staging buffer in front of that and go through feed, which runs the coroutines and reports how
 * often work crossed to the blocking pool. Test data comes from seeded patterns, so a test can
 * rebuild what it wrote and compare. The remaining tests cover chunked reading with seeks, text
 * lengths and JSON output.
 */
#include "payload/spool.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace ostrel::payload {
namespace {

// Any stat failure counts as absent, not just a missing file.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The generator's sequence is fixed by the standard, so equal size and seed give equal bytes on
// every run, and a test can recreate a chunk instead of keeping it.
std::vector<std::byte> pattern(std::size_t size, unsigned seed) {
  std::vector<std::byte> bytes(size);
  std::mt19937 rng(seed);
  for (auto& b : bytes) b = static_cast<std::byte>(rng());
  return bytes;
}

TEST(SpoolTest, StaysInMemoryUpToTheLimitThenSpillsEverything) {
  Spool spool;
  // Exactly the memory limit, so this write still stays in memory and the single byte after it
  // causes the spill.
  auto first = pattern(65536, 1);
  ASSERT_EQ(spool.write(first).value(), 65536u);
  EXPECT_FALSE(spool.spilled());
  ASSERT_TRUE(spool.write(std::string_view("z")));
  ASSERT_TRUE(spool.spilled());
  EXPECT_EQ(spool.written(), 65537u);
  EXPECT_EQ(std::filesystem::path(spool.temp_path()).filename().string().rfind(".tmp", 0), 0u);
  // The file must hold the 65536 earlier bytes as well as the new one, and must do so before
  // finish is called.
  EXPECT_EQ(std::filesystem::file_size(spool.temp_path()), 65537u);
  auto bytes = std::move(spool).finish().value();
  ASSERT_EQ(bytes.size(), 65537u);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), bytes.data()));
  EXPECT_EQ(bytes.view().back(), 'z');
}

TEST(SpoolTest, ALargeFirstWriteGoesStraightToTheFile) {
  Spool spool;
  ASSERT_TRUE(spool.write(pattern(100000, 2)));
  EXPECT_TRUE(spool.spilled());
}

TEST(SpoolTest, EmptyAndSmallSpoolsFinishInMemory) {
  // finish is called on an rvalue because it consumes the spool; named spools need std::move for
  // it.
  EXPECT_EQ(Spool().finish().value().size(), 0u);
  Spool spool;
  ASSERT_TRUE(spool.write(std::string_view("hello")));
  auto bytes = std::move(spool).finish().value();
  EXPECT_EQ(bytes.view(), "hello");
  EXPECT_EQ(bytes.file_path(), nullptr);
}

TEST(SpoolTest, ThreeMebibytesRoundTripAndTheFileGoesWithTheLastReader) {
  const auto payload = pattern(3 << 20, 3);
  Spool spool;
  // Uneven chunks, as a network stream delivers them.
  for (std::size_t offset = 0; offset < payload.size();) {
    // 3145728 bytes make 44 chunks of 70001 and a last one of 65684. The first chunk alone is past
    // the memory limit, so the later ones are appended to the file.
    const std::size_t n = std::min<std::size_t>(70001, payload.size() - offset);
    ASSERT_TRUE(spool.write(std::span(payload).subspan(offset, n)));
    offset += n;
  }
  // Copied now, because finish consumes the spool while the path is needed up to the last check.
  const std::string path = spool.temp_path();
  ASSERT_TRUE(exists(path));
  auto bytes = std::move(spool).finish().value();
  ASSERT_NE(bytes.file_path(), nullptr);
  EXPECT_EQ(*bytes.file_path(), path);
  ASSERT_EQ(bytes.size(), payload.size());
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), bytes.data()));

  // The length is cut to what is left: 100 bytes are asked for, 10 remain.
  Bytes tail = bytes.slice(payload.size() - 10, 100);
  EXPECT_EQ(tail.size(), 10u);
  // Drops the first of two holders. The file may go only when the slice is released too.
  bytes = Bytes();
  EXPECT_TRUE(exists(path)) << "a slice still holds the file";
  EXPECT_TRUE(std::equal(payload.end() - 10, payload.end(), tail.data()));
  tail = Bytes();
  EXPECT_FALSE(exists(path));
}

TEST(SpoolTest, DroppingASpilledSpoolDeletesItsFile) {
  std::string path;
  {
    Spool spool;
    ASSERT_TRUE(spool.write(pattern(70000, 4)));
    path = spool.temp_path();
    ASSERT_TRUE(exists(path));
    // Moving hands the file over under the same path, and it must be gone once both objects have
    // left the block.
    Spool moved = std::move(spool);
    EXPECT_EQ(moved.temp_path(), path);
  }
  EXPECT_FALSE(exists(path));
}

TEST(SpoolTest, TheSizeLimitIsInclusive) {
  // The zeros are a hole in the temporary file, so reaching 2 GiB is cheap.
  Spool spool;
  ASSERT_TRUE(spool.write(std::string_view("head")));
  // 4 + (limit - 4) is exactly the limit, the largest total that is accepted. One more byte is
  // refused and leaves the count unchanged.
  ASSERT_TRUE(spool.write_zeros(Spool::kSizeLimit - 4));
  EXPECT_EQ(spool.written(), Spool::kSizeLimit);

  auto over = spool.write(std::string_view("x"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), "temporary storage object exceeds 2 GiB");
  EXPECT_EQ(over.error().kind(), ErrorKind::other);
  EXPECT_EQ(spool.written(), Spool::kSizeLimit);
  EXPECT_TRUE(spool.write(std::string_view("")));  // an empty write still fits

  auto bytes = std::move(spool).finish().value();
  ASSERT_EQ(bytes.size(), Spool::kSizeLimit);
  EXPECT_EQ(bytes.view().substr(0, 4), "head");
  EXPECT_EQ(bytes.view().back(), '\0');
}

TEST(SpoolTest, AnOversizedFirstWriteFailsWithoutTouchingTheSpool) {
  Spool spool;
  ASSERT_TRUE(spool.write(std::string_view("abc")));
  // 3 + (limit - 2) is one byte over. The refusal has to come before the spill, so the spool is
  // still in memory with its 3 bytes.
  auto over = spool.write_zeros(Spool::kSizeLimit - 2);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), "temporary storage object exceeds 2 GiB");
  EXPECT_FALSE(spool.spilled());
  EXPECT_EQ(spool.written(), 3u);
  // Added to the 3 bytes already held, this wraps around to 2 in 64 bits, so a plain check of the
  // sum against the limit would let it through.
  auto overflow = spool.write_zeros(~std::uint64_t{0});
  ASSERT_FALSE(overflow);
  EXPECT_EQ(std::move(spool).finish().value().view(), "abc");
}

TEST(UploadSourceTest, ChunksAndSeeks) {
  auto payload = pattern(600000, 5);
  UploadSource source(Bytes::from_vector(payload));
  EXPECT_EQ(source.size(), 600000u);
  std::vector<std::size_t> sizes;
  while (auto chunk = source.next_chunk()) sizes.push_back(chunk->size());
  // Two full chunks make 524288 bytes, which leaves 75712 of the 600000.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{262144, 262144, 75712}));

  // Seeking works after the source has run out. From here 337856 bytes remain: one full chunk and
  // the same short one, while size keeps reporting the whole object.
  ASSERT_TRUE(source.seek(262144));
  sizes.clear();
  while (auto chunk = source.next_chunk()) sizes.push_back(chunk->size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{262144, 75712}));
  EXPECT_EQ(source.size(), 600000u);

  auto bad = source.seek(600001);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "upload seek exceeds object");
  // The end itself is a valid position that yields no chunk; only going beyond it is an error.
  ASSERT_TRUE(source.seek(600000));
  EXPECT_FALSE(source.next_chunk());
}

TEST(ValidatedTextTest, ChecksUtf8AndAddsLengths) {
  EXPECT_FALSE(ValidatedText::from_string("bad \xff"));
  auto a = ValidatedText::from_string("h\xc3\xa9").value();
  auto b = ValidatedText::from_string("llo").value();
  EXPECT_EQ(a.as_str(), "h\xc3\xa9");
  std::vector<ValidatedText> list = {a, b};
  // Lengths are in bytes: the accented letter takes two, so the sum is 3 + 3 = 6, although there
  // are only 5 characters.
  EXPECT_EQ(ValidatedText::total_length(list), 6u);
}

}  // namespace
}  // namespace ostrel::payload

namespace ostrel::payload {
namespace {

// Pushes one pattern per size and finishes. pushed_crossings is updated after each push, crossings
// once before finish, with one added if finishing needs the file; an empty list leaves
// pushed_crossings untouched.
Result<Bytes> feed(std::vector<std::size_t> chunk_sizes, std::size_t* crossings, std::size_t* pushed_crossings) {
  boost::asio::io_context io;
  // Takes its inputs as parameters, which are copied into the coroutine frame, whereas captures
  // would stay in the lambda object.
  auto run = [](std::vector<std::size_t> sizes, std::size_t* crossings,
                std::size_t* pushed) -> boost::asio::awaitable<Result<Bytes>> {
    SpoolWriter writer;
    unsigned seed = 10;
    for (std::size_t size : sizes) {
      // push consumes the writer and hands it back in the result, so after a failure there is none
      // left to finish. Seeds count up from 10, one per chunk.
      auto next = co_await SpoolWriter::push(std::move(writer), Bytes::from_vector(pattern(size, seed++)));
      if (!next) co_return std::unexpected(std::move(next).error());
      writer = std::move(*next);
      *pushed = writer.blocking_writes();
      // EXPECT is needed here, since ASSERT contains a plain return, which a coroutine does not
      // allow.
      EXPECT_LE(writer.staging_capacity(), SpoolWriter::kStagingSize);
    }
    *crossings = writer.blocking_writes() + (writer.finishes_in_memory() ? 0 : 1);
    co_return co_await SpoolWriter::finish(std::move(writer));
  };
  auto future = boost::asio::co_spawn(io, run(std::move(chunk_sizes), crossings, pushed_crossings),
                                      boost::asio::use_future);
  // Has to run before get: this thread does the work, so waiting on the future first would block
  // forever.
  io.run();
  return future.get();
}

TEST(SpoolWriterTest, CrossesToTheBlockingPoolPerFullStaging) {
  std::size_t crossings = 0;
  std::size_t pushed = 0;
  auto two_halves = feed({131072}, &crossings, &pushed);
  ASSERT_TRUE(two_halves);
  EXPECT_EQ(pushed, 0u);
  // The second chunk brings the staged bytes to 262144, which fills the staging buffer and
  // triggers the write.
  auto full = feed({131072, 131072}, &crossings, &pushed);
  ASSERT_TRUE(full);
  EXPECT_EQ(pushed, 1u) << "one blocking write, after the second chunk";
  auto more = feed({131072, 131072, 10}, &crossings, &pushed);
  ASSERT_TRUE(more);
  EXPECT_EQ(pushed, 1u);
  EXPECT_EQ(crossings, 2u) << "the last 10 bytes are written at finish";
  EXPECT_EQ(more->size(), 262154u);
  // Seed 10 is the one feed gives to its first chunk.
  auto expected = pattern(131072, 10);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), more->data()));
  EXPECT_NE(more->file_path(), nullptr);
}

TEST(SpoolWriterTest, SmallStreamsStayInMemory) {
  std::size_t crossings = 0;
  std::size_t pushed = 0;
  auto small = feed({10, 20}, &crossings, &pushed);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->size(), 30u);
  EXPECT_EQ(small->file_path(), nullptr);
  EXPECT_EQ(crossings, 0u) << "a stream within the memory limit never reaches the blocking pool";
  auto at_limit = feed({Spool::kMemoryLimit / 2, Spool::kMemoryLimit / 2}, &crossings, &pushed);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->size(), Spool::kMemoryLimit);
  EXPECT_EQ(at_limit->file_path(), nullptr);
  EXPECT_EQ(crossings, 0u);
  // One byte past the memory limit but far from filling the staging buffer, so the single crossing
  // is the one at finish.
  auto past_limit = feed({Spool::kMemoryLimit / 2, Spool::kMemoryLimit / 2 + 1}, &crossings, &pushed);
  ASSERT_TRUE(past_limit);
  EXPECT_NE(past_limit->file_path(), nullptr);
  EXPECT_EQ(crossings, 1u);
  auto empty = feed({}, &crossings, &pushed);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(crossings, 0u);
}

TEST(SpoolTest, FromJson) {
  auto bytes = Spool::from_json(std::vector<std::string>{"a", "b\n"});
  ASSERT_TRUE(bytes);
  // In the raw string \n is a backslash and an n, the JSON escape and not a line break.
  EXPECT_EQ(bytes->view(), R"(["a","b\n"])");
  std::vector<std::string> big(20000, "0123456789");
  auto spilled = Spool::from_json(big);
  ASSERT_TRUE(spilled);
  EXPECT_NE(spilled->file_path(), nullptr);
  // Each element takes 10 digits, 2 quotes and a comma, 13 bytes. The last one has no comma but
  // the two brackets are added, hence the + 1.
  EXPECT_EQ(spilled->size(), 20000u * 13 + 1);
}

}  // namespace
}  // namespace ostrel::payload
