// `ostrel dev` over a fixture project whose actors fail the ways user code
// can (tests/main/fixtures/faults, in TypeScript and in Python): concurrent
// retries of one request, a method and a socket handler that throw, a method
// that never returns and one that never yields. Every wait is bounded only
// so that a hang fails the test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/text.hpp"
#include "support/raw_client.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "support/tools.hpp"

namespace ostrel {
namespace {
namespace dev_faults_test {

namespace fs = std::filesystem;
using testing::Subprocess;
using testing::SubprocessOptions;
using namespace std::chrono_literals;

constexpr auto kBound = 120s;  // only so that a hang fails
const fs::path kSource = OSTREL_SOURCE_DIR;
const fs::path kFixtures = kSource / "tests" / "main" / "fixtures" / "faults";
const std::string kOstrel = std::string(OSTREL_BINARY_DIR) + "/ostrel";

struct Row {
  const char* name;
  const char* project;  // below kFixtures
  const char* thrown;   // the executor's message for Counter.fail
  const char* trace;    // a piece of the stack the executor sends with it
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

const Row kRows[] = {
    {"TypeScript", "ts", "Error: counter refused", "at fail"},
    {"Python", "py", "ValueError: counter refused", "Traceback (most recent call last)"},
};

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// The outcome of a reply without its timing, which differs from call to call.
std::string outcome_of(const nlohmann::json& reply) {
  nlohmann::json outcome = reply.contains("outcome") ? reply["outcome"] : reply;
  if (outcome.is_object()) outcome.erase("metadata");
  return json::dump_value(outcome);
}

// One `ostrel dev` run on a copy of the fixture project.
class DevRun {
 public:
  DevRun(const fs::path& project, std::map<std::string, std::string> env = {}, bool own_group = false) {
    SubprocessOptions o;
    o.argv = {kOstrel, "dev", "--project", project.string(), "--port", "0", "--ready-fd", "3",
              "--sdk-host", (kSource / "sdk" / "js" / "host.js").string()};
    o.env = {{"PATH", (kSource / ".tools" / "node_modules" / ".bin").string() + ":" +
                          (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")},
             {"OSTREL_SDK_HOST", (kSource / "sdk" / "js" / "host.js").string()},
             {"PYTHONPATH", (kSource / "sdk" / "python").string()},
             {"PYTHONDONTWRITEBYTECODE", "1"},
             {"NO_COLOR", "1"}};
    for (auto& [name, value] : env) o.env[name] = value;
    o.unset_env = {"SPDLOG_LEVEL",     "OSTREL_PROJECT_ID", "OSTREL_SECRET",  "OSTREL_PROJECT",
                   "OSTREL_PORT",      "OSTREL_DATA_DIR",   "OSTREL_STORAGE", "OSTREL_ENTRYPOINT",
                   "OSTREL_PYTHON",    "CLICOLOR_FORCE",    "OSTREL_LOG_MODE", "OSTREL_HOST_IDLE_TIMEOUT_MS"};
    if (!env.contains("OSTREL_INVOCATION_TIMEOUT_MS")) o.unset_env.push_back("OSTREL_INVOCATION_TIMEOUT_MS");
    o.own_process_group = own_group;
    testing::ReadyChild started = testing::start_with_ready_descriptor(std::move(o), 3, kBound);
    process = std::move(started.process);
    const std::string url = json::parse_value(started.ready).at("controlPlaneUrl").get<std::string>();
    port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  }

  nlohmann::json post(const std::string& path, const nlohmann::json& body) const {
    auto r = testing::raw_exchange(port, testing::post_request(path, json::dump_value(body)));
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return json::parse_value_or_discarded(r.body);
  }

  nlohmann::json invoke(const std::string& actor, const std::string& request_id, const std::string& method,
                        nlohmann::json args = nlohmann::json::array()) const {
    return post("/v1/projects/local/actors/Counter/" + actor + "/invoke",
                {{"requestId", request_id}, {"method", method}, {"args", std::move(args)}});
  }

  nlohmann::json get(const std::string& path) const {
    auto r = testing::raw_exchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return json::parse_value_or_discarded(r.body);
  }

  bool wait_for_out(const std::string& needle, std::size_t count = 1) {
    return process->wait_until([&] { return count_of(process->out(), needle) >= count; }, kBound);
  }

  // A stop signal (to the process group: a terminal's Ctrl-C): the exit
  // status, and no ERROR line on the way out.
  void stop_cleanly(int sig = SIGTERM, bool group = false) {
    if (group) {
      ::kill(-process->pid(), sig);
    } else {
      process->signal(sig);
    }
    EXPECT_EQ(process->wait(kBound), std::optional<int>(0)) << output();
    EXPECT_EQ(process->out().find("ERROR"), std::string::npos) << output();
  }

  std::string output() { return "stdout:\n" + process->out() + "\nstderr:\n" + process->err(); }

  std::unique_ptr<Subprocess> process;
  std::uint16_t port = 0;
};

class DevFaults : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    // TypeScript actors are built and run by bun.
    if (std::string_view(GetParam().project) == "ts") OSTREL_SKIP_WITHOUT_BUN();
    project_ = tmp_.path() / "project";
    fs::copy(kFixtures / GetParam().project, project_, fs::copy_options::recursive);
  }

  testing::TempDir tmp_{"ostrel-dev-faults"};
  fs::path project_;
};

// 20 calls at once with one request ID, on an actor not yet active (its host
// starts while they wait) and on an active one: the state changes once and
// every caller gets the same outcome; a retry after the commit too.
TEST_P(DevFaults, ConcurrentCallsWithOneRequestIdRunOnce) {
  DevRun dev(project_);
  struct Case {
    std::string actor;
    bool warm;
  };
  for (const Case& c : {Case{"cold", false}, Case{"warm", true}}) {
    SCOPED_TRACE(c.actor);
    long before = 0;
    if (c.warm) before = dev.invoke(c.actor, "first", "increment", {5})["outcome"]["result"].get<long>();
    std::vector<std::string> outcomes(20);
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      callers.emplace_back([&, i] { outcomes[i] = outcome_of(dev.invoke(c.actor, "the-one", "increment", {1})); });
    }
    for (auto& caller : callers) caller.join();
    dev.process->read_output();
    const std::string expected = outcome_of({{"type", "completed"}, {"result", before + 1}});
    for (const std::string& outcome : outcomes) EXPECT_EQ(outcome, expected);
    EXPECT_EQ(dev.invoke(c.actor, "read", "get")["outcome"]["result"], before + 1) << "the state changed once";
    EXPECT_EQ(outcome_of(dev.invoke(c.actor, "the-one", "increment", {1})), expected) << "a later retry";
  }
  dev.stop_cleanly();
}

// A method that throws, and a socket handler that throws: one WARN line each
// in the default output, with the actor, the method, the executor's message
// and its stack.
TEST_P(DevFaults, FailedCallsAreLoggedWithTheExecutorsMessageAndStack) {
  const Row& row = GetParam();
  DevRun dev(project_);
  auto reply = dev.invoke("f1", "boom-1", "fail");
  EXPECT_EQ(outcome_of(reply), outcome_of({{"type", "failed"}, {"code", "actor_error"}, {"message", row.thrown}}));
  ASSERT_TRUE(dev.wait_for_out(" WARN actor call failed actor=Counter/f1 method=fail")) << dev.output();
  const std::string out = dev.process->out();
  const std::string line = out.substr(out.find(" WARN actor call failed actor=Counter/f1"));
  EXPECT_NE(line.find("error=" + std::string(row.thrown)), std::string::npos) << line;
  EXPECT_NE(line.find("stack="), std::string::npos) << line;
  EXPECT_NE(line.find(row.trace), std::string::npos) << line;
  EXPECT_EQ(out.find("local actor runtime failed"), std::string::npos) << dev.output();

  auto ticket = dev.post("/v1/projects/local/actors/Room/r1/find-websocket", {{"metadata", {{"user", "ann"}}}});
  ASSERT_TRUE(ticket.contains("websocketUrl")) << ticket;
  SubprocessOptions client;
  client.argv = {"python3", (kFixtures / "ws_send.py").string(), ticket["websocketUrl"].get<std::string>(), "hello"};
  auto sent = testing::run_to_completion(client, kBound);
  EXPECT_EQ(sent.status, 0) << sent.out << sent.err;
  ASSERT_TRUE(dev.wait_for_out(" WARN actor call failed actor=Room/r1 method=onMessage")) << dev.output();
  EXPECT_NE(dev.process->out().find("room refused the message"), std::string::npos) << dev.output();
  EXPECT_EQ(count_of(dev.process->out(), " WARN actor call failed"), 2u) << dev.output();
  dev.stop_cleanly();
}

// A call that never returns, then one that never yields: each fails once
// the limit passes, the executor starts again from the last committed state
// (what the call wrote is gone), and the call queued behind it runs. While
// it runs, the hung call shows on the actors page.
TEST_P(DevFaults, AHungCallFailsAndTheCallsQueuedBehindItRun) {
  DevRun dev(project_, {{"OSTREL_INVOCATION_TIMEOUT_MS", "4000"}});
  EXPECT_EQ(dev.invoke("h1", "start", "increment", {1})["outcome"]["result"], 1);
  long expected = 1;
  for (const char* method : {"hang", "spin"}) {
    SCOPED_TRACE(method);
    std::string hung, queued;
    std::thread first([&] { hung = outcome_of(dev.invoke("h1", std::string(method) + "-call", method)); });
    // It runs: the actors page lists it as running.
    bool listed = false;
    for (auto until = std::chrono::steady_clock::now() + kBound; !listed && std::chrono::steady_clock::now() < until;) {
      const auto page = dev.get("/v1/projects/local/observe/actors");
      for (const auto& klass : page["actors"])
        for (const auto& instance : klass["instances"])
          if (instance["actorId"] == "h1" && instance["waiting"].is_array())
            for (const auto& op : instance["waiting"]) listed = listed || (op["operation"] == method && op.value("running", false));
      dev.process->read_output();
      if (!listed) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(listed) << "the running call on the actors page";
    std::thread second([&] { queued = outcome_of(dev.invoke("h1", std::string(method) + "-next", "increment", {1})); });
    first.join();
    second.join();
    ++expected;
    EXPECT_EQ(hung, outcome_of({{"type", "failed"},
                                {"code", "actor_error"},
                                {"message", std::string(method) +
                                                " did not finish within 4 s; the actor was restarted from its last "
                                                "committed state"}}));
    EXPECT_EQ(queued, outcome_of({{"type", "completed"}, {"result", expected}})) << "what the hung call wrote is gone";
  }
  EXPECT_EQ(dev.invoke("h1", "read", "get")["outcome"]["result"], expected);
  EXPECT_TRUE(dev.wait_for_out(" WARN actor call failed actor=Counter/h1", 2)) << dev.output();
  dev.stop_cleanly();
}

// Ctrl-C while an actor's host is still activating: the signal reaches the
// whole process group, so the host's executor may die under it. The end of
// such a host is its actor's, never an ERROR of the runtime: exit status 0
// and no ERROR line.
TEST_P(DevFaults, CtrlCWhileAnActorActivatesLogsNoError) {
  DevRun dev(project_, {}, true);
  std::thread caller([&] {
    (void)testing::raw_exchange(
        dev.port, testing::post_request("/v1/projects/local/actors/Counter/late/invoke",
                                        R"({"requestId":"r","method":"increment","args":[1]})"));
  });
  // Once a host process exists, its activation is under way.
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (testing::live_children(dev.process->pid()).empty() && std::chrono::steady_clock::now() < until) {
    dev.process->read_output();
    std::this_thread::sleep_for(5ms);
  }
  dev.stop_cleanly(SIGINT, true);
  caller.join();
}

INSTANTIATE_TEST_SUITE_P(Rows, DevFaults, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace dev_faults_test
}  // namespace
}  // namespace ostrel
