// What one durable invocation costs against the floor of the I/O it must do.
// Runs `ostrel dev` on a copy of the example project and, in one run and on
// one filesystem, with the measurements interleaved round by round:
//
// - p50 and p99 of a durable `increment` through the control plane with a
//   warm host, on the discovery path (the control plane finds the owner) and
//   on the cached-target path (owner epoch and invocation token from
//   find-actor);
// - the raw floor, part by part: one SQLite commit of the counter's row (WAL,
//   synchronous=FULL), the durable publish of a TXF file and of a snapshot
//   object of the sizes found in the run's own data directory, two HTTP/1.1
//   round trips on kept-alive loopback connections, and the executor's two
//   exchanges over a Unix socket (invoke and reply, commit report and answer);
// - each path's p50 and p99 over the floor, and the per-stage split that the
//   request traces carry (observe API);
// - 16 actors invoked in parallel beside 16 raw writers publishing durably in
//   parallel.
//
//   dev_invoke_bench [ROUNDS] [DIRECTORY]
//
// DIRECTORY (default ./dev-invoke-bench.tmp) should be on the disk of
// interest; it is removed first. The figures are printed, never asserted.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bucket/figures.hpp"
#include "raw/baseline.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace dev_invoke_bench {

// The runtime's process, stopped when the benchmark fails.
pid_t runtime_pid = -1;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "dev_invoke_bench: %s\n", what.c_str());
  if (runtime_pid > 0) {
    ::kill(runtime_pid, SIGTERM);
    ::waitpid(runtime_pid, nullptr, 0);
  }
  std::exit(1);
}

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
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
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
    if (std::string_view(*e).starts_with("PATH=") || std::string_view(*e).starts_with("OSTREL_SDK_HOST=")) continue;
    env.emplace_back(*e);
  }
  env.push_back("PATH=" + root + "/.tools/node_modules/.bin:" + (path ? path : "/usr/bin:/bin"));
  env.push_back("OSTREL_SDK_HOST=" + root + "/sdk/js/host.js");
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  Runtime rt;
  if (posix_spawn(&rt.pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
    die("cannot start " + binary);
  runtime_pid = rt.pid;
  posix_spawn_file_actions_destroy(&actions);
  ::close(ready[1]);
  std::string text;
  char chunk[4096];
  pollfd p{ready[0], POLLIN, 0};
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  for (;;) {
    if (Clock::now() > deadline) die("ostrel dev was not ready within 120 s; see " + log.string());
    if (::poll(&p, 1, 1000) <= 0) continue;
    const ssize_t n = ::read(ready[0], chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(ready[0]);
  if (text.empty()) die("ostrel dev ended before it was ready; see " + log.string());
  const nlohmann::json descriptor = nlohmann::json::parse(text);
  const std::string url = descriptor.at("controlPlaneUrl");
  rt.port = std::atoi(url.c_str() + url.rfind(':') + 1);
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

void invoke(Connection& c, const Runtime& rt, const std::string& id, const Target* target) {
  static std::atomic<std::uint64_t> next_request{0};
  std::string body = R"({"requestId":"bench-)" + std::to_string(++next_request) + "\"";
  if (target != nullptr) body += R"(,"ownerEpoch":)" + std::to_string(target->owner_epoch);
  body += R"(,"method":"increment","args":[1]})";
  const HttpReply reply = c.request("POST", actor_path(rt, id, "invoke"), body, target ? target->token : "");
  expect_ok(reply, (target ? "cached invoke " : "invoke ") + id);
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

struct Split {
  ostrel::bench::Figures routing, queue, duration;
  std::size_t count = 0;
};

Split trace_split(Connection& c, const Runtime& rt, const std::string& id) {
  std::vector<double> routing, queue, duration;
  std::string cursor;
  for (int page = 0; page < 40; ++page) {
    std::string path = "/v1/projects/" + rt.project_id + "/observe/requests?actorName=Counter&actorId=" + id + "&limit=500";
    if (!cursor.empty()) path += "&cursor=" + cursor;
    const HttpReply reply = c.request("GET", path, "");
    expect_ok(reply, "observe requests");
    const nlohmann::json j = nlohmann::json::parse(reply.body);
    for (const auto& t : j.value("records", nlohmann::json::array())) {
      if (t.value("operation", "") != "increment") continue;
      routing.push_back(t.value("routingMs", 0.0) * 1000);
      queue.push_back(t.value("queueWaitMs", 0.0) * 1000);
      duration.push_back(t.value("durationMs", 0.0) * 1000);
    }
    if (!j.contains("nextCursor") || !j["nextCursor"].is_string()) break;
    cursor.clear();
    for (const unsigned char ch : j["nextCursor"].get<std::string>()) {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", ch);
      cursor += std::isalnum(ch) ? std::string(1, static_cast<char>(ch)) : std::string(escaped);
    }
  }
  Split s;
  s.count = routing.size();
  if (s.count == 0) return s;
  s.routing = ostrel::bench::summarise(routing);
  s.queue = ostrel::bench::summarise(queue);
  s.duration = ostrel::bench::summarise(duration);
  return s;
}

}  // namespace dev_invoke_bench

int main(int argc, char** argv) {
  using namespace dev_invoke_bench;
  namespace raw = ostrel::bench::raw;
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 500;
  const fs::path root = fs::absolute(argc > 2 ? fs::path(argv[2]) : fs::path("dev-invoke-bench.tmp"));
  const int warmup = 30;
  fs::remove_all(root);
  fs::create_directories(root / "floor");
  fs::copy(fs::path(OSTREL_SOURCE_DIR) / "examples" / "counter-chat", root / "project", fs::copy_options::recursive);

  const Runtime rt = start_runtime(root / "project", root / "data", root / "ostrel.log");
  Connection backend(rt.port);
  const Target cached = find_actor(backend, rt, "cached");
  for (int i = 0; i < warmup; ++i) {
    invoke(backend, rt, "discovery", nullptr);
    invoke(backend, rt, "cached", &cached);
  }

  // The floor's parts, with the sizes of this run's own files.
  const auto [snapshot_size, txf_size] = commit_file_sizes(root / "data");
  raw::RawSqliteWriter counter(root / "floor" / "counter.db", 1);
  counter.exec("CREATE TABLE IF NOT EXISTS counter (id INTEGER PRIMARY KEY, value INTEGER NOT NULL)");
  const char* bump =
      "INSERT INTO counter (id, value) VALUES (1, 1) ON CONFLICT (id) DO UPDATE SET value = value + 1";
  const std::string txf_bytes(txf_size, 't'), snapshot_bytes(snapshot_size, 's');
  // Requests and replies of about the sizes the path carries.
  const std::string invoke_request(360, 'q'), invoke_reply(120, 'r');
  EchoServer to_control_plane(invoke_reply), to_host(invoke_reply);
  Connection hop_one(to_control_plane.port()), hop_two(to_host.port());
  LinePeer executor({std::string(120, 'r') + "\n", std::string(60, 'a') + "\n"});
  const std::string invoke_line = std::string(220, 'i') + "\n", commit_line = std::string(260, 'c') + "\n";

  int publish_round = 0;
  std::vector<std::pair<const char*, std::function<void()>>> ops = {
      {"discovery path: durable increment", [&] { invoke(backend, rt, "discovery", nullptr); }},
      {"cached-target path: durable increment", [&] { invoke(backend, rt, "cached", &cached); }},
      {"SQLite commit of the counter's row (WAL, synchronous=FULL)", [&] { counter.exec(bump); }},
      {"durable publish of a TXF file", [&] {
         raw::raw_durable_publish(root / "floor", "txf-" + std::to_string(++publish_round), txf_bytes.data(),
                                  txf_bytes.size(), txf_bytes.size());
       }},
      {"durable publish of a snapshot object", [&] {
         raw::raw_durable_publish(root / "floor", "snapshot", snapshot_bytes.data(), snapshot_bytes.size(),
                                  snapshot_bytes.size());
       }},
      {"HTTP/1.1 round trip, backend to control plane", [&] { hop_one.request("POST", "/invoke", invoke_request); }},
      {"HTTP/1.1 round trip, control plane to host", [&] { hop_two.request("POST", "/invoke", invoke_request); }},
      {"unix socket: invoke command and reply", [&] { executor.exchange(invoke_line); }},
      {"unix socket: commit report and its answer", [&] { executor.exchange(commit_line); }},
  };
  std::vector<std::vector<double>> samples(ops.size());
  for (int round = 0; round < rounds; ++round) {
    // A rotating order: no part always follows the same one (a data sync
    // slows whatever comes next).
    for (std::size_t step = 0; step < ops.size(); ++step) {
      const std::size_t k = (static_cast<std::size_t>(round) + step) % ops.size();
      const auto start = Clock::now();
      ops[k].second();
      samples[k].push_back(micros(Clock::now() - start));
    }
  }
  std::vector<ostrel::bench::Figures> f;
  for (auto& s : samples) f.push_back(ostrel::bench::summarise(std::move(s)));

  std::printf("dev_invoke_bench: %d rounds (after %d warm-up invocations per path), data in %s\n", rounds, warmup,
              root.c_str());
  std::printf("sizes from the run's data directory (medians): snapshot object %zu bytes, the TXF file it carries %zu bytes\n",
              snapshot_size, txf_size);
  std::printf("%-62s %10s %10s\n", "(microseconds)", "p50", "p99");
  for (std::size_t k = 0; k < ops.size(); ++k) {
    if (k == 2) std::printf("raw floor, part by part:\n");
    std::printf("%-62s %10.1f %10.1f\n", ops[k].first, f[k].median_us, f[k].p99_us);
  }
  double floor50 = 0, floor99 = 0;
  for (std::size_t k = 2; k < ops.size(); ++k) {
    floor50 += f[k].median_us;
    floor99 += f[k].p99_us;
  }
  std::printf("%-62s %10.1f %10.1f\n", "raw floor (sum of the parts)", floor50, floor99);
  for (std::size_t k = 0; k < 2; ++k) {
    std::printf("%s: p50 / floor = %.2f (target 1.5 on the cached path), p99 / floor = %.2f (target 3)\n",
                k == 0 ? "discovery" : "cached-target", f[k].median_us / floor50, f[k].p99_us / floor50);
  }

  // The stages the request traces carry, for both paths' actors.
  std::this_thread::sleep_for(std::chrono::seconds(2));  // trace batches are sent about every second
  Connection observer(rt.port);
  const auto print_split = [&](const char* id) {
    const Split s = trace_split(observer, rt, id);
    if (s.count == 0) {
      std::printf("  %s: no traces found\n", id);
      return;
    }
    std::printf("  %-11s (%4zu traces) routing    %10.1f %10.1f\n", id, s.count, s.routing.median_us, s.routing.p99_us);
    std::printf("  %-11s               queue wait %10.1f %10.1f\n", id, s.queue.median_us, s.queue.p99_us);
    std::printf("  %-11s               duration   %10.1f %10.1f\n", id, s.duration.median_us, s.duration.p99_us);
  };
  std::printf("request traces (observe API), microseconds:    %10s %10s\n", "p50", "p99");
  for (const char* id : {"discovery", "cached"}) print_split(id);

  // 16 actors in parallel beside 16 raw durable publishers.
  constexpr int kParallel = 16;
  const int per_writer = std::max(20, rounds / 5);
  std::vector<Target> targets;
  std::vector<std::unique_ptr<Connection>> connections;
  for (int i = 0; i < kParallel; ++i) {
    connections.push_back(std::make_unique<Connection>(rt.port));
    targets.push_back(find_actor(*connections.back(), rt, "parallel-" + std::to_string(i)));
    invoke(*connections.back(), rt, "parallel-" + std::to_string(i), &targets.back());
  }
  for (int i = 0; i < kParallel; ++i) fs::create_directories(root / "floor" / ("writer-" + std::to_string(i)));
  auto in_parallel = [&](const std::function<void(int)>& work) {
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < kParallel; ++i) threads.emplace_back(work, i);
    for (auto& t : threads) t.join();
    return static_cast<double>(kParallel * per_writer) / std::chrono::duration<double>(Clock::now() - start).count();
  };
  std::vector<double> actor_rates, raw_rates;
  for (int repeat = 0; repeat < 3; ++repeat) {
    actor_rates.push_back(in_parallel([&](int i) {
      for (int n = 0; n < per_writer; ++n)
        invoke(*connections[static_cast<std::size_t>(i)], rt, "parallel-" + std::to_string(i),
               &targets[static_cast<std::size_t>(i)]);
    }));
    raw_rates.push_back(in_parallel([&](int i) {
      const fs::path dir = root / "floor" / ("writer-" + std::to_string(i));
      for (int n = 0; n < per_writer; ++n)
        raw::raw_durable_publish(dir, "txf-" + std::to_string(repeat) + "-" + std::to_string(n), txf_bytes.data(),
                                 txf_bytes.size(), txf_bytes.size());
    }));
  }
  std::sort(actor_rates.begin(), actor_rates.end());
  std::sort(raw_rates.begin(), raw_rates.end());
  const double actors = actor_rates[1], raw_rate = raw_rates[1];
  std::printf("%d actors in parallel (cached path, %d invocations each, median of 3): %.0f durable invocations/s\n",
              kParallel, per_writer, actors);
  std::printf("%d raw writers in parallel (write, fdatasync, rename, dir fsync): %.0f durable publishes/s\n", kParallel,
              raw_rate);
  std::printf("parallel invocations / raw publishes = %.0f%% (target 80%%)\n", 100.0 * actors / raw_rate);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::printf("request traces of one of the parallel actors, microseconds:\n");
  print_split("parallel-0");

  connections.clear();
  stop_runtime(rt);
  fs::remove_all(root);
  return 0;
}
