// The zonal transport over loopback gRPC against the fake storage service,
// in one run: append_and_flush of 4 KiB and 1 MiB beside a raw
// bidirectional echo of the same bytes on the same channel; a whole read
// of a 64 MiB object beside raw streaming of the same bytes (an echo of
// 2 MiB messages, so the baseline moves the bytes both ways); and CRC32C
// beside memcpy of the same buffer. Both baselines run on one echo stream
// kept open, as the writer's is. The transport should cost about one echo
// per append and about the raw stream per read.
//
//   bucket_rapid_grpc_bench [ITERATIONS]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "async/runtime.hpp"
#include "bucket/rapid/gcs/crc32c.hpp"
#include "bucket/rapid/gcs/zone.hpp"
#include "figures.hpp"
#include "http/grpc_library.hpp"
#include "support/fake_storage_grpc.hpp"

using namespace ostrel;
namespace gcs = ostrel::bucket::rapid::gcs;

namespace {

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s failed\n", what);
    std::exit(1);
  }
}

double mib_per_s(std::size_t bytes, const bench::Figures& f) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0) / (f.median_us / 1e6);
}

void line(const char* what, std::size_t bytes, const bench::Figures& f, const bench::Figures& base) {
  std::printf("%-40s %8zu KiB  median %10.1f us  p90 %10.1f us  %9.1f MiB/s  (%.2fx raw median)\n", what,
              bytes / 1024, f.median_us, f.p90_us, mib_per_s(bytes, f), f.median_us / base.median_us);
}

// One raw echo stream kept open, as the writer's stream is: each message is
// sent and waited for until it comes back.
class Echo final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  explicit Echo(grpc::GenericStub& stub) {
    stub.PrepareBidiStreamingCall(&context_, testing::FakeStorageGrpc::kEchoMethod, grpc::StubOptions(), this);
    AddHold();
    StartCall();
  }
  ~Echo() override {
    StartWritesDone();
    RemoveHold();
    finished_.get_future().wait();
  }
  bool round(const std::vector<std::string>& messages) {
    for (const auto& m : messages) {
      grpc::Slice slice(m.data(), m.size());
      out_ = grpc::ByteBuffer(&slice, 1);
      step_ = std::promise<bool>();
      auto echoed = step_.get_future();
      StartWrite(&out_);
      if (!echoed.get() || in_.Length() != m.size()) return false;
    }
    return true;
  }

 private:
  void OnWriteDone(bool ok) override {
    if (ok) {
      StartRead(&in_);
    } else {
      step_.set_value(false);
    }
  }
  void OnReadDone(bool ok) override { step_.set_value(ok); }
  void OnDone(const grpc::Status&) override { finished_.set_value(); }

  grpc::ClientContext context_;
  grpc::ByteBuffer out_, in_;
  std::promise<bool> step_;
  std::promise<void> finished_;
};

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 200;
  {
    auto fake = testing::FakeStorageGrpc::start();
    require(fake != nullptr, "start the fake");
    const std::string bucket = "projects/_/buckets/bench";
    fake->add_bucket(bucket);
    auto channel = gcs::open_storage_channel({.emulator = fake->endpoint()});
    require(channel.has_value(), "open the channel");
    grpc::GenericStub stub(gcs::grpc_channel(**channel));
    Echo echo(stub);
    async::Runtime runtime{async::RuntimeOptions{.io_threads = 2}};
    auto zone = std::make_shared<gcs::GcsZone>(bucket, *channel, gcs::CallCredentials{}, async::Semaphore(2));

    for (std::size_t size : {std::size_t{4} << 10, std::size_t{1} << 20}) {
      auto opened = runtime.block_on(zone->open("append-" + std::to_string(size)));
      require(opened.has_value(), "open");
      const auto data = payload::Bytes::copy_of(std::string(size, 'a'));
      const int rounds = size > (64u << 10) ? iterations / 4 + 1 : iterations;
      auto figures = bench::measure(rounds, {[&] {
                                                require(runtime.block_on(opened->writer->append_and_flush(data))
                                                            .has_value(),
                                                        "append");
                                              },
                                              [&, message = std::vector<std::string>{std::string(size, 'e')}] {
                                                require(echo.round(message), "echo");
                                              }});
      std::printf("-- append_and_flush of %zu KiB (%d rounds)\n", size / 1024, rounds);
      line("append_and_flush", size, figures[0], figures[1]);
      line("  raw echo of the same bytes", size, figures[1], figures[1]);
    }

    {
      constexpr std::size_t kObject = std::size_t{64} << 20;
      auto opened = runtime.block_on(zone->open("read-64m"));
      require(opened.has_value(), "open");
      require(runtime.block_on(opened->writer->append_and_flush(payload::Bytes::copy_of(std::string(kObject, 'r'))))
                  .has_value(),
              "fill");
      std::vector<std::string> messages(kObject / gcs::GcsZone::kChunkSize, std::string(gcs::GcsZone::kChunkSize, 's'));
      const int rounds = iterations / 20 + 3;
      auto figures = bench::measure(rounds, {[&] {
                                                auto bytes = runtime.block_on(zone->read(opened->replica, false));
                                                require(bytes && bytes->size() == kObject, "read");
                                              },
                                              [&] { require(echo.round(messages), "stream"); }});
      std::printf("-- whole read of a 64 MiB object (%d rounds)\n", rounds);
      line("read", kObject, figures[0], figures[1]);
      line("  raw echo stream of 2 MiB messages", kObject, figures[1], figures[1]);
    }
  }

  {
    const std::string buffer(std::size_t{16} << 20, 'c');
    std::string copy(buffer.size(), '\0');
    volatile std::uint32_t sink = 0;
    auto figures = bench::measure(20, {[&] { sink = gcs::crc32c(buffer); }, [&] { sink = gcs::crc32c_table(buffer); },
                                       [&] { std::memcpy(copy.data(), buffer.data(), buffer.size()); }});
    (void)sink;
    std::printf("-- CRC32C of 16 MiB (%s)\n", gcs::crc32c_has_hardware() ? "SSE4.2 present" : "no SSE4.2");
    line("crc32c", buffer.size(), figures[0], figures[2]);
    line("crc32c by table", buffer.size(), figures[1], figures[2]);
    line("  raw memcpy", buffer.size(), figures[2], figures[2]);
  }
  http::shutdown_grpc();
  return 0;
}
