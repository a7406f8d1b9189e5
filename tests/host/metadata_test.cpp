/*
 * Checks that a host binds or adopts its listening socket, publishes its route in a metadata file,
 * and reports readiness and start-up timings. Most tests adjust config_ and then call write(),
 * which drives the coroutine under test to its end on the calling thread and hands back its
 * result. They then look at the returned listener and at the names and contents left in a
 * temporary directory private to the test. The remaining tests need no directory: they feed a
 * ready report to its JSON reader and capture the start-up log line in a string.
 */
#include "host/metadata.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "sandbox/records.hpp"
#include "sys/uuid.hpp"

namespace ostrel::host::process {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A file that cannot be opened reads as an empty string, so comparing the text with expected
// content also catches a missing file.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Hands the result over through a pointer, so `out` must outlive the coroutine. write() ensures
// that by running io_ until the work is done.
asio::awaitable<void> store(asio::awaitable<Result<HostListener>> op, std::optional<Result<HostListener>>* out) {
  out->emplace(co_await std::move(op));
}

class MetadataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("ostrel-metadata-" + sys::random_uuid_text());
    std::filesystem::create_directories(dir_);
    config_.host_id = "host.v3.one";
    config_.session_id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    // Port 0 lets the system pick a free port, so tests cannot collide on a fixed number; the real
    // port is read back from the listener.
    config_.bind = *config::parse_socket_address("127.0.0.1:0");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Without an argument the address comes from config_.bind. A given acceptor is moved in and
  // comes back inside the result.
  Result<HostListener> write(std::optional<tcp::acceptor> listener = std::nullopt) {
    std::optional<Result<HostListener>> result;
    asio::co_spawn(io_, store(write_host_metadata(std::move(listener), config_), &result),
                   [](std::exception_ptr e) {
                     // Rethrowing here makes the exception leave io_.run() and fail the test,
                     // before the empty result below could be dereferenced.
                     if (e) std::rethrow_exception(e);
                   });
    io_.run();
    // run() leaves the context stopped once it is out of work. Without the restart, a second
    // write() in the same test would return before its coroutine ran.
    io_.restart();
    return std::move(*result);
  }

  // Directory order is unspecified, hence the sort. Temporary files left behind would be listed
  // too, which is what the exact comparisons rely on.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Acceptors opened on this context must be destroyed before it; the tests keep them in locals,
  // which go before the fixture does.
  asio::io_context io_;
  ActorHostConfig config_;
  std::filesystem::path dir_;
};

TEST_F(MetadataTest, RouteFollowsTheBoundAddress) {
  auto bound = write();
  ASSERT_TRUE(bound) << bound.error().to_string();
  std::uint16_t port = bound->listener.local_endpoint().port();
  EXPECT_NE(port, 0);
  EXPECT_EQ(bound->route, "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(bound->host_id, "host.v3.one");
  // No metadata target is configured, so binding alone must not create a file.
  EXPECT_TRUE(files().empty());

  // An IPv6 address must get brackets in the route, or its colons would run into the port. This
  // case needs an IPv6 loopback on the machine.
  config_.bind = *config::parse_socket_address("[::1]:0");
  auto v6 = write();
  ASSERT_TRUE(v6) << v6.error().to_string();
  EXPECT_EQ(v6->route, "http://[::1]:" + std::to_string(v6->listener.local_endpoint().port()));

  // A listener handed in is used as it is.
  tcp::acceptor given(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::uint16_t given_port = given.local_endpoint().port();
  // A configured route replaces the one derived from the socket and is kept verbatim, trailing
  // slash included.
  config_.host_route = "https://host.example:9/";
  auto reused = write(std::move(given));
  ASSERT_TRUE(reused);
  // config_.bind still says [::1]:0 here, so an equal port shows that the given socket was not
  // replaced by a new one.
  EXPECT_EQ(reused->listener.local_endpoint().port(), given_port);
  EXPECT_EQ(reused->route, "https://host.example:9/");
}

TEST_F(MetadataTest, PublishesTheMetadataFile) {
  config_.metadata = HostMetadataTarget{dir_ / "host.json", "europe-west"};
  // The id holds a quote and a backslash, both of which JSON has to escape.
  config_.host_id = "host.v3.\"quoted\\\"";
  auto bound = write();
  ASSERT_TRUE(bound) << bound.error().to_string();
  // Comparing the whole text pins the key order and the absence of spaces or a final newline.
  EXPECT_EQ(read_file(dir_ / "host.json"),
            R"({"canonicalRegion":"europe-west","hostId":"host.v3.\"quoted\\\"","route":")" + bound->route +
                R"(","sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8"})");
  EXPECT_EQ(files(), (std::vector<std::string>{"host.json"}));

  config_.metadata = HostMetadataTarget{dir_ / "plain", "europe-west"};
  ASSERT_TRUE(write());
  EXPECT_EQ(files(), (std::vector<std::string>{"host.json", "plain"}));
  EXPECT_TRUE(read_file(dir_ / "plain").starts_with(R"({"canonicalRegion":"europe-west",)"));
}

TEST_F(MetadataTest, ReadersSeeOnlyCompleteFiles) {
  config_.metadata = HostMetadataTarget{dir_ / "host.json", "europe-west"};
  // At 200,008 characters the file takes several reads, so rewriting it in place would give the
  // reader a chance to see a part of it.
  const std::string long_id = "host.v3." + std::string(200000, 'x');
  config_.host_id = long_id;
  // The file must exist before the reader starts, since a missing one reads as empty and would
  // count as partial.
  ASSERT_TRUE(write());
  std::atomic<bool> done{false};
  std::atomic<int> partial{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      std::string text = read_file(dir_ / "host.json");
      // A complete document opens with the region key and closes with the quoted session id, so a
      // cut at either end shows.
      if (!text.starts_with("{\"canonicalRegion\"") || !text.ends_with("\"}")) partial.fetch_add(1);
      reads.fetch_add(1);
    }
  });
  for (int i = 0; i < 30; ++i) {
    // Even rounds write the short id and odd rounds the long one, so the file shrinks and grows in
    // turn.
    config_.host_id = i % 2 ? long_id : "host.v3.short";
    ASSERT_TRUE(write());
  }
  while (reads.load() < 10) std::this_thread::yield();
  // At least ten reads have finished by now, so a count of zero partial files cannot come from a
  // reader that had no turn.
  done = true;
  reader.join();
  EXPECT_EQ(partial.load(), 0);
  EXPECT_EQ(files(), (std::vector<std::string>{"host.json"}));
}

TEST_F(MetadataTest, MissingDirectoryFailsUnderTheWriteContext) {
  config_.metadata = HostMetadataTarget{dir_ / "missing" / "host.json", "europe-west"};
  auto bound = write();
  ASSERT_FALSE(bound);
  // The match stops after "host.", leaving the rest of the opened file's name free.
  EXPECT_TRUE(bound.error().to_string().starts_with("write actor host metadata: open " + (dir_ / "missing").string() +
                                                    "/host."))
      << bound.error().to_string();
}

TEST_F(MetadataTest, BindFailureIsTheSocketError) {
  // This constructor binds and listens, so the port stays occupied for as long as `taken` lives.
  tcp::acceptor taken(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  config_.bind.port = taken.local_endpoint().port();
  auto bound = write();
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().os_error(), EADDRINUSE) << bound.error().to_string();
}

TEST_F(MetadataTest, ReadyReportAndReadyFile) {
  HostReadyReport report{"host.v3.one", "s-1", "http://h:1", "europe-west", 7,
                         host_leases::HostLease{"host.v3.one", "s-1", "http://h:1", 99}};
  // The report's own keys are in camel case, while those of the nested lease use underscores.
  const std::string expected =
      R"({"hostId":"host.v3.one","sessionId":"s-1","route":"http://h:1","canonicalRegion":"europe-west",)"
      R"("ownerEpoch":7,"lease":{"id":"host.v3.one","session_id":"s-1","route":"http://h:1","expires_at_ms":99}})";
  EXPECT_EQ(report.to_json(), expected);
  // The byte already in the buffer must survive: append_json adds to the end and does not
  // overwrite.
  std::vector<std::uint8_t> bytes = {'x'};
  report.append_json(bytes);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "x" + expected);

  ASSERT_TRUE(write_ready_file(dir_ / "ready.json", report));
  EXPECT_EQ(read_file(dir_ / "ready.json"), expected);
  // A ready file named *.tmp is not its own temporary file.
  ASSERT_TRUE(write_ready_file(dir_ / "ready.tmp", report));
  EXPECT_EQ(read_file(dir_ / "ready.tmp"), expected);
  EXPECT_EQ(files(), (std::vector<std::string>{"ready.json", "ready.tmp"}));
}

// A spare answers its assignment with the ready report; the control plane
// reads that reply as the handle of the assigned host, lease included.
TEST(ReadyReportTest, ReadsAsTheAssignedHostsHandle) {
  const HostReadyReport report{"host.v3.one", "s-1", "http://h:1", "europe-west", 7,
                               host_leases::HostLease{"host.v3.one", "s-1", "http://h:1", 99}};
  auto handle = sandbox::actor_host_handle_from_json(report.to_json());
  ASSERT_TRUE(handle) << handle.error().to_string();
  // Epoch 7 and the whole lease must survive the round trip; the handle's last field stays empty.
  EXPECT_EQ(*handle, (sandbox::ActorHostHandle{"host.v3.one", "http://h:1", "europe-west", report.lease, 7,
                                               std::nullopt}));
}

TEST(StartupReport, LogsMilestonesReached) {
  ActorHostConfig config;
  config.host_id = "host.v3.one";
  HostStartupTimings timings;
  timings.started = std::chrono::steady_clock::now();
  // 0.5, 1.25 and 3.0 are exact in binary, so their printed form is predictable.
  timings.configuration_loaded_at_ms = 0.5;
  timings.authentication_ready_at_ms = 1.25;
  timings.javascript_spawned_at_ms = 3.0;
  EXPECT_GE(timings.elapsed_ms(), 0.0);

  std::string out;
  // The capture writes through this pointer to a local string, so it has to be detached before the
  // test returns.
  log::capture_for_tests(&out, false, "info");
  log_startup(config, timings, "failed", Error("executor did not attach").context("start host"));
  std::string failed = out;
  out.clear();
  log_startup(config, timings, "ready", std::nullopt);
  std::string ready = out;
  out.clear();
  log::capture_for_tests(&out, false, "warn");
  log_startup(config, timings, "ready", std::nullopt);
  log::capture_for_tests(nullptr, false, "info");
  EXPECT_EQ(out, "") << "INFO disabled: nothing is emitted";

  for (const std::string& line : {failed, ready}) {
    EXPECT_NE(line.find("\"actor host startup completed\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"ostrel::host::process\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"event\":\"actor_host_startup\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"host_id\":\"host.v3.one\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"started_at_ms\":0,"), std::string::npos) << line;
    EXPECT_NE(line.find("\"configuration_loaded_at_ms\":0.5"), std::string::npos) << line;
    EXPECT_NE(line.find("\"authentication_ready_at_ms\":1.25"), std::string::npos) << line;
    EXPECT_NE(line.find("\"javascript_spawned_at_ms\":3.0"), std::string::npos) << line;
    EXPECT_NE(line.find("\"completed_at_ms\":"), std::string::npos) << line;
    // A milestone that was not reached is left out of the line, not logged as zero.
    EXPECT_EQ(line.find("executor_ready_at_ms"), std::string::npos) << line;
    EXPECT_EQ(line.find("control_plane_ready_at_ms"), std::string::npos) << line;
  }
  EXPECT_NE(failed.find("\"outcome\":\"failed\""), std::string::npos) << failed;
  EXPECT_NE(failed.find("\"error\":\"start host: executor did not attach\""), std::string::npos) << failed;
  EXPECT_NE(ready.find("\"outcome\":\"ready\""), std::string::npos) << ready;
  EXPECT_EQ(ready.find("\"error\""), std::string::npos) << ready;
}

}  // namespace
}  // namespace ostrel::host::process
