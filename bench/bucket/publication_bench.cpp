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
#include "figures.hpp"
#include "json/base64.hpp"
#include "state_log.hpp"

using namespace ostrel;
using bench::print;

namespace {

[[noreturn]] void die(const Error& e) {
  std::fprintf(stderr, "publication_bench: %s\n", e.to_string().c_str());
  std::exit(1);
}

template <class T>
T check(Result<T> result) {
  if (!result) die(result.error());
  return std::move(*result);
}

void check(const Status& status) {
  if (!status) die(status.error());
}

// Snapshot `version` of `stream` with one TXF file of `content_bytes` bytes
// (before base64), continuing from `parent` when given.
payload::Bytes snapshot(const storage::StateStream& stream, std::uint64_t version,
                        const std::optional<storage::SnapshotRef>& parent, std::size_t content_bytes) {
  const std::uint64_t first = parent ? version : 1;
  std::string content(content_bytes, static_cast<char>('a' + version % 26));
  walship::TxfFile file{0, first, version, payload::Bytes::copy_of(json::base64_encode(content))};
  state_log::SqliteSnapshot sqlite{version, parent, {std::move(file)}};
  auto made = check(state_log::StateSnapshot::make(version, stream.owner_epoch, "req-" + std::to_string(version),
                                                   std::move(sqlite), nlohmann::json{{"v", version}}));
  return check(made.encode());
}

// The TXF content size that makes a snapshot of about `target` bytes.
std::size_t content_for(const storage::StateStream& stream, std::size_t target) {
  const std::size_t overhead = snapshot(stream, 2, storage::SnapshotRef{stream.prefix + "1.json", 1, "req-1",
                                                                        std::string(43, 'd')},
                                        3)
                                   .size() -
                          4;  // the 4 base64 characters of the 3 content bytes
  return target > overhead + 4 ? (target - overhead) / 4 * 3 : 3;
}

}  // namespace

int main(int argc, char** argv) {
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
    // encoded ahead so that only publication is timed.
    const std::size_t content = content_for(stream, size);
    std::vector<payload::Bytes> snapshots;
    std::vector<storage::SnapshotRef> refs;
    const int versions = iterations + 2;  // the first is the parent of the warm-up
    for (int v = 1; v <= versions; ++v) {
      std::optional<storage::SnapshotRef> parent;
      if (!refs.empty()) parent = refs.back();
      snapshots.push_back(snapshot(stream, static_cast<std::uint64_t>(v), parent, content));
      refs.push_back(check(state_log::accept(stream, snapshots.back())));
    }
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
