// The HTTP/1.1 server: serves a Router on a bound listener, and stops
// gracefully within a bound.
//
// A streamed response (Response::stream) is written one chunk per item
// until its body ends, the server stops or the client closes its side; the
// body is then dropped (its producer hears it), the response ends with its
// last chunk while the client is there, and the connection closes: it never
// serves another request.
//
// Graceful stop: the listener closes at once; idle keep-alive connections
// close; a request in progress completes and its response is sent; streaming
// responses and WebSocket connections are told to end. Connections still open
// when the drain bound passes are closed (and their tasks cancelled).
//
// Bounds (ServerOptions::limits): a connection is closed, no handler having
// run for the request it was reading, when its request's head is not complete
// within the head timeout (from the connection's opening, or from the first
// byte of a later request on a kept-alive connection), when a body being read
// pauses longer than the body idle timeout, or when a kept-alive connection
// waits longer than the keep-alive timeout for its next request. A handler
// that reads its own body (a deferred body) is held to the body idle timeout
// while it reads. A response being written is held to the write idle
// timeout: a client that stops reading (no write makes progress for that
// long) loses the connection. A running handler, a streamed response and a
// WebSocket connection have no deadline of the server's. Every open connection counts against max_connections, streams
// and WebSockets included (a connection handed to the HTTP/2 side leaves the
// count): at the cap the server accepts no more until one closes, and the
// new ones wait in the listener's backlog. Every timer follows the runtime's
// time source (async/time.hpp). A response on a connection that stays open
// announces the keep-alive timeout ("Keep-Alive: timeout=<seconds>"), so a
// client can let go of the idle connection before it passes.
//
// Accepting: an error that concerns only the incoming connection is skipped;
// any other ("accept error: " and the error, at ERROR; out of descriptors
// among them) pauses accepting for accept_retry_delay of the runtime's time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "http/router.hpp"
#include "http/server_limits.hpp"

namespace ostrel::http {

// A bound, listening TCP socket (close-on-exec). The caller binds it, so it
// can report the bound address before serving.
class TcpListener {
 public:
  // "127.0.0.1:0", "0.0.0.0:8080", "[::1]:443": numeric host and port.
  static Result<TcpListener> bind(std::string_view address);
  // Takes a listening socket over.
  static TcpListener adopt(int fd);

  TcpListener() = default;
  TcpListener(TcpListener&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  TcpListener& operator=(TcpListener&& other) noexcept;
  ~TcpListener();

  int fd() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  // The bound address, "127.0.0.1:41234" or "[::1]:41234".
  std::string local_address() const;
  std::uint16_t port() const;

 private:
  explicit TcpListener(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Takes the connections that open with the HTTP/2 client preface (gRPC).
class Http2Handoff {
 public:
  virtual ~Http2Handoff() = default;
  // Takes ownership of the connected socket; nothing has been read from it.
  virtual void adopt(int fd) = 0;
  // Stops taking calls, lets calls in flight finish until `deadline`, then
  // cancels the rest and closes the connections.
  virtual awaitable<void> shutdown(std::chrono::steady_clock::time_point deadline) = 0;
};

inline constexpr std::string_view http2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// One answered request, as a request log sees it.
struct RequestRecord {
  std::string_view method;
  std::string_view path;  // without the query
  int status = 0;
  // From the end of the request's head to its response being produced.
  std::chrono::nanoseconds latency{0};
};

// Told of every request the router was asked about, once its response is
// produced and before it is written (a streamed response or a WebSocket
// upgrade at its head). Requests whose head could not be read are not told.
// Runs on the connection's task: it must not block.
using RequestHook = std::function<void(const RequestRecord& request)>;

struct ServerOptions {
  // How long a graceful stop waits for open connections before closing them.
  std::chrono::milliseconds drain_bound{30000};
  std::chrono::milliseconds accept_retry_delay{1000};
  std::size_t header_limit = 64 * 1024;
  ConnectionLimits limits;
  std::string log_target = "ostrel::http::server";
  std::shared_ptr<Http2Handoff> http2;
  RequestHook on_request;
};

class Server {
 public:
  Server(boost::asio::any_io_executor executor, Router router, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until stop(), then drains; returns once every connection task has
  // ended (or was cut off at the drain bound).
  awaitable<Status> serve(TcpListener listener);
  // As serve, with a task that calls stop() when `stop_signal` completes.
  awaitable<Status> serve_until(TcpListener listener, awaitable<void> stop_signal);
  // Starts the graceful stop; any thread, any number of times.
  void stop();

  std::size_t open_connections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ostrel::http
