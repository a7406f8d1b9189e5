// Starting `ostrel dev` for a benchmark: its command line with descriptor 3
// as the ready descriptor, standard output and error into a log file, and
// the descriptor it writes there once it serves.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace bench_dev {

// The runtime's process, stopped when a benchmark gives up.
inline pid_t runtime_pid = -1;

[[noreturn]] inline void fail(const char* program, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program, what.c_str());
  if (runtime_pid > 0) {
    ::kill(runtime_pid, SIGTERM);
    ::waitpid(runtime_pid, nullptr, 0);
  }
  std::exit(1);
}

// Starts `args` (an `ostrel dev` command line that names "--ready-fd 3")
// with exactly `env`, standard input from /dev/null and standard output and
// error into `log`; keeps its process in runtime_pid and returns the ready
// descriptor, parsed. Gives up (as `program`) once `bound` passes first.
inline nlohmann::json start(const char* program, std::vector<std::string> args, std::vector<std::string> env,
                            const std::filesystem::path& log, std::chrono::seconds bound) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) fail(program, "pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (posix_spawn(&runtime_pid, args.front().c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
    fail(program, "cannot start " + args.front());
  posix_spawn_file_actions_destroy(&actions);
  ::close(ready[1]);
  std::string text;
  char chunk[4096];
  pollfd p{ready[0], POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline)
      fail(program, "ostrel dev was not ready within " + std::to_string(bound.count()) + " s; see " + log.string());
    if (::poll(&p, 1, 1000) <= 0) continue;
    const ssize_t n = ::read(ready[0], chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(ready[0]);
  if (text.empty()) fail(program, "ostrel dev ended before it was ready; see " + log.string());
  return nlohmann::json::parse(text);
}

// The port of the descriptor's control-plane URL.
inline int port_of(const nlohmann::json& descriptor) {
  const std::string url = descriptor.at("controlPlaneUrl");
  return std::atoi(url.c_str() + url.rfind(':') + 1);
}

}  // namespace bench_dev
