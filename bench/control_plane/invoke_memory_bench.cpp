// What one invoke with a large argument costs in memory, per process: runs
// `ostrel dev` (this build's binary, through scripts/dev) on a copy of the
// example project with a method `size(text)` added to Counter, then sends
// invocations whose one argument is a string of 100 MB and of 300 MB and
// prints, for the control plane (the dev process) and the actor host (its
// child), the peak resident memory during the call (VmHWM, reset before it
// through /proc/<pid>/clear_refs) beside the body's size and beside the
// process's resident memory just before the call (the raw baseline of the
// same run). The executor's own memory is not counted.
//
//   invoke_memory_bench [typescript|python] [DIRECTORY]
//
// DIRECTORY (default ./invoke-memory-bench.tmp) is removed first. Figures are
// printed, never asserted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "control_plane/dev_runtime.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace invoke_memory_bench {

using bench_dev::runtime_pid;

[[noreturn]] void die(const std::string& what) { bench_dev::fail("invoke_memory_bench", what); }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void replace_once(const fs::path& path, const std::string& from, const std::string& to) {
  std::string text = read_file(path);
  const auto at = text.find(from);
  if (at == std::string::npos) die("the example's " + path.string() + " changed: no \"" + from + "\"");
  text.replace(at, from.size(), to);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The example, with Counter.size(text) answering the text's length.
fs::path prepare_project(const fs::path& dir, bool python) {
  const fs::path source = fs::path(OSTREL_SOURCE_DIR) / "examples" / "counter-chat" / (python ? "python" : "");
  const fs::path project = dir / "project";
  fs::create_directories(project);
  fs::copy(source / "src", project / "src", fs::copy_options::recursive);
  if (python) {
    replace_once(project / "src" / "actors.py", "    def get(self):",
                 "    def size(self, text):\n        return len(text)\n\n    def get(self):");
  } else {
    replace_once(project / "src" / "actors.ts", "  get() {",
                 "  size(text: string) {\n    return text.length;\n  }\n\n  get() {");
  }
  return project;
}

// --- /proc ------------------------------------------------------------------

std::uint64_t status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
  }
  die("no " + field + " for process " + std::to_string(pid));
}

// Resets the peak to the current resident size.
void reset_peak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  if (!out) die("cannot reset the peak of process " + std::to_string(pid));
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    if (ppid == parent && state != 'Z') out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// The one actor host below the runtime: a child running this build's binary.
pid_t host_of(pid_t runtime) {
  const fs::path binary = fs::canonical(OSTREL_BINARY);
  std::vector<pid_t> hosts;
  for (pid_t child : children_of(runtime)) {
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ec) == binary) hosts.push_back(child);
  }
  if (hosts.size() != 1) die("expected one actor host, found " + std::to_string(hosts.size()));
  return hosts[0];
}

// --- HTTP ---------------------------------------------------------------------

struct Reply {
  int status = 0;
  std::string body;
};

Reply exchange(int port, const std::string& head, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect");
  for (const std::string* part : {&head, &body}) {
    std::string_view rest = *part;
    while (!rest.empty()) {
      const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) die("send");
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  std::string answer;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    answer.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  Reply reply;
  if (answer.size() < 12) die("no answer");
  reply.status = std::atoi(answer.c_str() + 9);
  const auto end = answer.find("\r\n\r\n");
  if (end != std::string::npos) reply.body = answer.substr(end + 4);
  return reply;
}

Reply invoke(int port, const std::string& body) {
  const std::string head = "POST /v1/projects/local/actors/Counter/c1/invoke HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  return exchange(port, head, body);
}

std::string size_call(const std::string& request_id, std::size_t text_bytes) {
  std::string body = R"({"requestId":")" + request_id + R"(","method":"size","args":[")";
  body.append(text_bytes, 'x');
  body += "\"]}";
  return body;
}

// --- The runtime ----------------------------------------------------------------

int start_runtime(const fs::path& project, const fs::path& log) {
  const std::string script = std::string(OSTREL_SOURCE_DIR) + "/scripts/dev";
  std::vector<std::string> args = {script, "--project", project.string(), "--port", "0", "--ready-fd", "3"};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("OSTREL_") || entry.starts_with("SPDLOG_LEVEL=")) continue;
    env.emplace_back(entry);
  }
  env.push_back(std::string("OSTREL_BINARY=") + OSTREL_BINARY);
  // The stand-in executors take their time over a line of hundreds of MB:
  // the bound on the host's answer must not end the call first.
  env.push_back("OSTREL_HOST_ANSWER_TIMEOUT_MS=3600000");
  return bench_dev::port_of(
      bench_dev::start("invoke_memory_bench", std::move(args), std::move(env), log, std::chrono::seconds(180)));
}

double mib(std::uint64_t kib) { return static_cast<double>(kib) / 1024.0; }

}  // namespace invoke_memory_bench

int main(int argc, char** argv) {
  using namespace invoke_memory_bench;
  const std::string language = argc > 1 ? argv[1] : "typescript";
  if (language != "typescript" && language != "python") die("the language is typescript or python");
  const fs::path dir = fs::absolute(argc > 2 ? argv[2] : "invoke-memory-bench.tmp");
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path project = prepare_project(dir, language == "python");
  const int port = start_runtime(project, dir / "dev.log");

  // A first call starts the host; a second one of the same size warms both.
  for (const char* id : {"warm-1", "warm-2"}) {
    const Reply warm = invoke(port, size_call(id, 1));
    if (warm.status != 200) die("the warm-up call answered " + std::to_string(warm.status) + ": " + warm.body);
  }
  const pid_t host = host_of(runtime_pid);
  std::printf("invoke_memory_bench (%s): control plane pid %d, actor host pid %d\n", language.c_str(), runtime_pid,
              host);
  std::printf("%-10s %-14s %12s %12s %12s %10s\n", "body", "process", "rss before", "peak", "peak-before",
              "÷ body");
  for (const std::size_t text_mib : {std::size_t{100}, std::size_t{300}}) {
    const std::string body = size_call("big-" + std::to_string(text_mib), text_mib << 20);
    struct Probe {
      const char* name;
      pid_t pid;
      std::uint64_t before_kib = 0;
    } probes[] = {{"control", runtime_pid}, {"host", host}};
    for (Probe& p : probes) {
      reset_peak(p.pid);
      p.before_kib = status_kib(p.pid, "VmRSS");
    }
    const Reply reply = invoke(port, body);
    const nlohmann::json answer = nlohmann::json::parse(reply.body, nullptr, false);
    if (reply.status != 200 || answer.is_discarded() || answer["outcome"]["result"] != (text_mib << 20))
      die("the call answered " + std::to_string(reply.status) + ": " + reply.body.substr(0, 500));
    const double body_mib = static_cast<double>(body.size()) / (1 << 20);
    for (const Probe& p : probes) {
      const std::uint64_t peak = status_kib(p.pid, "VmHWM");
      std::printf("%7.1f MiB %-14s %8.1f MiB %8.1f MiB %8.1f MiB %9.2fx\n", body_mib, p.name, mib(p.before_kib),
                  mib(peak), mib(peak - p.before_kib), mib(peak - p.before_kib) / body_mib);
    }
  }
  ::kill(runtime_pid, SIGTERM);
  ::waitpid(runtime_pid, nullptr, 0);
  fs::remove_all(dir);
  return 0;
}
