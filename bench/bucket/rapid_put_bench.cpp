// Put latency of the append-log writer session: one snapshot framed and
// appended to both zones at once, acknowledged when both report the
// expected length. For 4 KiB and 256 KiB snapshots on the in-memory zones,
// with no added latency and with 2 ms and 5 ms added to every append of
// each zone. Beside each, in the same run and alternating with it, the raw
// cost of the same work without the session: framing plus one concurrent
// append to each zone.
//
//   bucket_rapid_put_bench [DIRECTORY] [PUTS]
//
// DIRECTORY (default: ./rapid-put-bench.tmp) holds the standard bucket; it
// is removed afterwards.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "async/runtime.hpp"
#include "bucket/file/file_bucket.hpp"
#include "bucket/rapid/frame.hpp"
#include "bucket/rapid/names.hpp"
#include "bucket/rapid/segment.hpp"
#include "bucket/rapid/standard.hpp"
#include "bucket/rapid/storage.hpp"
#include "bucket/rapid/store.hpp"
#include "bucket/rapid/writer.hpp"
#include "checks.hpp"
#include "snapshot_bytes.hpp"
#include "storage/names.hpp"
#include "storage_paths.hpp"
#include "support/memory_zone.hpp"

using namespace ostrel;
using bench::check;

namespace {

using Clock = std::chrono::steady_clock;

struct Latency {
  double p50_us, p99_us;
};

Latency latency(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[std::min(samples.size() - 1, samples.size() * 99 / 100)]};
}

}  // namespace

int main(int argc, char** argv) {
  bench::program = "bucket_rapid_put_bench";
  const std::filesystem::path dir = argc > 1 ? argv[1] : "rapid-put-bench.tmp";
  const int puts = argc > 2 ? std::atoi(argv[2]) : 200;
  async::Runtime runtime(async::RuntimeOptions{.io_threads = 1, .blocking_threads = 2});

  const actor::ActorKey actor{"demo", "counter", "a1"};
  const std::uint64_t epoch = 7;
  const storage::StateStream stream{
      "session-1", check(storage_paths::snapshots(actor)) + storage::owner_nonce(epoch) + "/", epoch, 0};

  std::printf("put latency, %d puts per case, in-memory zones (raw: framing + one concurrent append per zone)\n",
              puts);
  for (const std::size_t size : {std::size_t{4} << 10, std::size_t{256} << 10}) {
    const std::size_t content = check(bench::content_for(stream, size));
    std::vector<payload::Bytes> snapshots;
    for (int v = 1; v <= puts + 1; ++v)
      snapshots.push_back(check(bench::snapshot_bytes(stream, static_cast<std::uint64_t>(v), std::nullopt, content)));

    for (const int added_ms : {0, 2, 5}) {
      std::filesystem::remove_all(dir);
      std::shared_ptr<const bucket::Bucket> archive = check(bucket::FileBucket::create(dir / "bucket"));
      auto zone_a = std::make_shared<testing::MemoryZone>("projects/_/buckets/zone-a");
      auto zone_b = std::make_shared<testing::MemoryZone>("projects/_/buckets/zone-b");
      if (added_ms > 0) {
        for (const auto& zone : {zone_a, zone_b}) {
          zone->inject(testing::ZoneFault{.kind = testing::ZoneFaultKind::delay,
                                          .op = testing::ZoneOp::append,
                                          .delay = std::chrono::milliseconds(added_ms)});
        }
      }
      auto log = std::make_shared<bucket::rapid::LogStorage>(bucket::rapid::LogStorageParts{
          .zones = {zone_a, zone_b},
          .bucket = archive,
          .standard = std::make_shared<bucket::rapid::standard::GcsSnapshots>(archive),
          .batch_bytes = std::uint64_t{16} << 20,
          .batch_interval_ms = 10000,
      });
      bucket::rapid::RapidSnapshots store(log, async::CancellationToken());
      store.session()->session = check(bucket::rapid::Session::open(runtime.executor(), log, stream));
      // The raw path's own pair of objects.
      std::vector<std::shared_ptr<bucket::rapid::LogWriter>> raw_writers;
      for (const auto& zone : {zone_a, zone_b})
        raw_writers.push_back(check(runtime.block_on(zone->open("raw-" + std::to_string(added_ms)))).writer);

      auto key = [&](int v) { return stream.prefix + std::to_string(v) + ".json"; };
      // The first put waits for the first segment's open: not counted.
      check(runtime.block_on(store.put(key(1), snapshots[0])));
      std::vector<double> session_us, raw_us;
      for (int v = 2; v <= puts + 1; ++v) {
        auto began = Clock::now();
        check(runtime.block_on(store.put(key(v), snapshots[v - 1])));
        session_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - began).count());

        began = Clock::now();
        const payload::Bytes framed =
            check(bucket::rapid::frame::Record{snapshots[v - 1], static_cast<std::uint64_t>(v)}.encode());
        for (auto& persisted : runtime.block_on(bucket::rapid::Segment::append(raw_writers, framed))) check(persisted);
        raw_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - began).count());
      }
      const Latency session = latency(session_us);
      const Latency raw = latency(raw_us);
      std::printf("%4zu KiB  +%d ms/zone  put p50 %8.1f us  p99 %8.1f us   raw p50 %8.1f us  p99 %8.1f us\n",
                  size >> 10, added_ms, session.p50_us, session.p99_us, raw.p50_us, raw.p99_us);
      store.session()->session.reset();
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
