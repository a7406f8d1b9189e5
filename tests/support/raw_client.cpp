#include "support/raw_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace ostrel::testing {

namespace {

// `host`: an IPv4 loopback address in host byte order.
int connect_loopback(std::uint16_t port, std::uint32_t host = INADDR_LOOPBACK) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(host);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  return fd;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string read_to_end(int fd) {
  std::string out;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

RawResponse parse(const std::string& raw) {
  RawResponse r;
  const std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.size() < 12) return r;
  r.head = raw.substr(0, end);
  r.body = raw.substr(end + 4);
  r.status = std::stoi(raw.substr(9, 3));
  return r;
}

}  // namespace

std::string RawResponse::header(std::string_view name) const {
  std::size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    const std::size_t colon = head.find(':', pos);
    const std::size_t eol = head.find("\r\n", pos);
    if (colon == std::string::npos) break;
    std::string field = head.substr(pos, colon - pos);
    if (field.size() == name.size() && strncasecmp(field.data(), name.data(), name.size()) == 0) {
      std::string value = head.substr(colon + 1, (eol == std::string::npos ? head.size() : eol) - colon - 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      return value;
    }
  }
  return "";
}

RawResponse raw_exchange(std::uint16_t port, const std::string& request) {
  int fd = connect_loopback(port);
  send_all(fd, request);
  std::string raw = read_to_end(fd);
  ::close(fd);
  return parse(raw);
}

RawResponse raw_exchange_at(std::uint32_t host, std::uint16_t port, const std::string& request) {
  int fd = connect_loopback(port, host);
  send_all(fd, request);
  std::string raw = read_to_end(fd);
  ::close(fd);
  return parse(raw);
}

LeavingCaller::LeavingCaller(std::uint16_t port, const std::string& request) : fd_(connect_loopback(port)) {
  send_all(fd_, request);
}

LeavingCaller::~LeavingCaller() { ::close(fd_); }

std::string LeavingCaller::leave() {
  ::shutdown(fd_, SHUT_WR);
  return read_to_end(fd_);
}

std::string post_request(const std::string& target, const std::string& body, const std::string& authorization,
                         const std::string& content_type) {
  std::string r = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!content_type.empty()) r += "Content-Type: " + content_type + "\r\n";
  if (!authorization.empty()) r += "Authorization: " + authorization + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return r;
}

RawResponse streaming_post(std::uint16_t port, const std::string& target, std::uint64_t body_length,
                           const std::string& extra_headers, std::uint64_t* sent) {
  int fd = connect_loopback(port);
  std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                     extra_headers + "Content-Length: " + std::to_string(body_length) + "\r\n\r\n";
  send_all(fd, head);
  const std::string chunk(64 * 1024, '0');
  std::uint64_t done = 0;
  std::string raw;
  while (done < body_length) {
    pollfd p{fd, POLLIN | POLLOUT, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) break;  // the server answered (or closed)
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), body_length - done));
    ssize_t w = ::send(fd, chunk.data(), n, MSG_NOSIGNAL);
    if (w <= 0) break;
    done += static_cast<std::uint64_t>(w);
  }
  if (sent) *sent = done;
  raw = read_to_end(fd);
  ::close(fd);
  return parse(raw);
}

LoopbackHost::LoopbackHost(ostrel::http::Router router, int threads)
    : work_(boost::asio::make_work_guard(io_)) {
  auto listener = ostrel::http::TcpListener::bind("127.0.0.1:0");
  if (!listener) throw std::runtime_error(listener.error().to_string());
  port_ = listener->port();
  server_ = std::make_unique<ostrel::http::Server>(io_.get_executor(), std::move(router));
  served_ = boost::asio::co_spawn(io_, server_->serve(std::move(*listener)), boost::asio::use_future);
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

LoopbackHost::~LoopbackHost() {
  server_->stop();
  served_.wait();
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

std::uint64_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

bool reset_peak_resident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  return static_cast<bool>(clear);
}

}  // namespace ostrel::testing
