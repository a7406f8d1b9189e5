// `scripts/dev` on a copy of a project, as the process-level tests of the
// development mode run it: the copy (without an earlier run's data), and a
// start with this build's binary (OSTREL_BINARY), a free port and a ready
// descriptor, none of the test's own OSTREL_ settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "json/text.hpp"
#include "support/subprocess.hpp"

namespace ostrel::testing {

// `project` below `target`: what a user's checkout holds, without the data
// directory ".ostrel" or Python's caches.
inline void copy_project(const std::filesystem::path& project, const std::filesystem::path& target) {
  namespace fs = std::filesystem;
  fs::create_directories(target);
  for (auto it = fs::recursive_directory_iterator(project); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename();
    if (name == ".ostrel" || name == "__pycache__") {
      it.disable_recursion_pending();
      continue;
    }
    const fs::path copy = target / fs::relative(it->path(), project);
    if (it->is_directory()) {
      fs::create_directories(copy);
    } else {
      fs::copy_file(it->path(), copy);
    }
  }
}

// One run of `scripts/dev --project <project> --port 0`, up to its ready
// descriptor (read within `bound`; a run that writes none is killed and
// reported).
struct DevScript {
  std::unique_ptr<Subprocess> process;
  nlohmann::json descriptor;
  std::string url;
  std::uint16_t port = 0;

  DevScript(const std::filesystem::path& project, std::chrono::milliseconds bound) {
    SubprocessOptions o;
    o.argv = {(std::filesystem::path(OSTREL_SOURCE_DIR) / "scripts" / "dev").string(),
              "--project", project.string(), "--port", "0", "--ready-fd", "3"};
    o.env = {{"OSTREL_BINARY", std::string(OSTREL_BINARY_DIR) + "/ostrel"}, {"PYTHONDONTWRITEBYTECODE", "1"}};
    o.unset_env = {"SPDLOG_LEVEL",     "OSTREL_PROJECT_ID", "OSTREL_SECRET",  "OSTREL_PROJECT",
                   "OSTREL_PORT",      "OSTREL_DATA_DIR",   "OSTREL_STORAGE", "OSTREL_ENTRYPOINT",
                   "OSTREL_SDK_HOST",  "OSTREL_PYTHON",     "CLICOLOR_FORCE", "OSTREL_SOCKET_MAX_CONNECTIONS",
                   "OSTREL_HOST_IDLE_TIMEOUT_MS"};
    // The runtime writes the descriptor once and closes it.
    ReadyChild started = start_with_ready_descriptor(std::move(o), 3, bound);
    process = std::move(started.process);
    descriptor = json::parse_value(started.ready);
    url = descriptor.at("controlPlaneUrl").get<std::string>();
    port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  }

  std::string output() const { return "stdout:\n" + process->out() + "\nstderr:\n" + process->err(); }
};

}  // namespace ostrel::testing
