// Reading one recent version of a 64 MiB append-log stream three ways, in
// one run: through the live positions the writer remembers (one ranged read
// of a zone), through the archive index (the index listing, the index
// object and one ranged read of its batch on the directory bucket), and
// through the whole log (the manifest, both zones read whole, the archive
// batches, every record checked). Each is printed beside a raw ranged read
// of the same number of bytes from the same source; the two shortcuts
// should cost about one ranged read.
//
// The index way sends two requests once its index object is kept (the
// listing of the index names and the ranged read), so it is also printed
// beside the same two requests made raw, and timed without its listing,
// which a reader of several versions makes once. The requests each way
// sends to the archive bucket are counted, and the decoding and checking
// of the wanted bytes, which every way does, is timed alone.
//
// The stream is one live segment of 64 KiB snapshots in two in-memory zones,
// fully archived in 16 MiB batches in a directory bucket.
//
//   bucket_rapid_read_bench [DIRECTORY] [ITERATIONS]
//
// DIRECTORY (default: ./rapid-read-bench.tmp) should be on the disk of
// interest; it is removed afterwards.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/runtime.hpp"
#include "bucket/file/file_bucket.hpp"
#include "bucket/rapid/frame.hpp"
#include "bucket/rapid/index.hpp"
#include "bucket/rapid/manifest.hpp"
#include "bucket/rapid/names.hpp"
#include "bucket/rapid/standard.hpp"
#include "bucket/rapid/storage.hpp"
#include "checks.hpp"
#include "figures.hpp"
#include "snapshot_bytes.hpp"
#include "storage/names.hpp"
#include "storage_paths.hpp"
#include "support/memory_zone.hpp"

using namespace ostrel;
using bench::check;

namespace {

constexpr std::size_t kStreamBytes = std::size_t{64} << 20;
constexpr std::size_t kRecordBytes = std::size_t{64} << 10;
constexpr std::size_t kBatchBytes = std::size_t{16} << 20;
constexpr std::string_view kSegmentId = "0b8f2c1d-5b6a-4c7d-8e9f-0a1b2c3d4e5f";

// Where a frame lies in the segment.
struct FrameAt {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

// The archive bucket with a count of the requests sent to it.
class CountingBucket final : public bucket::Bucket {
 public:
  struct Counts {
    int get = 0, range = 0, list = 0, write = 0;
  };

  explicit CountingBucket(std::shared_ptr<const bucket::Bucket> inner) : inner_(std::move(inner)) {}

  boost::asio::awaitable<Result<std::optional<bucket::BucketObject>>> get(std::string key) const override {
    ++gets_;
    return inner_->get(std::move(key));
  }
  boost::asio::awaitable<Result<std::optional<bucket::BucketObject>>> range(std::string key, std::uint64_t offset,
                                                                            std::uint64_t length) const override {
    ++ranges_;
    return inner_->range(std::move(key), offset, length);
  }
  boost::asio::awaitable<Result<bool>> compare_and_swap(std::string key, std::optional<std::int64_t> expected,
                                                        bucket::Bytes bytes) const override {
    ++writes_;
    return inner_->compare_and_swap(std::move(key), expected, std::move(bytes));
  }
  boost::asio::awaitable<Result<std::vector<std::string>>> list(std::string prefix) const override {
    ++lists_;
    return inner_->list(std::move(prefix));
  }

  // The requests since the last call.
  Counts take() const {
    return {gets_.exchange(0), ranges_.exchange(0), lists_.exchange(0), writes_.exchange(0)};
  }

 private:
  std::shared_ptr<const bucket::Bucket> inner_;
  // Requests may start on any of the runtime's threads.
  mutable std::atomic<int> gets_ = 0, ranges_ = 0, lists_ = 0, writes_ = 0;
};

void print_counts(const char* what, const CountingBucket::Counts& c) {
  std::printf("%-40s bucket requests: %d list, %d get, %d ranged read\n", what, c.list, c.get, c.range);
}

}  // namespace

int main(int argc, char** argv) {
  bench::program = "bucket_rapid_read_bench";
  std::filesystem::path dir = argc > 1 ? argv[1] : "rapid-read-bench.tmp";
  const int iterations = argc > 2 ? std::atoi(argv[2]) : 20;
  std::filesystem::remove_all(dir);
  const std::shared_ptr<const bucket::Bucket> directory = check(bucket::FileBucket::create(dir / "bucket"));
  const auto counting = std::make_shared<CountingBucket>(directory);
  const std::shared_ptr<const bucket::Bucket> archive = counting;
  async::Runtime runtime(async::RuntimeOptions{.io_threads = 1, .blocking_threads = 2});

  const actor::ActorKey actor{"demo", "counter", "a1"};
  const std::uint64_t epoch = 7;
  const storage::StateStream stream{
      "session-1", check(storage_paths::snapshots(actor)) + storage::owner_nonce(epoch) + "/", epoch, 0};

  // The stream's frames, back to back in one segment.
  const std::size_t snapshot_target = kRecordBytes - bucket::rapid::frame::kHeaderSize;
  const int versions = static_cast<int>(kStreamBytes / kRecordBytes);
  const bench::EncodedChain chain = check(bench::encoded_chain(stream, versions, snapshot_target));
  payload::Spool spool;
  std::vector<FrameAt> frames;
  std::uint64_t offset = 0;
  for (int v = 1; v <= versions; ++v) {
    const payload::Bytes frame =
        check(bucket::rapid::frame::Record{chain.snapshots[v - 1], static_cast<std::uint64_t>(v)}.encode());
    check(spool.write(frame.span()));
    frames.push_back({offset, frame.size()});
    offset += frame.size();
  }
  const payload::Bytes segment = check(std::move(spool).finish());

  auto zone_a = std::make_shared<testing::MemoryZone>("projects/_/buckets/zone-a");
  auto zone_b = std::make_shared<testing::MemoryZone>("projects/_/buckets/zone-b");
  bucket::rapid::LogStorage storage(bucket::rapid::LogStorageParts{
      .zones = {zone_a, zone_b},
      .bucket = archive,
      .standard = std::make_shared<bucket::rapid::standard::GcsSnapshots>(archive),
      .batch_bytes = kBatchBytes,
      .batch_interval_ms = 10000,
  });

  bucket::rapid::Manifest manifest;
  manifest.id = std::string(kSegmentId);
  manifest.stream = stream;
  manifest.first_version = 1;
  const std::string object = check(bucket::rapid::log_prefix(actor)) + manifest.id + ".segment";
  std::vector<std::shared_ptr<bucket::rapid::LogWriter>> writers;  // the segment stays live
  for (const auto& zone : {zone_a, zone_b}) {
    bucket::rapid::OpenedReplica opened = check(runtime.block_on(zone->open(object)));
    check(runtime.block_on(opened.writer->append_and_flush(segment)));
    manifest.replicas.push_back(opened.replica);
    writers.push_back(opened.writer);
  }
  const std::string manifest_key = check(manifest.key());
  if (!check(runtime.block_on(
          archive->compare_and_swap(manifest_key, std::nullopt, check(manifest.encode()))))) {
    bench::die(Error("manifest already exists"));
  }

  // Archived in batches of whole frames of at least kBatchBytes, the last
  // one shorter; each batch with its index.
  std::string last_batch;
  std::uint64_t last_batch_start = 0;
  for (std::size_t first = 0; first < frames.size();) {
    std::size_t end = first;
    std::uint64_t length = 0;
    while (end < frames.size() && length < kBatchBytes) length += frames[end++].length;
    const std::uint64_t start = frames[first].start;
    check(runtime.block_on(storage.put_batch(manifest, segment.slice(start, length), start)));
    last_batch = check(bucket::rapid::index::batch_name(manifest, start, start + length));
    last_batch_start = start;
    first = end;
  }

  // The writer remembers where its recent records lie.
  for (int v = 1; v <= versions; ++v) {
    storage.remember(manifest, frames[v - 1].start + frames[v - 1].length, static_cast<std::uint64_t>(v),
                     frames[v - 1].length);
  }

  const std::uint64_t latest = static_cast<std::uint64_t>(versions);
  const std::string key = stream.prefix + std::to_string(latest) + ".json";
  const FrameAt wanted = frames.back();

  auto raw_zone_range = [&] {
    const payload::Bytes bytes =
        check(runtime.block_on(zone_a->read_range(manifest.replicas[0], wanted.start, wanted.length)));
    if (bytes.size() != wanted.length) bench::die(Error("short zone range"));
  };
  auto live = [&] {
    const std::optional<bucket::rapid::RecordMap> map =
        check(runtime.block_on(storage.live_records(key, latest)));
    if (!map || !map->contains(key)) bench::die(Error("live positions gave no record"));
  };
  auto raw_bucket_range = [&] {
    const std::optional<bucket::BucketObject> got =
        check(runtime.block_on(archive->range(last_batch, wanted.start - last_batch_start, wanted.length)));
    if (!got || got->bytes.size() != wanted.length) bench::die(Error("short bucket range"));
  };
  auto indexed = [&] {
    std::vector<std::string> names = check(runtime.block_on(storage.index_keys(stream.prefix)));
    const std::optional<bucket::rapid::RecordMap> map =
        runtime.block_on(storage.indexed_records(key, std::move(names), latest));
    if (!map || !map->contains(key)) bench::die(Error("the index gave no record"));
  };
  // The index read alone, its names listed once beforehand.
  const std::vector<std::string> names = check(runtime.block_on(storage.index_keys(stream.prefix)));
  auto indexed_listed = [&] {
    const std::optional<bucket::rapid::RecordMap> map =
        runtime.block_on(storage.indexed_records(key, names, latest));
    if (!map || !map->contains(key)) bench::die(Error("the index gave no record"));
  };
  auto raw_whole_range = [&] {
    const payload::Bytes bytes =
        check(runtime.block_on(zone_a->read_range(manifest.replicas[0], 0, segment.size())));
    if (bytes.size() != segment.size()) bench::die(Error("short segment range"));
  };
  auto whole = [&] {
    const bucket::rapid::RecordMap map = check(runtime.block_on(storage.records(stream.prefix)));
    if (map.size() != frames.size() || !map.contains(key)) bench::die(Error("the whole log lost records"));
  };
  // The index way's own request sequence, raw: the listing of the index
  // names, then the ranged read (the index object itself is read once and
  // kept).
  const std::string index_names = check(bucket::rapid::object_name(stream.prefix)) + "index~";
  auto raw_listing = [&] {
    if (check(runtime.block_on(directory->list(index_names))).empty()) bench::die(Error("no index names"));
  };
  auto raw_listing_range = [&] {
    raw_listing();
    raw_bucket_range();
  };
  // What every way does to the bytes it got: the frames and snapshots
  // decoded and checked.
  const payload::Bytes wanted_bytes = segment.slice(wanted.start, wanted.length);
  const std::string key_directory = key.substr(0, key.rfind('/'));
  auto decode_only = [&] {
    if (!check(bucket::rapid::index::decode_records(key_directory, wanted_bytes)).contains(key))
      bench::die(Error("decoding lost the record"));
  };

  std::printf(
      "one recent version (%llu bytes) of a %zu MiB stream of %d records (%zu MiB batches), %d rounds\n",
      static_cast<unsigned long long>(wanted.length), segment.size() >> 20, versions, kBatchBytes >> 20,
      iterations);
  counting->take();
  live();
  print_counts("live positions", counting->take());
  indexed();
  print_counts("index, first read (index object read)", counting->take());
  indexed();
  print_counts("index, later reads (index object kept)", counting->take());
  whole();
  print_counts("whole log", counting->take());

  // The shortcuts and the whole log are measured apart: a whole-log read
  // maps and drops 64 MiB, which would burden whatever ran after it.
  const auto f = bench::measure(iterations, {raw_zone_range, live, raw_bucket_range, raw_listing, raw_listing_range,
                                             indexed, indexed_listed, decode_only});
  bench::print("raw zone ranged read", wanted.length, f[0], nullptr);
  bench::print("live positions (live_records)", wanted.length, f[1], &f[0]);
  bench::print("raw bucket ranged read", wanted.length, f[2], nullptr);
  bench::print("raw bucket listing of the index names", 0, f[3], nullptr);
  bench::print("raw listing + ranged read", wanted.length, f[4], nullptr);
  bench::print("index (index_keys+indexed_records)", wanted.length, f[5], &f[2]);
  bench::print("  the same beside its own requests, raw", wanted.length, f[5], &f[4]);
  bench::print("  of which the index and its range", wanted.length, f[6], &f[2]);
  bench::print("decode and checks of the bytes alone", wanted.length, f[7], nullptr);
  // Every way decodes and checks what it read: its floor is its raw
  // requests plus that work (medians added).
  std::printf("floor, raw requests + decoding: live %.1f us (live way %.2fx), index %.1f us (index way %.2fx)\n",
              f[0].median_us + f[7].median_us, f[1].median_us / (f[0].median_us + f[7].median_us),
              f[4].median_us + f[7].median_us, f[5].median_us / (f[4].median_us + f[7].median_us));
  const auto w = bench::measure(std::max(iterations / 4, 3), {raw_whole_range, whole});
  bench::print("raw zone read of the whole segment", segment.size(), w[0], nullptr);
  bench::print("whole log (records)", segment.size(), w[1], &w[0]);
  std::printf("whole log against the shortcuts: %.0fx live positions, %.0fx index\n",
              w[1].median_us / f[1].median_us, w[1].median_us / f[5].median_us);
  std::filesystem::remove_all(dir);
  return 0;
}
