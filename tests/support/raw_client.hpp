// A blocking loopback HTTP/1.1 client for endpoint tests, and a fixture that
// serves a router on 127.0.0.1 from a runtime of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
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
// As raw_exchange, to another IPv4 loopback address (host byte order, for
// example 0x7f000002 for 127.0.0.2).
RawResponse raw_exchange_at(std::uint32_t host, std::uint16_t port, const std::string& request);

// A POST with a body, Content-Type and optional Authorization.
std::string post_request(const std::string& target, const std::string& body,
                         const std::string& authorization = "",
                         const std::string& content_type = "application/json");

// Sends the head of a POST announcing `body_length` bytes, then streams
// zeros (in 64 KiB chunks) until the server answers or closes; returns the
// answer and how many body bytes were sent.
RawResponse streaming_post(std::uint16_t port, const std::string& target, std::uint64_t body_length,
                           const std::string& extra_headers, std::uint64_t* sent);

// A caller that sends its request at once and later closes its sending
// side (a caller that gives up): leave() then reads what is answered until
// the end of the connection.
class LeavingCaller {
 public:
  LeavingCaller(std::uint16_t port, const std::string& request);
  ~LeavingCaller();
  LeavingCaller(const LeavingCaller&) = delete;
  LeavingCaller& operator=(const LeavingCaller&) = delete;
  std::string leave();

 private:
  int fd_ = -1;
};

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
