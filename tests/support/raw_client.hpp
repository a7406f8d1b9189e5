// A blocking loopback HTTP/1.1 client for endpoint tests, and a fixture that
// serves a router on 127.0.0.1 from a runtime of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "http/server.hpp"

namespace ostrel::testing {

struct RawResponse {
  int status = 0;
  std::string head;  // status line and header lines
  std::string body;
  std::string header(std::string_view name) const;  // "" when absent
};

// Sends `request` as written (it should say "Connection: close") and reads
// the answer to the end of the connection.
RawResponse raw_exchange(std::uint16_t port, const std::string& request);

// A POST with a body, Content-Type and optional Authorization.
std::string post_request(const std::string& target, const std::string& body,
                         const std::string& authorization = "",
                         const std::string& content_type = "application/json");

// Sends the head of a POST announcing `body_length` bytes, then streams
// zeros (in 64 KiB chunks) until the server answers or closes; returns the
// answer and how many body bytes were sent.
RawResponse streaming_post(std::uint16_t port, const std::string& target, std::uint64_t body_length,
                           const std::string& extra_headers, std::uint64_t* sent);

// One streamed (chunked) response read through a blocking loopback socket:
// the head, then the body chunk by chunk, one event per chunk. A read that
// waits 60 s fails the test's read instead of hanging it.
class StreamClient {
 public:
  // Connects and sends `request` as written.
  StreamClient(std::uint16_t port, const std::string& request);
  ~StreamClient();
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;

  // The status line and headers; a body that is not chunked is read to the
  // end of the connection into `body`.
  RawResponse head();
  // The next chunk; nothing after the last chunk (or when the connection
  // ended or failed first: see `complete`).
  std::optional<std::string> next_chunk();
  // Whether the body ended with its last chunk.
  bool complete() const { return complete_; }
  // Whether the server then closed the connection, nothing more being sent.
  bool closed_by_server();
  // Closes this side.
  void close();

 private:
  bool fill(std::size_t at_least);
  std::optional<std::string> line();
  int fd_ = -1;
  std::string buffer_;
  bool complete_ = false;
};

// The fields of one Server-Sent Events frame; `comment` for a frame of
// comment lines only.
struct SseFrame {
  std::string event;
  std::string id;
  std::string data;
  bool comment = false;
};
SseFrame parse_sse(std::string_view frame);

class LoopbackHost {
 public:
  explicit LoopbackHost(ostrel::http::Router router, int threads = 2);
  ~LoopbackHost();
  std::uint16_t port() const { return port_; }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::unique_ptr<ostrel::http::Server> server_;
  std::future<Status> served_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
};

// Peak resident memory of this process (VmHWM), in bytes.
std::uint64_t peak_resident_bytes();
// Resets the peak to the current resident size (writes 5 to clear_refs).
bool reset_peak_resident();

}  // namespace ostrel::testing
