// A separate process that writes a directory bucket, for the tests of
// cross-process compare-and-swap and of writers killed mid-write.
//
//   bucket_helper race ROOT KEY TARGET WRITER SIZE
//       until the object reaches generation TARGET: read it, check it, and
//       try to write the next generation; prints "win <generation>" per win
//       and "torn <generation>" for any object that fails its check.
//   bucket_helper writer ROOT KEY SIZE
//       writes the next generation over and over; prints "ready" after the
//       first write. Runs until killed.
//   bucket_helper once ROOT KEY
//       one write of the next generation; prints "ok <generation>".
#include <cstdio>
#include <cstdlib>
#include <string>

#include "async/runtime.hpp"
#include "bucket/file/file_bucket.hpp"
#include "race_content.hpp"

using namespace ostrel;
using namespace ostrel::bucket;

namespace {

int usage() {
  std::fprintf(stderr, "usage: bucket_helper race|writer|once ROOT KEY ...\n");
  return 2;
}

Result<std::optional<BucketObject>> read(const std::filesystem::path& root, const std::string& key) {
  return file_bucket::get(root, key);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  std::string mode = argv[1];
  std::filesystem::path root = argv[2];
  std::string key = argv[3];
  auto bucket = FileBucket::create(root);
  if (!bucket) {
    std::fprintf(stderr, "%s\n", bucket.error().to_string().c_str());
    return 1;
  }
  async::Runtime runtime(async::RuntimeOptions{.io_threads = 1, .blocking_threads = 2});
  auto write = [&](std::optional<std::int64_t> expected, std::int64_t generation, int writer,
                   std::size_t size) -> Result<bool> {
    return runtime.block_on((*bucket)->compare_and_swap(key, expected, Bytes::copy_of(race::content(writer, generation, size))));
  };

  if (mode == "race" && argc == 7) {
    const std::int64_t target = std::atoll(argv[4]);
    const int writer = std::atoi(argv[5]);
    const std::size_t size = static_cast<std::size_t>(std::atoll(argv[6]));
    for (;;) {
      auto current = runtime.block_on((*bucket)->get(key));
      if (!current) {
        std::printf("error %s\n", current.error().to_string().c_str());
        return 1;
      }
      std::optional<std::int64_t> generation;
      if (*current) {
        generation = (*current)->generation;
        if (!race::check((*current)->bytes.view(), *generation)) std::printf("torn %lld\n", static_cast<long long>(*generation));
        if (*generation >= target) break;
      }
      std::int64_t next = generation ? *generation + 1 : 1;
      auto won = write(generation, next, writer, size);
      if (!won) {
        std::printf("error %s\n", won.error().to_string().c_str());
        return 1;
      }
      if (*won) std::printf("win %lld\n", static_cast<long long>(next));
    }
    std::fflush(stdout);
    return 0;
  }
  if (mode == "writer" && argc == 5) {
    const std::size_t size = static_cast<std::size_t>(std::atoll(argv[4]));
    bool announced = false;
    for (;;) {
      auto current = read(root, key);
      if (!current) return 1;
      std::optional<std::int64_t> generation;
      if (*current) generation = (*current)->generation;
      auto won = write(generation, generation ? *generation + 1 : 1, 0, size);
      if (!won) return 1;
      if (!announced) {
        std::printf("ready\n");
        std::fflush(stdout);
        announced = true;
      }
    }
  }
  if (mode == "once" && argc == 4) {
    auto current = read(root, key);
    if (!current) return 1;
    std::optional<std::int64_t> generation;
    if (*current) generation = (*current)->generation;
    std::int64_t next = generation ? *generation + 1 : 1;
    auto won = write(generation, next, 99, 64);
    if (!won || !*won) return 1;
    std::printf("ok %lld\n", static_cast<long long>(next));
    return 0;
  }
  return usage();
}
