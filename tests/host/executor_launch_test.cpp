/*
 * Tests how the host picks an executor runtime and starts its process. The choice is checked as a
 * table of inputs and results. The launch tests put small shell scripts first on PATH, let the
 * launcher start them as if they were the real programs, and then read back the arguments,
 * environment and standard input they recorded. The fixture changes the environment of the test
 * process itself, so each change goes through helpers that remember the old value for TearDown.
 */
#include "host/executor_launch.hpp"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "sys/uuid.hpp"

namespace ostrel::host::process {
namespace {

namespace asio = boost::asio;

TEST(ExecutorRuntime, ChoosesFromEntrypointAndSetting) {
  using R = ExecutorRuntime;
  // Either input may be absent. `expected` holds the chosen runtime or the exact error text, and
  // the loop below tells the two apart by the variant's type.
  struct Case {
    std::optional<std::string_view> entrypoint;
    std::optional<std::string_view> runtime;
    std::variant<R, std::string> expected;
  } cases[] = {
      {std::nullopt, std::nullopt, R::TypeScript},
      {std::nullopt, "python", R::Python},
      {std::nullopt, "typescript", R::TypeScript},
      {"actor.mjs", std::nullopt, R::TypeScript},
      {"/customer/actor.pyz", std::nullopt, R::Python},
      {".mjs", std::nullopt, R::TypeScript},
      {"actor.pyz", "python", R::Python},
      {std::nullopt, "Python", "OSTREL_EXECUTOR_RUNTIME must be typescript or python"},
      {std::nullopt, "node", "OSTREL_EXECUTOR_RUNTIME must be typescript or python"},
      {std::nullopt, "", "OSTREL_EXECUTOR_RUNTIME must be typescript or python"},
      {"actor.mjs", " python", "OSTREL_EXECUTOR_RUNTIME must be typescript or python"},
      {"actor.pyz", "typescript", "actor artifact does not match the image's executor runtime"},
      {"actor.mjs", "python", "actor artifact does not match the image's executor runtime"},
      {"actor.js", std::nullopt, "actor entrypoint must be a compiled .mjs or .pyz artifact"},
      {"actor.py", "python", "actor entrypoint must be a compiled .mjs or .pyz artifact"},
      {"mjs", std::nullopt, "actor entrypoint must be a compiled .mjs or .pyz artifact"},
      {"actor.MJS", std::nullopt, "actor entrypoint must be a compiled .mjs or .pyz artifact"},
  };
  // With neither input the result is TypeScript; with one, that one decides; with both they must
  // agree. Matching is exact, so "Python", " python" and ".MJS" are refused, and an empty setting
  // is an error, not the same as none.
  for (const Case& c : cases) {
    auto result = executor_runtime(c.entrypoint, c.runtime);
    std::string label = std::string(c.entrypoint.value_or("-")) + " / " + std::string(c.runtime.value_or("-"));
    if (const R* runtime = std::get_if<R>(&c.expected)) {
      ASSERT_TRUE(result) << label << ": " << result.error().to_string();
      EXPECT_EQ(*result, *runtime) << label;
    } else {
      ASSERT_FALSE(result) << label;
      EXPECT_EQ(result.error().to_string(), std::get<std::string>(c.expected)) << label;
    }
  }
}

// Stand-in executor programs first on PATH: each records its arguments, its
// environment and its standard input into files beside it, then exits, or
// hangs when a "hang" file exists.
class ExecutorLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("ostrel-executor-" + sys::random_uuid_text());
    std::filesystem::create_directories(dir_);
    for (const char* name : {"bun", "python3", "custom-python"}) write_stand_in(name);
    // Read before PATH is changed. The real directories stay behind dir_ because the scripts need
    // env, readlink and mv from them.
    saved_path_ = getenv("PATH") ? getenv("PATH") : "";
    set("PATH", dir_.string() + ":" + saved_path_);
    set("OSTREL_HOST_TOKEN", "host-token-value");
    set("OSTREL_SPARE_TOKEN", "spare-token-value");
    set("OSTREL_RUNTIME_CONFIG", R"({"token":{"accessToken":"storage-token"}})");
    set("GOOGLE_APPLICATION_CREDENTIALS", "/secrets/key.json");
    set("OSTREL_EXECUTOR_SOCKET", "/host/own.sock");
    set("OSTREL_SDK_HOST", "/sdk/host.mjs");
    set("OSTREL_GENERIC_EXECUTOR", "stale");
    // A value inherited from the developer's shell would start some other interpreter instead of
    // the python3 script.
    unset("OSTREL_PYTHON");
  }

  void TearDown() override {
    // A variable that did not exist before is removed, not set to an empty string, since the two
    // can mean different things to the code that reads them.
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::filesystem::remove_all(dir_);
  }

  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }
  void remember(const std::string& name) {
    // The first value remembered wins. A test may set a variable that SetUp has already changed,
    // such as PATH, and recording it again would make TearDown restore the test's own value.
    if (saved_.contains(name)) return;
    const char* value = getenv(name.c_str());
    saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }

  void write_stand_in(const std::string& name) {
    std::filesystem::path script = dir_ / name;
    std::string record = (dir_ / (name + ".")).string();
    std::ofstream out(script);
    // The arguments are written under a temporary name and renamed after the environment and stdin
    // records, so once the .args file exists the other records are complete. `exec` makes sleep
    // take over the shell's process ID, so killing that ID leaves no child behind.
    out << "#!/bin/sh\n"
        << "printf '%s\\0' \"$@\" > '" << record << "args.part'\n"
        << "env -0 > '" << record << "env'\n"
        << "readlink /proc/self/fd/0 > '" << record << "stdin'\n"
        << "mv '" << record << "args.part' '" << record << "args'\n"
        << "if [ -e '" << dir_.string() << "/hang' ]; then exec sleep 30; fi\n";
    // Closed before it is run: Linux refuses to execute a file that is still open for writing, and
    // the text might not be flushed yet.
    out.close();
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }

  // Splits on NUL, so blanks, quotes and newlines inside an argument or value survive. Each entry
  // ends with a NUL: "-m", NUL, "ostrel.host", NUL gives two parts, and text after the last NUL is
  // dropped.
  static std::vector<std::string> split_nul(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::vector<std::string> parts;
    std::string all = text.str();
    std::size_t start = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i] == '\0') {
        parts.push_back(all.substr(start, i - start));
        start = i + 1;
      }
    }
    return parts;
  }

  std::map<std::string, std::string> recorded_env(const std::string& name) {
    std::map<std::string, std::string> env;
    for (const std::string& entry : split_nul(dir_ / (name + ".env"))) {
      // Cuts at the first "=", so a value may itself contain that sign.
      std::size_t eq = entry.find('=');
      env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return env;
  }

  // Runs the asynchronous wait to its end on a context of its own. If no status arrives, the test
  // is marked failed and a default status is returned so the caller can go on.
  static sys::ExitStatus wait(sys::Child& child) {
    asio::io_context io;
    std::optional<Result<sys::ExitStatus>> result;
    asio::co_spawn(io, child.wait(), [&](std::exception_ptr, Result<sys::ExitStatus> r) { result = std::move(r); });
    io.run();
    EXPECT_TRUE(result && *result);
    return result && *result ? **result : sys::ExitStatus{};
  }

  std::filesystem::path dir_;
  std::string saved_path_;
  // The value each variable had before its first change; nullopt means that it was not set.
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(ExecutorLaunchTest, TypeScriptRunsBunWithTheHostScriptAndACleanedEnvironment) {
  auto child = spawn_executor_process(false, "/run/executor.sock", ExecutorRuntime::TypeScript);
  ASSERT_TRUE(child) << child.error().to_string();
  EXPECT_TRUE(wait(*child).success());

  // The whole script is one argument. It is compared word for word because it reads the two
  // variables checked below to choose the module and the function to run.
  EXPECT_EQ(split_nul(dir_ / "bun.args"),
            (std::vector<std::string>{
                "--no-install", "--eval",
                "import(process.env.OSTREL_SDK_HOST ?? \"ostrel/host\").then(module => "
                "module[process.env.OSTREL_GENERIC_EXECUTOR === \"1\" ? \"runGenericHost\" : \"runActorHost\"]())"}));
  std::map<std::string, std::string> env = recorded_env("bun");
  for (const char* hidden : {"OSTREL_HOST_TOKEN", "OSTREL_SPARE_TOKEN", "OSTREL_RUNTIME_CONFIG",
                             "GOOGLE_APPLICATION_CREDENTIALS"}) {
    EXPECT_FALSE(env.contains(hidden)) << hidden;
  }
  // SetUp gave the host its own socket path and a stale generic flag; the launcher must replace
  // both, not pass them on.
  EXPECT_EQ(env["OSTREL_EXECUTOR_SOCKET"], "/run/executor.sock");
  EXPECT_EQ(env["OSTREL_GENERIC_EXECUTOR"], "0");
  EXPECT_EQ(env["OSTREL_SDK_HOST"], "/sdk/host.mjs");
  EXPECT_EQ(env["PATH"], dir_.string() + ":" + saved_path_);

  // Everything else is the host's own environment, unchanged.
  std::map<std::string, std::string> expected;
  // Starts from the test process's own environment and applies the expected changes, so a variable
  // that is lost, added or altered by the launcher fails the comparison.
  for (const std::string& entry : sys::current_environment()) {
    std::size_t eq = entry.find('=');
    expected[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const char* changed : {"OSTREL_HOST_TOKEN", "OSTREL_SPARE_TOKEN", "OSTREL_RUNTIME_CONFIG",
                              "GOOGLE_APPLICATION_CREDENTIALS"}) {
    expected.erase(changed);
  }
  expected["OSTREL_EXECUTOR_SOCKET"] = "/run/executor.sock";
  expected["OSTREL_GENERIC_EXECUTOR"] = "0";
  // The shell that runs the stand-in adds PWD and may add SHLVL and _.
  for (const char* shell : {"PWD", "SHLVL", "_", "OLDPWD"}) {
    // Removed from both sides, since the shell sets these itself and they say nothing about the
    // launcher.
    env.erase(shell);
    expected.erase(shell);
  }
  EXPECT_EQ(env, expected);

  std::ifstream stdin_link(dir_ / "bun.stdin");
  std::string stdin_target;
  std::getline(stdin_link, stdin_target);
  EXPECT_EQ(stdin_target, "/dev/null");
}

TEST_F(ExecutorLaunchTest, PythonRunsTheHostModule) {
  auto generic = spawn_executor_process(true, "/run/spare.sock", ExecutorRuntime::Python);
  ASSERT_TRUE(generic) << generic.error().to_string();
  EXPECT_TRUE(wait(*generic).success());
  // The generic flag reaches Python twice, as an argument and as a variable; the actor run below
  // has no such argument and the variable at 0.
  EXPECT_EQ(split_nul(dir_ / "python3.args"), (std::vector<std::string>{"-m", "ostrel.host", "--generic"}));
  EXPECT_EQ(recorded_env("python3")["OSTREL_GENERIC_EXECUTOR"], "1");
  EXPECT_EQ(recorded_env("python3")["OSTREL_EXECUTOR_SOCKET"], "/run/spare.sock");

  set("OSTREL_PYTHON", (dir_ / "custom-python").string());
  // OSTREL_PYTHON now names the program by its full path, so the records appear under
  // custom-python. The variable itself is still passed to the child.
  auto actor = spawn_executor_process(false, "/run/actor.sock", ExecutorRuntime::Python);
  ASSERT_TRUE(actor) << actor.error().to_string();
  EXPECT_TRUE(wait(*actor).success());
  EXPECT_EQ(split_nul(dir_ / "custom-python.args"), (std::vector<std::string>{"-m", "ostrel.host"}));
  std::map<std::string, std::string> env = recorded_env("custom-python");
  EXPECT_EQ(env["OSTREL_GENERIC_EXECUTOR"], "0");
  EXPECT_EQ(env["OSTREL_PYTHON"], (dir_ / "custom-python").string());
  EXPECT_FALSE(env.contains("OSTREL_HOST_TOKEN"));
}

TEST_F(ExecutorLaunchTest, MissingProgramFailsToStart) {
  set("OSTREL_PYTHON", (dir_ / "no-such-python").string());
  // A program that cannot be run is reported by the spawn call itself, with the system's reason,
  // not later through an exit status.
  auto child = spawn_executor_process(false, "/run/actor.sock", ExecutorRuntime::Python);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().to_string(), "start actor executor: No such file or directory (os error 2)");

  set("PATH", (dir_ / "empty").string());
  // PATH now names a directory that was not created, so bun cannot be found. Just the start of the
  // message is compared here.
  auto bun = spawn_executor_process(false, "/run/actor.sock", ExecutorRuntime::TypeScript);
  ASSERT_FALSE(bun);
  EXPECT_TRUE(bun.error().to_string().starts_with("start actor executor: ")) << bun.error().to_string();
}

TEST_F(ExecutorLaunchTest, DroppedHandleKillsAndReapsTheExecutor) {
  // An empty file is enough: the script tests whether it exists and then sleeps instead of
  // exiting.
  std::ofstream(dir_ / "hang").close();
  // Kept outside the inner block so that the process can still be looked up after its handle is
  // destroyed.
  pid_t pid = -1;
  {
    auto child = spawn_executor_process(false, "/run/actor.sock", ExecutorRuntime::TypeScript);
    ASSERT_TRUE(child) << child.error().to_string();
    pid = child->pid();
    // Wait (bounded) until the stand-in has recorded itself and hangs.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(dir_ / "bun.args") && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(std::filesystem::exists(dir_ / "bun.args"));
    // Signal 0 sends nothing and just checks that the process exists, which makes the check after
    // the block meaningful.
    EXPECT_EQ(::kill(pid, 0), 0);
  }
  // Leaving the block destroyed the handle. A process that was killed but not reaped would still
  // be found, so ESRCH shows that both steps were finished by the time the destructor returned.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace ostrel::host::process
