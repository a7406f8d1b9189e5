// A separate host process registering an actor on a directory bucket, for
// the tests of hosts racing for one actor.
//
//   bucket_runtime_helper register ROOT NOW_MS HOST SESSION [fail-after]
//       builds a runtime storage over the directory bucket ROOT with a wall
//       clock standing at NOW_MS, prints "ready", waits for a line on
//       standard input, then registers actor demo/counter/a1 in region
//       "europe-west1" for HOST and SESSION with a 1000 ms lease. Prints
//       "won <owner epoch>" or "lost <error>". With fail-after, every
//       compare-and-swap of an owner object is applied and then reported as
//       failed.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "async/runtime.hpp"
#include "bucket/file/file_bucket.hpp"
#include "bucket/runtime/runtime.hpp"
#include "support/fault_bucket.hpp"

using namespace ostrel;

namespace {

int usage() {
  std::fprintf(stderr, "usage: bucket_runtime_helper register ROOT NOW_MS HOST SESSION [fail-after]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6 || std::string(argv[1]) != "register") return usage();
  const bool fail_after = argc == 7 && std::string(argv[6]) == "fail-after";
  if (argc == 7 && !fail_after) return usage();
  auto file = bucket::FileBucket::create(argv[2]);
  if (!file) {
    std::fprintf(stderr, "%s\n", file.error().to_string().c_str());
    return 1;
  }
  std::shared_ptr<const bucket::Bucket> bucket = *file;
  if (fail_after) {
    auto faults = std::make_shared<testing::FaultBucket>(bucket);
    faults->inject({.kind = testing::FaultKind::fail_after, .op = testing::BucketOp::compare_and_swap,
                    .prefix = "ostrel/v3/owners/", .message = "owner write reply lost"});
    bucket = faults;
  }
  auto clock = std::make_shared<clock::ManualClock>(std::strtoull(argv[3], nullptr, 10));
  bucket::runtime::RuntimeStorage storage(bucket, clock);
  async::Runtime runtime(async::RuntimeOptions{.io_threads = 1, .blocking_threads = 1});

  std::printf("ready\n");
  std::fflush(stdout);
  std::string go;
  std::getline(std::cin, go);
  auto activation = runtime.block_on(storage.register_activation(
      {"demo", "counter", "a1"}, "europe-west1", std::nullopt, false, {argv[4], argv[5], "http://" + std::string(argv[4]), 1000}));
  if (activation) {
    std::printf("won %llu\n", static_cast<unsigned long long>(activation->placement.owner_epoch));
  } else {
    std::printf("lost %s\n", activation.error().to_string().c_str());
  }
  std::fflush(stdout);
  return 0;
}
