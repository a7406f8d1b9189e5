// The server's deadlines, its connection cap and its accept pause, over real
// loopback sockets, with the deadlines on simulated time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "async/time.hpp"
#include "core/log.hpp"
#include "http/server.hpp"
#include "loopback_server.hpp"
#include "support/raw_client.hpp"

namespace ostrel::http {
namespace {
namespace bounds_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A blocking loopback client socket whose reads give up after 30 s, so that
// a server that never answers fails the test instead of hanging it.
class Client {
 public:
  // `receive_buffer`: the socket's receive buffer in bytes (0: the system's).
  explicit Client(std::uint16_t port, int receive_buffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval bound{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { close(); }
  Client(Client&& other) noexcept : fd_(std::exchange(other.fd_, -1)), connected_(other.connected_) {}
  Client(const Client&) = delete;

  bool connected() const { return connected_; }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads one response with a Content-Length body ("" when the connection
  // ended or the read timed out first).
  std::string response() {
    std::size_t head_end = std::string::npos;
    for (;;) {
      if (head_end == std::string::npos) head_end = buffer_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::size_t length = 0;
        const std::size_t at = buffer_.find("Content-Length: ");
        if (at != std::string::npos && at < head_end) length = std::stoul(buffer_.substr(at + 16, 20));
        if (buffer_.size() >= head_end + 4 + length) {
          std::string out = buffer_.substr(0, head_end + 4 + length);
          buffer_.erase(0, out.size());
          return out;
        }
      }
      if (!fill()) return "";
    }
  }

  // Whether the server ended the connection (end of file or reset) with
  // nothing more to read.
  bool closed_by_server() {
    char byte;
    const ssize_t n = ::recv(fd_, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  // Reads until the server ends the connection (or a read times out):
  // the bytes read, those of earlier calls to response() kept included.
  std::size_t drain() {
    while (fill()) {
    }
    return buffer_.size();
  }

  // Whether something can be read within `bound` of real time.
  bool readable_within(std::chrono::milliseconds bound) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(bound.count())) == 1;
  }

  // Whether nothing can be read now, without waiting.
  bool nothing_to_read() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  bool fill() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  bool connected_ = false;
  std::string buffer_;
};

std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }

std::size_t occurrences(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Captures the log while it lives.
struct CapturedLog {
  std::string sink;
  CapturedLog() { log::capture_for_tests(&sink, false, "error"); }
  ~CapturedLog() { log::capture_for_tests(nullptr, false, "info"); }
  std::size_t count(std::string_view part) const { return occurrences(log::captured_for_tests(), part); }
};

// Counts the requests its handler ran for.
struct Counting {
  std::shared_ptr<std::atomic<int>> ran = std::make_shared<std::atomic<int>>(0);
  awaitable<Response> operator()(Request req) const {
    ++*ran;
    co_return Response::text(200, "got " + std::to_string(req.body.size()));
  }
};

awaitable<Response> hello(Request) { co_return Response::text(200, "hello"); }

// Far more than the socket buffers of both ends hold.
constexpr std::size_t kBigBody = 16 << 20;
awaitable<Response> big(Request) { co_return Response::text(200, std::string(kBigBody, 'x')); }

// The server on a runtime whose time is simulated.
class BoundsTest : public LoopbackServerTest {
 protected:
  void start(ConnectionLimits limits) {
    Router router;
    ASSERT_TRUE(router.add("GET", "/hello", hello));
    ASSERT_TRUE(router.add("GET", "/big", big));
    ASSERT_TRUE(router.add("POST", "/count", counting_, {.body_limit = 1000}));
    ServerOptions options;
    options.limits = limits;
    options.drain_bound = 0ms;  // nothing lingers on simulated time at the end
    serve(std::move(router), std::move(options), 2);
  }

  template <class Step>
  void on_time(Step step) {
    asio::co_spawn(io_, std::move(step), asio::use_future).get();
  }

  async::ManualTime& time_ = async::ManualTime::attach(io_);
  Counting counting_;
};

constexpr ConnectionLimits kLimits{.head_timeout = 10s,
                                   .body_idle_timeout = 30s,
                                   .keep_alive_timeout = 60s,
                                   .max_connections = 1000,
                                   .write_idle_timeout = 45s};  // apart from the others: each wait is told apart

TEST_F(BoundsTest, SlowHeadsAndStalledBodiesAreClosedAtTheirDeadlinesWhileOthersAreServed) {
  start(kLimits);
  const auto t0 = time_.now();

  // 300 heads that never end, a body that trickles and a body that stalls.
  std::vector<Client> heads;
  for (int i = 0; i < 300; ++i) {
    heads.emplace_back(port_);
    ASSERT_TRUE(heads.back().connected());
    heads.back().send("GET /hello HTTP/1.1\r\nHost: x\r\nX-Slow: ");
  }
  const std::string post = "POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n";
  Client trickle(port_), stalled(port_);
  trickle.send(post + "a");
  stalled.send(post + "a");
  // Every connection waits on its deadline: the heads' 10 s from their
  // opening, the bodies' 30 s from their last byte.
  on_time(time_.wait_armed_at(t0 + 10s, 300));
  on_time(time_.wait_armed_at(t0 + 30s, 2));

  // A request on another connection is answered meanwhile.
  Client normal(port_);
  normal.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(status_line(normal.response()), "HTTP/1.1 200 OK");
  on_time(time_.wait_armed_at(t0 + 60s, 1));  // it waits for its next request

  // Past the head deadline every unfinished head is closed.
  on_time(time_.advance(20s));
  for (auto& head : heads) EXPECT_TRUE(head.closed_by_server());

  // A body that goes on arriving is held to its idle deadline only.
  trickle.send("b");
  on_time(time_.wait_armed_at(t0 + 20s + 30s, 1));
  on_time(time_.advance(20s));  // t0 + 40 s: the stalled body's deadline passed
  EXPECT_TRUE(stalled.closed_by_server());
  EXPECT_EQ(counting_.ran->load(), 0);  // no handler ran for what missed its deadline
  trickle.send(std::string(98, 'c'));
  EXPECT_EQ(status_line(trickle.response()), "HTTP/1.1 200 OK");
  EXPECT_EQ(counting_.ran->load(), 1);

  // A kept-alive connection waits 60 s for its next request.
  on_time(time_.advance(20s));  // t0 + 60 s
  EXPECT_TRUE(normal.closed_by_server());
  trickle.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");  // still within its 60 s
  EXPECT_EQ(status_line(trickle.response()), "HTTP/1.1 200 OK");
}

TEST_F(BoundsTest, AKeptAliveConnectionsNextHeadHasItsOwnDeadline) {
  start(kLimits);
  Client client(port_);
  client.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(status_line(client.response()), "HTTP/1.1 200 OK");
  on_time(time_.advance(40s));  // idle, within the keep-alive deadline
  const auto begun = time_.now();
  client.send("GET /hello HTTP/1.1\r\n");
  on_time(time_.wait_armed_at(begun + 10s, 1));  // the head's, from its first byte
  on_time(time_.advance(10s));
  EXPECT_TRUE(client.closed_by_server());
}

TEST_F(BoundsTest, ConnectionsBeyondTheCapWaitWhileTheOpenOnesAreServed) {
  ConnectionLimits limits = kLimits;
  limits.max_connections = 3;
  start(limits);
  std::vector<Client> open;
  for (int i = 0; i < 3; ++i) {
    open.emplace_back(port_);
    open.back().send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(status_line(open.back().response()), "HTTP/1.1 200 OK");
  }
  // The fourth connects (the listener's backlog takes it) but is not
  // accepted; the open ones go on being served.
  Client waiting(port_);
  ASSERT_TRUE(waiting.connected());
  waiting.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  for (auto& client : open) {
    client.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(status_line(client.response()), "HTTP/1.1 200 OK");
  }
  EXPECT_EQ(server_->open_connections(), 3u);
  EXPECT_TRUE(waiting.nothing_to_read());
  // Once one of them closes, the waiting one is served.
  open.front().close();
  EXPECT_EQ(status_line(waiting.response()), "HTTP/1.1 200 OK");
}

TEST_F(BoundsTest, AResponseItsClientStopsReadingIsClosedAtTheWriteIdleDeadline) {
  ConnectionLimits limits = kLimits;
  limits.max_connections = 1;  // the stalled response holds the only place
  // The waiting connection is accepted in the middle of an advance, and its
  // head deadline would fall due within the rest of it, before its request
  // (long since sent) is read: the heads here wait longer than any advance.
  limits.head_timeout = 3600s;
  start(limits);
  const auto t0 = time_.now();
  Client stalled(port_, 4096);
  stalled.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  on_time(time_.wait_armed_at(t0 + 45s, 1));  // the write's deadline
  Client waiting(port_);
  waiting.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");

  on_time(time_.advance(44s));
  EXPECT_TRUE(waiting.nothing_to_read());  // held: within the deadline
  // Writes that still fill the socket buffers put the deadline off; once
  // they stall it passes: the stalled connection is closed, and its place
  // goes to the waiting one.
  bool served = false;
  for (int i = 0; i < 30 && !served; ++i) {
    on_time(time_.advance(45s));
    served = waiting.readable_within(2s);
  }
  EXPECT_EQ(status_line(waiting.response()), "HTTP/1.1 200 OK");
  EXPECT_LT(stalled.drain(), kBigBody);
}

TEST_F(BoundsTest, AResponseThatKeepsMovingOutlastsTheWriteIdleDeadline) {
  start(kLimits);
  const auto t0 = time_.now();
  Client slow(port_);
  slow.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  on_time(time_.wait_armed_at(t0 + 45s, 1));
  on_time(time_.advance(44s));
  // Read now, the rest of the response arrives: each write that moves puts
  // the deadline off.
  const std::string response = slow.response();
  EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK");
  EXPECT_GT(response.size(), kBigBody);
  on_time(time_.advance(2s));  // past the first write's deadline
  slow.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(status_line(slow.response()), "HTTP/1.1 200 OK");
}

// A stream whose chunks the test sends.
struct HeldStream {
  std::shared_ptr<std::optional<StreamSender>> sender = std::make_shared<std::optional<StreamSender>>();
  awaitable<Response> operator()(Request) const {
    auto [s, body] = make_stream(4);
    sender->emplace(std::move(s));
    co_return Response::event_stream(body);
  }
  static awaitable<bool> send(std::shared_ptr<std::optional<StreamSender>> sender, std::string chunk) {
    co_return co_await (*sender)->send(std::move(chunk));
  }
};

TEST_F(BoundsTest, AStreamKeepsItsOwnRulesAndCountsAgainstTheCap) {
  HeldStream stream;
  Router router;
  ASSERT_TRUE(router.add("GET", "/events", stream));
  ASSERT_TRUE(router.add("GET", "/hello", hello));
  ServerOptions options;
  options.limits = kLimits;
  options.limits.max_connections = 1;
  options.drain_bound = 0ms;
  serve(std::move(router), std::move(options), 2);

  testing::StreamClient events(port_, "GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(events.head().status, 200);
  // Long past every deadline of a request, the stream still carries chunks.
  on_time(time_.advance(10min));
  on_time(HeldStream::send(stream.sender, sse_event("later")));
  EXPECT_EQ(events.next_chunk(), "data: later\n\n");

  // It holds the only place: another connection waits until it ends.
  Client waiting(port_);
  waiting.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(server_->open_connections(), 1u);
  EXPECT_TRUE(waiting.nothing_to_read());
  events.close();
  EXPECT_EQ(status_line(waiting.response()), "HTTP/1.1 200 OK");
}

TEST_F(BoundsTest, AcceptingPausesWhileDescriptorsRunOutAndThenResumes) {
  CapturedLog logs;
  start(kLimits);
  Client before(port_);  // a connection of its own, so nothing else is armed meanwhile
  before.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(status_line(before.response()), "HTTP/1.1 200 OK");
  const int client_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client_fd, 0);

  // No descriptor can be opened from here on: the lowest free one is the limit.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit exhausted = saved;
  exhausted.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &exhausted), 0);
  const auto paused_at = time_.now();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(client_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  // The accept fails and the loop waits its pause on the runtime's time.
  on_time(time_.wait_armed_at(paused_at + 1s, 1));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(connected);
  EXPECT_EQ(logs.count("accept error: Too many open files"), 1u);  // once: no spinning

  on_time(time_.advance(1s));
  const std::string request = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(client_fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  timeval bound{30, 0};
  ::setsockopt(client_fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  char answer[64] = {};
  const ssize_t n = ::recv(client_fd, answer, sizeof answer - 1, 0);
  ::close(client_fd);
  ASSERT_GT(n, 0);
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
}

TEST(ConnectionLimits, ReadFromTheEnvironment) {
  {
    const config::EnvMap none;
    auto read = connection_limits_from_env(config::EnvSource::of(none));
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(*read, ConnectionLimits{});
    EXPECT_EQ(read->head_timeout, 10s);
    EXPECT_EQ(read->body_idle_timeout, 30s);
    EXPECT_EQ(read->keep_alive_timeout, 60s);
    EXPECT_EQ(read->write_idle_timeout, 60s);
    EXPECT_GE(read->max_connections, 16u);
    EXPECT_LE(read->max_connections, 32768u);
  }
  const config::EnvMap set{{"OSTREL_HTTP_HEAD_TIMEOUT_MS", "+2500"},
                           {"OSTREL_HTTP_BODY_IDLE_TIMEOUT_MS", "86400000"},
                           {"OSTREL_HTTP_KEEP_ALIVE_TIMEOUT_MS", "1"},
                           {"OSTREL_HTTP_MAX_CONNECTIONS", "1048576"},
                           {"OSTREL_HTTP_WRITE_IDLE_TIMEOUT_MS", "45000"}};
  auto read = connection_limits_from_env(config::EnvSource::of(set));
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, (ConnectionLimits{2500ms, 86400000ms, 1ms, 1048576, 45000ms}));

  const std::vector<std::pair<config::EnvMap, std::string>> refused = {
      {{{"OSTREL_HTTP_HEAD_TIMEOUT_MS", "0"}}, "OSTREL_HTTP_HEAD_TIMEOUT_MS must be positive"},
      {{{"OSTREL_HTTP_HEAD_TIMEOUT_MS", "5s"}},
       "OSTREL_HTTP_HEAD_TIMEOUT_MS must be an integer number of milliseconds: invalid digit found in string"},
      {{{"OSTREL_HTTP_BODY_IDLE_TIMEOUT_MS", "86400001"}}, "OSTREL_HTTP_BODY_IDLE_TIMEOUT_MS is too large"},
      {{{"OSTREL_HTTP_KEEP_ALIVE_TIMEOUT_MS", ""}},
       "OSTREL_HTTP_KEEP_ALIVE_TIMEOUT_MS must be an integer number of milliseconds: cannot parse integer from "
       "empty string"},
      {{{"OSTREL_HTTP_WRITE_IDLE_TIMEOUT_MS", "0"}}, "OSTREL_HTTP_WRITE_IDLE_TIMEOUT_MS must be positive"},
      {{{"OSTREL_HTTP_MAX_CONNECTIONS", "0"}}, "OSTREL_HTTP_MAX_CONNECTIONS must be between 1 and 1048576"},
      {{{"OSTREL_HTTP_MAX_CONNECTIONS", "1048577"}}, "OSTREL_HTTP_MAX_CONNECTIONS must be between 1 and 1048576"},
      {{{"OSTREL_HTTP_MAX_CONNECTIONS", "-1"}}, "invalid OSTREL_HTTP_MAX_CONNECTIONS: invalid digit found in string"},
  };
  for (const auto& [env, message] : refused) {
    SCOPED_TRACE(message);
    auto failed = connection_limits_from_env(config::EnvSource::of(env));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), message);
  }
}

TEST(ConnectionLimits, TheDefaultCapLeavesAQuarterOfTheDescriptors) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  for (const auto& [soft, cap] : std::vector<std::pair<rlim_t, std::size_t>>{{1024, 768}, {8, 16}, {1 << 20, 32768}}) {
    if (soft > saved.rlim_max) continue;
    rlimit lowered = saved;
    lowered.rlim_cur = soft;
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) continue;
    EXPECT_EQ(default_max_connections(), cap) << soft;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  }
}

}  // namespace bounds_test
}  // namespace
}  // namespace ostrel::http
