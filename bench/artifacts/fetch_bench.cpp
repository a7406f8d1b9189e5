// Throughput of fetching one 64 MiB artifact from the loopback fake Cloud
// Storage server (read pinned to its generation, hashed and written to a
// temporary file as it arrives, verified, renamed), beside a raw download of
// the same bytes from the same server with SHA-256 and nothing written,
// measured in alternation in the same run.
//
//   artifacts_bench [DIRECTORY] [ITERATIONS]
//
// DIRECTORY (default: ./artifacts-bench.tmp) should be on the disk of
// interest; it is removed afterwards.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "artifacts/fetch.hpp"
#include "async/runtime.hpp"
#include "bucket/artifact_reader.hpp"
#include "bucket/gcs.hpp"
#include "core/sha256.hpp"
#include "../bucket/figures.hpp"
#include "http/client.hpp"
#include "storage/digest.hpp"
#include "support/fake_gcs.hpp"

using namespace ostrel;

namespace {

[[noreturn]] void die(const Error& e) {
  std::fprintf(stderr, "artifacts_bench: %s\n", e.to_string().c_str());
  std::exit(1);
}

boost::asio::awaitable<Result<std::size_t>> raw_download(std::shared_ptr<const bucket::StorageClient> client,
                                                         std::string target) {
  CO_TRY(http::ClientResponse response, co_await client->call("GET", target, {}, std::nullopt));
  Sha256 digest;
  std::size_t total = 0;
  for (;;) {
    CO_TRY(std::optional<payload::Bytes> chunk, co_await response.read_chunk());
    if (!chunk) break;
    digest.update(chunk->view());
    total += chunk->size();
  }
  (void)digest.finish();  // computed for its cost only
  co_return total;
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path dir = argc > 1 ? argv[1] : "artifacts-bench.tmp";
  const int iterations = argc > 2 ? std::atoi(argv[2]) : 10;
  constexpr std::size_t kSize = std::size_t{64} << 20;
  std::filesystem::remove_all(dir);

  std::string bytes(kSize, '\0');
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  for (char& c : bytes) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    c = static_cast<char>(state >> 56);
  }
  test::FakeGcs fake;
  fake.put("bench", "bundle/actors.mjs", bytes);
  const std::int64_t generation = *fake.generation("bench", "bundle/actors.mjs");
  const artifacts::ArtifactManifest manifest{
      "bench", {{"actors.mjs", "bundle/actors.mjs", generation, storage::sha256_base64url(bytes)}}};
  bytes.clear();
  bytes.shrink_to_fit();

  async::Runtime runtime(async::RuntimeOptions{.io_threads = 2, .blocking_threads = 2});
  bucket::GcsClientOptions options;
  options.endpoint = fake.origin();
  auto clients = runtime.block_on(bucket::build_clients(google::anonymous_credentials(), options));
  if (!clients) die(clients.error());
  auto reader = std::make_shared<bucket::GcsArtifactReader>(clients->storage);
  const std::string target = "/storage/v1/b/bench/o/bundle%2Factors.mjs?alt=media&generation=" +
                             std::to_string(generation);

  auto fetch = [&] {
    Status fetched = runtime.block_on(artifacts::fetch_artifacts(manifest, reader, dir / "customer"));
    if (!fetched) die(fetched.error());
  };
  auto raw = [&] {
    Result<std::size_t> n = runtime.block_on(raw_download(clients->storage, target));
    if (!n) die(n.error());
    if (*n != kSize) die(Error("raw download was short"));
  };
  std::printf("64 MiB artifact from the loopback fake server: fetch_artifacts vs raw download with SHA-256, %d rounds\n",
              iterations);
  const auto figures = bench::measure(iterations, {raw, fetch});
  auto mib_per_s = [](const bench::Figures& f) { return 64.0 / (f.median_us / 1e6); };
  bench::print("raw download + SHA-256", kSize, figures[0], nullptr);
  bench::print("fetch_artifacts (hash, write, rename)", kSize, figures[1], &figures[0]);
  std::printf("median throughput: raw %.0f MiB/s, fetch %.0f MiB/s\n", mib_per_s(figures[0]), mib_per_s(figures[1]));
  std::filesystem::remove_all(dir);
  return 0;
}
