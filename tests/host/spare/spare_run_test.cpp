// The spare's start-up, wait and hand-over, with a real generic-executor
// child process (a stand-in script that connects and sends its warm
// message) and real HTTP on loopback for the assignment.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "async/time.hpp"
#include "host/spare.hpp"
#include "json/text.hpp"
#include "support/raw_client.hpp"

namespace ostrel::host::spare {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

const std::string kToken(40, 's');

// Stands in for the Python interpreter and ignores its arguments. It retries the connection 500
// times at 10 ms, about 5 seconds, because the socket may not be listening yet.
// FAKE_EXECUTOR_SILENT makes it connect but hold back the warm message, and FAKE_EXECUTOR_EXIT
// makes it exit with that code right after the message. The shell's exec means that the exit code
// seen by the parent is Python's own.
constexpr std::string_view kFakeExecutor = R"(#!/bin/sh
exec python3 -c '
import os, socket, sys, time
s = socket.socket(socket.AF_UNIX)
for _ in range(500):
    try:
        s.connect(os.environ["OSTREL_EXECUTOR_SOCKET"])
        break
    except OSError:
        time.sleep(0.01)
if os.environ.get("FAKE_EXECUTOR_SILENT"):
    time.sleep(120)
s.sendall(b"{\"type\":\"warm\",\"protocol\":24}\n")
code = os.environ.get("FAKE_EXECUTOR_EXIT")
if code:
    sys.exit(int(code))
time.sleep(120)
'
)";

// Replaces the parts that would need storage, a control plane or a real host. wait_warm does real
// work on the executor's socket, while the other methods return preset results or record what they
// were given for the test to read. The spare calls them on the context's thread, so a test reads
// the records only after a ready file, a response or the end of the run tells it that they are
// written.
class FakeServices final : public SpareServices {
 public:
  Status create_replication() override { return {}; }
  asio::awaitable<Status> wait_warm(int listener_fd, std::string socket_path) override {
    struct stat st {};
    // Has to come before the accept, since the path is removed after it. The mask drops the file
    // type and keeps the permission bits.
    if (::stat(socket_path.c_str(), &st) == 0) socket_mode = st.st_mode & 07777;
    asio::local::stream_protocol::acceptor acceptor(co_await asio::this_coro::executor);
    // The acceptor closes its descriptor when it goes, so it gets a duplicate and the caller's
    // listener_fd stays open.
    acceptor.assign(asio::local::stream_protocol(), ::dup(listener_fd));
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    // Removing the name does not touch the accepted connection.
    fs::remove(socket_path);
    asio::streambuf buffer;
    // The read may go past the newline. The comparison below takes the whole buffer, so extra
    // bytes after the message count as a failure too.
    co_await asio::async_read_until(socket, buffer, '\n', asio::use_awaitable);
    std::string line(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
    if (line != "{\"type\":\"warm\",\"protocol\":24}\n")
      co_return fail("generic executor did not finish warming");
    warm_message = line;
    co_return Status{};
  }
  asio::awaitable<Status> warm_storage() override { co_return storage; }
  asio::awaitable<Status> prewarm_control_plane(std::string url) override {
    control_plane_url = url;
    co_return Status{};
  }
  asio::awaitable<void> keep_warm() override {
    // Far longer than a test runs, so this task stays pending and never decides how the spare
    // ends.
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
    co_await forever.async_wait(asio::use_awaitable);
  }
  // Notes what was handed over, answers the waiting request and then stays until shutdown, as a
  // running host would.
  asio::awaitable<Status> serve_assigned_host(SpareHandover handover) override {
    entrypoint = handover.entrypoint;
    actor = handover.config.actor;
    handed_listener = handover.host_listener.fd() >= 0;
    // Sent before the wait for shutdown: the HTTP request stays open until this report arrives,
    // and the test cancels only after it has the response.
    handover.assignment->reply.send({"host.v3.abc",
                                     "67e55044-10b1-426f-9247-bb680e5fe0c8",
                                     "http://127.0.0.1:7101",
                                     "eu",
                                     1,
                                     {"l1", "s", "r", 5}});
    co_await handover.shutdown.cancelled();
    co_return Status{};
  }

  Status storage;  // what the storage warm-up returns
  std::string warm_message, control_plane_url, entrypoint;
  std::optional<actor::ActorKey> actor;
  bool handed_listener = false;
  unsigned socket_mode = 0;  // of the executor socket while it waits
};

// Port 0 makes the system choose a port. The listener closes on return, which frees the number for
// the spare to bind.
std::uint16_t free_port() {
  auto l = ostrel::http::TcpListener::bind("127.0.0.1:0");
  return l->port();
}

// Runs the whole spare on a background thread while the test thread acts as its environment: it
// waits for the ready file, posts assignments and reads the final Status. A test changes env,
// services and the FAKE_EXECUTOR_ variables before start(), since the spare reads them as it comes
// up.
class SpareRunTest : public ::testing::Test {
 protected:
  SpareRunTest() {
    fs::create_directories(dir);
    script = dir / "fake-python";
    // The temporary stream is flushed and closed at the end of this statement, before anything
    // runs the script.
    std::ofstream(script) << kFakeExecutor;
    fs::permissions(script, fs::perms::owner_all);
    ::setenv("OSTREL_PYTHON", script.c_str(), 1);
    spare_port = free_port();
    // Handed to the spare through options.env, not through the process environment, so a test can
    // erase or change single values without touching the process.
    env = {{"OSTREL_EXECUTOR_SOCKET", (dir / "exec" / "executor.sock").string()},
           {"OSTREL_SPARE_TOKEN", kToken},
           {"OSTREL_SPARE_BIND", "127.0.0.1:" + std::to_string(spare_port)},
           {"OSTREL_SPARE_READY_FILE", (dir / "ready").string()},
           {"OSTREL_HOST_BIND", "127.0.0.1:0"},
           {"OSTREL_EXECUTOR_RUNTIME", "python"},
           {"OSTREL_CONTROL_PLANE_URL", "http://127.0.0.1:1"}};
  }
  // The FAKE_EXECUTOR_ variables belong to the process, so without the reset the next test's
  // script would inherit them.
  ~SpareRunTest() override {
    ::unsetenv("FAKE_EXECUTOR_EXIT");
    ::unsetenv("FAKE_EXECUTOR_SILENT");
    fs::remove_all(dir);
  }

  // To be called at most once in a test: assigning to a thread that is still joinable ends the
  // program.
  std::future<Status> start() {
    SpareOptions options;
    // The lambda reads env through this while the spare runs, which is sound because TearDown
    // joins the thread before the fixture is destroyed.
    options.env = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    options.warm_limit = warm_limit;
    // Spawned before the thread starts, since run() would return at once on a context without
    // work.
    auto done = asio::co_spawn(io, run(shutdown, services, std::move(options)), asio::use_future);
    thread = std::thread([this] { io.run(); });
    return done;
  }

  // Polls (briefly) until the ready file holds "ready\n" or the run ended.
  bool wait_ready(std::future<Status>& done) {
    // At most 5000 rounds of 2 ms, so about 10 seconds of real time, even though the spare's own
    // clock is manual.
    for (int i = 0; i < 5000; ++i) {
      std::ifstream in(dir / "ready");
      std::string text((std::istreambuf_iterator<char>(in)), {});
      // Only the full text counts, so a file that exists but is not completely written is read
      // again in the next round.
      if (text == "ready\n") return true;
      // Serves as the pause between two reads, and ends the wait early when the spare has already
      // failed.
      if (done.wait_for(std::chrono::milliseconds(2)) == std::future_status::ready) return false;
    }
    return false;
  }

  // Runs `op` on the spare's context and waits for it.
  void on_io(asio::awaitable<void> op) { asio::co_spawn(io, std::move(op), asio::use_future).get(); }

  // Runs even after a failed ASSERT. The join has to come before the members are destroyed,
  // because the thread uses them and destroying a joinable thread ends the program. Many tests
  // have cancelled already, so a second cancel() must do no harm.
  void TearDown() override {
    shutdown.cancel();
    if (thread.joinable()) thread.join();
  }

  testing::RawResponse assign(const std::string& body) {
    return testing::raw_exchange(spare_port, testing::post_request("/assign", body, "Bearer " + kToken));
  }

  fs::path dir = fs::temp_directory_path() / ("hostep-spare-run-" + std::to_string(::getpid()));
  fs::path script;
  std::uint16_t spare_port = 0;
  std::map<std::string, std::string> env;
  // Measured on the manual clock, so these 30 seconds cost a test no real time.
  std::chrono::steady_clock::duration warm_limit = std::chrono::seconds(30);
  // The spare runs on manual time: its warm-up limit passes only when a test
  // advances it.
  asio::io_context io;
  // Attached while the fixture is built, before the spare can set any timer; io has to be declared
  // first.
  async::ManualTime* time = &async::ManualTime::attach(io);
  std::thread thread;
  async::CancellationToken shutdown;
  std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
};

// A complete assignment that the python spare accepts. Tests for refusals change one value of it,
// so the refusal can be traced to that value. The nested settings are JSON text inside strings,
// because an assignment may hold only string values.
nlohmann::json assignment_env(std::string entrypoint = "/customer/app/main.pyz") {
  return {
      {"OSTREL_CONTROL_PLANE_URL", "http://cp.internal:7100"},
      {"OSTREL_HOST_TOKEN", "host-token-value"},
      {"OSTREL_JWT_PUBLIC_KEYS", R"({"keys":[]})"},
      {"OSTREL_HOST_ID", "host.v3.abc"},
      {"OSTREL_SESSION_ID", "67e55044-10b1-426f-9247-bb680e5fe0c8"},
      {"OSTREL_RUNTIME_CONFIG",
       R"({"bucket":{"type":"gcs","bucket":"state","artifact_bucket":"artifacts"},"persistence":{"type":"local"},)"
       R"("region":"europe-west","token":{"accessToken":"ya29.storage-token-value","expiresAtMs":1700000000000}})"},
      {"OSTREL_ACTOR", R"({"project_id":"p","actor_name":"counter","actor_id":"a-1"})"},
      {"OSTREL_ENTRYPOINT", entrypoint}};
}

std::string assignment_body(std::string entrypoint = "/customer/app/main.pyz") {
  return json::dump_value(assignment_env(std::move(entrypoint)));
}

TEST_F(SpareRunTest, ReadyWithItsTokenThenExactlyOneAssignment) {
  auto done = start();
  // The message is built only on failure. That matters because get() uses up the future, which the
  // end of the test still needs.
  ASSERT_TRUE(wait_ready(done)) << (done.wait_for(std::chrono::seconds(0)) == std::future_status::ready
                                        ? done.get().error().to_string()
                                        : "not ready");
  EXPECT_EQ(services->warm_message, "{\"type\":\"warm\",\"protocol\":24}\n");
  EXPECT_EQ(services->control_plane_url, "http://127.0.0.1:1");
  // Only this user may connect: the load message carries the customer's secrets.
  EXPECT_EQ(services->socket_mode, 0600u);

  auto first = std::async(std::launch::async, [&] { return assign(assignment_body()); });
  testing::RawResponse accepted = first.get();
  EXPECT_EQ(accepted.status, 200) << accepted.body;
  // The id comes from the report of FakeServices, which shows that the reply went all the way back
  // to the HTTP client.
  EXPECT_NE(accepted.body.find("\"hostId\":\"host.v3.abc\""), std::string::npos);
  // The assigned host is still being served, so the endpoint is up and refuses a second
  // assignment.
  EXPECT_EQ(assign(assignment_body()).status, 409);
  EXPECT_FALSE(fs::exists(dir / "ready"));
  EXPECT_EQ(services->entrypoint, "/customer/app/main.pyz");
  ASSERT_TRUE(services->actor);
  EXPECT_EQ(services->actor->actor_id, "a-1");
  EXPECT_TRUE(services->handed_listener);

  // serve_assigned_host returns only on shutdown, so without this the get() below would never end.
  shutdown.cancel();
  EXPECT_TRUE(done.get());
}

TEST_F(SpareRunTest, ShutdownWhileWaitingSucceedsAndLeavesTheReadyFile) {
  auto done = start();
  ASSERT_TRUE(wait_ready(done));
  shutdown.cancel();
  EXPECT_TRUE(done.get());
  // Shutdown alone leaves the file in place; the tests with an assignment, accepted or rejected,
  // find it gone.
  EXPECT_TRUE(fs::exists(dir / "ready"));
}

TEST_F(SpareRunTest, ARejectedAssignmentAnswers503AndEndsTheSpare) {
  auto done = start();
  ASSERT_TRUE(wait_ready(done));
  // The path is valid under /customer, but .mjs does not fit the python runtime the executor was
  // warmed with.
  EXPECT_EQ(assign(assignment_body("/customer/main.mjs")).status, 503);
  // Nobody cancels here: the spare must end by itself after the rejection.
  Status ended = done.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().to_string(), "actor artifact does not match the prewarmed executor runtime");
  EXPECT_FALSE(fs::exists(dir / "ready"));
}

// The script sends its warm message before it exits, so warming can succeed, and the exit alone,
// with its code 3, has to end the spare without any shutdown.
TEST_F(SpareRunTest, TheExecutorExitingWhileWaitingEndsTheSpare) {
  ::setenv("FAKE_EXECUTOR_EXIT", "3", 1);
  auto done = start();
  Status ended = done.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().to_string(), "generic actor executor exited: exit status: 3");
}

TEST_F(SpareRunTest, StartUpFailures) {
  env.erase("OSTREL_CONTROL_PLANE_URL");
  Status no_url = start().get();
  ASSERT_FALSE(no_url);
  // Compares the whole error text, so no outer context may be wrapped around this message.
  EXPECT_EQ(no_url.error().to_string(), "spare control-plane URL required");
  EXPECT_FALSE(fs::exists(dir / "ready"));
}

// Start-up failures, each with the first failing step's message and no
// ready file; where two steps would fail, the earlier one decides.
struct StartUpFailure {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores.
  std::string name;
  // Runs before start() and may break the settings, the services or both.
  std::function<void(std::map<std::string, std::string>&, FakeServices&)> setup;
  std::string message;  // the outermost message
};

class SpareStartUpFails : public SpareRunTest, public ::testing::WithParamInterface<StartUpFailure> {};

TEST_P(SpareStartUpFails, WithTheFirstFailingStep) {
  // Has to come before start(), as the spare reads env from another thread once it runs.
  GetParam().setup(env, *services);
  Status ended = start().get();
  ASSERT_FALSE(ended);
  const auto contexts = ended.error().contexts();
  // An error without contexts has only its own message, which is then the outermost one.
  EXPECT_EQ(contexts.empty() ? ended.error().message() : contexts.front(), GetParam().message)
      << ended.error().to_string();
  EXPECT_FALSE(fs::exists(dir / "ready"));
}

INSTANTIATE_TEST_SUITE_P(
    StartUpSteps, SpareStartUpFails,
    ::testing::Values(
        StartUpFailure{"NoToken", [](auto& env, auto&) { env.erase("OSTREL_SPARE_TOKEN"); },
                       "spare token missing"},
        StartUpFailure{"ShortTokenBeforeBadRuntime",
                       [](auto& env, auto&) {
                         // Token and runtime are both wrong, and the token's message must win,
                         // which fixes the order of the two checks.
                         env["OSTREL_SPARE_TOKEN"] = std::string(31, 's');
                         env["OSTREL_EXECUTOR_RUNTIME"] = "ruby";
                       },
                       "spare token is too short"},
        StartUpFailure{"UnknownRuntime", [](auto& env, auto&) { env["OSTREL_EXECUTOR_RUNTIME"] = "ruby"; },
                       "OSTREL_EXECUTOR_RUNTIME must be typescript or python"},
        StartUpFailure{"StorageBeforeControlPlane",
                       [](auto& env, auto& services) {
                         // Both steps would fail here, so the storage message shows that storage
                         // is warmed before the URL is required.
                         env.erase("OSTREL_CONTROL_PLANE_URL");
                         services.storage = fail("build Cloud Storage clients");
                       },
                       "build Cloud Storage clients"},
        StartUpFailure{"NoControlPlaneUrl", [](auto& env, auto&) { env.erase("OSTREL_CONTROL_PLANE_URL"); },
                       "spare control-plane URL required"}),
    [](const ::testing::TestParamInfo<StartUpFailure>& info) { return info.param.name; });

TEST_F(SpareRunTest, ANonSocketAtTheExecutorPathStopsStartUp) {
  // The directory must exist for the file to be planted; in the other tests the spare creates it.
  fs::create_directories(dir / "exec");
  std::ofstream(dir / "exec" / "executor.sock") << "x";
  // No ready file is awaited: the run ends by itself at the bad path, and get() waits for that.
  Status refused = start().get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "refusing to replace non-socket actor executor path " +
                                             (dir / "exec" / "executor.sock").string());
}

TEST_F(SpareRunTest, BindAddressesMayNameAHost) {
  // Keeps the port number chosen by the fixture, so only the way the address is written changes.
  env["OSTREL_SPARE_BIND"] = "localhost:" + std::to_string(spare_port);
  env["OSTREL_HOST_BIND"] = "localhost:0";
  auto done = start();
  ASSERT_TRUE(wait_ready(done)) << (done.wait_for(std::chrono::seconds(0)) == std::future_status::ready
                                        ? done.get().error().to_string()
                                        : "not ready");
  shutdown.cancel();
  EXPECT_TRUE(done.get());
}

TEST_F(SpareRunTest, AnExecutorThatNeverWarmsFailsStartUpWithoutAReadyFile) {
  ::setenv("FAKE_EXECUTOR_SILENT", "1", 1);
  // Taken before the start. Manual time stands still until it is advanced, so the spare's timer
  // falls exactly on this instant.
  const auto limit_at = async::now(io.get_executor()) + warm_limit;
  auto done = start();
  // Without this wait the clock could move before the timer exists, and the limit would then be
  // counted from a later time.
  on_io(time->wait_armed_at(limit_at));  // warming up
  // Moves the clock to 29.999 s of the 30 s limit; the timer must still be armed and the run
  // unfinished.
  on_io(time->advance(warm_limit - std::chrono::milliseconds(1)));
  EXPECT_EQ(time->armed(limit_at), 1u) << "still within the warm-up limit";
  EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // The last millisecond reaches 30 s exactly, and that is enough for the limit to pass.
  on_io(time->advance(std::chrono::milliseconds(1)));
  Status ended = done.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind(), ErrorKind::timed_out) << ended.error().to_string();
  EXPECT_FALSE(fs::exists(dir / "ready"));
}

// Assignments the spare refuses at the hand-over: the caller gets 503, the
// spare ends with the reason, and the ready file is gone.
struct RejectedAssignment {
  std::string name;
  // Edits the valid assignment in place before it is sent.
  std::function<void(nlohmann::json&)> change;
  std::string error;
};

class SpareRejectsAssignment : public SpareRunTest, public ::testing::WithParamInterface<RejectedAssignment> {};

TEST_P(SpareRejectsAssignment, Answers503AndEndsWithTheReason) {
  auto done = start();
  // Before the spare is ready, its endpoint may not be listening, and the post would fail for
  // another reason.
  ASSERT_TRUE(wait_ready(done));
  nlohmann::json body = assignment_env();
  GetParam().change(body);
  EXPECT_EQ(assign(json::dump_value(body)).status, 503);
  // The 503 goes to the caller without a reason; the reason is found only in the spare's final
  // status.
  Status ended = done.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().to_string(), GetParam().error);
  EXPECT_FALSE(fs::exists(dir / "ready"));
}

// Each case changes a single key of the valid assignment. ParentComponent keeps the .pyz ending,
// so that the path and not the runtime is what gets refused.
INSTANTIATE_TEST_SUITE_P(
    HandOverChecks, SpareRejectsAssignment,
    ::testing::Values(
        RejectedAssignment{"NoActor", [](nlohmann::json& b) { b.erase("OSTREL_ACTOR"); },
                           "spare assignment must name exactly one actor"},
        RejectedAssignment{"NoEntrypoint", [](nlohmann::json& b) { b.erase("OSTREL_ENTRYPOINT"); },
                           "missing customer entrypoint"},
        RejectedAssignment{"ParentComponent",
                           [](nlohmann::json& b) { b["OSTREL_ENTRYPOINT"] = "/customer/../main.pyz"; },
                           "customer entrypoint must be a compiled module under /customer"},
        RejectedAssignment{"SessionNotAUuid", [](nlohmann::json& b) { b["OSTREL_SESSION_ID"] = "s-1"; },
                           "OSTREL_SESSION_ID must be a UUID"}),
    [](const ::testing::TestParamInfo<RejectedAssignment>& info) { return info.param.name; });

}  // namespace
}  // namespace ostrel::host::spare
