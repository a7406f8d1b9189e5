// `ostrel dev` (this build's binary) as a child process on a copy of a
// project: started with a free port and a ready descriptor, with nothing of
// the test's own OSTREL_ settings, and the SDK stand-in's Python package and
// host module. Every wait is bounded only so that a hang fails the test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "json/text.hpp"
#include "support/dev_project.hpp"
#include "support/raw_client.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::control_plane::local::dev_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Only so that a hang fails (a build and a host's start run Python or bun
// under the sanitizers on a small machine).
inline constexpr auto kBound = std::chrono::seconds(120);
inline const fs::path kSource = OSTREL_SOURCE_DIR;
inline const std::string kOstrel = std::string(OSTREL_BINARY_DIR) + "/ostrel";

// A fresh folder holding a copy of a project (a path below the source tree).
class ProjectCopy {
 public:
  explicit ProjectCopy(const fs::path& source) : root_(fs::canonical(tmp_.path())) {
    testing::copy_project(kSource / source, dir());
  }

  fs::path dir() const { return root_ / "project"; }
  fs::path root() const { return root_; }

 private:
  testing::TempDir tmp_{"ostrel-dev-test"};
  fs::path root_;
};

// The command line and environment of a run on `project`; `extra` is added
// to the arguments, `env` to (or over) the environment.
inline testing::SubprocessOptions dev_command(const fs::path& project, std::vector<std::string> extra = {},
                                              std::map<std::string, std::string> env = {}) {
  testing::SubprocessOptions o;
  o.argv = {kOstrel, "dev", "--project", project.string(), "--port", "0"};
  o.argv.insert(o.argv.end(), extra.begin(), extra.end());
  o.env = {{"PYTHONPATH", (kSource / "sdk/python").string()},
           {"OSTREL_SDK_HOST", (kSource / "sdk/js/host.js").string()},
           {"PATH", (kSource / ".tools/node_modules/.bin").string() + ":/usr/local/bin:/usr/bin:/bin"},
           {"PYTHONDONTWRITEBYTECODE", "1"},
           {"NO_COLOR", "1"}};
  for (auto& [name, value] : env) o.env[name] = value;
  o.unset_env = {"SPDLOG_LEVEL",     "OSTREL_SECRET",   "OSTREL_PORT",          "OSTREL_DATA_DIR",
                 "OSTREL_PROJECT",   "OSTREL_PROJECT_ID", "OSTREL_ENTRYPOINT",  "OSTREL_STORAGE",
                 "OSTREL_PYTHON",    "OSTREL_LOG_MODE", "OSTREL_HOST_IDLE_TIMEOUT_MS", "OSTREL_BUCKET",
                 "OSTREL_PARENT_LIFETIME_STDIN",      "OSTREL_SOCKET_MAX_CONNECTIONS", "CLICOLOR_FORCE"};
  return o;
}

// One run that came up: its port, told through the ready descriptor.
class DevServer {
 public:
  explicit DevServer(testing::SubprocessOptions o) {
    o.argv.insert(o.argv.end(), {"--ready-fd", "3"});
    testing::ReadyChild started = testing::start_with_ready_descriptor(std::move(o), 3, kBound);
    process = std::move(started.process);
    const nlohmann::json descriptor = json::parse_value(started.ready);
    const std::string url = descriptor.at("controlPlaneUrl").get<std::string>();
    port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  }
  ~DevServer() {
    if (process->exited()) return;
    process->signal(SIGTERM);
    process->wait(kBound);
  }
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  testing::RawResponse get(const std::string& target) const {
    return testing::raw_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  }
  testing::RawResponse send(const std::string& method, const std::string& target, const nlohmann::json& body) const {
    const std::string text = json::dump_value(body);
    return testing::raw_exchange(port, method + " " + target +
                                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                           "Content-Type: application/json\r\nContent-Length: " +
                                           std::to_string(text.size()) + "\r\n\r\n" + text);
  }

  std::string output() const { return "stdout:\n" + process->out() + "\nstderr:\n" + process->err(); }

  std::unique_ptr<testing::Subprocess> process;
  std::uint16_t port = 0;
};

}  // namespace ostrel::control_plane::local::dev_test
