// The local actor build: the build tool's command line and outputs (with a
// fake tool that records what it was given), the preparation's checks and
// rewrite, the commit's clean-up, an abandoned build, and the SDK stand-in's
// real build modules.
#include "control_plane/local/build.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/runtime.hpp"
#include "json/exact_value.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "support/scoped_env.hpp"
#include "support/subprocess.hpp"
#include "support/tools.hpp"

namespace ostrel::control_plane::local_build {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using admin::HostLaunchSpec;

// What every fake tool does: record its arguments, working directory and
// OSTREL_SDK_HOST, then act as FAKE_TOOL_MODE says.
constexpr const char* kFakeTool = R"(#!/bin/sh
rec="$FAKE_TOOL_RECORD"
basename "$0" > "$rec/tool"
printf '%s\n' "$@" > "$rec/argv"
pwd -P > "$rec/cwd"
printf '%s' "${OSTREL_SDK_HOST-<unset>}" > "$rec/sdk_host"
case "$FAKE_TOOL_MODE" in
  ok) cat "$FAKE_TOOL_CONTRACT" ;;
  spaced) printf '\n  '; cat "$FAKE_TOOL_CONTRACT"; printf '\n\n' ;;
  noise) echo "bundling 3 files"; cat "$FAKE_TOOL_CONTRACT" ;;
  empty) ;;
  invalid) echo '{"version":2,"actors":[]}' ;;
  fail) echo "partial output"; printf 'boom: bad syntax\n' >&2; exit 1 ;;
  no-package) printf "%s: Error while importing the module for 'ostrel.build' (ModuleNotFoundError: No module named 'ostrel')\n" "$0" >&2; exit 1 ;;
  no-module) printf '%s: No module named ostrel.build\n' "$0" >&2; exit 1 ;;
  user-import) printf "ostrel build: ModuleNotFoundError: No module named 'ostrelx'\n" >&2; exit 1 ;;
  hang) exec 3>"$FAKE_TOOL_FIFO"; sleep 1000 & echo started >&3; exec 3>&-; wait ;;
esac
)";

// A minimal version 1 contract: the single actor "greeter" with one RPC method, "greet", taking
// rest arguments. SetUp writes it to contract.json, and the fake tool prints that file in its ok,
// spaced and noise modes, so those three differ only in what surrounds the same JSON.
constexpr const char* kContract = R"({"version":1,"actors":[{"actorName":"greeter",
 "socket":{"version":1,"actorName":"greeter","schema":{"definitions":{"Metadata":{},"Incoming":{},"Outgoing":{},
 "State":{"type":"object","properties":{}}}},"emittable":[]},
 "rpc":{"schema":{"definitions":{"Any":{},"Args":{"type":"array"}}},"methods":[{"name":"greet",
 "parameters":[{"name":"args","optional":false,"rest":true,"type":{"$ref":"#/definitions/Args"}}],
 "result":{"kind":"value","type":{"$ref":"#/definitions/Any"}}}]}}]})";

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// An existing file is overwritten, and its permissions are replaced rather than added to. The
// default of owner read and write suits data files; the fake tools pass owner_all so that they can
// be executed.
void write_text(const fs::path& path, const std::string& text, fs::perms perms = fs::perms::owner_read |
                                                                               fs::perms::owner_write) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement. For
  // the fake tools that matters: a script still open for writing may not be executable.
  std::ofstream(path) << text;
  fs::permissions(path, perms);
}

// A final newline adds no empty element, while an empty argument recorded by the tool appears as
// an empty string. An argument that itself held a line feed would be split in two, so comparing
// argv this way needs arguments of one line each, the bun loader text included.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Names come back in directory order, which is unspecified, so callers compare at most one name or
// a count. Plain files count as well as directories.
std::vector<std::string> builds_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code, a folder that does not exist gives an end iterator instead of an
  // exception. An empty result therefore means either no builds or no folder, and both satisfy the
  // tests that expect nothing left behind.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("build-")) out.push_back(name);
  }
  return out;
}

// Runs a preparation, leaving its result in *out (a prepared build has no
// empty state, so it cannot be a spawned coroutine's own result).
asio::awaitable<void> prepare_into(const LocalBuilds* builds, HostLaunchSpec spec, EntrypointOrigin origin,
                                   std::optional<Result<PreparedLocalBuild>>* out) {
  // The builds object is held by pointer and must outlive the coroutine; the spec is owned by the
  // coroutine frame. *out stays empty if prepare throws, which lets a caller tell that apart from
  // an error result.
  out->emplace(co_await builds->prepare(std::move(spec), origin));
}

// Gives each test a temporary tree with a one-file TypeScript project, a folder of fake tools, a
// record folder the tools write to, and a build root. The process environment points at these, so
// a test steers the tool by overriding FAKE_TOOL_MODE and then reads the record to see how it was
// called.
class LocalBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/ostrel-local-build-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    // Symbolic links in the temporary path are resolved up front. The tool records its directory
    // with pwd -P, and the preparation refuses a project path that goes through a link, so both
    // need the resolved form.
    root_ = fs::canonical(pattern);
    project_ = root_ / "project";
    tools_ = root_ / "tools";
    record_ = root_ / "record";
    // Deliberately not created here: the spec checks are tested by the build root still being
    // absent after a refusal.
    build_root_ = root_ / "data" / "code";
    fs::create_directories(project_ / "src");
    fs::create_directories(record_);
    write_text(project_ / "src" / "actors.ts", "export const actors = {};\n");
    const auto executable = fs::perms::owner_all;
    // The same script serves under three names; it records its own base name, which is how a test
    // knows which tool was chosen.
    for (const char* tool : {"bun", "python3", "other-python"}) write_text(tools_ / tool, kFakeTool, executable);
    write_text(root_ / "contract.json", kContract);
    // The tools folder comes first so that the fakes win over an installed bun or python3, while
    // /usr/bin and /bin stay because the script itself needs cat, basename and sleep. The nullopt
    // entries unset variables that the developer's shell might carry and that would change the
    // choice of interpreter or the recorded SDK host.
    env_.emplace(testing::ScopedEnv::Vars{
        {"PATH", tools_.string() + ":/usr/bin:/bin"},
        {"FAKE_TOOL_RECORD", record_.string()},
        {"FAKE_TOOL_CONTRACT", (root_ / "contract.json").string()},
        {"FAKE_TOOL_MODE", "ok"},
        {"OSTREL_PYTHON", std::nullopt},
        {"OSTREL_SDK_HOST", std::nullopt},
    });
  }
  void TearDown() override {
    // The environment is put back first, so PATH does not name the tools folder once it is
    // deleted.
    env_.reset();
    fs::remove_all(root_);
  }

  // A spec that passes the checks as it stands; tests then alter one field. With no entry point
  // given, the project's own candidate is looked up, which in this fixture is src/actors.ts.
  HostLaunchSpec spec(std::optional<std::string> entrypoint = std::nullopt) const {
    HostLaunchSpec s;
    s.project_id = "local";
    s.image_ref = "local";
    s.working_directory = project_.string();
    s.actor_entrypoint = std::move(entrypoint);
    return s;
  }

  ProjectBuilds builds(std::optional<fs::path> sdk_host = std::nullopt) const {
    return ProjectBuilds(project_, build_root_, std::make_shared<ActorCodeCompiler>(std::move(sdk_host)));
  }

  // Runs one preparation to its end and hands over the result. The directory of a successful build
  // lives as long as the returned handle, so a caller that discards the result also discards the
  // build.
  Result<PreparedLocalBuild> prepare(const LocalBuilds& b, HostLaunchSpec s,
                                     EntrypointOrigin origin = EntrypointOrigin::developer) {
    std::optional<Result<PreparedLocalBuild>> out;
    runner_.run(prepare_into(&b, std::move(s), origin, &out));
    return std::move(*out);
  }

  // Consumes the handle. After a commit the build's directory stays on disk, which is why tests
  // copy its path before calling this.
  void commit(PreparedLocalBuild build) { runner_.run(std::move(build).commit()); }

  // The error of a preparation that must fail, or "ok".
  std::string outcome(Result<PreparedLocalBuild> r) { return r ? "ok" : r.error().to_string(); }

  fs::path root_, project_, tools_, record_, build_root_;
  // Optional because the variables depend on paths known only once SetUp has made the temporary
  // directory, and so that TearDown can end the override at a chosen moment.
  std::optional<testing::ScopedEnv> env_;
  testing::TaskRunner runner_;
};

TEST_F(LocalBuildTest, ToolChoiceAndExactCommandLines) {
  // Empty files are enough, since the fake tool records the entry point without reading it.
  for (const char* entry : {"src/actors.py", "actors.ts", "lib/actors.mjs", "py", "src/actors.PY", "src/actors.pyw"}) {
    write_text(project_ / entry, "");
  }
  struct Case {
    std::string entry;
    bool python;
  };
  // Python is chosen by the exact suffix ".py". Case matters (".PY" goes to bun), a longer suffix
  // does not count (".pyw"), and neither does a file simply named "py" without a dot. Whatever is
  // not Python here goes to bun.
  const Case cases[] = {{"src/actors.py", true}, {"actors.ts", false},     {"lib/actors.mjs", false},
                        {"py", false},           {"src/actors.PY", false}, {"src/actors.pyw", false}};
  auto b = builds("/opt/sdk/host.js");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    auto prepared = prepare(b, spec(c.entry));
    ASSERT_TRUE(prepared) << prepared.error().to_string();
    // The name of the output directory differs from build to build, so it is taken from the handle
    // and used to form the expected command line.
    const std::string out = prepared->output->path().string();
    EXPECT_EQ(read_text(record_ / "tool"), c.python ? "python3\n" : "bun\n");
    EXPECT_EQ(read_text(record_ / "cwd"), project_.string() + "\n");
    std::vector<std::string> expected;
    if (c.python) {
      expected = {"-m", "ostrel.build"};
    } else {
      expected = {"--no-install", "--eval", std::string(kBunBuildLoader), "ostrel-build"};
    }
    // Both tools receive the same four trailing arguments: the project directory, the entry point
    // as the spec gave it (still relative), the output directory and "local".
    expected.insert(expected.end(), {project_.string(), c.entry, out, "local"});
    EXPECT_EQ(lines(read_text(record_ / "argv")), expected);
    // Only bun is handed the SDK host.
    EXPECT_EQ(read_text(record_ / "sdk_host"), c.python ? "<unset>" : "/opt/sdk/host.js");
    // The spec that comes back names the bundle in the output directory instead of the source:
    // "src/actors.py" becomes <output>/actors.pyz and "actors.ts" becomes <output>/actors.mjs.
    EXPECT_EQ(prepared->spec.actor_entrypoint, out + (c.python ? "/actors.pyz" : "/actors.mjs"));
  }

  // Without the option, bun sees the variable the process itself has.
  testing::ScopedEnv inherited("OSTREL_SDK_HOST", "/from/environment/host.js");
  // The last loop case left "/opt/sdk/host.js" in the record, so finding the environment's value
  // below shows that this run wrote it.
  ASSERT_TRUE(prepare(builds(), spec("actors.ts")));
  EXPECT_EQ(read_text(record_ / "sdk_host"), "/from/environment/host.js");
}

TEST_F(LocalBuildTest, PythonInterpreterComesFromTheEnvironmentAtEveryBuild) {
  write_text(project_ / "actors.py", "");
  // One builds object is used throughout, made before OSTREL_PYTHON is set. The later results
  // therefore show that the variable is read during each preparation and not when the object is
  // constructed.
  auto b = builds();
  ASSERT_TRUE(prepare(b, spec("actors.py")));
  EXPECT_EQ(read_text(record_ / "tool"), "python3\n");
  {
    testing::ScopedEnv other("OSTREL_PYTHON", (tools_ / "other-python").string());
    ASSERT_TRUE(prepare(b, spec("actors.py")));
    EXPECT_EQ(read_text(record_ / "tool"), "other-python\n");
  }
  // Set but empty is an error of its own and does not fall back to python3, which is what the
  // unset variable gives.
  testing::ScopedEnv empty("OSTREL_PYTHON", "");
  EXPECT_EQ(outcome(prepare(b, spec("actors.py"))),
            "run local actor build: OSTREL_PYTHON is set to the empty text (needed to build Python actors)");
  // The two successful preparations above were dropped uncommitted at the end of their statements,
  // so their directories are gone too, along with anything from the refused one.
  EXPECT_TRUE(builds_in(build_root_ / "local").empty());
}

// A tool or an SDK module that is not there is named, with what it is for.
TEST_F(LocalBuildTest, WhatIsMissingIsNamed) {
  write_text(project_ / "actors.py", "");
  // The folder exists but holds nothing, so a PATH of just this folder makes the lookup itself
  // fail.
  fs::create_directories(root_ / "empty-bin");
  struct Case {
    std::string name;
    std::string entry;
    testing::ScopedEnv::Vars env;
    std::string expect;
  };
  const std::string python3 = (tools_ / "python3").string();
  // "run local actor build:" marks a tool that could not be started, and "local actor build
  // failed:" one that ran and exited with a failure. For Python, a missing 'ostrel' or
  // 'ostrel.build' is turned into advice about PYTHONPATH. The near miss 'ostrelx' stays the
  // project's own error, and the same text printed by bun is passed on unchanged, so the
  // translation depends on both the tool and the module named.
  const Case cases[] = {
      {"no bun", "src/actors.ts", {{"PATH", (root_ / "empty-bin").string()}},
       "run local actor build: bun was not found on PATH (needed to build TypeScript actors)"},
      {"no python3", "actors.py", {{"PATH", (root_ / "empty-bin").string()}},
       "run local actor build: python3 was not found on PATH (needed to build Python actors)"},
      {"OSTREL_PYTHON names nothing", "actors.py", {{"OSTREL_PYTHON", (root_ / "nowhere" / "python").string()}},
       "run local actor build: " + (root_ / "nowhere" / "python").string() +
           " was not found (needed to build Python actors)"},
      {"no SDK package", "actors.py", {{"FAKE_TOOL_MODE", "no-package"}, {"OSTREL_PYTHON", python3}},
       "local actor build failed: " + python3 +
           " cannot import the SDK's build module ostrel.build (No module named 'ostrel'); put the folder that "
           "holds the SDK's ostrel package on PYTHONPATH"},
      {"an SDK without the build module", "actors.py", {{"FAKE_TOOL_MODE", "no-module"}},
       "local actor build failed: python3 cannot import the SDK's build module ostrel.build (No module named "
       "ostrel.build); put the folder that holds the SDK's ostrel package on PYTHONPATH"},
      {"the project's own missing import is the tool's message", "actors.py", {{"FAKE_TOOL_MODE", "user-import"}},
       "local actor build failed: ostrel build: ModuleNotFoundError: No module named 'ostrelx'\n"},
      {"bun's own failure is passed through", "src/actors.ts", {{"FAKE_TOOL_MODE", "no-package"}},
       "local actor build failed: " + (tools_ / "bun").string() +
           ": Error while importing the module for 'ostrel.build' (ModuleNotFoundError: No module named "
           "'ostrel')\n"},
  };
  auto b = builds();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Laid over the fixture's environment for one iteration. Its destructor brings back the normal
    // PATH and the "ok" mode, so a case does not affect the next.
    testing::ScopedEnv env(c.env);
    EXPECT_EQ(outcome(prepare(b, spec(c.entry))), c.expect);
  }
  EXPECT_TRUE(builds_in(build_root_ / "local").empty());
}

TEST_F(LocalBuildTest, ToolOutputDecidesTheResult) {
  struct Case {
    std::string mode;
    std::string expect;  // "ok", an exact error, or a prefix ending in "…"
  };
  // White space around the contract is accepted, but any other text on standard output makes it
  // unreadable, and so does no output at all. On a failing exit the error carries standard error
  // alone: the "partial output" the tool printed first does not appear.
  const Case cases[] = {
      {"ok", "ok"},
      {"spaced", "ok"},
      {"noise", "read compiled actor contract: …"},
      {"empty", "read compiled actor contract: …"},
      {"invalid", "unsupported public actor contract version 2"},
      {"fail", "local actor build failed: boom: bad syntax\n"},
  };
  auto b = builds();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    testing::ScopedEnv mode("FAKE_TOOL_MODE", c.mode);
    auto prepared = prepare(b, spec());
    // The result is moved into outcome and destroyed there, so the directory of a successful case
    // is already removed when the folder is checked after the loop.
    std::string got = outcome(std::move(prepared));
    if (c.expect.ends_with("…")) {
      // The mark is one character but three bytes in UTF-8, hence the size of a string instead of
      // 1. For "read compiled actor contract: …" that is 33 - 3 = 30 bytes of prefix.
      const std::string prefix = c.expect.substr(0, c.expect.size() - std::string("…").size());
      EXPECT_TRUE(got.starts_with(prefix)) << got;
      EXPECT_GT(got.size(), prefix.size()) << "the JSON reader's error is the cause";
    } else {
      EXPECT_EQ(got, c.expect);
    }
  }
  // Every build's directory went with its preparation.
  EXPECT_TRUE(builds_in(build_root_ / "local").empty());
}

TEST_F(LocalBuildTest, SpecChecksComeBeforeAnyBuild) {
  // A second path to the very same directory. It is refused below because the given path is
  // compared without following links.
  fs::create_symlink(project_, root_ / "link");
  struct Case {
    std::string name;
    // Applied to a fresh valid spec, so each refusal has a single cause.
    std::function<void(HostLaunchSpec&)> change;
    std::string expect;
  };
  // The strings holding a NUL pass their length explicitly, since a plain literal would end at the
  // NUL: "src/actors.ts" is 13 bytes, the NUL 1 and ".py" 3, giving 17. U+0085 is written as its
  // two UTF-8 bytes, c2 85. The directory with a NUL also differs from the project's path, yet the
  // control character is what gets reported, so that check comes before the comparison.
  const Case cases[] = {
      {"another image", [](HostLaunchSpec& s) { s.image_ref = "ghcr.io/x/y:1"; },
       "local control plane requires a local deployment"},
      {"another directory", [this](HostLaunchSpec& s) { s.working_directory = root_.string(); },
       "local deployments must use the current project directory"},
      {"through a symbolic link", [this](HostLaunchSpec& s) { s.working_directory = (root_ / "link").string(); },
       "local deployments must use the current project directory"},
      {"a .. component is not resolved",
       [this](HostLaunchSpec& s) { s.working_directory = (project_ / "src" / "..").string(); },
       "local deployments must use the current project directory"},
      {"secret references", [](HostLaunchSpec& s) { s.secret_refs = {"db"}; },
       "Kubernetes secret references are unavailable in local mode"},
      // A control character would let the tool's choice (by the text) and the
      // file opened (up to a NUL) disagree.
      {"NUL in the entry point", [](HostLaunchSpec& s) { s.actor_entrypoint = std::string("src/actors.ts\0.py", 17); },
       "actorEntrypoint must not contain control characters"},
      {"line feed in the entry point", [](HostLaunchSpec& s) { s.actor_entrypoint = "src/a\nb.ts"; },
       "actorEntrypoint must not contain control characters"},
      {"DEL in the entry point", [](HostLaunchSpec& s) { s.actor_entrypoint = "src/actors\x7f.ts"; },
       "actorEntrypoint must not contain control characters"},
      {"C1 control in the entry point", [](HostLaunchSpec& s) { s.actor_entrypoint = "src/actors\xc2\x85.ts"; },
       "actorEntrypoint must not contain control characters"},
      {"control character in the directory",
       [this](HostLaunchSpec& s) { s.working_directory = project_.string() + std::string("\0/x", 3); },
       "workingDirectory must not contain control characters"},
      {"project ID .", [](HostLaunchSpec& s) { s.project_id = "."; }, "project ID cannot name a local build folder"},
      {"project ID ..", [](HostLaunchSpec& s) { s.project_id = ".."; },
       "project ID cannot name a local build folder"},
  };
  auto b = builds();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostLaunchSpec s = spec();
    c.change(s);
    EXPECT_EQ(outcome(prepare(b, s)), c.expect);
    // This holds for the whole loop only because no case in it succeeds: one accepted spec would
    // create the build root and the record for good. The spellings that pass are therefore tried
    // after the loop.
    EXPECT_FALSE(fs::exists(build_root_)) << "nothing is created for a refused spec";
    EXPECT_FALSE(fs::exists(record_ / "argv")) << "the tool never ran";
  }
  // The same directory written with a trailing separator or "." passes.
  for (const std::string& same : {project_.string() + "/", project_.string() + "/./", project_.string() + "//"}) {
    HostLaunchSpec s = spec();
    // Unlike "..", a repeated separator and a "." component can be dropped without asking the file
    // system, and these spellings are taken as equal to the project directory.
    s.working_directory = same;
    EXPECT_EQ(outcome(prepare(b, s)), "ok") << same;
  }
}

TEST_F(LocalBuildTest, RewrittenSpecKeepsTheRequestedSource) {
  auto b = builds();
  HostLaunchSpec given = spec();
  // An unrelated field is filled in so that the comparison of whole specs below also proves that
  // it is carried over.
  given.sandboxes.emplace("greeter", contracts::SandboxOptions{});
  auto prepared = prepare(b, given);
  ASSERT_TRUE(prepared) << prepared.error().to_string();
  const fs::path dir = prepared->output->path();
  EXPECT_EQ(dir.parent_path(), build_root_ / "local");
  EXPECT_TRUE(dir.filename().string().starts_with("build-"));
  // "build-" is 6 characters and the unique part another 6.
  EXPECT_EQ(dir.filename().string().size(), 12u);
  HostLaunchSpec expected = given;
  // Exactly two fields may change: the source now records what was asked for, here the project
  // directory and no entry point, and actor_entrypoint points at the built bundle. Comparing
  // complete specs catches a change to any other field that takes part in the equality.
  expected.source = admin::DeploymentSource{admin::LocalSource{project_.string(), std::nullopt}};
  expected.actor_entrypoint = (dir / "actors.mjs").string();
  EXPECT_EQ(prepared->spec, expected);
  EXPECT_EQ(prepared->contract.contract_hash().substr(0, 7), "sha256:");
  // The resolved entry point is what the tool got; the source keeps it absent.
  EXPECT_EQ(lines(read_text(record_ / "argv")).at(5), "src/actors.ts");

  // When the request did name an entry point, the source keeps that text, although the top-level
  // field is rewritten to the bundle.
  auto explicit_entry = prepare(b, spec("src/actors.ts"));
  ASSERT_TRUE(explicit_entry);
  EXPECT_EQ(explicit_entry->spec.source->local.actor_entrypoint, "src/actors.ts");
}

TEST_F(LocalBuildTest, CommitKeepsOneBuildAndFailuresKeepThePrevious) {
  auto b = builds();
  fs::path last;
  // Three rounds, so that a commit twice has an earlier committed build to replace.
  for (int i = 0; i < 3; ++i) {
    auto prepared = prepare(b, spec());
    ASSERT_TRUE(prepared) << prepared.error().to_string();
    // Read before the move, because the handle is given up to commit.
    last = prepared->output->path();
    commit(std::move(*prepared));
  }
  EXPECT_EQ(builds_in(build_root_ / "local"), std::vector<std::string>{last.filename().string()});
  // Another project's folder and entries not named "build-" stay.
  fs::create_directories(build_root_ / "local" / "notes");
  // The name matches the clean-up's prefix but lies in another project's folder, which tests that
  // the clean-up is limited to its own project.
  fs::create_directories(build_root_ / "other" / "build-abcdef");

  // A failing build leaves the committed one, and its own directory is gone.
  {
    testing::ScopedEnv failing("FAKE_TOOL_MODE", "fail");
    // The failure happens after a directory was made for the build; the check below shows that
    // this directory is removed while the committed one is left alone.
    EXPECT_FALSE(prepare(b, spec()));
  }
  EXPECT_EQ(builds_in(build_root_ / "local"), std::vector<std::string>{last.filename().string()});

  // A prepared build dropped without a commit is removed.
  {
    auto dropped = prepare(b, spec());
    ASSERT_TRUE(dropped);
    // The committed build and the new one exist side by side. Preparing does not remove the old
    // build; that waits for the commit, so a build that is given up costs nothing.
    EXPECT_EQ(builds_in(build_root_ / "local").size(), 2u);
  }
  EXPECT_EQ(builds_in(build_root_ / "local"), std::vector<std::string>{last.filename().string()});
  EXPECT_TRUE(fs::exists(build_root_ / "local" / "notes"));
  EXPECT_TRUE(fs::exists(build_root_ / "other" / "build-abcdef"));
}

TEST_F(LocalBuildTest, FailedCleanUpIsOnlyAWarning) {
  // Must exist before the commit, since the warning is logged during it.
  testing::LogCapture logs;
  auto b = builds();
  auto first = prepare(b, spec());
  ASSERT_TRUE(first);
  // A plain file whose name matches the prefix. The clean-up takes it for an old build and fails
  // to remove it as a directory, which is a failure that can be provoked without changing
  // permissions.
  write_text(build_root_ / "local" / "build-x", "not a directory");
  auto second = prepare(b, spec());
  ASSERT_TRUE(second);
  const fs::path kept = second->output->path();
  commit(std::move(*second));
  // The failed clean-up does not undo the commit: the new build is still in place, and the commit
  // reported nothing to its caller.
  EXPECT_TRUE(fs::is_directory(kept));
  EXPECT_TRUE(fs::exists(build_root_ / "local" / "build-x"));
  auto warnings = logs.messages("failed to remove replaced local actor build");
  // One warning for the clean-up, with the error in its "cleanup" field. That text must contain
  // the offending path so that a reader of the log can find it.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["level"], "WARN");
  EXPECT_EQ(warnings[0]["target"], "ostrel::control_plane::local_build");
  const std::string cleanup = warnings[0]["cleanup"];
  EXPECT_TRUE(cleanup.starts_with("Err(")) << cleanup;
  EXPECT_NE(cleanup.find("build-x"), std::string::npos) << cleanup;
  // The uncommitted first build goes with its handle.
  const fs::path first_dir = first->output->path();
  // Assigning an error destroys the prepared build held until now. Its path was copied beforehand
  // because the handle is gone after this line.
  first = fail("dropped");
  EXPECT_FALSE(fs::exists(first_dir));

  // Without a parent there is no folder to clean.
  EXPECT_EQ(remove_replaced_builds("build-x").error().to_string(), "local build directory");
}

// Opens the FIFO (waiting for the tool to open it) and reads its "started"
// line; the read end is handed back in *fd.
asio::awaitable<void> abandon_when_started(std::string fifo, int* fd, asio::cancellation_signal* cancel) {
  // Opening a FIFO for reading blocks until a writer opens it, and the read blocks until data
  // arrives. Both run on a blocking thread, because the io_context's own thread has to keep
  // driving the build that starts the writer. The path is captured by copy for the same reason.
  auto open_and_read = [fifo]() -> int {
    int f = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    char line[8] = {};
    // "started" and its line feed are exactly 8 bytes. The buffer is never used as a C string, so
    // it needs no room for a terminator. A read of 0 means the tool closed its end without
    // reporting, which is treated like an error.
    if (f >= 0 && ::read(f, line, sizeof line) <= 0) {
      ::close(f);
      return -1;
    }
    return f;
  };
  *fd = co_await async::spawn_blocking(std::move(open_and_read));
  // Emitted here and not in the blocking function: a cancellation signal is not thread-safe, and
  // the build being cancelled runs on this io_context. By now *fd is set and the tool is known to
  // be running, so the cancellation hits a live process.
  cancel->emit(asio::cancellation_type::terminal);
}

// In this mode the script starts a background sleep that inherits the FIFO, closes its own copy
// and waits. The write end can then close only when the sleep dies, so killing just the shell
// would leave the FIFO open and the test would notice.
TEST_F(LocalBuildTest, AbandonedBuildKillsTheToolGroupAndRemovesItsDirectory) {
  const fs::path fifo = root_ / "started.fifo";
  // The FIFO must exist before the tool starts; otherwise the shell's redirection would create an
  // ordinary file of that name.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  testing::ScopedEnv hang({{"FAKE_TOOL_MODE", "hang"}, {"FAKE_TOOL_FIFO", fifo.string()}});
  auto b = builds();
  // A context of its own instead of the fixture's runner, because the build and the coroutine that
  // cancels it must run side by side and the build needs a cancellation slot bound to it.
  asio::io_context io;
  asio::cancellation_signal cancel;
  std::optional<Result<PreparedLocalBuild>> result;
  int fd = -1;
  asio::co_spawn(io, prepare_into(&b, spec(), EntrypointOrigin::developer, &result),
                 asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  asio::co_spawn(io, abandon_when_started(fifo.string(), &fd, &cancel), asio::detached);
  // Returns once both coroutines have finished, so the build has completed its own cancellation,
  // including the removal checked at the end. The objects passed by pointer outlive this call.
  io.run();
  ASSERT_GE(fd, 0);
  // A cancelled preparation still produces a result, and that result is an error; it does not end
  // in an exception that would leave the optional empty.
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  // The tool's helper (sleep) held the FIFO open: the whole group is gone.
  EXPECT_TRUE(testing::reaches_end_of_file(fd));
  ::close(fd);
  EXPECT_TRUE(builds_in(build_root_ / "local").empty());
}

TEST_F(LocalBuildTest, RequestEntryPointsStayInsideTheProject) {
  write_text(root_ / "outside.ts", "");
  fs::create_symlink(root_ / "outside.ts", project_ / "src" / "escape.ts");
  // The counterpart of escape.ts: a link whose target lies inside the project is accepted, so
  // links are judged by where they lead.
  fs::create_symlink(project_ / "src" / "actors.ts", project_ / "src" / "alias.ts");
  struct Case {
    std::string entry;
    std::string expect;
  };
  // Refusals are of two kinds. Some entries lead outside or to no regular file: parent paths,
  // absolute paths, an escaping link, a missing file, a directory, an empty text. Others resolve
  // inside the project but are not written plainly, such as "src/../src/actors.ts" and
  // "./src/actors.ts". All give the same message, so a requester does not learn which files exist
  // elsewhere.
  const Case cases[] = {
      {"../outside.ts", "actor entrypoint must stay inside the project directory"},
      {(root_ / "outside.ts").string(), "actor entrypoint must stay inside the project directory"},
      {"/tmp/x.ts", "actor entrypoint must stay inside the project directory"},
      {"src/escape.ts", "actor entrypoint must stay inside the project directory"},
      {"src/../src/actors.ts", "actor entrypoint must stay inside the project directory"},
      {"./src/actors.ts", "actor entrypoint must stay inside the project directory"},
      {"src/missing.ts", "actor entrypoint must stay inside the project directory"},
      {"src", "actor entrypoint must stay inside the project directory"},
      {"", "actor entrypoint must stay inside the project directory"},
      {"src/actors.ts", "ok"},
      {"src/alias.ts", "ok"},
  };
  auto b = builds();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    // Clears the record of an earlier case, so that its presence afterwards speaks for this case
    // alone. Removing a file that is not there is no error.
    fs::remove(record_ / "argv");
    EXPECT_EQ(outcome(prepare(b, spec(c.entry), EntrypointOrigin::request)), c.expect);
    EXPECT_EQ(fs::exists(record_ / "argv"), c.expect == "ok") << "a refused entry point is never built";
  }
  // Without an entry point the request gets the project's own candidate.
  EXPECT_EQ(outcome(prepare(b, spec(), EntrypointOrigin::request)), "ok");
  // The developer's own entry point is used as given.
  EXPECT_EQ(outcome(prepare(b, spec((root_ / "outside.ts").string()), EntrypointOrigin::developer)), "ok");
  EXPECT_TRUE(builds_in(build_root_ / "local").empty());
}

TEST_F(LocalBuildTest, EntryPointResolution) {
  // An entry point that is given comes back untouched, without looking at the disk: neither this
  // directory nor the file exists.
  EXPECT_EQ(resolve_entrypoint("/nowhere", std::string("../any thing")).value(), "../any thing");
  EXPECT_EQ(resolve_entrypoint(project_, std::nullopt).value(), "src/actors.ts");
  fs::remove(project_ / "src" / "actors.ts");
  fs::create_directories(project_ / "actors.ts");  // a directory is no candidate
  EXPECT_EQ(resolve_entrypoint(project_, std::nullopt).error().to_string(),
            "No actor source found in " + project_.string() +
                ". Create src/actors.ts, src/actors.py, actors.ts, or actors.py, or set OSTREL_ENTRYPOINT");
  write_text(project_ / "actors.py", "");
  // Created after actors.py, yet listed before it in the message, so the order is that of the
  // candidates and not of creation or of the directory. The actors.ts directory made earlier is
  // still present and is not listed.
  write_text(project_ / "src" / "actors.ts", "");
  EXPECT_EQ(resolve_entrypoint(project_, std::nullopt).error().to_string(),
            "Multiple actor sources found in " + project_.string() +
                ": src/actors.ts, actors.py. Set OSTREL_ENTRYPOINT to choose one");
  // The same error must come out of a full preparation unchanged, and before any build directory
  // is left on disk.
  auto b = builds();
  EXPECT_EQ(outcome(prepare(b, spec())), "Multiple actor sources found in " + project_.string() +
                                             ": src/actors.ts, actors.py. Set OSTREL_ENTRYPOINT to choose one");
  EXPECT_TRUE(builds_in(build_root_ / "local").empty());
}

// ---- The SDK stand-in's real build modules ----------------------------------

bool on_path(const std::string& program) {
  testing::SubprocessOptions which;
  // The program name is passed as $0 and not pasted into the script, so it needs no shell quoting.
  // The exit status of command -v is the answer.
  which.argv = {"/bin/sh", "-c", "command -v \"$0\" >/dev/null", program};
  return testing::run_to_completion(which).status == 0;
}

class StandInBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ostrel-stand-in-build-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = fs::canonical(pattern);
  }
  void TearDown() override { fs::remove_all(root_); }

  // A fresh copy of a fixture project, built once through LocalBuilds.
  Result<PreparedLocalBuild> build(const std::string& fixture, std::optional<fs::path> sdk_host) {
    const fs::path project = root_ / fixture;
    // Working on a copy keeps the source tree unchanged. The copy does not overwrite existing
    // files and throws if it meets one, so building the same fixture again in a test requires
    // removing the first copy.
    fs::copy(fs::path(OSTREL_SOURCE_DIR) / "tests/sdk/fixtures/projects" / fixture, project,
             fs::copy_options::recursive);
    // The build root lies beside the project copy, not in it, so a bundle is loaded from outside
    // the project and outlasts the removal of the copy.
    ProjectBuilds b(project, root_ / "data" / "code", std::make_shared<ActorCodeCompiler>(std::move(sdk_host)));
    HostLaunchSpec s;
    s.project_id = "local";
    s.image_ref = "local";
    s.working_directory = project.string();
    std::optional<Result<PreparedLocalBuild>> out;
    runner_.run(prepare_into(&b, s, EntrypointOrigin::developer, &out));
    return std::move(*out);
  }

  // The contract's list of actors as JSON text.
  static std::string actors_text(const PreparedLocalBuild& build) {
    std::string out;
    const auto& actor = *build.contract.contract().find("actors");
    // The tests search this text for pieces such as "name":"greet" without spaces, so they depend
    // on the JSON being written compactly.
    out += json::to_text(actor);
    return out;
  }

  fs::path root_;
  testing::TaskRunner runner_;
};

// The actor names the stand-in's loader finds in a bundle.
std::string loaded_actor_names(const std::vector<std::string>& argv, std::map<std::string, std::string> env) {
  testing::SubprocessOptions load;
  load.argv = argv;
  load.env = std::move(env);
  // Starting an interpreter and loading a bundle can be slow on a busy machine, hence a generous
  // limit that still ends a stuck loader.
  auto done = testing::run_to_completion(load, std::chrono::seconds(60));
  // A failure is returned as text, so the caller's comparison fails and shows the loader's own
  // error.
  return done.status == 0 ? done.out : "failed: " + done.err;
}

TEST_F(StandInBuildTest, PythonProjectBuildsWithPython3) {
  if (!on_path("python3")) GTEST_SKIP() << "python3 is not installed";
  testing::ScopedEnv env({{"PYTHONPATH", std::string(OSTREL_SOURCE_DIR) + "/sdk/python"},
                          {"PYTHONDONTWRITEBYTECODE", "1"},
                          {"OSTREL_PYTHON", std::nullopt}});
  auto prepared = build("py", std::nullopt);
  ASSERT_TRUE(prepared) << prepared.error().to_string();
  const std::string bundle = *prepared->spec.actor_entrypoint;
  EXPECT_TRUE(bundle.ends_with("/actors.pyz"));
  const std::string actors = actors_text(*prepared);
  EXPECT_NE(actors.find(R"("actorName":"greeter")"), std::string::npos) << actors;
  EXPECT_NE(actors.find(R"("name":"greet")"), std::string::npos) << actors;
  EXPECT_NE(actors.find(R"("name":"tally")"), std::string::npos) << actors;
  // The connection handler must not show up in the contract, unlike the methods "greet" and
  // "tally" above.
  EXPECT_EQ(actors.find("on_connect"), std::string::npos) << actors;
  // (The fixture's module prints a line of its own when it loads.)
  const std::string loaded = loaded_actor_names({"python3", "-c",
                                                 "import sys; from ostrel.actors import load_bundle; "
                                                 "print(sorted(load_bundle(sys.argv[1])))",
                                                 bundle},
                                                {{"PYTHONPATH", std::string(OSTREL_SOURCE_DIR) + "/sdk/python"}});
  // Only the end is compared, because the fixture prints a line first. The leading line feed makes
  // sure that the list stands on a line of its own.
  EXPECT_TRUE(loaded.ends_with("\n['greeter']\n")) << loaded;
}

TEST_F(StandInBuildTest, TypeScriptProjectBuildsWithBun) {
  OSTREL_SKIP_WITHOUT_BUN();
  // The build runs "bun" by name, as the development runtime does.
  const fs::path tools = testing::find_bun()->parent_path();
  // Read before the override below. The new value is built as a string first, so the pointer is no
  // longer needed when PATH changes.
  const char* path = std::getenv("PATH");
  // With the variable unset, the host given to build is the one source of the SDK, and in the
  // second build there is none at all.
  testing::ScopedEnv env({{"OSTREL_SDK_HOST", std::nullopt},
                          {"PATH", tools.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")}});
  const fs::path host = fs::path(OSTREL_SOURCE_DIR) / "sdk/js/host.js";
  auto prepared = build("ts", host);
  ASSERT_TRUE(prepared) << prepared.error().to_string();
  const std::string bundle = *prepared->spec.actor_entrypoint;
  EXPECT_TRUE(bundle.ends_with("/actors.mjs"));
  const std::string actors = actors_text(*prepared);
  EXPECT_NE(actors.find(R"("actorName":"greeter")"), std::string::npos) << actors;
  EXPECT_NE(actors.find(R"("name":"greet")"), std::string::npos) << actors;
  EXPECT_NE(actors.find(R"("name":"tally")"), std::string::npos) << actors;
  EXPECT_EQ(actors.find("onConnect"), std::string::npos) << actors;
  // The bundle is self-contained: it loads outside the project.
  EXPECT_EQ(loaded_actor_names({"bun", "--no-install", "--eval",
                                "const { loadBundle } = await import(process.argv[1]); "
                                "console.log(Object.keys(await loadBundle(process.argv[2])).join(','))",
                                host.string(), bundle},
                               {}),
            "greeter\n");

  // Without a local SDK package and without the option, bun fetches nothing:
  // the build fails with bun's own message.
  fs::remove_all(root_ / "ts");
  // The environment override is still active, so neither the option nor the variable supplies a
  // host this time.
  auto missing = build("ts", std::nullopt);
  ASSERT_FALSE(missing);
  const std::string message = missing.error().to_string();
  EXPECT_TRUE(message.starts_with("local actor build failed: ")) << message;
  // bun's message has to name the module it could not resolve, which shows that the build failed
  // for the missing SDK and not for some other reason.
  EXPECT_NE(message.find("ostrel/host"), std::string::npos) << message;
}

}  // namespace
}  // namespace ostrel::control_plane::local_build
