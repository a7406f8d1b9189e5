#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/storage_safety.hpp"
#include "support/subprocess.hpp"

namespace ostrel::testing {
namespace {
namespace scenarios_test {

const actor::ActorKey kActor{"demo", "counter", "a1"};

// A shared bucket directory and the logs of the harness sessions run on it.
class SafetyScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device device;
    dir_ = std::filesystem::temp_directory_path() /
           ("ostrel-safety-" + std::to_string(::getpid()) + "-" + std::to_string(device()));
    std::filesystem::create_directories(dir_ / "bucket");
    std::filesystem::create_directories(dir_ / "logs");
  }
  void TearDown() override {
    if (!HasFailure()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    } else {
      std::cerr << "scenario files kept in " << dir_ << "\n";
    }
  }

  // A harness session with its own log; `args` are further settings.
  std::unique_ptr<Subprocess> start(const std::string& session, std::vector<std::string> args = {},
                                    std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv{STORAGE_HARNESS, "--bucket", (dir_ / "bucket").string(), "--log",
                                  log_path(session),  "--session", session};
    argv.insert(argv.end(), args.begin(), args.end());
    logs_.push_back(log_path(session));
    return std::make_unique<Subprocess>(
        SubprocessOptions{.argv = std::move(argv), .env = std::move(env), .stdin_pipe = true});
  }
  std::string log_path(const std::string& session) const { return (dir_ / "logs" / (session + ".log")).string(); }

  // I1-I4 over every session so far.
  void expect_invariants(CheckOptions options = {}) {
    for (const Violation& v : check_files(logs_, (dir_ / "bucket").string(), kActor, options)) {
      ADD_FAILURE() << v.to_string();
    }
  }

  std::filesystem::path dir_;
  std::vector<std::string> logs_;
};

}  // namespace scenarios_test
}  // namespace
}  // namespace ostrel::testing
