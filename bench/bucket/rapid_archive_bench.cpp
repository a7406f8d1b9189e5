// The archive worker behind a writer at full speed: 4 KiB record frames
// appended to both in-memory zones as fast as they go, each handed to the
// segment's Archiver, with 16 MiB batches on the directory bucket. Prints
// the archive throughput (segment bytes over the time from the first append
// until "replicated" is written), the writer's own throughput, and the
// worker's lag (bytes not yet archived when the writer stopped, and the time
// it then took to finish), beside the raw create-only write throughput of
// 16 MiB objects to the same bucket, measured in the same run.
//
//   bucket_rapid_archive_bench [DIRECTORY] [MIB]
//
// DIRECTORY (default: ./rapid-archive-bench.tmp) holds the archive bucket; it
// is removed afterwards. MIB (default 64) is the segment size.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "async/runtime.hpp"
#include "bucket/file/file_bucket.hpp"
#include "bucket/rapid/archiver.hpp"
#include "bucket/rapid/frame.hpp"
#include "bucket/rapid/names.hpp"
#include "bucket/rapid/segment.hpp"
#include "bucket/rapid/standard.hpp"
#include "bucket/rapid/storage.hpp"
#include "checks.hpp"
#include "snapshot_bytes.hpp"
#include "storage/names.hpp"
#include "storage_paths.hpp"
#include "support/memory_zone.hpp"

using namespace ostrel;
using bench::check;

namespace {

using BenchClock = std::chrono::steady_clock;
constexpr std::uint64_t kArchiveBenchBatch = std::uint64_t{16} << 20;

double mib_s(std::uint64_t bytes, BenchClock::duration took) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0) / std::chrono::duration<double>(took).count();
}

}  // namespace

int main(int argc, char** argv) {
  bench::program = "bucket_rapid_archive_bench";
  const std::filesystem::path dir = argc > 1 ? argv[1] : "rapid-archive-bench.tmp";
  const std::uint64_t total_mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 64;
  async::Runtime runtime(async::RuntimeOptions{.io_threads = 2, .blocking_threads = 2});

  const actor::ActorKey actor{"demo", "counter", "a1"};
  const std::uint64_t epoch = 7;
  const storage::StateStream stream{
      "session-1", check(storage_paths::snapshots(actor)) + storage::owner_nonce(epoch) + "/", epoch, 0};
  const std::size_t content = check(bench::content_for(stream, 4096 - bucket::rapid::frame::kHeaderSize));
  const std::uint64_t count = (total_mib << 20) / 4096;
  std::vector<payload::Bytes> frames;
  frames.reserve(count);
  std::uint64_t segment_bytes = 0;
  for (std::uint64_t v = 1; v <= count; ++v) {
    const payload::Bytes snapshot = check(bench::snapshot_bytes(stream, v, std::nullopt, content));
    frames.push_back(check(bucket::rapid::frame::Record{snapshot, v}.encode()));
    segment_bytes += frames.back().size();
  }

  std::filesystem::remove_all(dir);
  std::shared_ptr<const bucket::Bucket> archive = check(bucket::FileBucket::create(dir / "bucket"));
  auto zone_a = std::make_shared<testing::MemoryZone>("projects/_/buckets/zone-a");
  auto zone_b = std::make_shared<testing::MemoryZone>("projects/_/buckets/zone-b");
  auto log = std::make_shared<bucket::rapid::LogStorage>(bucket::rapid::LogStorageParts{
      .zones = {zone_a, zone_b},
      .bucket = archive,
      .standard = std::make_shared<bucket::rapid::standard::GcsSnapshots>(archive),
      .batch_bytes = kArchiveBenchBatch,
      .batch_interval_ms = 1000,
  });
  bucket::rapid::Manifest manifest;
  manifest.id = "7c1d2e3f-4a5b-4c6d-8e7f-0a1b2c3d4e5f";
  manifest.stream = stream;
  manifest.first_version = 1;
  std::vector<std::shared_ptr<bucket::rapid::LogWriter>> writers;
  const std::string object = check(bucket::rapid::log_prefix(actor)) + manifest.id + ".segment";
  for (const auto& zone : {zone_a, zone_b}) {
    auto opened = check(runtime.block_on(zone->open(object)));
    manifest.replicas.push_back(opened.replica);
    writers.push_back(opened.writer);
  }

  // The raw baseline: create-only writes of 16 MiB objects, as many as the
  // segment has batches (at least four).
  const payload::Bytes raw = payload::Bytes::copy_of(std::string(kArchiveBenchBatch, 'r'));
  const std::uint64_t raw_objects = std::max<std::uint64_t>(4, segment_bytes / kArchiveBenchBatch);
  const auto raw_began = BenchClock::now();
  for (std::uint64_t i = 0; i < raw_objects; ++i)
    check(runtime.block_on(archive->compare_and_swap("raw-" + std::to_string(i), std::nullopt, raw)));
  const auto raw_took = BenchClock::now() - raw_began;

  bucket::rapid::archive::Archiver archiver(runtime.executor(), log, manifest, 0);
  const auto began = BenchClock::now();
  // The backlog: appended bytes not yet handed to a batch, sampled as the
  // writer goes.
  std::uint64_t max_behind = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    for (auto& persisted : runtime.block_on(bucket::rapid::Segment::append(writers, frames[i]))) check(persisted);
    archiver.append(frames[i], i + 1);
    if (i % 64 == 0) {
      const bucket::rapid::archive::ArchiveState s = archiver.state();
      max_behind = std::max(max_behind, s.appended_end - std::min(s.appended_end, s.cache_start));
    }
  }
  const auto written_at = BenchClock::now();
  const bucket::rapid::archive::ArchiveState at_stop = archiver.state();
  check(runtime.block_on(archiver.shutdown()));
  const auto replicated_at = BenchClock::now();
  // What the cache had not yet handed over is an upper bound of the backlog.
  const std::uint64_t behind = at_stop.appended_end - std::min(at_stop.appended_end, at_stop.cache_start);

  std::printf("archive of a %.1f MiB segment of 4 KiB frames, 16 MiB batches, directory bucket\n",
              static_cast<double>(segment_bytes) / (1024.0 * 1024.0));
  std::printf("archive throughput   %8.1f MiB/s   (first append to \"replicated\")\n",
              mib_s(segment_bytes, replicated_at - began));
  std::printf("writer throughput    %8.1f MiB/s   (appends to both zones)\n", mib_s(segment_bytes, written_at - began));
  std::printf("lag while writing    %8.1f MiB behind at most (one batch is %.0f MiB)\n",
              static_cast<double>(max_behind) / (1024.0 * 1024.0), static_cast<double>(kArchiveBenchBatch >> 20));
  std::printf("lag at writer stop   %8.1f MiB behind at most, %8.1f ms to finish\n",
              static_cast<double>(behind) / (1024.0 * 1024.0),
              std::chrono::duration<double, std::milli>(replicated_at - written_at).count());
  std::printf("raw create-only      %8.1f MiB/s   (%llu objects of 16 MiB, same bucket)\n",
              mib_s(raw_objects * kArchiveBenchBatch, raw_took), static_cast<unsigned long long>(raw_objects));
  std::filesystem::remove_all(dir);
  return 0;
}
