// Latency of one snapshot write through the host's snapshot writer (permit,
// lease fence before and after, session guard, publication) beside a bare
// publish_snapshot of a snapshot of the same size, both with a parent on the
// directory bucket, measured in alternation in the same run. The difference
// is what the fence and the permit cost.
//
//   persistence_bench [DIRECTORY] [ITERATIONS]
//
// DIRECTORY (default: ./persistence-bench.tmp) should be on the disk of
// interest; it is removed afterwards. The run must stay within the fence's
// window (55 s of a 60 s lease).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../bucket/checks.hpp"
#include "../bucket/figures.hpp"
#include "../bucket/snapshot_bytes.hpp"
#include "async/runtime.hpp"
#include "bucket/file/file_bucket.hpp"
#include "bucket/runtime/runtime.hpp"
#include "host/persistence.hpp"
#include "host/storage.hpp"

using namespace ostrel;
using bench::check;
using bench::die;
using bench::print;

namespace {

constexpr std::uint64_t kLeaseMs = 60000;

}  // namespace

int main(int argc, char** argv) {
  bench::program = "persistence_bench";
  std::filesystem::path dir = argc > 1 ? argv[1] : "persistence-bench.tmp";
  const int iterations = argc > 2 ? std::atoi(argv[2]) : 200;
  const std::size_t size = 4096;
  std::filesystem::remove_all(dir);
  auto file = check(bucket::FileBucket::create(dir / "bucket"));
  async::Runtime runtime(async::RuntimeOptions{.io_threads = 1, .blocking_threads = 2});
  auto clock = std::make_shared<clock::ManualClock>(1'000'000);  // wall-clock leases never run out here
  auto runtime_storage = std::make_shared<bucket::runtime::RuntimeStorage>(file, clock);

  // The host's actor, written through the snapshot writer.
  const actor::ActorKey hosted{"bench", "persistence", "hosted"};
  auto host = std::make_shared<host::HostStorage>(host::HostStorageServices{
      .host_id = "h-1",
      .session_id = "s-1",
      .region = "local",
      .actor = hosted,
      .runtime = runtime_storage,
      .session = async::CancellationToken(),
      .observer = nullptr,
      .executor = runtime.executor(),
      .monotonic = {},
  });
  host->with_activation(true, std::nullopt);
  check(runtime.block_on(host->register_lease({"h-1", "s-1", "", kLeaseMs})));
  host::ActorPersistence persistence(host);

  // Another actor of the same runtime storage, published bare.
  const actor::ActorKey bare{"bench", "persistence", "bare"};
  check(runtime.block_on(
      runtime_storage->register_activation(bare, "local", std::nullopt, true, {"h-2", "s-2", "", kLeaseMs})));

  auto record_of = [&](const actor::ActorKey& actor) { return runtime_storage->local_activation(actor.storage_key()).value(); };
  const bucket::runtime::Ownership hosted_record = record_of(hosted);
  const bucket::runtime::Ownership bare_record = record_of(bare);
  // The first version of each is the parent of the warm-up.
  const bench::EncodedChain hosted_chain =
      check(bench::encoded_chain(check(hosted_record.stream()), iterations + 2, size));
  const bench::EncodedChain bare_chain = check(bench::encoded_chain(check(bare_record.stream()), iterations + 2, size));
  auto plan = [](const bucket::runtime::Ownership& record, std::size_t index) {
    return check(bucket::runtime::RuntimeStorage::write_plan(record, index + 1));
  };
  check(runtime.block_on(persistence.write_snapshot(plan(hosted_record, 0), hosted_chain.snapshots[0])));
  check(runtime.block_on(runtime_storage->publish_snapshot(plan(bare_record, 0), bare_chain.snapshots[0])));

  std::size_t hosted_next = 1, bare_next = 1;
  auto write = [&] {
    check(runtime.block_on(
        persistence.write_snapshot(plan(hosted_record, hosted_next), hosted_chain.snapshots[hosted_next])));
    ++hosted_next;
  };
  auto publish = [&] {
    check(runtime.block_on(
        runtime_storage->publish_snapshot(plan(bare_record, bare_next), bare_chain.snapshots[bare_next])));
    ++bare_next;
  };
  std::printf("write_snapshot (permit, fence, guard, publication) vs bare publish_snapshot, with a parent, "
              "directory bucket, %d iterations\n",
              iterations);
  const auto figures = bench::measure(iterations, {publish, write});
  std::printf("snapshot of %zu bytes\n", hosted_chain.snapshots[1].size());
  print("bare publish_snapshot", size, figures[0], nullptr);
  print("write_snapshot", size, figures[1], &figures[0]);
  std::filesystem::remove_all(dir);
  return 0;
}
