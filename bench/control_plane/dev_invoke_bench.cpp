// What one durable invocation costs against the floor of the I/O it must do.
// Runs `ostrel dev` on a copy of the example project and, in one run and on
// one file system:
//
// - rounds of three measurements, in a rotating order: a durable `increment`
//   through the control plane with a warm host on the discovery path (the
//   control plane finds the owner), one on the cached-target path (owner
//   epoch and invocation token from find-actor), and the raw floor as one
//   sequence of the I/O the invocation must do, part after part: two
//   HTTP/1.1 round trips on kept-alive loopback connections, the executor's
//   two exchanges over a Unix socket (invoke and reply, commit report and
//   answer) with a SQLite commit of the counter's row between them (WAL,
//   synchronous=FULL), the durable publish of a TXF file and that of a
//   snapshot object of the sizes found in the run's own data directory;
//   each part timed within the sequence;
// - each path's p50 over the floor's and its p99 over the sequence's;
// - the stages of the cached path's commit path as the hosts log them beside
//   their traces ("request trace stages"), each beside its raw part, and the
//   time outside every traced stage (the client's time less the trace's
//   routing and duration: proxying and the HTTP hops), on both paths;
// - 16 actors invoked in parallel beside 16 threads running the raw sequence
//   in parallel, each with its own database, TXF directory and snapshot
//   directory laid out as the host's capture and the bucket lay them out.
//
//   dev_invoke_bench [ROUNDS] [DIRECTORY]
//
// OSTREL_BENCH_QUIET=1 runs the runtime without its request log and the
// hosts' stage events (one log line each per invocation, to one file), to
// see what they cost; the stages and the control plane's latency are then
// not printed.
// DIRECTORY (default ./dev-invoke-bench.tmp) should be on the disk of
// interest; it is removed first. The figures are printed, never asserted.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bucket/figures.hpp"
#include "control_plane/dev_runtime.hpp"
#include "raw/baseline.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace dev_invoke_bench {

[[noreturn]] void die(const std::string& what) { bench_dev::fail("dev_invoke_bench", what); }

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// --- A kept-alive HTTP/1.1 connection on loopback, blocking. ---------------

int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect to port " + std::to_string(port));
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) die("send");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads one HTTP message (head and a Content-Length body) from `fd`, keeping
// any bytes after it in `buffer`. Returns the head and sets `body`.
std::string read_message(int fd, std::string& buffer, std::string& body) {
  std::size_t end;
  char chunk[16384];
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) die("connection closed while reading a message head");
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  std::string head = buffer.substr(0, end + 4);
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::size_t length = 0;
  if (const std::size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos)
    length = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
  if (lower.find("transfer-encoding: chunked") != std::string::npos) die("chunked replies are not read here");
  while (buffer.size() < end + 4 + length) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) die("connection closed while reading a body");
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  body = buffer.substr(end + 4, length);
  buffer.erase(0, end + 4 + length);
  return head;
}

struct HttpReply {
  int status = 0;
  std::string body;
};

class Connection {
 public:
  explicit Connection(int port) : fd_(connect_loopback(port)), host_("127.0.0.1:" + std::to_string(port)) {}
  Connection(const Connection&) = delete;
  ~Connection() { ::close(fd_); }

  HttpReply request(const std::string& method, const std::string& path, const std::string& body,
                    const std::string& bearer = "") {
    std::string out = method + " " + path + " HTTP/1.1\r\nHost: " + host_ + "\r\n";
    if (!bearer.empty()) out += "Authorization: Bearer " + bearer + "\r\n";
    if (!body.empty()) out += "Content-Type: application/json\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    write_all(fd_, out);
    HttpReply reply;
    const std::string head = read_message(fd_, buffer_, reply.body);
    reply.status = std::atoi(head.c_str() + 9);
    return reply;
  }

 private:
  int fd_;
  std::string host_;
  std::string buffer_;
};

// A loopback HTTP server answering every request on a kept-alive
// connection with a fixed reply: the floor of one hop.
class EchoServer {
 public:
  explicit EchoServer(std::string reply_body) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      die("echo server listen");
    port_ = ntohs(addr.sin_port);
    reply_ = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(reply_body.size()) + "\r\n\r\n" + reply_body;
    thread_ = std::thread([this] {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::string buffer, body;
      for (;;) {
        std::size_t end;
        char chunk[16384];
        bool open = true;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
          const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
          if (n <= 0) {
            open = false;
            break;
          }
          buffer.append(chunk, static_cast<std::size_t>(n));
        }
        if (!open) break;
        read_message(fd, buffer, body);
        write_all(fd, reply_);
      }
      ::close(fd);
    });
  }
  ~EchoServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::string reply_;
  std::thread thread_;
};

// The executor's side of a Unix socket: answers each line with the reply
// given for it, in order, round after round.
class LinePeer {
 public:
  explicit LinePeer(std::vector<std::string> replies) : replies_(std::move(replies)) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) die("socketpair");
    mine_ = fds[0];
    theirs_ = fds[1];
    thread_ = std::thread([this] {
      std::string buffer;
      char chunk[16384];
      for (std::size_t k = 0;; k = (k + 1) % replies_.size()) {
        std::size_t nl;
        while ((nl = buffer.find('\n')) == std::string::npos) {
          const ssize_t n = ::recv(theirs_, chunk, sizeof chunk, 0);
          if (n <= 0) return;
          buffer.append(chunk, static_cast<std::size_t>(n));
        }
        buffer.erase(0, nl + 1);
        write_all(theirs_, replies_[k]);
      }
    });
  }
  ~LinePeer() {
    ::shutdown(mine_, SHUT_RDWR);
    thread_.join();
    ::close(mine_);
    ::close(theirs_);
  }

  // Sends `line` and waits for the peer's reply line.
  void exchange(std::string_view line) {
    write_all(mine_, line);
    char chunk[16384];
    for (;;) {
      if (const std::size_t nl = buffer_.find('\n'); nl != std::string::npos) {
        buffer_.erase(0, nl + 1);
        return;
      }
      const ssize_t n = ::recv(mine_, chunk, sizeof chunk, 0);
      if (n <= 0) die("unix socket peer closed");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  std::vector<std::string> replies_;
  int mine_ = -1, theirs_ = -1;
  std::string buffer_;
  std::thread thread_;
};

// --- The local runtime. ---------------------------------------------------

struct Runtime {
  pid_t pid = -1;
  int port = 0;
  std::string project_id;
};

Runtime start_runtime(const fs::path& project, const fs::path& data, const fs::path& log) {
  const std::string binary = OSTREL_BINARY;
  const std::string root = OSTREL_SOURCE_DIR;
  // As scripts/dev runs it: the SDK stand-in's host module for the builds
  // and the hosts, and the bun of the project's tools.
  std::vector<std::string> args = {binary,          "dev",      "--project",  project.string(),
                                   "--data-dir",    data.string(), "--port", "0",
                                   "--ready-fd",    "3",        "--sdk-host", root + "/sdk/js/host.js"};
  std::vector<std::string> env;
  const char* path = std::getenv("PATH");
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("PATH=") || entry.starts_with("OSTREL_SDK_HOST=") || entry.starts_with("SPDLOG_LEVEL="))
      continue;
    env.emplace_back(*e);
  }
  env.push_back("PATH=" + root + "/.tools/node_modules/.bin:" + (path ? path : "/usr/bin:/bin"));
  env.push_back("OSTREL_SDK_HOST=" + root + "/sdk/js/host.js");
  // The development mode's own filter, and the hosts' stage events (one
  // line per invocation, read back below).
  // OSTREL_BENCH_QUIET=1 leaves both out (no stages, no request log).
  if (std::getenv("OSTREL_BENCH_QUIET") != nullptr) {
    env.push_back("SPDLOG_LEVEL=ostrel=error");
  } else {
    env.push_back("SPDLOG_LEVEL=ostrel=error,ostrel::dev=info,ostrel::host::traces=debug");
  }
  const nlohmann::json descriptor =
      bench_dev::start("dev_invoke_bench", std::move(args), std::move(env), log, std::chrono::seconds(120));
  Runtime rt;
  rt.pid = bench_dev::runtime_pid;
  rt.port = bench_dev::port_of(descriptor);
  rt.project_id = descriptor.at("projectId");
  return rt;
}

void stop_runtime(const Runtime& rt) {
  ::kill(rt.pid, SIGTERM);
  int status = 0;
  ::waitpid(rt.pid, &status, 0);
}

// --- Invocations. ---------------------------------------------------------

struct Target {
  std::string token;
  std::uint64_t owner_epoch = 0;
};

std::string actor_path(const Runtime& rt, const std::string& id, const char* action) {
  return "/v1/projects/" + rt.project_id + "/actors/Counter/" + id + "/" + action;
}

void expect_ok(const HttpReply& reply, const std::string& what) {
  if (reply.status != 200) die(what + " answered " + std::to_string(reply.status) + ": " + reply.body);
}

Target find_actor(Connection& c, const Runtime& rt, const std::string& id) {
  const HttpReply reply = c.request("POST", actor_path(rt, id, "find-actor"), "{}");
  expect_ok(reply, "find-actor " + id);
  const nlohmann::json j = nlohmann::json::parse(reply.body);
  return Target{j.at("token"), j.at("ownerEpoch")};
}

// One durable increment; its request ID. A cached target whose token has
// expired (a long run) is found again, and the call sent once more.
std::string invoke(Connection& c, const Runtime& rt, const std::string& id, Target* target) {
  static std::atomic<std::uint64_t> next_request{0};
  std::string request_id = "bench-" + std::to_string(++next_request);
  auto send = [&] {
    std::string body = R"({"requestId":")" + request_id + "\"";
    if (target != nullptr) body += R"(,"ownerEpoch":)" + std::to_string(target->owner_epoch);
    body += R"(,"method":"increment","args":[1]})";
    return c.request("POST", actor_path(rt, id, "invoke"), body, target ? target->token : "");
  };
  HttpReply reply = send();
  if (target != nullptr && reply.status == 401) {
    *target = find_actor(c, rt, id);
    reply = send();
  }
  expect_ok(reply, (target ? "cached invoke " : "invoke ") + id);
  return request_id;
}

// The snapshot objects the run published (the hidden names beside them are
// the bucket's lock files).
std::vector<fs::path> snapshot_objects(const fs::path& data) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::recursive_directory_iterator(data / "objects")) {
    const std::string p = entry.path().string();
    if (entry.is_regular_file() && p.find("/snapshots/") != std::string::npos &&
        entry.path().extension() == ".json" && !entry.path().filename().string().starts_with("."))
      out.push_back(entry.path());
  }
  if (out.empty()) die("no snapshot object under " + data.string());
  return out;
}

std::size_t median_of(std::vector<std::size_t> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The median size of the snapshot objects, and of the TXF file each one
// carries for its commit (its level-0 files, base64 in the object).
std::pair<std::size_t, std::size_t> commit_file_sizes(const fs::path& data) {
  std::vector<std::size_t> objects, txf;
  for (const fs::path& object : snapshot_objects(data)) {
    objects.push_back(fs::file_size(object));
    std::FILE* f = std::fopen(object.c_str(), "rb");
    if (f == nullptr) continue;
    std::string text(fs::file_size(object), '\0');
    const std::size_t got = std::fread(text.data(), 1, text.size(), f);
    std::fclose(f);
    text.resize(got);
    // The directory bucket keeps the object's generation before its bytes.
    text.erase(0, std::min(text.find('{'), text.size()));
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.contains("sqlite")) continue;
    for (const auto& file : j["sqlite"].value("files", nlohmann::json::array())) {
      if (file.value("level", -1) != 0 || !file.contains("data")) continue;
      const std::string& b64 = file["data"].get_ref<const std::string&>();
      const std::size_t padding = b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0;
      txf.push_back(b64.size() / 4 * 3 - padding);
    }
  }
  if (txf.empty()) die("no TXF file in the snapshot objects under " + data.string());
  return {median_of(objects), median_of(txf)};
}

// ---- CPU time of the runtime's processes -------------------------------------

// User and system time of process `pid` (every thread), milliseconds; 0 once
// it is gone.
// User and system CPU of process `pid` so far, in ms (fields 14 and 15 of
// its stat).
struct ProcessCpu {
  double user = 0, system = 0;
};
ProcessCpu process_cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  ProcessCpu ticks;
  for (int k = 3; fields >> field; ++k) {
    if (k == 14) ticks.user = std::atof(field.c_str());
    if (k == 15) {
      ticks.system = std::atof(field.c_str());
      break;
    }
  }
  const double per_tick = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {ticks.user * per_tick, ticks.system * per_tick};
}

// Context switches of process `pid` so far, voluntary and not, over the
// threads it has now (a thread that ended takes its count along).
double process_switches(pid_t pid) {
  double switches = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
        switches += std::atof(line.substr(line.find(':') + 1).c_str());
    }
  }
  return switches;
}

// The children of `pid`; none once it has ended (a host can end between
// two readings, as its idle timeout passes).
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (pid_t child; in >> child;) out.push_back(child);
  }
  return out;
}

// This process's CPU time so far (every thread), milliseconds.
double own_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The CPU time so far of the control plane (the runtime's own process), its
// actor hosts (its children) and their executors (theirs).
// With them, their context switches: each hand-off of work to another
// thread costs one, and under a loaded machine a wait for a core.
struct CpuTimes {
  double control_plane = 0, hosts = 0, executors = 0;
  double control_plane_user = 0, hosts_user = 0, executors_user = 0;
  double control_plane_switches = 0, host_switches = 0, executor_switches = 0;
  CpuTimes operator+(const CpuTimes& o) const {
    return {control_plane + o.control_plane,
            hosts + o.hosts,
            executors + o.executors,
            control_plane_user + o.control_plane_user,
            hosts_user + o.hosts_user,
            executors_user + o.executors_user,
            control_plane_switches + o.control_plane_switches,
            host_switches + o.host_switches,
            executor_switches + o.executor_switches};
  }
};

// Each process of the run at one moment: its role, CPU and switches so far.
struct ProcessSample {
  enum Role { control_plane, host, executor } role;
  ProcessCpu cpu;
  double switches = 0;
};
using CpuSnapshot = std::map<pid_t, ProcessSample>;

CpuSnapshot cpu_times(pid_t runtime) {
  CpuSnapshot t;
  t[runtime] = {ProcessSample::control_plane, process_cpu_ms(runtime), process_switches(runtime)};
  for (pid_t host : children_of(runtime)) {
    t[host] = {ProcessSample::host, process_cpu_ms(host), process_switches(host)};
    for (pid_t executor : children_of(host)) {
      t[executor] = {ProcessSample::executor, process_cpu_ms(executor), process_switches(executor)};
    }
  }
  return t;
}

// What the processes alive at both moments used in between: a host or an
// executor that ended meanwhile takes its figures along, rather than
// counting against the others.
CpuTimes operator-(const CpuSnapshot& end, const CpuSnapshot& start) {
  CpuTimes used;
  for (const auto& [pid, last] : end) {
    const auto first = start.find(pid);
    if (first == start.end() || first->second.role != last.role) continue;
    const double user = last.cpu.user - first->second.cpu.user;
    const double total = user + last.cpu.system - first->second.cpu.system;
    const double switches = last.switches - first->second.switches;
    switch (last.role) {
      case ProcessSample::control_plane:
        used.control_plane += total, used.control_plane_user += user, used.control_plane_switches += switches;
        break;
      case ProcessSample::host:
        used.hosts += total, used.hosts_user += user, used.host_switches += switches;
        break;
      case ProcessSample::executor:
        used.executors += total, used.executors_user += user, used.executor_switches += switches;
        break;
    }
  }
  return used;
}

void print_cpu(const char* what, const CpuTimes& used, double invocations) {
  std::printf("CPU per invocation, %s (%.0f invocations): control plane %.3f ms, host %.3f ms, executor %.3f ms "
              "(targets: host 0.25, control plane 0.1)\n",
              what, invocations, used.control_plane / invocations, used.hosts / invocations,
              used.executors / invocations);
  std::printf("  of which in user space: control plane %.3f ms, host %.3f ms, executor %.3f ms\n",
              used.control_plane_user / invocations, used.hosts_user / invocations,
              used.executors_user / invocations);
  std::printf("context switches per invocation, %s: control plane %.1f, host %.1f, executor %.1f\n", what,
              used.control_plane_switches / invocations, used.host_switches / invocations,
              used.executor_switches / invocations);
}

// Waits `span` with no invocation running and prints what the processes
// spent meanwhile: the part of the CPU per invocation that is not the
// invocations' own.
void idle_for(pid_t runtime, std::chrono::seconds span) {
  const CpuSnapshot start = cpu_times(runtime);
  const auto from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(span);
  const CpuTimes idle = cpu_times(runtime) - start;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  std::printf("CPU with no invocation running (%.1f s, %zu hosts): control plane %.1f ms/s, hosts %.1f ms/s, "
              "executors %.1f ms/s\n",
              seconds, children_of(runtime).size(), idle.control_plane / seconds, idle.hosts / seconds,
              idle.executors / seconds);
}

// ---- What the traces and the hosts' stage events tell ----------------------

// A trace's routing, queue wait and duration, microseconds.
struct Traced {
  double routing_us = 0, queue_us = 0, duration_us = 0;
};

// The increment traces of actor `id`, by request ID.
std::map<std::string, Traced> traces_of(Connection& c, const Runtime& rt, const std::string& id) {
  std::map<std::string, Traced> out;
  std::string cursor;
  for (int page = 0; page < 40; ++page) {
    std::string path = "/v1/projects/" + rt.project_id + "/observe/requests?actorName=Counter&actorId=" + id + "&limit=500";
    if (!cursor.empty()) path += "&cursor=" + cursor;
    const HttpReply reply = c.request("GET", path, "");
    expect_ok(reply, "observe requests");
    const nlohmann::json j = nlohmann::json::parse(reply.body);
    for (const auto& t : j.value("records", nlohmann::json::array())) {
      if (t.value("operation", "") != "increment") continue;
      const auto number = [&t](const char* key) { return t.contains(key) && t[key].is_number() ? t[key].get<double>() * 1000 : 0.0; };
      out[t.value("requestId", "")] = Traced{number("routingMs"), number("queueWaitMs"), number("durationMs")};
    }
    if (!j.contains("nextCursor") || !j["nextCursor"].is_string()) break;
    cursor.clear();
    for (const unsigned char ch : j["nextCursor"].get<std::string>()) {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", ch);
      cursor += std::isalnum(ch) ? std::string(1, static_cast<char>(ch)) : std::string(escaped);
    }
  }
  return out;
}

// The hosts' "request trace stages" events in the runtime's log (readable
// lines, "name=value" fields), by request ID: each "..._ms" field in
// microseconds.
using Stages = std::map<std::string, double>;
std::map<std::string, Stages> stage_events(const fs::path& log) {
  std::map<std::string, Stages> out;
  std::ifstream in(log);
  std::string line;
  constexpr std::string_view kMessage = "request trace stages ";
  while (std::getline(in, line)) {
    const std::size_t at = line.find(kMessage);
    if (at == std::string::npos) continue;
    std::istringstream fields(line.substr(at + kMessage.size()));
    std::string field, request_id;
    Stages stages;
    while (fields >> field) {
      const std::size_t eq = field.find('=');
      if (eq == std::string::npos) continue;
      const std::string name = field.substr(0, eq), value = field.substr(eq + 1);
      if (name == "request_id") request_id = value;
      if (name.ends_with("_ms")) stages[name.substr(0, name.size() - 3)] = std::atof(value.c_str()) * 1000;
    }
    if (!request_id.empty()) out[request_id] = std::move(stages);
  }
  return out;
}

// The control plane's own latency of each invoke request of actor `id`, as
// its request log gives it ("request completed ... latency_ms=").
std::vector<double> control_plane_latencies(const fs::path& log, const std::string& id) {
  std::vector<double> out;
  std::ifstream in(log);
  std::string line;
  // The path is the line's last field.
  const std::string path = "/actors/Counter/" + id + "/invoke";
  while (std::getline(in, line)) {
    if (line.find("request completed") == std::string::npos || !line.ends_with(path)) continue;
    const std::size_t at = line.find("latency_ms=");
    if (at != std::string::npos) out.push_back(std::atof(line.c_str() + at + 11) * 1000);
  }
  return out;
}

// ---- The raw floor as one sequence ------------------------------------------

std::string base64url(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 63];
  }
  if (i + 1 == in.size()) {
    const unsigned v = (unsigned char)in[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (i + 2 == in.size()) {
    const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    for (int k = 18; k >= 6; k -= 6) out += kAlphabet[(v >> k) & 63];
  }
  return out;
}

// Where the bucket keeps the snapshot objects of actor `id`: the directory
// of the cached actor's objects with its own ID's segment in its place (the
// hash prefix of the path stays the cached actor's).
fs::path snapshot_directory(const fs::path& data, const std::string& id) {
  const std::string cached = "/" + base64url("cached") + "/";
  for (const fs::path& object : snapshot_objects(data)) {
    std::string dir = object.parent_path().string();
    const std::size_t at = dir.find(cached);
    if (at == std::string::npos) continue;
    return dir.replace(at, cached.size(), "/" + base64url(id) + "/");
  }
  die("no snapshot object of the cached actor under " + data.string());
}

// The generation of actor `id`'s ownership record in the directory bucket
// (the 8 bytes before its content, big-endian): one more per write.
std::int64_t owner_generation(const fs::path& data, const std::string& id) {
  const std::string name = base64url(id) + ".json";
  for (const auto& entry : fs::recursive_directory_iterator(data / "objects")) {
    const fs::path& p = entry.path();
    if (!entry.is_regular_file() || p.filename() != name || p.string().find("/owners/") == std::string::npos) continue;
    std::ifstream in(p, std::ios::binary);
    unsigned char header[8] = {};
    if (!in.read(reinterpret_cast<char*>(header), sizeof header)) die("cannot read " + p.string());
    std::int64_t generation = 0;
    for (unsigned char b : header) generation = generation << 8 | b;
    return generation;
  }
  die("no ownership record of " + id + " under " + data.string());
}

struct FloorSizes {
  std::size_t txf = 0, snapshot = 0;
};

// The I/O of one durable invocation without the system, part by part:
// each part's time goes to `parts`, the sum is returned.
class RawSequence {
 public:
  static constexpr std::size_t kParts = 7;
  static constexpr std::array<const char*, kParts> kNames = {
      "HTTP/1.1 round trip, backend to control plane",
      "HTTP/1.1 round trip, control plane to host",
      "unix socket: invoke command and commit report",
      "SQLite commit of the counter's row (WAL, FULL)",
      "durable publish of a TXF file",
      "unix socket: commit answer and reply",
      "durable publish of a snapshot object",
  };
  using Times = std::array<double, kParts>;

  // `home` holds the database and its TXF directory (as the host's capture
  // directory does), `snapshots` the snapshot objects.
  RawSequence(const fs::path& home, fs::path snapshots, FloorSizes sizes)
      : txf_dir_(home / "replica" / "txf" / "0"),
        snapshot_dir_(std::move(snapshots)),
        txf_(sizes.txf, 't'),
        snapshot_(sizes.snapshot, 's'),
        to_control_plane_(std::string(120, 'r')),
        to_host_(std::string(120, 'r')),
        hop_one_(to_control_plane_.port()),
        hop_two_(to_host_.port()),
        executor_({std::string(60, 'c') + "\n", std::string(120, 'r') + "\n"}) {
    fs::create_directories(txf_dir_);
    fs::create_directories(snapshot_dir_);
    counter_ = std::make_unique<ostrel::bench::raw::RawSqliteWriter>(home / "actor.sqlite", 1);
    counter_->exec("CREATE TABLE IF NOT EXISTS counter (id INTEGER PRIMARY KEY, value INTEGER NOT NULL)");
  }

  double run(Times& parts) {
    namespace raw = ostrel::bench::raw;
    ++round_;
    const std::string n = std::to_string(round_);
    const std::array<std::function<void()>, kParts> steps = {
        [&] { hop_one_.request("POST", "/invoke", request_); },
        [&] { hop_two_.request("POST", "/invoke", request_); },
        [&] { executor_.exchange(invoke_line_); },
        [&] { counter_->exec(kBump); },
        [&] { raw::raw_durable_publish(txf_dir_, n + ".txf", txf_.data(), txf_.size(), txf_.size()); },
        [&] { executor_.exchange(commit_line_); },
        [&] { raw::raw_durable_publish(snapshot_dir_, n + ".json", snapshot_.data(), snapshot_.size(), snapshot_.size()); },
    };
    double total = 0;
    auto at = Clock::now();
    for (std::size_t k = 0; k < kParts; ++k) {
      steps[k]();
      const auto now = Clock::now();
      parts[k] = micros(now - at);
      total += parts[k];
      at = now;
    }
    return total;
  }

 private:
  static constexpr const char* kBump =
      "INSERT INTO counter (id, value) VALUES (1, 1) ON CONFLICT (id) DO UPDATE SET value = value + 1";
  fs::path txf_dir_, snapshot_dir_;
  std::string txf_, snapshot_;
  // Requests and lines of about the sizes the path carries.
  const std::string request_ = std::string(360, 'q');
  const std::string invoke_line_ = std::string(220, 'i') + "\n", commit_line_ = std::string(60, 'a') + "\n";
  EchoServer to_control_plane_, to_host_;
  Connection hop_one_, hop_two_;
  LinePeer executor_;
  std::unique_ptr<ostrel::bench::raw::RawSqliteWriter> counter_;
  std::uint64_t round_ = 0;
};

// ---- Printing ----------------------------------------------------------------

struct Row {
  double p50 = 0, p99 = 0;
  std::size_t count = 0;
};

Row row_of(std::vector<double> samples) {
  if (samples.empty()) return {};
  const ostrel::bench::Figures f = ostrel::bench::summarise(samples);
  return {f.median_us, f.p99_us, samples.size()};
}

void print_row(const char* label, const Row& r) { std::printf("  %-52s %10.1f %10.1f\n", label, r.p50, r.p99); }

// One measured invocation: the client's time, and what its trace and stage
// event say (when found).
struct Invocation {
  double client_us = 0;
  std::optional<Traced> traced;
  std::optional<Stages> stages;
};

std::vector<Invocation> joined(const std::map<std::string, double>& client, const std::map<std::string, Traced>& traces,
                               const std::map<std::string, Stages>& stages) {
  std::vector<Invocation> out;
  for (const auto& [id, us] : client) {
    Invocation i{us, std::nullopt, std::nullopt};
    if (auto t = traces.find(id); t != traces.end()) i.traced = t->second;
    if (auto s = stages.find(id); s != stages.end()) i.stages = s->second;
    out.push_back(std::move(i));
  }
  return out;
}

// A stage's samples over the invocations that have it.
using Pick = std::function<std::optional<double>(const Invocation&)>;
std::vector<double> picked(const std::vector<Invocation>& all, const Pick& pick) {
  std::vector<double> out;
  for (const Invocation& i : all)
    if (auto v = pick(i)) out.push_back(*v);
  return out;
}

Pick stage(const char* name) {
  return [name = std::string(name)](const Invocation& i) -> std::optional<double> {
    if (!i.stages) return std::nullopt;
    auto it = i.stages->find(name);
    if (it == i.stages->end()) return std::nullopt;
    return it->second;
  };
}

Pick difference(Pick a, Pick b) {
  return [a, b](const Invocation& i) -> std::optional<double> {
    auto x = a(i), y = b(i);
    if (!x || !y) return std::nullopt;
    return *x - *y;
  };
}

const Pick kClient = [](const Invocation& i) -> std::optional<double> { return i.client_us; };
const Pick kRouting = [](const Invocation& i) -> std::optional<double> {
  return i.traced ? std::optional(i.traced->routing_us) : std::nullopt;
};
const Pick kOutside = [](const Invocation& i) -> std::optional<double> {
  if (!i.traced) return std::nullopt;
  return i.client_us - i.traced->routing_us - i.traced->duration_us;
};

struct StageRow {
  const char* label;
  Pick pick;
  const char* raw_label;  // the raw part it stands beside, or null
  std::vector<std::size_t> raw_parts;
};

const std::vector<StageRow>& stage_rows() {
  static const std::vector<StageRow> rows = {
      {"client's time", kClient, "the raw sequence", {0, 1, 2, 3, 4, 5, 6}},
      {"outside every traced stage (proxy, HTTP)", kOutside, "2 HTTP round trips", {0, 1}},
      {"routing (control plane)", kRouting, nullptr, {}},
      {"trace duration (host)", stage("duration"), nullptr, {}},
      {"  queue wait", stage("queue_wait"), nullptr, {}},
      {"  prepare (state checked, pending commit)", stage("prepare"), nullptr, {}},
      {"  executor call", stage("executor_call"), "2 exchanges, SQLite commit, TXF", {2, 3, 4, 5}},
      {"    executor's own part (less the report)", difference(stage("executor_call"), stage("commit_report")),
       "2 exchanges and the SQLite commit", {2, 3, 5}},
      {"    commit report (host)", stage("commit_report"), "durable publish of a TXF file", {4}},
      {"      WAL capture", stage("wal_capture"), nullptr, {}},
      {"      TXF publication", stage("txf_publication"), "durable publish of a TXF file", {4}},
      {"      the report's hops (less the capture)",
       difference(stage("commit_report"), [](const Invocation& i) -> std::optional<double> {
         auto w = stage("wal_capture")(i), t = stage("txf_publication")(i);
         if (!w) return std::nullopt;
         return *w + t.value_or(0);
       }),
       nullptr, {}},
      {"  commit (reply to state published)", stage("commit"), "durable publish of a snapshot", {6}},
      {"    snapshot publication", stage("snapshot_publication"), "durable publish of a snapshot", {6}},
      {"    rest of the commit", difference(stage("commit"), stage("snapshot_publication")), nullptr, {}},
      {"  answer (published to the trace's end)", stage("answer"), nullptr, {}},
  };
  return rows;
}

// The sums of the chosen parts, one per sequence.
std::vector<double> part_sums(const std::vector<RawSequence::Times>& sequences, const std::vector<std::size_t>& parts) {
  std::vector<double> out;
  for (const auto& t : sequences) {
    double sum = 0;
    for (std::size_t k : parts) sum += t[k];
    out.push_back(sum);
  }
  return out;
}

// Where the time outside the traces goes, from the p50s of the client's
// time, the control plane's own latency (its request log) and the traces.
void print_outside(const char* name, const std::vector<Invocation>& all, std::vector<double> control_plane) {
  const Row client = row_of(picked(all, kClient)), cp = row_of(std::move(control_plane));
  const Row traced = row_of(picked(all, [](const Invocation& i) -> std::optional<double> {
    if (!i.traced) return std::nullopt;
    return i.traced->routing_us + i.traced->duration_us;
  }));
  if (cp.count == 0 || traced.count == 0) {
    // A quiet run keeps neither the request log nor the traces.
    std::printf("  %s: not measured (no request log or no traces in this run)\n", name);
    return;
  }
  std::printf("  %s: control plane's own latency (its request log) p50 %.1f, p99 %.1f; so, of the p50s: the client's "
              "hop %.1f, the control plane less routing and the host's trace %.1f\n",
              name, cp.p50, cp.p99, client.p50 - cp.p50, cp.p50 - traced.p50);
}

void print_stages(const char* title, const std::vector<std::pair<const char*, std::vector<Invocation>>>& paths,
                  const std::vector<RawSequence::Times>& sequences) {
  std::printf("%s\n  %-52s", title, "(microseconds)");
  for (const auto& [name, all] : paths) std::printf(" %10s %10s", (std::string(name) + " p50").c_str(), "p99");
  std::printf("   raw part: p50, p99\n");
  for (const StageRow& r : stage_rows()) {
    std::printf("  %-52s", r.label);
    for (const auto& [name, all] : paths) {
      const Row row = row_of(picked(all, r.pick));
      if (row.count == 0) {
        std::printf(" %10s %10s", "-", "-");
      } else {
        std::printf(" %10.1f %10.1f", row.p50, row.p99);
      }
    }
    if (r.raw_label != nullptr) {
      const Row raw = row_of(part_sums(sequences, r.raw_parts));
      std::printf("   %s: %.1f, %.1f", r.raw_label, raw.p50, raw.p99);
    }
    std::printf("\n");
  }
}

}  // namespace dev_invoke_bench

int main(int argc, char** argv) {
  using namespace dev_invoke_bench;
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 500;
  const fs::path root = fs::absolute(argc > 2 ? fs::path(argv[2]) : fs::path("dev-invoke-bench.tmp"));
  const int warmup = 30;
  fs::remove_all(root);
  fs::create_directories(root / "floor");
  fs::copy(fs::path(OSTREL_SOURCE_DIR) / "examples" / "counter-chat", root / "project", fs::copy_options::recursive);

  const fs::path log = root / "ostrel.log";
  const Runtime rt = start_runtime(root / "project", root / "data", log);
  Connection backend(rt.port);
  Target cached = find_actor(backend, rt, "cached");
  for (int i = 0; i < warmup; ++i) {
    (void)invoke(backend, rt, "discovery", nullptr);
    (void)invoke(backend, rt, "cached", &cached);
  }

  // The floor, with the sizes of this run's own files, in the layout the
  // host's capture and the bucket use.
  const auto [snapshot_size, txf_size] = commit_file_sizes(root / "data");
  const FloorSizes sizes{txf_size, snapshot_size};
  const fs::path objects = root / "floor" / "objects";
  const auto raw_snapshots = [&](const std::string& id) {
    return objects / fs::relative(snapshot_directory(root / "data", id), root / "data");
  };
  RawSequence floor(root / "floor" / "raw", raw_snapshots("raw"), sizes);
  RawSequence::Times ignored;
  for (int i = 0; i < warmup; ++i) (void)floor.run(ignored);

  std::map<std::string, double> discovery_us, cached_us;
  std::vector<double> sequence_us;
  std::vector<RawSequence::Times> sequences;
  double floor_cpu_ms = 0;  // this process's, while it ran the raw sequences
  const std::array<std::function<void()>, 3> ops = {
      [&] {
        const auto start = Clock::now();
        const std::string id = invoke(backend, rt, "discovery", nullptr);
        discovery_us[id] = micros(Clock::now() - start);
      },
      [&] {
        const auto start = Clock::now();
        const std::string id = invoke(backend, rt, "cached", &cached);
        cached_us[id] = micros(Clock::now() - start);
      },
      [&] {
        RawSequence::Times parts;
        const double cpu = own_cpu_ms();
        sequence_us.push_back(floor.run(parts));
        floor_cpu_ms += own_cpu_ms() - cpu;
        sequences.push_back(parts);
      },
  };
  const CpuSnapshot rounds_start = cpu_times(rt.pid);
  for (int round = 0; round < rounds; ++round) {
    // A rotating order: nothing always follows the same measurement (a data
    // sync slows whatever comes next).
    for (std::size_t step = 0; step < ops.size(); ++step) ops[(static_cast<std::size_t>(round) + step) % ops.size()]();
  }

  const CpuTimes rounds_used = cpu_times(rt.pid) - rounds_start;
  std::vector<double> discovery_all, cached_all;
  for (const auto& [id, us] : discovery_us) discovery_all.push_back(us);
  for (const auto& [id, us] : cached_us) cached_all.push_back(us);
  const Row discovery = row_of(discovery_all), cached_path = row_of(cached_all), sequence = row_of(sequence_us);
  std::printf("dev_invoke_bench: %d rounds (after %d warm-up invocations per path), data in %s\n", rounds, warmup,
              root.c_str());
  std::printf("sizes from the run's data directory (medians): snapshot object %zu bytes, the TXF file it carries %zu bytes\n",
              snapshot_size, txf_size);
  std::printf("  %-52s %10s %10s\n", "(microseconds)", "p50", "p99");
  print_row("discovery path: durable increment", discovery);
  print_row("cached-target path: durable increment", cached_path);
  print_row("raw floor as one sequence per round", sequence);
  std::printf("raw floor, part by part (timed within the sequence):\n");
  double floor50 = 0;
  for (std::size_t k = 0; k < RawSequence::kParts; ++k) {
    const Row part = row_of(part_sums(sequences, {k}));
    floor50 += part.p50;
    print_row(RawSequence::kNames[k], part);
  }
  std::printf("  %-52s %10.1f\n", "raw floor (sum of the parts' p50)", floor50);
  for (const auto& [name, r] : {std::pair{"discovery", discovery}, std::pair{"cached-target", cached_path}}) {
    std::printf("%s: p50 / floor p50 = %.2f, p99 / sequence p99 = %.2f (targets 1.5 and 1.5 on the cached path)\n",
                name, r.p50 / sequence.p50, r.p99 / sequence.p99);
  }

  print_cpu("one actor at a time (both paths; the hosts' other work included)", rounds_used, 2.0 * rounds);
  std::printf("CPU per raw sequence (this process, its helper threads included): %.3f ms\n", floor_cpu_ms / rounds);

  // The stages, once the hosts' trace batches (about every second) are in;
  // meanwhile the processes' CPU time with no invocation running.
  idle_for(rt.pid, std::chrono::seconds(2));
  Connection observer(rt.port);
  {
    const std::map<std::string, Stages> stages = stage_events(log);
    const std::vector<Invocation> cached_all_stages = joined(cached_us, traces_of(observer, rt, "cached"), stages);
    const std::vector<Invocation> discovery_all_stages =
        joined(discovery_us, traces_of(observer, rt, "discovery"), stages);
    print_stages("stages of the commit path (host traces and their stage events) beside the raw parts:",
                 {{"cached", cached_all_stages}, {"discovery", discovery_all_stages}}, sequences);
    std::printf("outside the traces (the request logs count the warm-up too):\n");
    print_outside("cached", cached_all_stages, control_plane_latencies(log, "cached"));
    print_outside("discovery", discovery_all_stages, control_plane_latencies(log, "discovery"));
  }

  // One busy actor: invoked back to back for 5 s, against the writes of its
  // ownership record meanwhile (each renewal of its lease rewrites it).
  {
    const std::int64_t before = owner_generation(root / "data", "cached");
    const auto start = Clock::now();
    int calls = 0;
    while (Clock::now() - start < std::chrono::seconds(5)) {
      (void)invoke(backend, rt, "cached", &cached);
      ++calls;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const std::int64_t writes = owner_generation(root / "data", "cached") - before;
    std::printf("a busy actor (cached path back to back, %.1f s): %.0f invocations/s, %.2f ownership-record writes/s "
                "(%lld writes; target at most 1/s)\n",
                seconds, calls / seconds, static_cast<double>(writes) / seconds, static_cast<long long>(writes));
  }

  // 16 actors in parallel beside 16 raw sequences in parallel.
  constexpr int kParallel = 16;
  const int per_writer = std::max(20, rounds / 5);
  std::vector<Target> targets;
  std::vector<std::unique_ptr<Connection>> connections;
  std::vector<std::unique_ptr<RawSequence>> raws;
  for (int i = 0; i < kParallel; ++i) {
    const std::string id = "parallel-" + std::to_string(i);
    connections.push_back(std::make_unique<Connection>(rt.port));
    targets.push_back(find_actor(*connections.back(), rt, id));
    for (int w = 0; w < 3; ++w) (void)invoke(*connections.back(), rt, id, &targets.back());
    raws.push_back(std::make_unique<RawSequence>(root / "floor" / ("raw-" + std::to_string(i)),
                                                 raw_snapshots("raw-" + std::to_string(i)), sizes));
    for (int w = 0; w < 3; ++w) (void)raws.back()->run(ignored);
  }
  std::vector<std::map<std::string, double>> parallel_client(kParallel);
  std::vector<std::vector<RawSequence::Times>> parallel_sequences(kParallel);
  auto in_parallel = [&](const std::function<void(int)>& work) {
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < kParallel; ++i) threads.emplace_back(work, i);
    for (auto& t : threads) t.join();
    return static_cast<double>(kParallel * per_writer) / std::chrono::duration<double>(Clock::now() - start).count();
  };
  std::vector<double> actor_rates, raw_rates;
  CpuTimes parallel_used;
  double raw_cpu_ms_sum = 0;
  std::int64_t owner_writes = 0;
  const auto parallel_start = Clock::now();
  for (int i = 0; i < kParallel; ++i) owner_writes -= owner_generation(root / "data", "parallel-" + std::to_string(i));
  for (int repeat = 0; repeat < 3; ++repeat) {
    const CpuSnapshot before = cpu_times(rt.pid);
    actor_rates.push_back(in_parallel([&](int i) {
      const auto k = static_cast<std::size_t>(i);
      for (int n = 0; n < per_writer; ++n) {
        const auto start = Clock::now();
        const std::string id = invoke(*connections[k], rt, "parallel-" + std::to_string(i), &targets[k]);
        parallel_client[k][id] = micros(Clock::now() - start);
      }
    }));
    const CpuTimes used = cpu_times(rt.pid) - before;
    parallel_used = parallel_used + used;
    const double raw_cpu = own_cpu_ms();
    raw_rates.push_back(in_parallel([&](int i) {
      const auto k = static_cast<std::size_t>(i);
      for (int n = 0; n < per_writer; ++n) {
        RawSequence::Times parts;
        (void)raws[k]->run(parts);
        parallel_sequences[k].push_back(parts);
      }
    }));
    raw_cpu_ms_sum += own_cpu_ms() - raw_cpu;
  }
  for (int i = 0; i < kParallel; ++i) owner_writes += owner_generation(root / "data", "parallel-" + std::to_string(i));
  std::sort(actor_rates.begin(), actor_rates.end());
  std::sort(raw_rates.begin(), raw_rates.end());
  const double actors = actor_rates[1], raw_rate = raw_rates[1];
  std::printf("%d actors in parallel (cached path, %d invocations each, median of 3): %.0f durable invocations/s\n",
              kParallel, per_writer, actors);
  std::printf("%d raw sequences in parallel (the whole floor above, each its own files): %.0f sequences/s\n",
              kParallel, raw_rate);
  std::printf("parallel invocations / raw sequences = %.0f%% (target 90%%)\n", 100.0 * actors / raw_rate);
  print_cpu("16 actors at once", parallel_used, 3.0 * kParallel * per_writer);
  std::printf("CPU per raw sequence, 16 at once: %.3f ms\n", raw_cpu_ms_sum / (3.0 * kParallel * per_writer));
  const double parallel_seconds = std::chrono::duration<double>(Clock::now() - parallel_start).count();
  std::printf("ownership-record writes of the %d parallel actors: %.2f per actor and second (over %.1f s, half of it "
              "their own phases)\n",
              kParallel, static_cast<double>(owner_writes) / kParallel / parallel_seconds, parallel_seconds);

  // Which stages grow when sixteen run at once.
  idle_for(rt.pid, std::chrono::seconds(2));
  {
    const std::map<std::string, Stages> stages = stage_events(log);
    std::vector<Invocation> all;
    std::vector<RawSequence::Times> all_sequences;
    for (int i = 0; i < kParallel; ++i) {
      const auto k = static_cast<std::size_t>(i);
      const std::vector<Invocation> one =
          joined(parallel_client[k], traces_of(observer, rt, "parallel-" + std::to_string(i)), stages);
      all.insert(all.end(), one.begin(), one.end());
      all_sequences.insert(all_sequences.end(), parallel_sequences[k].begin(), parallel_sequences[k].end());
    }
    print_stages("the same stages with 16 actors at once, beside the raw parts of 16 sequences at once:",
                 {{"parallel", all}}, all_sequences);
    std::vector<double> control_plane;
    for (int i = 0; i < kParallel; ++i) {
      const std::vector<double> one = control_plane_latencies(log, "parallel-" + std::to_string(i));
      control_plane.insert(control_plane.end(), one.begin(), one.end());
    }
    std::printf("outside the traces:\n");
    print_outside("parallel", all, std::move(control_plane));
    std::printf("raw floor with 16 at once, part by part:\n");
    for (std::size_t k = 0; k < RawSequence::kParts; ++k) print_row(RawSequence::kNames[k], row_of(part_sums(all_sequences, {k})));
  }

  connections.clear();
  stop_runtime(rt);
  fs::remove_all(root);
  return 0;
}
