// TXF encode and decode throughput on real SQLite pages, beside raw LZ4 block
// compression and decompression of the same pages in the same run.
//
//   txf_bench [rows]     (default 60000 rows, a few thousand 4 KiB pages)

#include <lz4.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "../../tests/pelto_txf/txf_fixtures.hpp"
#include "pelto_txf/decode.hpp"
#include "pelto_txf/encode.hpp"

namespace {

using pelto::txf::testing::Bytes;
using Clock = std::chrono::steady_clock;

// Times each body once per round over several rounds, rounds interleaving the
// bodies so that a noisy neighbour hurts all of them alike; keeps each best.
std::vector<double> best_of(int rounds, int reps, const std::vector<std::function<void()>>& bodies) {
  std::vector<double> best(bodies.size(), 1e30);
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t b = 0; b < bodies.size(); ++b) {
      const auto start = Clock::now();
      for (int i = 0; i < reps; ++i) bodies[b]();
      best[b] = std::min(best[b], std::chrono::duration<double>(Clock::now() - start).count() / reps);
    }
  }
  return best;
}

void die(const char* what) {
  std::fprintf(stderr, "txf_bench: %s\n", what);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pelto::txf;
  const int rows = argc > 1 ? std::atoi(argv[1]) : 60000;

  testing::SqliteFile db("bench");
  db.insert_rows(rows, 1);
  const auto page_map = db.pages();
  std::vector<Bytes> pages;
  for (const auto& [pgno, page] : page_map) pages.push_back(page);
  const std::size_t count = pages.size();
  const double mib = static_cast<double>(count) * 4096 / (1024.0 * 1024.0);
  const int reps = std::max(1, static_cast<int>(40 / mib));  // about 40 MiB per timing
  constexpr int kRounds = 15;

  // Raw LZ4 block compression, as a caller with no file format would do it.
  std::vector<Bytes> blocks(count, Bytes(static_cast<std::size_t>(LZ4_compressBound(4096))));
  std::vector<int> block_sizes(count);
  std::size_t compressed_total = 0;
  const auto compress = [&] {
    for (std::size_t i = 0; i < count; ++i)
      block_sizes[i] = LZ4_compress_default(reinterpret_cast<const char*>(pages[i].data()),
                                            reinterpret_cast<char*>(blocks[i].data()), 4096,
                                            static_cast<int>(blocks[i].size()));
  };
  compress();
  for (int n : block_sizes) compressed_total += static_cast<std::size_t>(n);

  // Encoding a snapshot with checksums on: page, database and file checksums.
  const std::uint64_t post_apply = testing::ref_database_checksum(page_map);
  const Header header = testing::snapshot_header(4096, static_cast<std::uint32_t>(count), 1, true);
  VectorWriter file;
  file.bytes().reserve(count * 4200 + 65536);
  const auto encode = [&] {
    file.bytes().clear();
    auto encoder = Encoder::create(file, header);
    if (!encoder) die("encoder create failed");
    for (std::size_t i = 0; i < count; ++i)
      if (!encoder->write_page(static_cast<std::uint32_t>(i + 1), pages[i])) die("write_page failed");
    if (!encoder->finish(post_apply)) die("finish failed");
  };
  encode();

  // Raw LZ4 block decompression of the same pages.
  Bytes out(4096);
  const auto decompress = [&] {
    for (std::size_t i = 0; i < count; ++i)
      if (LZ4_decompress_safe(reinterpret_cast<const char*>(blocks[i].data()), reinterpret_cast<char*>(out.data()),
                              block_sizes[i], 4096) != 4096)
        die("raw decompress failed");
  };

  // Decoding the whole file, every checksum verified at the end.
  const auto decode = [&] {
    MemoryReader reader(file.bytes());
    auto decoder = Decoder::create(reader);
    if (!decoder) die("decoder create failed");
    std::size_t seen = 0;
    for (;;) {
      auto page = decoder->next_page();
      if (!page) die(page.error().to_string().c_str());
      if (!*page) break;
      ++seen;
    }
    if (seen != count || decoder->post_apply_checksum() != post_apply) die("decode mismatch");
  };
  const auto times = best_of(kRounds, reps, {compress, encode, decompress, decode});
  const double t_compress = times[0], t_encode = times[1], t_decompress = times[2], t_decode = times[3];

  auto rate = [&](double t) { return mib / t; };
  std::printf("pages: %zu x 4096 bytes (%.1f MiB), LZ4 ratio %.2f, TXF file %zu bytes, CRC-64 %s\n", count, mib,
              static_cast<double>(count) * 4096 / static_cast<double>(compressed_total), file.bytes().size(),
              detail::crc64_accelerated() ? "carry-less multiply" : "table");
  std::printf("raw LZ4 compress      %8.1f MiB/s\n", rate(t_compress));
  std::printf("TXF encode            %8.1f MiB/s   %.2fx the raw compress time (target <= 1.30)\n", rate(t_encode),
              t_encode / t_compress);
  std::printf("raw LZ4 decompress    %8.1f MiB/s\n", rate(t_decompress));
  std::printf("TXF decode (verified) %8.1f MiB/s   %.2fx the raw decompress time (target <= 2.00)\n", rate(t_decode),
              t_decode / t_decompress);
  return 0;
}
