// Archive batches of the append log: `put_batch` of a 16 MiB batch of 4 KiB
// record frames on the directory bucket (decode, index, batch write, index
// write), beside the raw create-only compare-and-swap of the same 16 MiB on
// the same bucket, measured in alternation in one run. Decoding and the
// index should add little to the write itself.
//
//   bucket_rapid_batch_bench [DIRECTORY] [ITERATIONS]
//
// DIRECTORY (default: ./rapid-batch-bench.tmp) should be on the disk of
// interest; it is removed afterwards.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "async/runtime.hpp"
#include "bucket/file/file_bucket.hpp"
#include "bucket/rapid/frame.hpp"
#include "bucket/rapid/standard.hpp"
#include "bucket/rapid/storage.hpp"
#include "figures.hpp"

using namespace ostrel;

namespace {

[[noreturn]] void die(const Error& e) {
  std::fprintf(stderr, "bucket_rapid_batch_bench: %s\n", e.to_string().c_str());
  std::exit(1);
}

constexpr std::size_t kBatchBytes = std::size_t{16} << 20;
constexpr std::size_t kFrameBytes = 4096;

payload::Bytes batch_of_frames() {
  const payload::Bytes body = payload::Bytes::copy_of(std::string(kFrameBytes - bucket::rapid::frame::kHeaderSize, 'p'));
  payload::Spool spool;
  for (std::uint64_t version = 1; version <= kBatchBytes / kFrameBytes; ++version) {
    auto frame = bucket::rapid::frame::Record{body, version}.encode();
    if (!frame) die(frame.error());
    if (auto written = spool.write(frame->span()); !written) die(written.error());
  }
  auto bytes = std::move(spool).finish();
  if (!bytes) die(bytes.error());
  return std::move(*bytes);
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir = argc > 1 ? argv[1] : "rapid-batch-bench.tmp";
  const int iterations = argc > 2 ? std::atoi(argv[2]) : 20;
  std::filesystem::remove_all(dir);
  auto made = bucket::FileBucket::create(dir / "bucket");
  if (!made) die(made.error());
  std::shared_ptr<const bucket::Bucket> archive = *made;
  async::Runtime runtime(async::RuntimeOptions{.io_threads = 1, .blocking_threads = 2});
  bucket::rapid::LogStorage storage(bucket::rapid::LogStorageParts{
      .bucket = archive,
      .standard = std::make_shared<bucket::rapid::standard::GcsSnapshots>(archive),
      .batch_bytes = kBatchBytes,
      .batch_interval_ms = 10000,
  });
  const payload::Bytes batch = batch_of_frames();

  bucket::rapid::Manifest manifest;
  manifest.stream.prefix = "ostrel/v3/snapshots/ec/ZGVtbw/Y291bnRlcg/YTE/00000000000000000000000000000007/";
  manifest.first_version = 1;
  int put_round = 0;
  int raw_round = 0;
  // Each round writes new objects: create-only writes would otherwise only
  // read back what the first round wrote.
  auto put_batch = [&] {
    manifest.id = "segment-" + std::to_string(put_round++);
    if (Status s = runtime.block_on(storage.put_batch(manifest, batch, 0)); !s) die(s.error());
  };
  auto raw_write = [&] {
    const std::string name = "raw-" + std::to_string(raw_round++) + ".batch";
    auto written = runtime.block_on(archive->compare_and_swap(name, std::nullopt, batch));
    if (!written) die(written.error());
    if (!*written) die(Error("raw object already exists"));
  };
  auto decode_only = [&] {
    if (auto records = bucket::rapid::frame::decode(batch); !records) die(records.error());
  };

  std::printf("put_batch of %zu MiB in %zu-byte frames vs raw create-only compare_and_swap, %d rounds\n",
              kBatchBytes >> 20, kFrameBytes, iterations);
  const auto figures = bench::measure(iterations, {raw_write, put_batch, decode_only});
  bench::print("raw compare_and_swap", kBatchBytes, figures[0], nullptr);
  bench::print("LogStorage::put_batch", kBatchBytes, figures[1], &figures[0]);
  bench::print("  of which frame decoding", kBatchBytes, figures[2], &figures[0]);
  std::filesystem::remove_all(dir);
  return 0;
}
