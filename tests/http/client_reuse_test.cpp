// Reuse of kept-alive connections: when an idle connection is let go, and
// which failed requests on a reused connection are sent again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "async/runtime.hpp"
#include "async/time.hpp"
#include "http/client.hpp"
#include "support/fake_gcs.hpp"

namespace ostrel::http {
namespace {
namespace reuse_test {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::FakeReply;
using test::FakeRequest;

ClientRequest request(const std::string& origin, std::string method, std::string target) {
  ClientRequest out;
  out.origin = *Origin::parse(origin);
  out.method = std::move(method);
  out.target = std::move(target);
  if (out.method == "POST") out.body = payload::Bytes::copy_of("{}");
  return out;
}

// A loopback server that answers every request "ok" and keeps the
// connection open, until told to close every connection it holds (a full
// close: bytes that arrive afterwards are refused unacknowledged).
class ClosingServer {
 public:
  ClosingServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    EXPECT_EQ(::pipe2(wake_, O_CLOEXEC), 0);
    thread_ = std::thread([this] { run(); });
  }
  ~ClosingServer() {
    stop_ = true;
    poke();
    thread_.join();
    for (auto& c : conns_) ::close(c.fd);
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_; }
  int accepted() const { return accepted_; }

  // Closes every open connection; returns once they are closed.
  void close_connections() {
    std::unique_lock lock(mu_);
    const int asked = ++close_asked_;
    poke();
    closed_cv_.wait(lock, [&] { return close_done_ >= asked; });
  }

 private:
  struct Conn {
    int fd;
    std::string buffer;
  };

  void poke() { (void)!::write(wake_[1], "x", 1); }

  void run() {
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      for (auto& c : conns_) fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
      if (fds[1].revents) {
        char drained[64];
        (void)!::read(wake_[0], drained, sizeof drained);
        std::lock_guard lock(mu_);
        if (close_done_ < close_asked_) {
          for (auto& c : conns_) ::close(c.fd);
          conns_.clear();
          close_done_ = close_asked_;
          closed_cv_.notify_all();
        }
        continue;
      }
      if (fds[0].revents) {
        conns_.push_back({::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC), {}});
        ++accepted_;
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        Conn& c = conns_[i - 2];
        char chunk[4096];
        const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
        if (n <= 0) continue;  // the client's end: left for the next close
        c.buffer.append(chunk, static_cast<std::size_t>(n));
        answer_complete_requests(c);
      }
    }
  }

  void answer_complete_requests(Conn& c) {
    for (;;) {
      const std::size_t head_end = c.buffer.find("\r\n\r\n");
      if (head_end == std::string::npos) return;
      std::size_t length = 0;
      const std::size_t at = c.buffer.find("Content-Length: ");
      if (at != std::string::npos && at < head_end) length = std::stoul(c.buffer.substr(at + 16));
      if (c.buffer.size() < head_end + 4 + length) return;
      c.buffer.erase(0, head_end + 4 + length);
      ++requests_;
      const std::string_view reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      (void)!::send(c.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
  }

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_ = false;
  std::atomic<int> requests_ = 0;
  std::atomic<int> accepted_ = 0;
  std::vector<Conn> conns_;  // the server thread's
  std::mutex mu_;
  std::condition_variable closed_cv_;
  int close_asked_ = 0;  // GUARDED_BY(mu_)
  int close_done_ = 0;   // GUARDED_BY(mu_)
};

// Waits (at most 10 s) until the client's end has seen the peer's close.
void wait_for_peer_close(int fd) {
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
}

// The peer closes the idle connection just as a request is written on it:
// the request never reached the peer, so even the host client, which never
// sends a request twice, sends it again on a new connection, where it is
// answered; the peer got it once.
TEST(ClientReuse, ARequestThePeerNeverReceivedIsSentAgainWhateverItsMethod) {
  for (const std::string method : {"POST", "GET"}) {
    SCOPED_TRACE(method);
    ClosingServer server;
    async::Runtime rt({.io_threads = 1});
    // Only a reused connection runs the hook: the first request's is new.
    ClientOptions options = ClientOptions::for_hosts();
    options.before_reuse = [&](int fd) {
      server.close_connections();
      wait_for_peer_close(fd);
    };
    auto client = *HttpClient::create(std::move(options));
    auto first = rt.block_on(client->exchange(request(server.origin(), method, "/first")));
    ASSERT_TRUE(first) << first.error().error.to_string();
    auto second = rt.block_on(client->exchange(request(server.origin(), method, "/second")));
    ASSERT_TRUE(second) << second.error().error.to_string();
    EXPECT_EQ(second->body.view(), "ok");
    EXPECT_EQ(server.requests(), 2);
    EXPECT_EQ(server.accepted(), 2);
  }
}

// A request the peer took in and then closed on without answering may have
// run: only an idempotent one is sent again, and never by the host client.
TEST(ClientReuse, ARequestThePeerMayHaveReceivedIsSentAgainOnlyWhenIdempotent) {
  struct Case {
    std::string method;
    bool hosts;
    bool resent;
  };
  for (const Case& c : std::vector<Case>{{"GET", false, true},
                                         {"PUT", false, true},
                                         {"POST", false, false},
                                         {"GET", true, false},
                                         {"POST", true, false}}) {
    SCOPED_TRACE(c.method + (c.hosts ? " host client" : " default client"));
    std::atomic<int> seen = 0;
    FakeHttpServer server([&](const FakeRequest& r) {
      FakeReply reply = FakeReply::text(200, "ok");
      if (r.target == "/drop" && seen++ == 0) reply.drop = true;
      return reply;
    });
    async::Runtime rt({.io_threads = 1});
    auto client = *HttpClient::create(c.hosts ? ClientOptions::for_hosts() : ClientOptions{});
    ASSERT_TRUE(rt.block_on(client->exchange(request(server.origin(), c.method, "/first"))));
    auto dropped = rt.block_on(client->exchange(request(server.origin(), c.method, "/drop")));
    EXPECT_EQ(dropped.has_value(), c.resent);
    EXPECT_EQ(seen.load(), c.resent ? 2 : 1);
    if (!dropped) {
      EXPECT_EQ(dropped.error().kind, FailureKind::after_connect);
    }
  }
}

// An idle connection is let go after the client's own bound, or after half
// the keep-alive time its peer announced, on the runtime's time.
TEST(ClientReuse, AnIdleConnectionIsRetiredBeforeThePeersDeadline) {
  struct Case {
    std::optional<std::string> keep_alive;
    std::chrono::milliseconds reused_after;
    std::chrono::milliseconds retired_after;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, 29999ms, 30000ms},
                                         {"timeout=10", 4999ms, 5000ms},
                                         {"timeout=600, max=100", 29999ms, 30000ms}}) {
    SCOPED_TRACE(c.keep_alive.value_or("no Keep-Alive header"));
    FakeHttpServer server([&](const FakeRequest&) {
      FakeReply reply = FakeReply::text(200, "ok");
      if (c.keep_alive) reply.headers.emplace_back("Keep-Alive", *c.keep_alive);
      return reply;
    });
    async::Runtime rt({.io_threads = 1});
    async::ManualTime& time = async::ManualTime::attach(rt.context());
    auto client = *HttpClient::create();
    auto call = [&] {
      auto answered = rt.block_on(client->exchange(request(server.origin(), "GET", "/")));
      ASSERT_TRUE(answered) << answered.error().error.to_string();
    };
    call();
    rt.block_on(time.advance(c.reused_after));
    call();
    EXPECT_EQ(client->connections_opened(), 1u);
    rt.block_on(time.advance(c.retired_after));
    call();
    EXPECT_EQ(client->connections_opened(), 2u);
    EXPECT_EQ(server.connections_accepted(), 2u);
  }
}

}  // namespace reuse_test
}  // namespace
}  // namespace ostrel::http
