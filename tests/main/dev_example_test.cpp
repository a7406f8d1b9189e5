// The README's main job: `scripts/dev` on a fresh copy of the example project
// (the TypeScript actors, and their Python twin as a second row), started as a
// user would, with only a free port, a ready descriptor and the project's
// copy added; the binary under test is handed to the script by OSTREL_BINARY
// rather than having it build the release binary. Every wait is bounded
// only so that a hang fails the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "json/text.hpp"
#include "support/dev_project.hpp"
#include "support/raw_client.hpp"
#include "support/subprocess.hpp"
#include "support/tools.hpp"

namespace ostrel {
namespace {
namespace dev_example_test {

namespace fs = std::filesystem;
using testing::live_descendants;
using testing::process_alive;
using testing::Subprocess;
using testing::SubprocessOptions;
using namespace std::chrono_literals;

constexpr auto kBound = 60s;  // only so that a hang fails
const fs::path kSource = OSTREL_SOURCE_DIR;

struct Row {
  const char* name;
  const char* example;     // the project folder below examples/counter-chat
  const char* entrypoint;  // relative to the project
  const char* before;      // the text of `increment` that adds n ...
  const char* after;       // ... and the edit that adds n*10
  const char* broken;      // appended to the source: a syntax error
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

const Row kRows[] = {
    {"TypeScript", ".", "src/actors.ts", ".get(n) as", ".get(n * 10) as", "\nexport const = ;\n"},
    {"Python", "python", "src/actors.py", "(n,)).fetchone()", "(n * 10,)).fetchone()", "\ndef (:\n"},
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaced through a new file and a rename, as editors save.
void write_file(const fs::path& path, const std::string& text) {
  const fs::path temporary = path.string() + ".saving";
  std::ofstream(temporary, std::ios::binary) << text;
  fs::rename(temporary, path);
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// Polls until none of `pids` is alive.
bool all_gone(const std::set<pid_t>& pids) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  for (;;) {
    bool any = false;
    for (pid_t pid : pids) any = any || process_alive(pid);
    if (!any) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(50'000);
  }
}

std::size_t build_directories(const fs::path& data) {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator(data / "code" / "local"))
    if (entry.path().filename().string().starts_with("build-")) ++n;
  return n;
}

// One run of `scripts/dev` on the project copy.
class DevRun : public testing::DevScript {
 public:
  explicit DevRun(const fs::path& project) : DevScript(project, kBound) {}

  // The discovery call on the public API; the whole reply.
  nlohmann::json invoke(const std::string& request_id, const std::string& method, nlohmann::json args) {
    nlohmann::json body = {{"requestId", request_id}, {"method", method}, {"args", std::move(args)}};
    auto r = testing::raw_exchange(
        port, testing::post_request("/v1/projects/local/actors/Counter/c1/invoke", json::dump_value(body)));
    EXPECT_EQ(r.status, 200) << r.body << "\n" << output();
    return json::parse_value_or_discarded(r.body);
  }

  nlohmann::json result(const std::string& request_id, const std::string& method, nlohmann::json args) {
    auto reply = invoke(request_id, method, std::move(args));
    EXPECT_EQ(reply["outcome"]["type"], "completed") << json::dump_value(reply);
    return reply["outcome"]["result"];
  }

  bool wait_for_out(const std::string& needle, std::size_t count) {
    return process->wait_until([&] { return count_of(process->out(), needle) >= count; }, kBound);
  }
};

class DevExample : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    // TypeScript actors are built and run by bun.
    if (std::string_view(GetParam().entrypoint).ends_with(".ts")) OSTREL_SKIP_WITHOUT_BUN();
    char pattern[] = "/tmp/ostrel-dev-example-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    project_ = root_ / "project";
    // A fresh copy: what a user's checkout holds, without an earlier run's data.
    fs::path example = kSource / "examples" / "counter-chat";
    if (std::string(GetParam().example) != ".") example /= GetParam().example;
    testing::copy_project(example, project_);
    source_ = project_ / GetParam().entrypoint;
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }

  fs::path root_, project_, source_;
};

TEST_P(DevExample, MainJobServesRedeploysKeepsStateAndStopsCleanly) {
  const Row& row = GetParam();
  const fs::path data = project_ / ".ostrel";
  {
    DevRun dev(project_);
    auto& p = *dev.process;
    EXPECT_EQ(dev.descriptor["projectId"], "local");
    EXPECT_EQ(dev.url.rfind("http://127.0.0.1:", 0), 0u) << dev.url;
    ASSERT_TRUE(p.wait_for_output("Authentication is disabled. No secret is needed for local development.",
                                  kBound))
        << dev.output();
    EXPECT_NE(p.out().find("Ready"), std::string::npos) << p.out();
    EXPECT_NE(p.out().find(dev.url), std::string::npos) << p.out();

    EXPECT_EQ(dev.result("r1", "increment", {1}), 1);
    EXPECT_EQ(dev.result("r2", "increment", {1}), 2);
    const std::set<pid_t> old_hosts = live_descendants(p.pid());
    auto contract = testing::raw_exchange(
        dev.port, "GET /v1/projects/local/deployment/contract HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(contract.status, 200) << contract.body;
    const auto document = json::parse_value(contract.body);
    std::set<std::string> methods;
    for (const auto& actor : document["contract"]["actors"])
      for (const auto& method : actor["rpc"]["methods"])
        methods.insert(actor["actorName"].get<std::string>() + "." + method["name"].get<std::string>());
    EXPECT_TRUE(methods.contains("Counter.increment")) << contract.body;

    // The edit: increment adds n*10. The hosts serving the old code go.
    ASSERT_FALSE(old_hosts.empty()) << "a host serves Counter/c1";
    const std::string original = read_file(source_);
    const auto at = original.find(row.before);
    ASSERT_NE(at, std::string::npos) << "the example's increment changed; update the test's edit";
    std::string edited = original;
    edited.replace(at, std::string(row.before).size(), row.after);
    write_file(source_, edited);
    ASSERT_TRUE(dev.wait_for_out("Updated local actors.", 1)) << dev.output();
    EXPECT_EQ(dev.result("r3", "increment", {1}), 12) << "new code, kept state";
    EXPECT_TRUE(all_gone(old_hosts)) << "the previous deployment's host processes are gone";
    EXPECT_EQ(build_directories(data), 1u);

    // A syntax error: the build's failure is reported, the running build serves on.
    write_file(source_, edited + row.broken);
    ASSERT_TRUE(p.wait_until([&] { return p.err().find("Actor source update failed: ") != std::string::npos; },
                             kBound))
        << dev.output();
    EXPECT_NE(p.err().find("Actor source update failed: local actor build failed: "), std::string::npos) << p.err();
    EXPECT_NE(p.err().find("ostrel build: "), std::string::npos) << "the tool's own message: " << p.err();
    EXPECT_EQ(dev.result("r4", "get", nlohmann::json::array()), 12);
    write_file(source_, edited);
    ASSERT_TRUE(dev.wait_for_out("Updated local actors.", 2)) << dev.output();
    EXPECT_EQ(dev.result("r5", "get", nlohmann::json::array()), 12);
    EXPECT_EQ(build_directories(data), 1u);

    // SIGTERM: a clean stop, and nothing left running.
    const std::set<pid_t> children = live_descendants(p.pid());
    EXPECT_FALSE(children.empty());
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(kBound), std::optional<int>(0)) << dev.output();
    EXPECT_TRUE(all_gone(children)) << "no host or executor outlives the run";
  }
  // A restart on the same data directory has the state.
  DevRun again(project_);
  EXPECT_EQ(again.result("r6", "get", nlohmann::json::array()), 12);
  again.process->signal(SIGTERM);
  EXPECT_EQ(again.process->wait(kBound), std::optional<int>(0)) << again.output();
}

INSTANTIATE_TEST_SUITE_P(Rows, DevExample, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace dev_example_test
}  // namespace
}  // namespace ostrel
