/*
 * Picks the executor's runtime, builds its command line and environment, and spawns it. The
 * function from executor_spawner drives the whole path: it reads two variables, has
 * executor_runtime settle the runtime, then calls spawn_executor_process, which gets its options
 * from executor_command. That last function works only from its arguments, so the command can be
 * built without touching the process environment.
 */
#include "host/executor_launch.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "core/env.hpp"
#include "core/utf8.hpp"

namespace ostrel::host::process {

namespace {

// An environment variable that is set and valid UTF-8.
std::optional<std::string> text_env(const char* name) {
  // getenv returns a pointer into the environment, so the text is copied before it is handed on.
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Variables the customer's code must never see.
constexpr std::array<std::string_view, 4> kHostOnly = {"OSTREL_SPARE_TOKEN", "OSTREL_RUNTIME_CONFIG",
                                                       "OSTREL_HOST_TOKEN", "GOOGLE_APPLICATION_CREDENTIALS"};

// An entry without '=' counts as a name in full.
std::string_view entry_name(std::string_view entry) {
  std::size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// Replaces in place or appends, leaving one entry for the name: A=1, B=2, A=3 with A set to 9
// becomes A=9, B=2.
void set_var(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  std::string entry = std::string(name) + "=" + std::string(value);
  auto it = std::find_if(env.begin(), env.end(), [&](const std::string& e) { return entry_name(e) == name; });
  if (it == env.end()) {
    env.push_back(std::move(entry));
    return;
  }
  *it = std::move(entry);
  // A name listed twice keeps only its first (now replaced) entry.
  env.erase(std::remove_if(std::next(it), env.end(), [&](const std::string& e) { return entry_name(e) == name; }),
            env.end());
}

}  // namespace

Result<ExecutorRuntime> executor_runtime(std::optional<std::string_view> entrypoint,
                                         std::optional<std::string_view> runtime) {
  std::optional<ExecutorRuntime> configured;
  // The setting is validated even when no entrypoint is given, so a misspelt value fails in either
  // case.
  if (runtime) {
    if (*runtime == "typescript") {
      configured = ExecutorRuntime::TypeScript;
    } else if (*runtime == "python") {
      configured = ExecutorRuntime::Python;
    } else {
      return fail("OSTREL_EXECUTOR_RUNTIME must be typescript or python", ErrorKind::invalid_input);
    }
  }
  if (!entrypoint) return configured.value_or(ExecutorRuntime::TypeScript);
  ExecutorRuntime kind = TRY(ExecutorRuntime::from_entrypoint(*entrypoint));
  // The entrypoint decides the runtime and the setting can only confirm it: a .pyz entrypoint with
  // "typescript" is an error, while with "python" or no setting it gives Python.
  if (configured && *configured != kind) {
    return fail("actor artifact does not match the image's executor runtime", ErrorKind::invalid_input);
  }
  return kind;
}

sys::SpawnOptions executor_command(bool generic, std::string_view socket_path, ExecutorRuntime runtime,
                                   const std::vector<std::string>& host_env) {
  sys::SpawnOptions options;
  options.env = host_env;
  if (runtime == ExecutorRuntime::Python) {
    std::optional<std::string> python;
    for (const std::string& entry : host_env) {
      if (entry_name(entry) == "OSTREL_PYTHON") {
        python = entry.substr(entry.find('=') + 1);
        break;
      }
    }
    options.program = python.value_or("python3");
    options.argv = {options.program, "-m", "ostrel.host"};
    if (generic) options.argv.push_back("--generic");
  } else {
    options.program = "bun";
    options.argv = {"bun", "--no-install", "--eval", std::string(kBunHostScript)};
  }
  // Set for both runtimes. The bun script picks its host function from this variable, while Python
  // also gets the --generic flag.
  set_var(options.env, "OSTREL_GENERIC_EXECUTOR", generic ? "1" : "0");
  set_var(options.env, "OSTREL_EXECUTOR_SOCKET", socket_path);
  // Filtering comes after the host's whole environment has been copied in, and matches exact
  // names, so a variable that merely starts with one of these stays.
  std::erase_if(options.env, [](const std::string& entry) {
    return std::find(kHostOnly.begin(), kHostOnly.end(), entry_name(entry)) != kHostOnly.end();
  });
  options.stdin_mode = sys::StdinMode::null;
  return options;
}

Result<sys::Child> spawn_executor_process(bool generic, std::string_view socket_path, ExecutorRuntime runtime) {
  std::vector<std::string> host_env = sys::current_environment();
  sys::SpawnOptions options = executor_command(generic, socket_path, runtime, host_env);
  // OSTREL_PYTHON counts only when it is valid UTF-8, as every variable does.
  if (runtime == ExecutorRuntime::Python) {
    options.program = env_var("OSTREL_PYTHON").value_or("python3");
    // argv[0] repeats the program, so both must change together.
    options.argv.front() = options.program;
  }
  return with_context(sys::Child::spawn(options), "start actor executor");
}

std::function<Result<sys::Child>(bool generic, std::string_view socket_path)> executor_spawner() {
  return [](bool generic, std::string_view socket_path) -> Result<sys::Child> {
    // Read on each call, not when the spawner is made, so a relaunch follows the environment of
    // that moment. These strings must outlive the views passed below.
    std::optional<std::string> entrypoint = text_env("OSTREL_ENTRYPOINT");
    std::optional<std::string> setting = text_env("OSTREL_EXECUTOR_RUNTIME");
    ExecutorRuntime runtime = TRY(executor_runtime(entrypoint ? std::optional<std::string_view>(*entrypoint) : std::nullopt,
                                                   setting ? std::optional<std::string_view>(*setting) : std::nullopt));
    return spawn_executor_process(generic, socket_path, runtime);
  };
}

}  // namespace ostrel::host::process
