// Record frames of the append log: encode and decode throughput for 4 KiB
// and 1 MiB payloads, and the decode of a 64 MiB run of 4 KiB frames, each
// beside the raw SHA-256 of the same bytes and a raw write of them into a
// temporary file, measured in alternation in one run. Decoding should cost
// the digest and little else; encoding costs the digest and, for a frame over
// 64 KiB, the write of its spool file.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bucket/rapid/frame.hpp"
#include "core/sha256.hpp"
#include "figures.hpp"

namespace {

using ostrel::bucket::rapid::frame::decode;
using ostrel::bucket::rapid::frame::Record;
using ostrel::payload::Bytes;

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s failed\n", what);
    std::exit(1);
  }
}

// Writes `bytes` to a fresh temporary file and removes it.
void raw_file_write(const Bytes& bytes) {
  char path[] = "/tmp/ostrel-frame-bench-XXXXXX";
  const int fd = ::mkstemp(path);
  require(fd >= 0, "mkstemp");
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    require(n > 0, "write");
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  ::unlink(path);
}

void raw_digest(const Bytes& bytes) {
  volatile auto digest = ostrel::sha256(bytes.view())[0];
  (void)digest;
}

double mib_per_s(std::size_t bytes, const ostrel::bench::Figures& f) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0) / (f.median_us / 1e6);
}

void line(const char* what, std::size_t bytes, const ostrel::bench::Figures& f, const ostrel::bench::Figures& base) {
  std::printf("%-36s %9zu KiB  median %10.1f us  %8.1f MiB/s  (%.2fx raw median)\n", what, bytes / 1024,
              f.median_us, mib_per_s(bytes, f), f.median_us / base.median_us);
}

void frames_of(std::size_t payload_size, int iterations) {
  const Bytes payload = Bytes::copy_of(std::string(payload_size, 'p'));
  const Record record{payload, 7};
  auto frame = record.encode();
  require(frame.has_value(), "encode");
  const Bytes encoded = *frame;
  auto figures = ostrel::bench::measure(
      iterations, {[&] { require(record.encode().has_value(), "encode"); },
                   [&] { require(decode(encoded).has_value(), "decode"); }, [&] { raw_digest(encoded); },
                   [&] { raw_file_write(encoded); },
                   [&] {
                     raw_digest(encoded);
                     raw_file_write(encoded);
                   }});
  std::printf("-- one frame, %zu KiB payload (%d rounds)\n", payload_size / 1024, iterations);
  line("encode", encoded.size(), figures[0], figures[4]);
  line("  raw SHA-256 and write of the frame", encoded.size(), figures[4], figures[4]);
  line("  raw write of the frame", encoded.size(), figures[3], figures[3]);
  line("decode", encoded.size(), figures[1], figures[2]);
  line("  raw SHA-256 of the frame", encoded.size(), figures[2], figures[2]);
}

void run_of_frames(std::size_t total, std::size_t payload_size, int iterations) {
  const Bytes payload = Bytes::copy_of(std::string(payload_size, 'r'));
  std::string run;
  run.reserve(total + 4096);
  for (std::uint64_t v = 1; run.size() + 48 + payload_size <= total; ++v) {
    auto frame = Record{payload, v}.encode();
    require(frame.has_value(), "encode");
    run.append(frame->view());
  }
  const Bytes bytes = Bytes::copy_of(run);
  std::size_t records = 0;
  auto figures = ostrel::bench::measure(iterations, {[&] {
                                                       auto decoded = decode(bytes);
                                                       require(decoded.has_value(), "decode");
                                                       records = decoded->size();
                                                     },
                                                     [&] { raw_digest(bytes); }, [&] { raw_file_write(bytes); }});
  std::printf("-- a run of %zu frames of %zu KiB (%d rounds)\n", records, payload_size / 1024, iterations);
  line("decode", bytes.size(), figures[0], figures[1]);
  line("  raw SHA-256 of the run", bytes.size(), figures[1], figures[1]);
  line("  raw write of the run", bytes.size(), figures[2], figures[2]);
}

}  // namespace

int main() {
  frames_of(4 * 1024, 2000);
  frames_of(1024 * 1024, 60);
  run_of_frames(64 * 1024 * 1024, 4 * 1024, 8);
  return 0;
}
