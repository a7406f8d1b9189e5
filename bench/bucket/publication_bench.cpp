// Latency of publishing one state snapshot with a parent on the directory
// bucket (authority checks, decode, parent read and verify, create-only
// store, head advance), beside the two bucket calls it is made of, measured
// in the same run: a raw create-only compare_and_swap of the same bytes and
// a raw get of the parent.
//
//   publication_bench [DIRECTORY] [ITERATIONS]
//
// DIRECTORY (default: ./publication-bench.tmp) should be on the disk of
// interest; it is removed afterwards.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "async/runtime.hpp"
#include "bucket/file/file_bucket.hpp"
#include "bucket/runtime/runtime.hpp"
#include "checks.hpp"
#include "figures.hpp"
#include "snapshot_bytes.hpp"
#include "state_log.hpp"

using namespace ostrel;
using bench::check;
using bench::die;
using bench::print;

int main(int argc, char** argv) {
  bench::program = "publication_bench";
  std::filesystem::path dir = argc > 1 ? argv[1] : "publication-bench.tmp";
  const int iterations = argc > 2 ? std::atoi(argv[2]) : 200;
  std::filesystem::remove_all(dir);
  auto file = check(bucket::FileBucket::create(dir / "bucket"));
  async::Runtime runtime(async::RuntimeOptions{.io_threads = 1, .blocking_threads = 2});
  auto clock = std::make_shared<clock::ManualClock>(1'000'000);  // leases never run out here

  std::printf("publish_snapshot with a parent vs raw create-only compare_and_swap and raw parent get, "
              "directory bucket, %d iterations\n",
              iterations);
  int actor_number = 0;
  for (std::size_t size : {std::size_t{4096}, std::size_t{65536}}) {
    bucket::runtime::RuntimeStorage storage(file, clock);
    const actor::ActorKey actor{"bench", "publication", "a" + std::to_string(++actor_number)};
    auto activation = runtime.block_on(
        storage.register_activation(actor, "local", std::nullopt, true, {"h-1", "s-1", "", 60000}));
    if (!activation) die(activation.error());
    auto stored = check(runtime.block_on(storage.load_ownership(actor)));
    const bucket::runtime::Ownership record = stored.value().record;
    const storage::StateStream stream = check(record.stream());

    // Every publication continues from the one before; the snapshots are
    // encoded ahead so that only publication is timed. The first version is
    // the parent of the warm-up.
    bench::EncodedChain chain = check(bench::encoded_chain(stream, iterations + 2, size));
    const std::vector<payload::Bytes>& snapshots = chain.snapshots;
    const std::vector<storage::SnapshotRef>& refs = chain.refs;
    check(runtime.block_on(storage.publish_snapshot(
        check(bucket::runtime::RuntimeStorage::write_plan(record, 1)), snapshots[0])));

    std::size_t next = 1;  // the version index published next
    std::size_t raw_next = 1;
    const std::string raw_prefix = "ostrel/v3/bench/raw-" + std::to_string(size) + "/";
    auto publish = [&] {
      const std::uint64_t version = next + 1;
      check(runtime.block_on(storage.publish_snapshot(
          check(bucket::runtime::RuntimeStorage::write_plan(record, version)), snapshots[next])));
      ++next;
    };
    auto raw_create = [&] {
      const std::string key = raw_prefix + std::to_string(raw_next) + ".json";
      if (!check(runtime.block_on(file->compare_and_swap(key, std::nullopt, snapshots[raw_next])))) {
        die(Error("lost a create-only compare-and-swap with no other writer"));
      }
      ++raw_next;
    };
    auto raw_parent_get = [&] {
      if (!check(runtime.block_on(file->get(refs[next - 1].object)))) die(Error("parent snapshot missing"));
    };
    const auto figures = bench::measure(iterations, {raw_create, raw_parent_get, publish});
    std::printf("snapshot of %zu bytes\n", snapshots[1].size());
    print("raw compare_and_swap (create)", size, figures[0], nullptr);
    print("raw get (parent)", size, figures[1], nullptr);
    bench::Figures both{figures[0].median_us + figures[1].median_us, figures[0].p90_us + figures[1].p90_us,
                        figures[0].mean_us + figures[1].mean_us};
    print("raw create + get", size, both, nullptr);
    print("publish_snapshot", size, figures[2], &both);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
