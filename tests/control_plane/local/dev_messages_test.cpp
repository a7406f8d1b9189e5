// What `ostrel dev` (the real binary) tells its user: a build error names the
// project's file and line, a missing tool or SDK module is named, each
// request has its log line, a deployment whose paths hold control
// characters is refused, and `scripts/dev --help` builds nothing.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "control_plane/local/dev_server.hpp"
#include "support/tools.hpp"

namespace ostrel::control_plane::local::dev_test {
namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A run that must fail at start-up: its exit status and output.
testing::Completed failed_start(const testing::SubprocessOptions& o) {
  testing::Completed done = testing::run_to_completion(o, kBound);
  EXPECT_EQ(done.status, 1) << done.out << done.err;
  return done;
}

struct BuildErrorRow {
  const char* name;
  const char* fixture;    // below tests/sdk/fixtures/projects
  const char* file;       // the file the error is put in, relative to the project
  const char* find;       // text of that file ...
  const char* replace;    // ... and what it becomes: a syntax error
  const char* location;   // what the log must show: "local actor build failed: ostrel build: " + this
  const char* line_text;  // and the source line
  bool needs_bun;
};

void PrintTo(const BuildErrorRow& row, std::ostream* out) { *out << row.name; }

const BuildErrorRow kBuildErrors[] = {
    {"TypeScript", "ts", "src/greeting.ts", "= \"Hello,\";", "= (\"Hello,\";", "src/greeting.ts:1:",
     "export const greeting: string = (\"Hello,\";", true},
    {"Python", "py", "src/actors.py", "def greet(self, name, punctuation=\"!\"):",
     "def greet(self, name, punctuation=\"!\":", "src/actors.py:10: SyntaxError: ",
     "    def greet(self, name, punctuation=\"!\":", false},
};

class DevBuildErrors : public ::testing::TestWithParam<BuildErrorRow> {};

// The start-up build fails and the failure is logged with the project's file
// and line (not the bundler's wording alone, nor the packed archive's name).
TEST_P(DevBuildErrors, NameTheProjectFileAndLine) {
  const BuildErrorRow& row = GetParam();
  if (row.needs_bun) OSTREL_SKIP_WITHOUT_BUN();
  ProjectCopy project(fs::path("tests/sdk/fixtures/projects") / row.fixture);
  const fs::path file = project.dir() / row.file;
  std::string text = read_file(file);
  const auto at = text.find(row.find);
  ASSERT_NE(at, std::string::npos) << "the fixture changed; update the test's edit";
  text.replace(at, std::string(row.find).size(), row.replace);
  write_file(file, text);

  const testing::Completed done = failed_start(dev_command(project.dir()));
  EXPECT_NE(done.out.find("ERROR "), std::string::npos) << done.out;
  EXPECT_NE(done.out.find(std::string("local actor build failed: ostrel build: ") + row.location), std::string::npos)
      << done.out;
  EXPECT_NE(done.out.find(std::string("\n") + row.line_text + "\n"), std::string::npos) << done.out;
  EXPECT_EQ(done.out.find("__main__.py"), std::string::npos) << done.out;
  EXPECT_EQ(done.out.find("/code/local/build-"), std::string::npos) << "no build directory's path: " << done.out;
}

INSTANTIATE_TEST_SUITE_P(Rows, DevBuildErrors, ::testing::ValuesIn(kBuildErrors),
                         [](const ::testing::TestParamInfo<BuildErrorRow>& info) { return info.param.name; });

// Without bun on the PATH (the binary run as the README's command line
// shows, without scripts/dev), and without the SDK's Python package on the
// module path, the message names what is missing.
TEST(DevMessages, WhatIsMissingIsNamed) {
  {
    ProjectCopy project("tests/sdk/fixtures/projects/ts");
    fs::create_directories(project.root() / "empty-bin");
    const testing::Completed done =
        failed_start(dev_command(project.dir(), {}, {{"PATH", (project.root() / "empty-bin").string()}}));
    EXPECT_NE(done.out.find("run local actor build: bun was not found on PATH (needed to build TypeScript actors)"),
              std::string::npos)
        << done.out;
  }
  {
    ProjectCopy project("tests/sdk/fixtures/projects/py");
    testing::SubprocessOptions o = dev_command(project.dir(), {}, {{"OSTREL_PYTHON", "/usr/bin/python3"}});
    o.env.erase("PYTHONPATH");
    o.unset_env.push_back("PYTHONPATH");
    const testing::Completed done = failed_start(o);
    EXPECT_NE(done.out.find("local actor build failed: /usr/bin/python3 cannot import the SDK's build module "
                            "ostrel.build (No module named 'ostrel'); put the folder that holds the SDK's ostrel "
                            "package on PYTHONPATH"),
              std::string::npos)
        << done.out;
  }
}

// One log line per request, in the request span: status and latency, then
// the method and the path without its query. A deployment whose entry point
// or working directory holds a control character is refused, naming the
// field, and the running deployment stays.
TEST(DevMessages, RequestLogLineAndControlCharactersInALocalSource) {
  ProjectCopy project("tests/sdk/fixtures/projects/py");
  DevServer dev(dev_command(project.dir()));
  EXPECT_EQ(dev.get("/healthz?probe=1").status, 200);
  EXPECT_EQ(dev.get("/no/such/route").status, 404);

  const std::string deployment = "/v1/projects/local/deployment";
  const struct {
    nlohmann::json source;
    std::string message;
  } refused[] = {
      {{{"workingDirectory", project.dir().string()}, {"actorEntrypoint", std::string("src/actors.ts\0.py", 17)}},
       "actorEntrypoint must not contain control characters"},
      {{{"workingDirectory", project.dir().string()}, {"actorEntrypoint", "src/actors\n.py"}},
       "actorEntrypoint must not contain control characters"},
      {{{"workingDirectory", project.dir().string() + std::string("\x01", 1)}},
       "workingDirectory must not contain control characters"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.message);
    const testing::RawResponse answer = dev.send("PUT", deployment, {{"localSource", r.source}});
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_EQ(json::parse_value_or_discarded(answer.body),
              (nlohmann::json{{"error", {{"code", "invalid_request"}, {"message", r.message}}}}))
        << answer.body;
  }
  const testing::RawResponse contract = dev.get(deployment + "/contract");
  EXPECT_EQ(contract.status, 200) << contract.body;
  EXPECT_NE(contract.body.find("\"greeter\""), std::string::npos) << contract.body;

  const std::regex line(
      R"(^ INFO control_plane_request: request completed status=(\d+) latency_ms=[0-9][0-9.e+-]* method=(\w+) path=(\S+)$)");
  std::vector<std::string> logged;
  ASSERT_TRUE(dev.process->wait_until(
      [&] {
        logged.clear();
        std::istringstream lines(dev.process->out());
        for (std::string l; std::getline(lines, l);) {
          std::smatch m;
          if (std::regex_match(l, m, line)) logged.push_back(m[1].str() + " " + m[2].str() + " " + m[3].str());
        }
        return logged.size() >= 6;
      },
      kBound))
      << dev.output();
  EXPECT_EQ(logged, (std::vector<std::string>{"200 GET /healthz", "404 GET /no/such/route", "400 PUT " + deployment,
                                              "400 PUT " + deployment, "400 PUT " + deployment,
                                              "200 GET " + deployment + "/contract"}))
      << dev.output();
  EXPECT_EQ(dev.process->out().find("request completed method="), std::string::npos) << dev.output();
}

// `scripts/dev --help` prints the help and builds nothing: from a binary
// already built when there is one, else the options it knows.
TEST(ScriptsDev, HelpBuildsNothing) {
  const testing::TempDir tmp("ostrel-scripts-dev");
  const fs::path& root = tmp.path();
  fs::create_directories(root / "scripts");
  fs::copy_file(kSource / "scripts/dev", root / "scripts/dev");
  // A cmake that records being run: the script must not call it.
  fs::create_directories(root / "bin");
  write_file(root / "bin/cmake", "#!/bin/sh\ntouch \"$(dirname \"$0\")/cmake-ran\"\nexit 1\n");
  fs::permissions(root / "bin/cmake", fs::perms::owner_all);

  const auto help = [&] {
    testing::SubprocessOptions o;
    o.argv = {(root / "scripts/dev").string(), "--port", "0", "--help"};
    o.env = {{"PATH", (root / "bin").string() + ":/usr/bin:/bin"}};
    o.unset_env = {"OSTREL_BINARY"};
    return testing::run_to_completion(o, kBound);
  };
  const testing::Completed without_binary = help();
  EXPECT_EQ(without_binary.status, 0) << without_binary.err;
  EXPECT_NE(without_binary.out.find("--watch"), std::string::npos) << without_binary.out;
  EXPECT_NE(without_binary.out.find("--project PROJECT"), std::string::npos) << without_binary.out;

  fs::create_directories(root / "build/release");
  fs::create_symlink(kOstrel, root / "build/release/ostrel");
  const testing::Completed with_binary = help();
  EXPECT_EQ(with_binary.status, 0) << with_binary.err;
  EXPECT_NE(with_binary.out.find("Reload actor sources when they change. SDK dev commands enable this by default"),
            std::string::npos)
      << with_binary.out;
  EXPECT_NE(with_binary.out.find("Usage: ostrel dev"), std::string::npos) << with_binary.out;

  EXPECT_FALSE(fs::exists(root / "bin/cmake-ran"));
  EXPECT_FALSE(fs::exists(root / "build/release/build.ninja"));
}

}  // namespace
}  // namespace ostrel::control_plane::local::dev_test
