#include "support/raw_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace ostrel::testing {

namespace {

// The caller owns the returned descriptor. When connect fails it is closed here, because the throw
// leaves nobody else holding it.
int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  return fd;
}

// send() may take only part of the data, so the loop drops what was taken and goes on.
// MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE, which
// would end the test binary.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// An error or a receive timeout ends the read just as the peer's close does; the caller gets what
// arrived until then.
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

// Text without a blank line, or shorter than 12 characters, gives status 0. The status sits at a
// fixed offset: in "HTTP/1.1 404 Not Found" the version and the space take 9 characters, so
// characters 9 to 11 are "404".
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

StreamClient::StreamClient(std::uint16_t port, const std::string& request) : fd_(connect_loopback(port)) {
  // After 60 seconds without data recv() fails with an error that fill() treats like a closed
  // connection.
  timeval guard{60, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  if (!send_all(fd_, request)) throw std::runtime_error("send failed");
}

StreamClient::~StreamClient() { close(); }

void StreamClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// `at_least` is the total size the buffer must reach, not the number of new bytes. A read may
// bring more than that; the surplus stays for later calls.
bool StreamClient::fill(std::size_t at_least) {
  char chunk[4096];
  while (buffer_.size() < at_least) {
    if (fd_ < 0) return false;
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> StreamClient::line() {
  std::size_t end;
  // Asking for one byte more than is buffered forces a read, and the search then covers the whole
  // buffer again, so a CRLF split between two reads is still found.
  while ((end = buffer_.find("\r\n")) == std::string::npos)
    if (!fill(buffer_.size() + 1)) return std::nullopt;
  std::string out = buffer_.substr(0, end);
  buffer_.erase(0, end + 2);
  return out;
}

RawResponse StreamClient::head() {
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(buffer_.size() + 1)) return {};
  // The blank line is passed along because parse() needs it to find the end of the head.
  RawResponse r = parse(buffer_.substr(0, end + 4));
  buffer_.erase(0, end + 4);
  if (strcasecmp(r.header("transfer-encoding").c_str(), "chunked") != 0) {
    // The first part of the body may have arrived together with the head, so the buffer goes in
    // front of what is still to be read.
    r.body = buffer_ + read_to_end(fd_);
    buffer_.clear();
  }
  return r;
}

std::optional<std::string> StreamClient::next_chunk() {
  if (complete_) return std::nullopt;
  const std::optional<std::string> size_line = line();
  if (!size_line) return std::nullopt;
  // The size is hexadecimal, and stoul stops at the first other character, such as the ";" of a
  // chunk extension. For "1a" the size is 26: 28 bytes are awaited, 26 returned and the closing
  // CRLF dropped. Size 0 takes its CRLF too, leaving nothing of it for closed_by_server() to trip
  // over.
  const std::size_t size = std::stoul(*size_line, nullptr, 16);
  if (!fill(size + 2)) return std::nullopt;
  std::string chunk = buffer_.substr(0, size);
  buffer_.erase(0, size + 2);
  if (size == 0) {
    complete_ = true;
    return std::nullopt;
  }
  return chunk;
}

// Bytes left in the buffer mean that more was sent, so the answer is false. Otherwise this blocks
// until the server closes, a byte arrives or the timeout expires; a reset counts as closed, a
// timeout does not.
bool StreamClient::closed_by_server() {
  if (!buffer_.empty()) return false;
  char byte;
  ssize_t n;
  do {
    n = ::recv(fd_, &byte, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

SseFrame parse_sse(std::string_view frame) {
  SseFrame out;
  // Holds until a field line clears it, so an empty frame also reports `comment`.
  out.comment = true;
  while (!frame.empty()) {
    const std::size_t eol = frame.find('\n');
    const std::string_view line = frame.substr(0, eol);
    frame.remove_prefix(eol == std::string_view::npos ? frame.size() : eol + 1);
    if (line.empty() || line.front() == ':') continue;
    out.comment = false;
    const std::size_t colon = line.find(": ");
    const std::string_view name = line.substr(0, colon);
    const std::string value(colon == std::string_view::npos ? "" : line.substr(colon + 2));
    if (name == "event") out.event = value;
    if (name == "id") out.id = value;
    if (name == "data") out.data = value;
  }
  return out;
}

std::string RawResponse::header(std::string_view name) const {
  std::size_t pos = 0;
  // Starting at the first CRLF skips the status line. The last header has no CRLF after it, hence
  // the npos case for `eol` below.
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
    // Watching both directions notices an early answer while the body is still being sent.
    pollfd p{fd, POLLIN | POLLOUT, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) break;  // the server answered (or closed)
    // The last piece is cut to fit: a body of 100000 bytes goes out as at most 65536 and then the
    // rest.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), body_length - done));
    ssize_t w = ::send(fd, chunk.data(), n, MSG_NOSIGNAL);
    if (w <= 0) break;
    done += static_cast<std::uint64_t>(w);
  }
  // Counts bytes the local socket accepted, which can be more than the server has read.
  if (sent) *sent = done;
  raw = read_to_end(fd);
  ::close(fd);
  return parse(raw);
}

LoopbackHost::LoopbackHost(ostrel::http::Router router, int threads)
    : work_(boost::asio::make_work_guard(io_)) {
  auto listener = ostrel::http::TcpListener::bind("127.0.0.1:0");
  if (!listener) throw std::runtime_error(listener.error().to_string());
  // Port 0 lets the system choose, so the real port has to be read before the listener is moved
  // into serve().
  port_ = listener->port();
  server_ = std::make_unique<ostrel::http::Server>(io_.get_executor(), std::move(router));
  served_ = boost::asio::co_spawn(io_, server_->serve(std::move(*listener)), boost::asio::use_future);
  // The threads start last, when the server is in place and serve() is queued. The work guard
  // keeps run() from returning while there is nothing to do.
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

LoopbackHost::~LoopbackHost() {
  server_->stop();
  // The threads must still be running here, since they carry serve() to its end; stopping io_
  // first could leave this wait hanging.
  served_.wait();
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

std::uint64_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  // The kernel gives the value in kB: "VmHWM: 2048 kB" becomes 2097152 bytes.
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
