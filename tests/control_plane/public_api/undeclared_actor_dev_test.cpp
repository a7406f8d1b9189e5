// Actor names the deployment does not declare, against `ostrel dev` on a copy
// of the example project (TypeScript, and its Python twin): invoke,
// find-actor and find-websocket answer 404 "actor not found", and none of
// them starts a host process, writes an owner record or shows up in the
// observe API. Every wait is bounded only so that a hang fails the test.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "json/text.hpp"
#include "support/dev_project.hpp"
#include "support/raw_client.hpp"
#include "support/subprocess.hpp"
#include "support/tools.hpp"

namespace ostrel {
namespace {
namespace undeclared_actor_dev_test {

namespace fs = std::filesystem;
using testing::live_descendants;
using namespace std::chrono_literals;

constexpr auto kBound = 120s;  // only so that a hang fails
const fs::path kSource = OSTREL_SOURCE_DIR;

struct Row {
  const char* name;
  const char* example;  // the project folder below examples/counter-chat
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

const Row kRows[] = {{"TypeScript", "."}, {"Python", "python"}};

// The owner records under the data directory's objects (not their lock
// files, which begin with a dot).
std::size_t owner_records(const fs::path& data) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(data, ec); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file() && it->path().string().find("/owners/") != std::string::npos &&
        !it->path().filename().string().starts_with("."))
      ++n;
  }
  return n;
}

class UndeclaredActors : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    // The TypeScript actors are built and run by bun.
    if (std::string(GetParam().name) == "TypeScript") OSTREL_SKIP_WITHOUT_BUN();
    char pattern[] = "/tmp/ostrel-undeclared-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    project_ = root_ / "project";
    fs::path example = kSource / "examples" / "counter-chat";
    if (std::string(GetParam().example) != ".") example /= GetParam().example;
    testing::copy_project(example, project_);
  }
  void TearDown() override {
    if (dev_) {
      dev_->process->signal(SIGTERM);
      dev_->process->wait(kBound);
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  testing::RawResponse post(const std::string& name, const std::string& route, const std::string& body) const {
    return testing::raw_exchange(dev_->port,
                                 testing::post_request("/v1/projects/local/actors/" + name + "/x1/" + route, body));
  }

  fs::path root_, project_;
  std::unique_ptr<testing::DevScript> dev_;
};

TEST_P(UndeclaredActors, AreNotFoundAndLeaveNothingBehind) {
  dev_ = std::make_unique<testing::DevScript>(project_, kBound);
  const pid_t runtime = dev_->process->pid();
  const fs::path data = project_ / ".ostrel";
  const std::set<pid_t> before = live_descendants(runtime);

  // 30 names at once, ten per route: misspellings, another case, names of
  // nothing the project defines.
  const char* kRoutes[] = {"invoke", "find-actor", "find-websocket"};
  const std::string kBodies[] = {R"({"requestId":"r1","method":"increment","args":[1]})", "{}", R"({"metadata":null})"};
  std::vector<std::future<testing::RawResponse>> replies;
  std::vector<std::string> names;
  for (int route = 0; route < 3; ++route) {
    for (int i = 0; i < 10; ++i) {
      const std::string name = i == 0 ? "counter" : i == 1 ? "COUNTER" : i == 2 ? "Counter2" : "Nope" + std::to_string(route * 10 + i);
      names.push_back(name + " " + kRoutes[route]);
      replies.push_back(std::async(std::launch::async, [this, name, route, &kRoutes, &kBodies] {
        return post(name, kRoutes[route], kBodies[route]);
      }));
    }
  }
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const testing::RawResponse r = replies[i].get();
    EXPECT_EQ(r.status, 404) << names[i] << ": " << r.body;
    EXPECT_EQ(json::parse_value_or_discarded(r.body),
              (nlohmann::json{{"error", {{"code", "not_found"}, {"message", "actor not found"}}}}))
        << names[i];
  }
  EXPECT_EQ(live_descendants(runtime), before) << "no host process was started";
  EXPECT_EQ(owner_records(data), 0u) << "no owner record was written";
  const testing::RawResponse actors = testing::raw_exchange(
      dev_->port, "GET /v1/projects/local/observe/actors HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(actors.status, 200) << actors.body;
  for (const char* phantom : {"counter", "COUNTER", "Counter2", "Nope"})
    EXPECT_EQ(actors.body.find(std::string("\"") + phantom), std::string::npos) << phantom << ": " << actors.body;

  // The declared actor is served as before.
  const testing::RawResponse served = post("Counter", "invoke", kBodies[0]);
  EXPECT_EQ(served.status, 200) << served.body << "\n" << dev_->output();
  EXPECT_EQ(json::parse_value_or_discarded(served.body)["outcome"]["result"], 1) << served.body;
  EXPECT_EQ(owner_records(data), 1u);
}

INSTANTIATE_TEST_SUITE_P(Rows, UndeclaredActors, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace undeclared_actor_dev_test
}  // namespace
}  // namespace ostrel
