// The fake storage gRPC service's own binary: it prints its port, serves
// a zone of this process, takes faults and answers commands on standard
// input, and stops on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "async/runtime.hpp"
#include "bucket/rapid/gcs/zone.hpp"
#include "support/subprocess.hpp"

namespace ostrel::bucket::rapid::gcs {
namespace {

TEST(FakeStorageGrpcProcess, ServesAZoneAndAnswersCommandsUntilStopped) {
  const std::string bucket = "projects/_/buckets/process-zone";
  testing::Subprocess server(
      {.argv = {OSTREL_BINARY_DIR "/fake_storage_grpc", bucket}, .stdin_pipe = true});
  // Waiting for the newline, not just for some output, makes sure the port number below is read
  // from a complete line.
  ASSERT_TRUE(server.wait_for_output("\n", std::chrono::seconds(60))) << server.err();
  const std::string& out = server.out();
  ASSERT_TRUE(out.starts_with("port ")) << out;
  // The prefix "port " is five characters long: in "port 4321\n" the newline is at 9, so 9 - 5 = 4
  // characters are taken, "4321".
  const std::string port = out.substr(5, out.find('\n') - 5);
  ASSERT_FALSE(port.empty());
  ASSERT_NE(port, "0");

  {
    auto channel = open_storage_channel({.emulator = "127.0.0.1:" + port});
    ASSERT_TRUE(channel) << channel.error().to_string();
    async::Runtime rt({.io_threads = 1});  // outlives the zone's streams
    auto zone = std::make_shared<GcsZone>(bucket, *channel, CallCredentials{}, async::Semaphore(2));
    // The leading number comes back at the start of the answer, which lets each wait below match
    // its own command. The redirect has to be confirmed before the read starts, or the read could
    // run without it.
    server.write_stdin("1 redirect-reads " + bucket + " route-p 1\n");
    ASSERT_TRUE(server.wait_for_output("1 ok\n", std::chrono::seconds(60))) << server.out();
    auto opened = rt.block_on(zone->open("p.segment"));
    ASSERT_TRUE(opened) << opened.error().to_string();
    auto size = rt.block_on(opened->writer->append_and_flush(payload::Bytes::copy_of("hello")));
    ASSERT_TRUE(size) << size.error().to_string();
    EXPECT_EQ(*size, 5u);
    auto read = rt.block_on(zone->read(opened->replica, false));
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->view(), "hello");

    server.write_stdin("2 counters " + bucket + "\n");
    // The open and the append share one write stream. The read takes two streams, the redirected
    // one and the one that followed.
    EXPECT_TRUE(server.wait_for_output("2 ok write_streams=1 read_streams=2 deletes=0\n", std::chrono::seconds(60)))
        << "the read followed one redirect: " << server.out();
    server.write_stdin("3 frobnicate\n");
    EXPECT_TRUE(server.wait_for_output("3 error unknown command frobnicate", std::chrono::seconds(60)))
        << server.out();
    opened->writer.reset();
  }

  // The zone, the runtime and the channel went with the scope above, so the server is asked to
  // stop after its client has gone.
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(std::chrono::seconds(60)), 0) << server.err();
}

}  // namespace
}  // namespace ostrel::bucket::rapid::gcs
