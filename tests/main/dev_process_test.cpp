// `ostrel dev` as a child process, over a copy of the Python fixture project
// built and run by the SDK stand-in: start-up checks, the data-directory
// lock, the bound port, what is kept across runs, the launcher notification
// and the ordered shutdown with running hosts.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/text.hpp"
#include "support/raw_client.hpp"
#include "support/subprocess.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using testing::live_children;
using testing::live_descendants;
using testing::process_alive;
using testing::Subprocess;
using testing::SubprocessOptions;
using namespace std::chrono_literals;

const std::string kDevBinary = std::string(OSTREL_BINARY_DIR) + "/ostrel";

// Bounds that only keep a broken run from hanging the suite (the build and a
// host's start run Python under the sanitizers on a small machine).
constexpr auto kStartBound = 120s;
constexpr auto kExitBound = 60s;

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Whether the process ends within the bound (polled: it need not be a child).
bool ended_within(pid_t pid, std::chrono::seconds bound) {
  for (auto until = std::chrono::steady_clock::now() + bound; process_alive(pid);) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Whether another process could take the data directory's lock now.
bool lock_is_free(const fs::path& data_dir) {
  const int fd = ::open((data_dir / "runtime.lock").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// A row count of one table of a SQLite file, read by Python's sqlite3.
int count_rows(const fs::path& database, const std::string& table) {
  SubprocessOptions o;
  o.argv = {"python3", "-c",
            "import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); "
            "print(c.execute('SELECT COUNT(*) FROM ' + sys.argv[2]).fetchone()[0])",
            database.string(), table};
  auto done = testing::run_to_completion(o);
  EXPECT_EQ(done.status, 0) << done.err;
  return done.status == 0 ? std::stoi(done.out) : -1;
}

std::string invoke_request(const std::string& actor_id, const std::string& name) {
  nlohmann::json body = {{"requestId", "req-" + actor_id + "-" + name}, {"method", "greet"}, {"args", {name}}};
  return testing::post_request("/v1/projects/local/actors/greeter/" + actor_id + "/invoke",
                               json::dump_value(body));
}

class DevProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ostrel-dev-process-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = fs::canonical(pattern);
    project_ = root_ / "project";
    data_ = project_ / ".ostrel";
    fs::copy(fs::path(OSTREL_SOURCE_DIR) / "tests/sdk/fixtures/projects/py", project_, fs::copy_options::recursive);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  SubprocessOptions dev(std::vector<std::string> extra = {}) const {
    SubprocessOptions o;
    o.argv = {kDevBinary, "dev", "--project", project_.string(), "--port", "0"};
    o.argv.insert(o.argv.end(), extra.begin(), extra.end());
    o.env = {{"PYTHONPATH", std::string(OSTREL_SOURCE_DIR) + "/sdk/python"},
             {"PYTHONDONTWRITEBYTECODE", "1"},
             {"NO_COLOR", "1"}};
    o.unset_env = {"SPDLOG_LEVEL",        "OSTREL_SECRET",     "OSTREL_PORT",
                   "OSTREL_DATA_DIR",     "OSTREL_PROJECT",    "OSTREL_PROJECT_ID",
                   "OSTREL_ENTRYPOINT",   "OSTREL_STORAGE",    "OSTREL_PYTHON",
                   "OSTREL_SDK_HOST",     "OSTREL_LOG_MODE",   "OSTREL_HOST_IDLE_TIMEOUT_MS",
                   "OSTREL_BUCKET",       "OSTREL_PARENT_LIFETIME_STDIN", "OSTREL_SOCKET_MAX_CONNECTIONS"};
    return o;
  }

  // Waits for the banner and returns the port it shows.
  static std::optional<std::uint16_t> banner_port(Subprocess& p) {
    if (!p.wait_for_output("Connect your application", kStartBound)) {
      ADD_FAILURE() << "no banner: " << p.out() << p.err();
      return std::nullopt;
    }
    const std::string marker = "Ready    http://127.0.0.1:";
    const auto at = p.out().find(marker);
    if (at == std::string::npos) {
      ADD_FAILURE() << "no server URL in the banner: " << p.out();
      return std::nullopt;
    }
    return static_cast<std::uint16_t>(std::stoul(p.out().substr(at + marker.size())));
  }

  // SIGTERM and the exit status.
  static std::optional<int> terminate(Subprocess& p) {
    p.signal(SIGTERM);
    return p.wait(kExitBound);
  }

  fs::path root_, project_, data_;
};

TEST_F(DevProcess, StartUpFailuresNameTheirCause) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    bool data_directory;  // whether it exists afterwards
  };
  const std::vector<Case> cases = {
      {{"--entrypoint", "src/missing.py"}, "actor file src/missing.py is missing", false},
      {{"--project-id", "no spaces"}, "project ID", false},
      {{"--storage", "gcs"}, "GCS bucket required", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto done = testing::run_to_completion(dev(c.args), kExitBound);
    EXPECT_EQ(done.status, 1);
    EXPECT_EQ(done.out.rfind("ERROR local actor runtime failed error=", 0), 0u) << done.out << done.err;
    EXPECT_NE(done.out.find(c.message), std::string::npos) << done.out << done.err;
    EXPECT_EQ(fs::exists(data_), c.data_directory);
    if (c.data_directory) {
      EXPECT_TRUE(lock_is_free(data_));
    }
  }
}

TEST_F(DevProcess, ServesAnInvocationOnTheBoundPortAndReportsItEverywhere) {
  // The ready descriptor is a pipe whose write end the child gets as 3.
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  auto options = dev({"--ready-fd", "3"});
  options.pass_fds = {{3, ready[1]}};
  std::optional<std::uint16_t> port;
  std::string descriptor;
  {
    Subprocess p(options);
    ::close(ready[1]);
    port = banner_port(p);
    ASSERT_TRUE(port);
    EXPECT_NE(*port, 0);
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(ready[0], buffer, sizeof buffer)) > 0) descriptor.append(buffer, static_cast<std::size_t>(n));
    ::close(ready[0]);

    const std::string url = "http://127.0.0.1:" + std::to_string(*port);
    auto json = json::parse_value(descriptor);
    EXPECT_EQ(json["controlPlaneUrl"], url);
    EXPECT_EQ(json["pid"], p.pid());
    EXPECT_EQ(json["projectId"], "local");
    EXPECT_EQ(json["storageRegion"], "north-america-east");
    EXPECT_TRUE(json["apiKey"].is_null());
    EXPECT_NE(p.out().find("OSTREL_CONTROL_PLANE_URL=" + url), std::string::npos) << p.out();

    // The host calls back on the bound port: the invocation gets through.
    auto reply = testing::raw_exchange(*port, invoke_request("a", "world"));
    EXPECT_EQ(reply.status, 200) << reply.head << reply.body;
    EXPECT_NE(reply.body.find("Hello, world!"), std::string::npos) << reply.body;
    // The request log names the request without its query.
    auto health = testing::raw_exchange(*port, "GET /healthz?probe=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(health.status, 200);
    EXPECT_TRUE(p.wait_for_output("request completed status=200", kStartBound)) << p.out();
    EXPECT_TRUE(p.wait_for_output("method=GET path=/healthz\n", kStartBound)) << p.out();
    EXPECT_EQ(terminate(p), 0) << p.out() << p.err();
    EXPECT_EQ(p.out().find("probe=1"), std::string::npos);
  }
  EXPECT_EQ(read_whole(data_ / ".gitignore"), "*\n");
}

TEST_F(DevProcess, ASecondRunOnTheDataDirectoryFailsUntilTheFirstHasEnded) {
  Subprocess first(dev());
  ASSERT_TRUE(banner_port(first));
  EXPECT_FALSE(lock_is_free(data_));

  auto second = testing::run_to_completion(dev(), kExitBound);
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.out.find("another local runtime is already using this data directory"), std::string::npos)
      << second.out << second.err;

  EXPECT_EQ(terminate(first), 0) << first.out() << first.err();
  EXPECT_TRUE(lock_is_free(data_));

  // The developer's change to ".gitignore" is replaced at the next start.
  { std::ofstream(data_ / ".gitignore", std::ios::trunc) << "edited by hand\n"; }
  Subprocess third(dev());
  ASSERT_TRUE(banner_port(third));
  EXPECT_EQ(read_whole(data_ / ".gitignore"), "*\n");
  EXPECT_EQ(terminate(third), 0) << third.out() << third.err();
}

TEST_F(DevProcess, TracesAreKeptAndHostRowsEmptiedAcrossRuns) {
  {
    Subprocess first(dev());
    auto port = banner_port(first);
    ASSERT_TRUE(port);
    auto reply = testing::raw_exchange(*port, invoke_request("kept", "trace"));
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The host's trace reaches the store in its own time.
    bool traced = false;
    for (auto until = std::chrono::steady_clock::now() + kStartBound; !traced && std::chrono::steady_clock::now() < until;) {
      auto page = testing::raw_exchange(
          *port, "GET /v1/projects/local/observe/requests HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      traced = page.status == 200 && page.body.find("kept") != std::string::npos;
      if (!traced) std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(traced);
    // Ended without its shutdown: its host rows stay behind.
    first.signal(SIGKILL);
    ASSERT_TRUE(first.wait(kExitBound));
  }
  EXPECT_GT(count_rows(data_ / "local-hosts.sqlite3", "hosts"), 0);

  Subprocess second(dev());
  auto port = banner_port(second);
  ASSERT_TRUE(port);
  EXPECT_EQ(count_rows(data_ / "local-hosts.sqlite3", "hosts"), 0);
  auto page = testing::raw_exchange(
      *port, "GET /v1/projects/local/observe/requests HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("kept"), std::string::npos) << page.body;
  EXPECT_EQ(terminate(second), 0) << second.out() << second.err();
}

TEST_F(DevProcess, AFailingLauncherNotificationPrintsNothingAndExitsOne) {
  // A pipe nobody reads: writing the descriptor fails with a broken pipe.
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ::close(ready[0]);
  auto options = dev({"--ready-fd", "3"});
  options.pass_fds = {{3, ready[1]}};
  Subprocess p(options);
  ::close(ready[1]);
  auto status = p.wait(kStartBound);
  ASSERT_TRUE(status) << p.out() << p.err();
  EXPECT_EQ(*status, 1) << "not ended by SIGPIPE: " << p.out() << p.err();
  EXPECT_EQ(p.out().find("Ready"), std::string::npos) << p.out();
  EXPECT_NE(p.out().find("ready descriptor"), std::string::npos) << p.out();
  EXPECT_TRUE(lock_is_free(data_));
}

TEST_F(DevProcess, SigtermStopsRunningHostsFirstAndLeavesNothingBehind) {
  // The hosts log their stop, so that it can be seen.
  SubprocessOptions options = dev();
  options.env["SPDLOG_LEVEL"] = "ostrel=error,ostrel::dev=info,ostrel::host::process=info";
  options.own_process_group = true;  // a member is stopped below: the group stays tied to the test
  Subprocess p(options);
  auto port = banner_port(p);
  ASSERT_TRUE(port);
  for (const char* id : {"one", "two"}) {
    auto reply = testing::raw_exchange(*port, invoke_request(id, id));
    ASSERT_EQ(reply.status, 200) << reply.body;
  }
  // The hosts and their executors.
  const std::set<pid_t> hosts = live_children(p.pid());
  ASSERT_EQ(hosts.size(), 2u);
  const std::set<pid_t> below = live_descendants(p.pid());
  EXPECT_GT(below.size(), hosts.size());

  // One host cannot take its stop: the runtime gives it its grace before it
  // kills it, while the other stops at once. The server must still serve
  // when the other has stopped, and while the stuck one is still there.
  const pid_t stuck = *hosts.begin();
  ASSERT_EQ(::kill(stuck, SIGSTOP), 0);
  p.signal(SIGTERM);
  ASSERT_TRUE(p.wait_for_output("ostrel host stopped", kExitBound)) << p.out() << p.err();
  EXPECT_TRUE(process_alive(stuck));
  int health = 0;
  try {
    health = testing::raw_exchange(*port, "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").status;
  } catch (const std::exception&) {
    // refused: the server has stopped
  }
  EXPECT_EQ(health, 200) << "the server stopped before the hosts";

  EXPECT_EQ(p.wait(kExitBound), 0) << p.out() << p.err();
  EXPECT_FALSE(process_alive(stuck));
  // The stuck host was killed: its executor ends once its connection does.
  for (pid_t process : below) EXPECT_TRUE(ended_within(process, kExitBound)) << process;
  EXPECT_TRUE(lock_is_free(data_));
}

TEST_F(DevProcess, WithWatchAnEditIsServedAfterOneUpdate) {
  Subprocess p(dev({"--watch"}));
  auto port = banner_port(p);
  ASSERT_TRUE(port);
  auto before = testing::raw_exchange(*port, invoke_request("before", "world"));
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_NE(before.body.find("Hello, world!"), std::string::npos) << before.body;

  { std::ofstream(project_ / "src" / "greeting.py", std::ios::trunc) << "GREETING = \"Howdy,\"\n"; }
  ASSERT_TRUE(p.wait_for_output("Updated local actors.\n", kStartBound)) << p.out() << p.err();
  auto after = testing::raw_exchange(*port, invoke_request("after", "world"));
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_NE(after.body.find("Howdy, world!"), std::string::npos) << after.body;
  EXPECT_EQ(terminate(p), 0) << p.out() << p.err();
  EXPECT_EQ(p.err().find("Actor source"), std::string::npos) << p.err();
}

// Connections held open until the process runs out of descriptors (its
// open-file limit lowered once it serves): accepting fails and pauses, the
// watcher's scans fail; once the connections close, the server serves again
// and an edit made meanwhile is redeployed.
TEST_F(DevProcess, AfterDescriptorsRanOutItServesAndRedeploysAgain) {
  SubprocessOptions options = dev({"--watch"});
  options.env["OSTREL_HTTP_MAX_CONNECTIONS"] = "100000";  // the cap would keep them out first
  options.env["OSTREL_HTTP_HEAD_TIMEOUT_MS"] = "600000";  // held until the test lets go
  Subprocess p(options);
  auto port = banner_port(p);
  ASSERT_TRUE(port);
  auto before = testing::raw_exchange(*port, invoke_request("before", "world"));
  ASSERT_EQ(before.status, 200) << before.body;

  std::size_t open_now = 0;
  for ([[maybe_unused]] const auto& fd : fs::directory_iterator("/proc/" + std::to_string(p.pid()) + "/fd")) ++open_now;
  rlimit lowered{};
  ASSERT_EQ(::prlimit(p.pid(), RLIMIT_NOFILE, nullptr, &lowered), 0);
  lowered.rlim_cur = open_now + 64;
  ASSERT_EQ(::prlimit(p.pid(), RLIMIT_NOFILE, &lowered, nullptr), 0);

  std::vector<int> held;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(*port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 300; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << i;  // the backlog takes it
  }
  const auto seen = [&p](const char* text) { return p.out().find(text) != std::string::npos ||
                                                     p.err().find(text) != std::string::npos; };
  ASSERT_TRUE(p.wait_until([&] { return seen("accept error: Too many open files") &&
                                        seen("Actor source watcher failed: scan actor sources: "); },
                           kStartBound))
      << p.out() << p.err();
  { std::ofstream(project_ / "src" / "greeting.py", std::ios::trunc) << "GREETING = \"Howdy,\"\n"; }

  for (int fd : held) ::close(fd);
  ASSERT_TRUE(p.wait_until([&] { return seen("Actor source watcher resumed.") && seen("Updated local actors."); },
                           kStartBound))
      << p.out() << p.err();
  auto after = testing::raw_exchange(*port, invoke_request("after", "world"));
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_NE(after.body.find("Howdy, world!"), std::string::npos) << after.body;
  EXPECT_EQ(terminate(p), 0) << p.out() << p.err();
}

}  // namespace
}  // namespace ostrel
