// Latency of one durable compare-and-swap on the directory bucket, beside
// the raw publish primitive it is built on (write a temporary file, fsync,
// rename, fsync the directory), measured in the same run on the same disk:
// replacing an object, and creating a new key beside publishing a new file.
// Each compare-and-swap is also measured called directly on the bench's
// thread (the bucket's own file work, lock file included), and the round
// trip alone that a call through the runtime adds (io thread, blocking pool
// and back, with nothing to do), so the two parts of the gap to the raw
// publish show apart.
//
//   bucket_bench [DIRECTORY] [ITERATIONS]
//
// DIRECTORY (default: ./bucket-bench.tmp) should be on the disk of interest;
// it is removed afterwards.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "async/runtime.hpp"
#include "bucket/file/file_bucket.hpp"
#include "figures.hpp"
#include "raw/baseline.hpp"

using namespace ostrel;
using bench::print;

namespace {

[[noreturn]] void die(const Error& e) {
  std::fprintf(stderr, "bucket_bench: %s\n", e.to_string().c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir = argc > 1 ? argv[1] : "bucket-bench.tmp";
  int iterations = argc > 2 ? std::atoi(argv[2]) : 200;
  std::filesystem::remove_all(dir);
  auto bucket = bucket::FileBucket::create(dir / "bucket");
  if (!bucket) die(bucket.error());
  std::filesystem::create_directories(dir / "raw");
  async::Runtime runtime(async::RuntimeOptions{.io_threads = 1, .blocking_threads = 2});

  std::printf("directory bucket compare_and_swap vs raw publish (write, fsync, rename, dir fsync), %d iterations\n",
              iterations);
  for (std::size_t size : {std::size_t{4096}, std::size_t{65536}}) {
    std::string content(size, 'x');
    bucket::Bytes bytes = bucket::Bytes::copy_of(content);
    const std::string name = "object-" + std::to_string(size);
    std::string raw_bytes = std::string(8, '\0') + content;  // the same bytes on disk as the bucket writes
    std::int64_t generation = 0;
    const std::string key = "ostrel/v3/bench/" + name;
    auto raw_publish = [&] {
      bench::raw::raw_durable_publish(dir / "raw", name, raw_bytes.data(), raw_bytes.size(), raw_bytes.size());
    };
    auto bucket_write = [&] {
      std::optional<std::int64_t> expected;
      if (generation > 0) expected = generation;
      Result<bool> written = runtime.block_on((*bucket)->compare_and_swap(key, expected, bytes));
      if (!written) die(written.error());
      if (!*written) die(Error("lost a compare-and-swap with no other writer"));
      ++generation;
    };
    // New keys: a new file each time beside a compare-and-swap that expects
    // no object (and so also creates the key's lock file).
    int fresh_raw = 0, fresh_bucket = 0;
    auto raw_publish_new = [&] {
      const std::string fresh = name + "-new-" + std::to_string(fresh_raw++);
      bench::raw::raw_durable_publish(dir / "raw", fresh, raw_bytes.data(), raw_bytes.size(), raw_bytes.size());
    };
    auto bucket_new = [&] {
      const std::string fresh = key + "-new-" + std::to_string(fresh_bucket++);
      Result<bool> written = runtime.block_on((*bucket)->compare_and_swap(fresh, std::nullopt, bytes));
      if (!written) die(written.error());
      if (!*written) die(Error("lost a compare-and-swap of a new key"));
    };
    // The same file work called on this thread, without the runtime.
    const std::filesystem::path root = (*bucket)->root();
    auto direct_write = [&] {
      Result<bool> written = bucket::file_bucket::compare_and_swap(root, key, generation, bytes);
      if (!written) die(written.error());
      if (!*written) die(Error("lost a compare-and-swap with no other writer"));
      ++generation;
    };
    int fresh_direct = 0;
    auto direct_new = [&] {
      const std::string fresh = key + "-direct-" + std::to_string(fresh_direct++);
      Result<bool> written = bucket::file_bucket::compare_and_swap(root, fresh, std::nullopt, bytes);
      if (!written) die(written.error());
      if (!*written) die(Error("lost a compare-and-swap of a new key"));
    };
    auto hop = [&] { runtime.block_on(async::spawn_blocking([] { return 0; })); };
    const auto figures = bench::measure(
        iterations, {raw_publish, bucket_write, direct_write, raw_publish_new, bucket_new, direct_new, hop});
    print("raw publish (replace)", size, figures[0], nullptr);
    print("FileBucket::compare_and_swap (replace)", size, figures[1], &figures[0]);
    print("  called on this thread", size, figures[2], &figures[0]);
    print("raw publish (new file)", size, figures[3], nullptr);
    print("FileBucket::compare_and_swap (new key)", size, figures[4], &figures[3]);
    print("  called on this thread", size, figures[5], &figures[3]);
    print("round trip through the runtime alone", size, figures[6], nullptr);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
