/*
 * Drives LocalRuntime with a real SQLite store and real child processes, and checks the rows,
 * processes, directories and log lines that each outcome leaves. Notes written by the stubs put
 * the steps in order, and row() and row_after() show what the runtime recorded. The tests move
 * simulated time themselves, after waiting for the timer in question to be armed, which lets them
 * look one millisecond before a deadline and exactly at it. The later tests add a release callback
 * or kill a separate parent process, to cover what must happen after a host has ended.
 */
#include "sandbox/local/runtime.hpp"

#include <signal.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "async/task.hpp"
#include "core/log.hpp"
#include "sandbox/local/local_host_fixture.hpp"
#include "support/subprocess.hpp"
#include "sys/sqlite.hpp"

namespace ostrel::sandbox::local {
namespace {
namespace runtime_test {

namespace asio = boost::asio;
using testing::host_request;
using testing::LocalHostFixture;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using LocalRuntimeTest = LocalHostFixture;

// Keeps the order of the entries, so a comparison with the result pins their order as well.
// Variables inherited from the parent under this prefix are included.
std::vector<std::string> ostrel_entries(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const auto& entry : env) {
    if (entry.starts_with("OSTREL_")) out.push_back(entry);
  }
  return out;
}

// The name has to match in full: OSTREL_PYTHONPATH goes although it begins with the name that is
// kept, and so does the bare OSTREL_. The prefix counts in the name and not in the value, so
// X=OSTREL_A stays, as does an entry without an equals sign. The order is unchanged.
TEST(FilterParentEnvironment, KeepsOnlyPythonOfTheOwnVariables) {
  EXPECT_EQ(filter_parent_environment({"PATH=/usr/bin", "OSTREL_PYTHON=/usr/bin/python3",
                                       "OSTREL_HOST_ID=parent", "OSTREL_=x", "OSTREL_PYTHONPATH=/p",
                                       "NOEQUALS", "HOME=/root", "X=OSTREL_A"}),
            (std::vector<std::string>{"PATH=/usr/bin", "OSTREL_PYTHON=/usr/bin/python3", "NOEQUALS",
                                      "HOME=/root", "X=OSTREL_A"}));
}

// The parent holds a control plane URL of its own and a made-up OSTREL_SECRET. The child must get
// the URL of the request in place of the first, and nothing of the second.
TEST_F(LocalRuntimeTest, ChildGetsExactlyTheFilteredParentEnvironmentAndTheHostTable) {
  LocalRuntime& runtime =
      make_runtime({"OSTREL_PYTHON=/opt/python", "OSTREL_CONTROL_PLANE_URL=http://parent",
                    "OSTREL_SECRET=do-not-pass", "STUB_READY=never", "PLAIN_VARIABLE=kept"},
                   false);
  // The fields set below are left out by host_request; each has its own variable in the expected
  // list.
  ActorHostRequest request = host_request("h1");
  request.owner_hint = "hint-text";
  request.runtime_config = "{\"python\":true}";
  request.actor_entrypoint = "main.py";
  request.actor_is_new = true;
  run([&]() -> asio::awaitable<void> {
    auto token = co_await runtime.start_host(request);
    EXPECT_TRUE(token) << token.error().to_string();
    (void)co_await stubs_.expect("h1", "started");
    // Read after the "started" note, by which time the stub has written its environment.
    std::vector<std::string> env = stubs_.written_environment("h1");
    // The runtime picks the directory itself, so the expected socket and ready file paths are
    // built from what the child was told.
    const std::string dir = host_directory("h1").string();
    // Compares the whole list, so a variable added to the host's table, dropped or moved fails
    // here.
    EXPECT_EQ(ostrel_entries(env),
              (std::vector<std::string>{
                  "OSTREL_PYTHON=/opt/python",
                  "OSTREL_ACTOR={\"project_id\":\"p\",\"actor_name\":\"counter\",\"actor_id\":\"a1\"}",
                  "OSTREL_ACTOR_IS_NEW=true",
                  "OSTREL_OWNER_HINT=hint-text",
                  "OSTREL_PROCESS_ROLE=host",
                  "OSTREL_LOG_MODE=development",
                  "OSTREL_PARENT_LIFETIME_STDIN=1",
                  "OSTREL_HOST_BIND=127.0.0.1:0",
                  "OSTREL_HOST_ID=h1",
                  "OSTREL_SESSION_ID=session-h1",
                  "OSTREL_HOST_TOKEN=token-h1",
                  "OSTREL_JWT_PUBLIC_KEYS={\"keys\":[]}",
                  "OSTREL_CONTROL_PLANE_URL=http://127.0.0.1:7070",
                  "OSTREL_JWT_ISSUER=ostrel-dev",
                  "OSTREL_INVOKE_JWT_AUDIENCE=ostrel-invoke",
                  "OSTREL_EXECUTOR_SOCKET=" + dir + "/executor.sock",
                  "OSTREL_HOST_READY_FILE=" + dir + "/ready",
                  "OSTREL_HOST_IDLE_TIMEOUT_MS=60000",
                  "OSTREL_RUNTIME_CONFIG={\"python\":true}",
                  "OSTREL_ENTRYPOINT=main.py",
              }));
    // Variables outside the prefix pass through from the parent.
    EXPECT_NE(std::find(env.begin(), env.end(), "PLAIN_VARIABLE=kept"), env.end());
    EXPECT_TRUE(dir.starts_with("/tmp/lqo-")) << dir;
    // Four characters of "lqo-" and six that vary.
    EXPECT_EQ(fs::path(dir).filename().string().size(), 10u);
    // Owner access and nothing for group or others, that is 0700; the mask leaves out the set-ID
    // and sticky bits.
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);

    auto retired = co_await runtime.retire_hosts("cfg");
    EXPECT_TRUE(retired) << retired.error().to_string();
    // retire_hosts has waited for the host's end, and the directory goes before it returns.
    EXPECT_FALSE(fs::exists(dir));
  }());
}

// What the stub writes into its ready file, and the row expected to come of it.
struct ReadyCase {
  std::string text;
  std::string row;
};

// The epoch is judged before the lease. Zero is read as an epoch and refused with its own text; a
// negative, fractional, quoted or absent one counts as omitted, as does a file that holds no
// object. Columns count characters from 1: {"ownerEpoch":2} is 16 long and the missing lease is
// noticed at its closing brace, hence column 16, while the missing session_id is noticed at the
// inner brace, column 34.
TEST_F(LocalRuntimeTest, ReadyFileRules) {
  const std::string lease = R"({"id":"h","session_id":"s","route":"http://127.0.0.1:1","expires_at_ms":5})";
  const std::vector<ReadyCase> cases = {
      {R"({"ownerEpoch":7,"lease":)" + lease + R"(,"extra":[1]})", "ready 7 s"},
      {R"({"ownerEpoch":0,"lease":)" + lease + "}", "failed: host readiness returned no ownership epoch"},
      {R"({"ownerEpoch":-1,"lease":)" + lease + "}", "failed: host readiness omitted ownership epoch"},
      {R"({"ownerEpoch":1.5,"lease":)" + lease + "}", "failed: host readiness omitted ownership epoch"},
      {R"({"ownerEpoch":"1","lease":)" + lease + "}", "failed: host readiness omitted ownership epoch"},
      {R"({"lease":)" + lease + "}", "failed: host readiness omitted ownership epoch"},
      {R"([1])", "failed: host readiness omitted ownership epoch"},
      {R"({"ownerEpoch":2})", "failed: missing field `lease` at line 1 column 16"},
      {R"({"ownerEpoch":2,"lease":{"id":"h"}})", "failed: missing field `session_id` at line 1 column 34"},
      {R"({"ownerEpoch":2,"lease":7})",
       "failed: invalid type: integer `7`, expected struct HostLease at line 1 column 25"},
      {R"({"ownerEpoch":2,)", "failed: EOF while parsing a value at line 1 column 16"},
  };
  LocalRuntime& runtime = make_runtime();
  int n = 0;
  for (const ReadyCase& c : cases) {
    SCOPED_TRACE(c.text);
    // Must be set before start_host, because the environment is put together at the spawn.
    late_env_ = {"STUB_READY_TEXT=" + c.text};
    // Each case gets a host and an actor of its own, so that rows of earlier cases do not matter.
    const std::string host = "h" + std::to_string(++n);
    run([&]() -> asio::awaitable<void> {
      auto token = co_await runtime.start_host(host_request(host, "a" + std::to_string(n)));
      EXPECT_TRUE(token);
      (void)co_await stubs_.expect(host, "started");
      co_await become_ready(host);
      EXPECT_EQ(co_await row_after(*token, "starting"), c.row);
      // The host is stopped (its standard input closed) and its directory removed.
      if (c.row.starts_with("ready")) {
        // A ready host runs until it is told to stop, while the runtime ends one with a bad ready
        // file by itself.
        EXPECT_EQ(co_await retire(*token), "none");
      }
      (void)co_await stubs_.expect(host, "eof");
      // The host task removes the directory, so it has to be over before the check.
      co_await runtime.join_hosts();
      EXPECT_FALSE(fs::exists(host_directory(host)));
    }());
  }
}

// Looks at the row 1 ms before the 30 seconds are up and again when they are, which pins the
// deadline from both sides.
TEST_F(LocalRuntimeTest, HostThatNeverBecomesReadyFailsAtTheDeadline) {
  LocalRuntime& runtime = make_runtime({"STUB_READY=never"}, false);
  run([&]() -> asio::awaitable<void> {
    auto token = co_await runtime.start_host(host_request("h1"));
    EXPECT_TRUE(token);
    (void)co_await stubs_.expect("h1", "started");
    // Waits until the host task has armed its deadline; an advance made earlier would not count
    // towards it.
    co_await time_.wait_armed_at(time_.now() + 30s);
    co_await time_.advance(30s - 1ms);
    EXPECT_EQ(co_await row(*token), "starting");
    co_await time_.advance(1ms);
    EXPECT_EQ(co_await row_after(*token, "starting"),
              "failed: local actor host did not become ready within 30 seconds");
    (void)co_await stubs_.expect("h1", "eof");
    EXPECT_FALSE(fs::exists(host_directory("h1")));
  }());
}

// Before readiness the runtime finds an exit by polling, so the test has to move time by one poll.
TEST_F(LocalRuntimeTest, HostThatExitsBeforeReadinessFailsWithItsStatus) {
  LocalRuntime& runtime = make_runtime({"STUB_EXIT_BEFORE_READY=1"});
  run([&]() -> asio::awaitable<void> {
    auto token = co_await runtime.start_host(host_request("h1"));
    EXPECT_TRUE(token);
    // The text of the "started" note is the stub's pid.
    const int pid = std::stoi(co_await stubs_.expect("h1", "started"));
    co_await time_.wait_armed_at(time_.now() + 30s);
    stubs_.open_gate("h1");
    // The process must be gone before time moves. If the poll came first it would find the host
    // still running, and nothing here would bring on the next one.
    co_await process_ended(pid);
    co_await time_.advance(20ms);  // the next look at the host
    EXPECT_EQ(co_await row_after(*token, "starting"),
              "failed: local actor host exited with exit status: 1; check its logs above");
    EXPECT_FALSE(fs::exists(host_directory("h1")));
  }());
}

// Once the row is ready, an exit is noticed without time being moved, unlike the exit before
// readiness above.
TEST_F(LocalRuntimeTest, HostThatExitsWhenReadyFailsWithItsStatus) {
  LocalRuntime& runtime = make_runtime({"STUB_EXIT_AFTER_READY=3"});
  run([&]() -> asio::awaitable<void> {
    auto token = co_await runtime.start_host(host_request("h1"));
    (void)co_await stubs_.expect("h1", "started");
    co_await become_ready("h1");
    EXPECT_EQ(co_await row_after(*token, "starting"), "ready 1 session-h1");
    // The gate is used twice: become_ready opened it for the ready file, and this opening lets the
    // stub exit.
    stubs_.open_gate("h1");
    EXPECT_EQ(co_await row_after(*token, "ready 1 session-h1"),
              "failed: local actor host exited with exit status: 3");
    EXPECT_FALSE(fs::exists(host_directory("h1")));
  }());
}

// start_host still gives a token when the program is missing; the failure is to be found in the
// row.
TEST_F(LocalRuntimeTest, ProgramThatCannotStartFailsTheRow) {
  make_runtime();
  LocalRuntimeOptions options;
  options.program = dir_ / "no-such-program";
  options.working_directory = dir_;
  // A runtime of the test's own, with a bad program path, over the same store as the fixture's.
  LocalRuntime runtime(runner_.context().get_executor(), store_, options);
  run([&]() -> asio::awaitable<void> {
    auto subscription = runtime.subscribe();
    auto token = co_await runtime.start_host(host_request("h1"));
    // The failed spawn ends the host task, so this returns without time being moved.
    co_await runtime.join_hosts();
    EXPECT_EQ(co_await row(*token), "failed: start local actor host: No such file or directory (os error 2)");
  }());
}

// A retired host gets 7 seconds after the end of its input. The stub takes note of that end and
// goes on running, so it has to be killed.
TEST_F(LocalRuntimeTest, RetiredHostThatIgnoresEndOfInputIsKilledAfterTheGrace) {
  LocalRuntime& runtime = make_runtime({"STUB_ON_EOF=ignore"});
  run([&]() -> asio::awaitable<void> {
    auto token = co_await runtime.start_host(host_request("h1"));
    const int pid = std::stoi(co_await stubs_.expect("h1", "started"));
    co_await become_ready("h1");
    EXPECT_EQ(co_await row_after(*token, "starting"), "ready 1 session-h1");

    // Spawned, because retire_hosts returns after the host's end and time has to be moved in the
    // meantime.
    auto retire = async::spawn(runner_.context().get_executor(), runtime.retire_hosts("cfg"));
    (void)co_await stubs_.expect("h1", "eof");
    co_await time_.wait_armed_at(time_.now() + 7s);
    co_await time_.advance(7s - 1ms);
    // At 6.999 seconds the process is still left alone and the row still says retiring.
    EXPECT_TRUE(process_exists(pid));
    EXPECT_EQ(co_await row(*token), "retiring");
    co_await time_.advance(1ms);
    auto retired = co_await retire.join();
    EXPECT_TRUE(retired && *retired);
    if (retired && *retired) {
      EXPECT_EQ(**retired, (HostTermination{"local", {"h1"}}));
    }
    // kill with signal 0 also succeeds for a zombie, so this shows that the process was reaped and
    // not just killed.
    EXPECT_FALSE(process_exists(pid));
    EXPECT_EQ(co_await row(*token), "none");
    EXPECT_FALSE(fs::exists(host_directory("h1")));
  }());
}

// The stub does not become ready, so its row is still starting when the configuration is retired.
// The host ends with its input, long before the readiness deadline, and no time has to be moved.
TEST_F(LocalRuntimeTest, RetiringAStartingHostStopsItAndRemovesItsRow) {
  LocalRuntime& runtime = make_runtime({"STUB_READY=never"}, false);
  run([&]() -> asio::awaitable<void> {
    // A configuration without hosts is no error: the call succeeds with an empty list.
    auto empty = co_await runtime.retire_hosts("other");
    EXPECT_TRUE(empty);
    if (empty) {
      EXPECT_EQ(*empty, (HostTermination{"local", {}}));
    }

    auto token = co_await runtime.start_host(host_request("h1"));
    (void)co_await stubs_.expect("h1", "started");
    auto retired = co_await runtime.retire_hosts("cfg");
    EXPECT_TRUE(retired);
    if (retired) {
      EXPECT_EQ(*retired, (HostTermination{"local", {"h1"}}));
    }
    (void)co_await stubs_.expect("h1", "eof");
    // Retired on request, a starting host leaves no row, where one that failed to start leaves a
    // failed row.
    EXPECT_EQ(co_await row(*token), "none");
    EXPECT_FALSE(fs::exists(host_directory("h1")));
  }());
}

// A second start_host for a host whose row is starting or ready must return the token of the
// first.
TEST_F(LocalRuntimeTest, SecondStartOfTheSameHostStartsNoSecondProcess) {
  LocalRuntime& runtime = make_runtime();
  run([&]() -> asio::awaitable<void> {
    auto first = co_await runtime.start_host(host_request("h1"));
    auto while_starting = co_await runtime.start_host(host_request("h1"));
    EXPECT_TRUE(first && while_starting && *first == *while_starting);
    (void)co_await stubs_.expect("h1", "started");
    co_await become_ready("h1");
    EXPECT_EQ(co_await row_after(*first, "starting"), "ready 1 session-h1");
    auto while_ready = co_await runtime.start_host(host_request("h1"));
    EXPECT_TRUE(while_ready && *while_ready == *first);
    // Retires the host before counting, so that a late note from a second process could not be
    // missed. The expect above took the first "started" note, which leaves none.
    EXPECT_TRUE(co_await runtime.retire_hosts("cfg"));
    // Every stub has ended, so every note it wrote is in.
    EXPECT_EQ(stubs_.count("h1", "started"), 0u);
  }());
}

// Two children are spawned close together, each with a pipe as its standard input. Closing one
// host's pipe must reach that host even though the other was being spawned at the time.
TEST_F(LocalRuntimeTest, HostsSpawnedTogetherEachSeeEndOfInput) {
  LocalRuntime& runtime = make_runtime({}, false);
  run([&]() -> asio::awaitable<void> {
    auto executor = runner_.context().get_executor();
    // Both starts are under way before either is joined, so that the spawns can overlap.
    auto one = async::spawn(executor, runtime.start_host(host_request("h1", "a1")));
    auto two = async::spawn(executor, runtime.start_host(host_request("h2", "a2")));
    EXPECT_TRUE(co_await one.join());
    EXPECT_TRUE(co_await two.join());
    (void)co_await stubs_.expect("h1", "ready");
    (void)co_await stubs_.expect("h2", "ready");
    // No time passes: a host kept alive by a pipe end another child inherited
    // would never end, and retire_hosts would not return.
    auto retired = co_await runtime.retire_hosts("cfg");
    EXPECT_TRUE(retired);
    if (retired) {
      // Only the number is checked; the order of the two hosts is left open.
      EXPECT_EQ(retired->terminated.size(), 2u);
    }
    (void)co_await stubs_.expect("h1", "eof");
    (void)co_await stubs_.expect("h2", "eof");
  }());
}

// One host's row refuses to be deleted while the other's goes as usual. retire_hosts must give up
// on the first after 15 seconds, yet its host task keeps trying and removes the row once the store
// lets it.
TEST_F(LocalRuntimeTest, RetirementFailsAtItsBoundForARowThatCouldNotBeFinishedUntilTheStoreTakesIt) {
  LocalRuntime& runtime = make_runtime({"STUB_READY=never"}, false);
  std::string logs;
  log::capture_for_tests(&logs, false, "info");
  const std::string store_file = (dir_ / std::string(local_store::kStoreFileName)).string();
  run([&]() -> asio::awaitable<void> {
    auto stuck = co_await runtime.start_host(host_request("h1", "a1"));
    auto other = co_await runtime.start_host(host_request("h2", "a2"));
    (void)co_await stubs_.expect("h1", "started");
    (void)co_await stubs_.expect("h2", "started");
    {
      // Another writer of the file makes the delete of h1's row fail.
      auto db = sys::SqliteConnection::open(store_file, SQLITE_OPEN_READWRITE);
      EXPECT_TRUE(db && db->set_busy_timeout(std::chrono::seconds(5)));  // the host tasks write meanwhile
      // The trigger aborts deletes of h1's row alone. Updates still pass, so the row can become
      // retiring, and h2's row can be deleted.
      EXPECT_TRUE(
          db->exec("CREATE TRIGGER keep_h1 BEFORE DELETE ON hosts WHEN old.host_id = 'h1' "
                   "BEGIN SELECT RAISE(ABORT, 'row held by the test'); END;"));
    }
    // Runs beside the test, since it does not return before h1's row is gone or its bound is
    // reached.
    auto retire = async::spawn(runner_.context().get_executor(), runtime.retire_hosts("cfg"));
    std::string other_row = co_await row_after(*other, "starting");  // until retire_hosts has begun
    // The row may be seen on its way as retiring or be gone already, depending on when it is read;
    // both lead to "none".
    if (other_row == "retiring") other_row = co_await row_after(*other, "retiring");
    EXPECT_EQ(other_row, "none");
    // h1's end was refused: it is written again every retry interval.
    co_await time_.wait_armed_at(time_.now() + 200ms);
    EXPECT_EQ(co_await row(*stuck), "retiring");
    // No time has moved since retire_hosts began, so its bound lies exactly 15 seconds from here.
    co_await time_.advance(15s - 1ms);
    EXPECT_FALSE(retire.is_finished());
    co_await time_.advance(1ms);
    auto retired = co_await retire.join();
    EXPECT_TRUE(retired);
    if (retired) {
      // The task itself succeeded; the error is the result that retire_hosts returned.
      EXPECT_FALSE(*retired);
      if (!*retired) {
        // Names the host that is stuck, and not h2, which had ended.
        EXPECT_EQ(retired->error().to_string(), "local actor host h1 did not stop within 15 seconds");
      }
    }
    // The bound ends the caller's wait, not the clean-up: the row keeps its state and the host
    // task stays with it.
    EXPECT_EQ(co_await row(*stuck), "retiring");

    // The store takes the delete again (h1's task parked on its pause till
    // the next attempt, whichever instant it was armed at while time moved
    // above): at the next attempt the row goes.
    co_await time_.wait_armed(1);
    {
      auto db = sys::SqliteConnection::open(store_file, SQLITE_OPEN_READWRITE);
      EXPECT_TRUE(db && db->set_busy_timeout(std::chrono::seconds(5)) && db->exec("DROP TRIGGER keep_h1"));
    }
    // One whole retry interval, so the next attempt falls within it wherever in the interval the
    // pause began.
    co_await time_.advance(200ms);
    EXPECT_EQ(co_await row_after(*stuck, "retiring"), "none");
    co_await runtime.join_hosts();
  }());
  log::capture_for_tests(nullptr, false, "");
  EXPECT_NE(logs.find("failed to finish local host reservation"), std::string::npos) << logs;
  EXPECT_NE(logs.find("row held by the test"), std::string::npos) << logs;
  // The same position from the front and from the back means that the text occurs once; the check
  // further up has ruled out that it is missing.
  EXPECT_EQ(logs.find("failed to finish local host reservation"), logs.rfind("failed to finish local host reservation"))
      << "one warning for the attempts, not one each: " << logs;
}

// What release_ended was handed, and whether the host's process had ended
// by then ("<host> <session> <actor id> ended|running"); the first
// `failures` releases fail.
struct Releases {
  // In order of the calls and with repeats, so a release that is tried again shows as a second
  // equal entry.
  std::vector<std::string> seen;
  std::map<std::string, int> pids;  // host ID -> pid, as the test learns them
  // Counted down with each failing release: with 1, the first fails and the next succeeds.
  int failures = 0;
};

// The entry is added before the outcome is decided, so failed attempts are seen too. The host is
// taken by value, so it lives in the coroutine's frame and does not depend on the caller's copy.
asio::awaitable<Status> record_release(Releases* releases, EndedHost host) {
  const auto pid = releases->pids.find(host.host_id);
  // A host whose pid the test has not entered is recorded as "ended", so the pid must be in the
  // map before the host can end for the word to prove anything.
  const bool running = pid != releases->pids.end() && ostrel::testing::process_alive(pid->second);
  releases->seen.push_back(host.host_id + " " + host.session_id + " " + host.actor.actor_id + " " +
                           (running ? "running" : "ended"));
  if (releases->failures > 0) {
    --releases->failures;
    co_return fail("the bucket is full");
  }
  co_return Status();
}

// A release that fails must not be lost: it is tried again when the same actor gets its next host,
// before that host's process starts.
TEST_F(LocalRuntimeTest, AnEndedHostIsReleasedOnceReapedAndAFailedReleaseIsTriedAgainFirst) {
  Releases releases;
  releases.failures = 1;
  // Has to be set before make_runtime, which copies it into the options.
  release_ended_ = [&releases](EndedHost host) { return record_release(&releases, std::move(host)); };
  LocalRuntime& runtime = make_runtime({"STUB_EXIT_AFTER_READY=3"});
  std::string logs;
  log::capture_for_tests(&logs, false, "info");
  run([&]() -> asio::awaitable<void> {
    auto token = co_await runtime.start_host(host_request("h1"));
    // Entered while the stub still waits at its gate, so its end cannot come first.
    releases.pids["h1"] = std::stoi(co_await stubs_.expect("h1", "started"));
    co_await become_ready("h1");
    EXPECT_EQ(co_await row_after(*token, "starting"), "ready 1 session-h1");
    // Becoming ready releases nothing.
    EXPECT_TRUE(releases.seen.empty());
    stubs_.open_gate("h1");
    EXPECT_EQ(co_await row_after(*token, "ready 1 session-h1"), "failed: local actor host exited with exit status: 3");
    // When the row reads failed, the release has already been tried, and the process had ended by
    // then.
    EXPECT_EQ(releases.seen, (std::vector<std::string>{"h1 session-h1 a1 ended"}));

    // The next host of the actor: the failed release first, then the start.
    token = co_await runtime.start_host(host_request("h2"));
    releases.pids["h2"] = std::stoi(co_await stubs_.expect("h2", "started"));
    // Both entries are there when h2 reports its start, so the second attempt came before it.
    EXPECT_EQ(releases.seen, (std::vector<std::string>{"h1 session-h1 a1 ended", "h1 session-h1 a1 ended"}));
    // A host of another actor does not retry it.
    co_await become_ready("h2");
    stubs_.open_gate("h2");
    (void)co_await row_after(*token, "starting");
    EXPECT_EQ(co_await row_after(*token, "ready 1 session-h2"), "failed: local actor host exited with exit status: 3");
    EXPECT_EQ(releases.seen.back(), "h2 session-h2 a1 ended");
    // Two attempts for h1 and one for h2: once the second attempt had succeeded, h1 was not
    // released again at h2's end.
    EXPECT_EQ(releases.seen.size(), 3u);
  }());
  log::capture_for_tests(nullptr, false, "");
  EXPECT_NE(logs.find("failed to release the activation of an ended local actor host"), std::string::npos) << logs;
  EXPECT_NE(logs.find("the bucket is full"), std::string::npos) << logs;
}

// A first run is killed while its two hosts go on. A second run is handed the rows left in that
// store and must end those processes, remove their directories and release their activations,
// without touching a process that merely has a recorded pid.
TEST_F(LocalRuntimeTest, HostsOfAKilledRunAreEndedAndWhatTheyHeldReleased) {
  Releases releases;
  std::vector<local_store::LeftHost> left;
  std::vector<int> pids;
  {
    ostrel::testing::SubprocessOptions options;
    options.argv = {LOCAL_RUNTIME_PARENT, STUB_HOST, dir_.string(), "2"};
    // The hosts outlive their parent: they keep running after their input ends.
    options.env = {{"STUB_NOTES", stubs_.notes_path().string()},
                   {"STUB_ENV_DIR", stubs_.dir().string()},
                   {"STUB_ON_EOF", "ignore"}};
    ostrel::testing::Subprocess parent(options);
    run([&]() -> asio::awaitable<void> {
      pids.push_back(std::stoi(co_await stubs_.expect("h0", "started")));
      pids.push_back(std::stoi(co_await stubs_.expect("h1", "started")));
    }());
    // The parent prints this after both rows are ready, so the kill finds two hosts with complete
    // rows.
    ASSERT_TRUE(parent.wait_for_output("ready\n", 60s)) << parent.out() << parent.err();
    parent.signal(SIGKILL);
    // Death by a signal is reported as 128 plus its number: 128 + 9 = 137.
    EXPECT_EQ(parent.wait(), 128 + SIGKILL);
    // Opens the parent's own store file, not store_, and gets back the rows that the killed run
    // left in it.
    auto opened = run(local_store::LocalHostStore::open_with_left(dir_ / "parent-hosts.sqlite3"));
    ASSERT_TRUE(opened) << opened.error().to_string();
    left = std::move(opened->left);
  }
  ASSERT_EQ(left.size(), 2u);
  // Rules out that the hosts had ended by themselves, in which case recover would have had nothing
  // to kill.
  for (int pid : pids) EXPECT_TRUE(process_exists(pid));
  releases.pids = {{"h0", pids[0]}, {"h1", pids[1]}};

  // Beside them, rows that must not lead to a release, and one whose pid
  // another process has taken since.
  ostrel::testing::SubprocessOptions sleeper_options;
  sleeper_options.argv = {"sleep", "60"};
  ostrel::testing::Subprocess sleeper(sleeper_options);
  auto sleeper_identity = sys::identify_process(sleeper.pid());
  ASSERT_TRUE(sleeper_identity) << sleeper_identity.error().to_string();
  // The same pid with a start time one tick later describes another process than the sleeper. To
  // recover, the recorded host is therefore gone and its pid in use by somebody else.
  sleeper_identity->start_ticks += 1;
  // h7 counts as ended and is released. h8 was still starting and has no process recorded, and
  // h9's identity cannot be read, so neither may be released.
  left.push_back({actor::ActorKey{"p", "counter", "a7"}, "h7", "s7", "ready", sleeper_identity->to_text(), std::nullopt});
  left.push_back({actor::ActorKey{"p", "counter", "a8"}, "h8", "s8", "starting", std::nullopt, std::nullopt});
  left.push_back({actor::ActorKey{"p", "counter", "a9"}, "h9", "s9", "ready", "not an identity", std::nullopt});
  // Looked up and checked before the recovery, so that the check afterwards shows a removal and
  // not a directory that was missing all along.
  const fs::path h0_dir = host_directory("h0");
  EXPECT_TRUE(fs::exists(h0_dir)) << h0_dir;

  release_ended_ = [&releases](EndedHost host) { return record_release(&releases, std::move(host)); };
  LocalRuntime& runtime = make_runtime();
  std::string logs;
  log::capture_for_tests(&logs, false, "info");
  run(runtime.recover(left));
  log::capture_for_tests(nullptr, false, "");
  // The releases come in the order of the rows, each after its process had ended.
  EXPECT_EQ(releases.seen,
            (std::vector<std::string>{"h0 s0 a0 ended", "h1 s1 a1 ended", "h7 s7 a7 ended"}));
  for (int pid : pids) EXPECT_FALSE(ostrel::testing::process_alive(pid)) << pid;
  EXPECT_TRUE(ostrel::testing::process_alive(sleeper.pid())) << "a process that took a recorded pid is left alone";
  EXPECT_FALSE(fs::exists(h0_dir)) << h0_dir;
  EXPECT_FALSE(fs::exists(host_directory("h1")));
  EXPECT_NE(logs.find("left no process to end"), std::string::npos) << logs;
  EXPECT_NE(logs.find("failed to end a local actor host of the previous run"), std::string::npos) << logs;
}

// The counterpart to the test above: these stubs heed the end of their input, so they must exit
// with no second run to end them.
TEST_F(LocalRuntimeTest, NoHostOutlivesAKilledParent) {
  run([&]() -> asio::awaitable<void> {
    ostrel::testing::SubprocessOptions options;
    options.argv = {LOCAL_RUNTIME_PARENT, STUB_HOST, dir_.string(), "2"};
    options.env = {{"STUB_NOTES", stubs_.notes_path().string()}, {"STUB_ENV_DIR", stubs_.dir().string()}};
    ostrel::testing::Subprocess parent(options);
    const int one = std::stoi(co_await stubs_.expect("h0", "started"));
    const int two = std::stoi(co_await stubs_.expect("h1", "started"));
    (void)co_await stubs_.expect("h0", "ready");
    (void)co_await stubs_.expect("h1", "ready");
    // SIGKILL leaves the parent no chance to clean up. The kernel closes its pipe ends, and that
    // is what the hosts get to see.
    parent.signal(SIGKILL);
    EXPECT_EQ(parent.wait(), 128 + SIGKILL);
    // Each host sees its standard input end with its parent, and exits.
    (void)co_await stubs_.expect("h0", "eof");
    (void)co_await stubs_.expect("h1", "eof");
    // The hosts are the parent's children and not this process's, so they cannot be waited for
    // with waitpid; process_ended watches them through a pidfd.
    co_await process_ended(one);
    co_await process_ended(two);
    // Nobody was left to remove the hosts' directories.
    for (const char* host : {"h0", "h1"}) {
      const fs::path dir = host_directory(host);
      EXPECT_TRUE(dir.string().starts_with("/tmp/lqo-")) << dir;
      // host_directory returns an empty path when it finds no entry, so the removal is held to
      // paths with the expected prefix.
      if (dir.string().starts_with("/tmp/lqo-")) fs::remove_all(dir);
    }
  }());
}

}  // namespace runtime_test
}  // namespace
}  // namespace ostrel::sandbox::local
