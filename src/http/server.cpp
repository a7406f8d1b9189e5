#include "http/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "async/time.hpp"
#include "core/log.hpp"
#include "http/message.hpp"
#include "http/websocket_session.hpp"

namespace ostrel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// After the drain bound, how long cut-off connection tasks get to unwind.
constexpr std::chrono::seconds cut_off_grace{1};

std::string format_address(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a.sin6_port));
  }
  const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
  inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(a.sin_port));
}

std::string format_endpoint(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

bool concerns_only_the_connection(const error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset;
}

}  // namespace

// ---------------------------------------------------------------- listener

Result<TcpListener> TcpListener::bind(std::string_view address) {
  std::string_view host, port_text;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':')
      return fail("invalid socket address: " + std::string(address), ErrorKind::invalid_input);
    host = address.substr(1, close - 1);
    port_text = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos)
      return fail("invalid socket address: " + std::string(address), ErrorKind::invalid_input);
    host = address.substr(0, colon);
    port_text = address.substr(colon + 1);
  }
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535 || port_text.empty())
    return fail("invalid socket address: " + std::string(address), ErrorKind::invalid_input);

  sockaddr_storage ss{};
  socklen_t len = 0;
  std::string host_z(host);
  if (auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
      inet_pton(AF_INET, host_z.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof(sockaddr_in);
  } else if (auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
             inet_pton(AF_INET6, host_z.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof(sockaddr_in6);
  } else {
    return fail("invalid socket address: " + std::string(address), ErrorKind::invalid_input);
  }

  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error::io("create socket", errno));
  TcpListener listener(fd);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ss.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail(Error::from_errno(errno));
  if (::listen(fd, 1024) != 0) return fail(Error::from_errno(errno));
  return listener;
}

TcpListener TcpListener::adopt(int fd) { return TcpListener(fd); }

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

TcpListener::~TcpListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::string TcpListener::local_address() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return format_address(ss);
}

std::uint16_t TcpListener::port() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port);
}

// ---------------------------------------------------------------- connection

namespace {

using Strand = asio::strand<asio::any_io_executor>;
using SteadyClock = async::SteadyClock;

// What a connection's deadline bounds.
enum class Awaiting { head, body, next_request, response };

// One accepted connection. Every member is used on `strand` only.
struct Connection : std::enable_shared_from_this<Connection> {
  std::uint64_t id;
  Strand strand;
  beast::tcp_stream stream;
  asio::steady_timer stop_timer;  // never expires; cancelled when the server stops (waits of streamed responses)
  asio::cancellation_signal cancel;
  bool stopping = false;
  std::shared_ptr<WebSocket::Impl> websocket;
  std::string remote;
  const ConnectionLimits limits;

  // The deadline the connection is held to, watched by one wait of
  // `watchdog`; a wait that is no longer `armed` is ignored.
  async::Timer watchdog;
  Awaiting awaiting = Awaiting::head;
  std::uint64_t armed = 0;  // the wait in flight; 0: none
  std::uint64_t next_wait = 1;
  bool timed_out = false;  // a deadline passed: the socket was shut down

  Connection(std::uint64_t id_, Strand s, tcp::socket socket, const ConnectionLimits& l)
      : id(id_),
        strand(s),
        stream(std::move(socket)),
        stop_timer(s, asio::steady_timer::time_point::max()),
        limits(l),
        watchdog(s) {}

  SteadyClock::time_point now() const { return async::now(strand); }

  // Holds the connection to `at`: missed, the socket is shut down, which
  // ends every read and write on it.
  void hold_until(Awaiting what, SteadyClock::time_point at) {
    awaiting = what;
    const std::uint64_t wait = next_wait++;
    armed = wait;
    watchdog.expires_at(at);  // ends a wait in flight
    watchdog.async_wait([self = weak_from_this(), wait](const error_code& ec) {
      if (ec) return;
      if (auto c = self.lock()) c->on_deadline(wait);
    });
  }

  // While a body is read: each read that makes progress moves the deadline.
  void hold_while_reading_body() { hold_until(Awaiting::body, now() + limits.body_idle_timeout); }

  // While a response is written: the deadline is the write idle timeout
  // after the last write that made progress (wrote_some), checked when it
  // falls due, so that a write costs no timer of its own.
  SteadyClock::time_point wrote_at{};
  void hold_while_writing() {
    wrote_at = now();
    hold_until(Awaiting::response, wrote_at + limits.write_idle_timeout);
  }
  void wrote_some() { wrote_at = now(); }

  // No deadline from now on (until the next hold_until).
  void release() {
    if (armed == 0) return;
    armed = 0;
    watchdog.cancel();
  }

  void on_deadline(std::uint64_t wait) {
    if (wait != armed) return;  // moved or released after this wait completed
    armed = 0;
    if (awaiting == Awaiting::response) {
      // The response went on moving since the deadline was set.
      if (const auto due = wrote_at + limits.write_idle_timeout; now() < due) {
        hold_until(Awaiting::response, due);
        return;
      }
    }
    // The next request's first bytes arrived just now: the serve loop takes
    // them (its wait completes) and holds the head to its own deadline.
    if (awaiting == Awaiting::next_request && bytes_waiting()) return;
    timed_out = true;
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  bool bytes_waiting() {
    char byte = 0;
    return ::recv(stream.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }

  // Waits until the socket has bytes to read (or is shut down or closed), or
  // the server stops. The wait is then the socket's only operation, so a stop
  // cancels the socket's operations rather than racing a timer against it,
  // which would cost each request two coroutines and a timer of its own.
  awaitable<void> wait_readable_unless_stopped() {
    waiting_readable = true;
    struct Clear {
      bool& flag;
      ~Clear() { flag = false; }
    } clear{waiting_readable};
    co_await stream.socket().async_wait(tcp::socket::wait_read, tuple_awaitable);
  }
  bool waiting_readable = false;

  void on_stop() {
    stopping = true;
    stop_timer.cancel();
    if (waiting_readable) {
      error_code ignored;
      stream.socket().cancel(ignored);
    }
    if (websocket) websocket->stop();
  }

  void on_cut_off() {
    on_stop();
    error_code ignored;
    stream.socket().close(ignored);
    if (websocket) websocket->force_close();
    cancel.emit(asio::cancellation_type::terminal);
  }
};

// The head parser and, once the body is read, the full parser it became
// (gathering the body, or streaming it through a fixed buffer).
struct Parsers {
  bhttp::request_parser<bhttp::empty_body> head;
  std::optional<bhttp::request_parser<bhttp::string_body>> full;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> streamed;

  const bhttp::request_header<>& header() const {
    if (full) return full->get().base();
    if (streamed) return streamed->get().base();
    return head.get().base();
  }
  bool body_done() const {
    if (full) return full->is_done();
    if (streamed) return streamed->is_done();
    return head.is_done();
  }
};

// Releases the connection from its deadline however a body read ends.
struct ReleaseOnExit {
  Connection& c;
  ~ReleaseOnExit() { c.release(); }
};

enum class BodyStart { already_read, complete, too_large, failed, ready };

// What to do before reading the rest of a body of at most `limit` bytes: a
// body is read once, and a client waiting on "100-continue" is told to send.
awaitable<BodyStart> start_body_read(Connection& c, Parsers& parsers, std::size_t limit) {
  if (parsers.full || parsers.streamed) co_return BodyStart::already_read;
  if (parsers.head.is_done()) co_return BodyStart::complete;
  if (auto length = parsers.head.content_length(); length && *length > limit) co_return BodyStart::too_large;
  if (auto expect = parsers.head.get()[bhttp::field::expect]; beast::iequals(expect, "100-continue")) {
    static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(c.stream, asio::buffer(interim), tuple_awaitable);
    if (ec) co_return BodyStart::failed;
  }
  co_return BodyStart::ready;
}

struct BodyRead {
  bool ok = false;
  bool too_large = false;
  std::string body;
};

// Reads the rest of the request body, at most `limit` bytes.
awaitable<BodyRead> read_body_into_memory(Connection& c, beast::flat_buffer& buffer, Parsers& parsers,
                                          std::size_t limit) {
  BodyRead out;
  switch (co_await start_body_read(c, parsers, limit)) {
    case BodyStart::complete:
      out.ok = true;
      co_return out;
    case BodyStart::too_large:
      out.too_large = true;
      co_return out;
    case BodyStart::already_read:
    case BodyStart::failed:
      co_return out;
    case BodyStart::ready:
      break;
  }
  parsers.full.emplace(std::move(parsers.head));
  parsers.full->body_limit(limit);
  ReleaseOnExit release{c};
  while (!parsers.full->is_done()) {
    c.hold_while_reading_body();
    auto [ec, n] = co_await bhttp::async_read_some(c.stream, buffer, *parsers.full, tuple_awaitable);
    if (ec == bhttp::error::body_limit) {
      out.too_large = true;
      co_return out;
    }
    if (ec) co_return out;
  }
  if (c.timed_out) co_return out;
  out.ok = true;
  out.body = std::move(parsers.full->get().body());
  co_return out;
}

Error body_too_large() {
  return Error(std::string(body_limit_message), ErrorKind::resource_exhausted).with_http_status(413);
}

Error body_unreadable() { return Error("failed to read the request body", ErrorKind::io); }

// Reads the rest of the request body, at most `limit` bytes, through one
// fixed buffer, handing each filled part to `sink`.
awaitable<Status> stream_body(Connection& c, beast::flat_buffer& buffer, Parsers& parsers, std::size_t limit,
                              BodySink sink) {
  switch (co_await start_body_read(c, parsers, limit)) {
    case BodyStart::complete:
      co_return Status{};
    case BodyStart::too_large:
      co_return fail(body_too_large());
    case BodyStart::already_read:
    case BodyStart::failed:
      co_return fail(body_unreadable());
    case BodyStart::ready:
      break;
  }
  auto& parser = parsers.streamed.emplace(std::move(parsers.head));
  parser.body_limit(limit);
  // One buffer for the whole body.
  const std::size_t size = body_buffer_size(parser, body_chunk_size);
  auto chunk = std::make_unique_for_overwrite<char[]>(size);
  ReleaseOnExit release{c};
  while (!parser.is_done()) {
    auto& body = parser.get().body();
    body.data = chunk.get();
    body.size = size;
    // Fills the chunk, or reads to the end of the body.
    while (!parser.is_done() && parser.get().body().size > 0) {
      c.hold_while_reading_body();
      auto [ec, n] = co_await bhttp::async_read_some(c.stream, buffer, parser, tuple_awaitable);
      if (ec == bhttp::error::need_buffer) break;  // the chunk is full
      if (ec == bhttp::error::body_limit) co_return fail(body_too_large());
      if (ec) co_return fail(body_unreadable());
    }
    const std::size_t filled = size - parser.get().body().size;
    if (filled == 0) continue;
    if (Status taken = sink(std::string_view(chunk.get(), filled)); !taken) co_return taken;
  }
  co_return Status{};
}

class ConnectionBodySource final : public BodySource {
 public:
  ConnectionBodySource(Connection& c, beast::flat_buffer& buffer, Parsers& parsers)
      : c_(c), buffer_(buffer), parsers_(parsers) {}

  awaitable<Result<std::string>> read(std::size_t limit) override {
    BodyRead r = co_await read_body_into_memory(c_, buffer_, parsers_, limit);
    if (r.too_large) co_return fail(body_too_large());
    if (!r.ok) co_return fail(body_unreadable());
    co_return std::move(r.body);
  }

  awaitable<Status> read_chunks(std::size_t limit, BodySink sink) override {
    co_return co_await stream_body(c_, buffer_, parsers_, limit, std::move(sink));
  }

 private:
  Connection& c_;
  beast::flat_buffer& buffer_;
  Parsers& parsers_;
};

// Watches the socket without reading it: readable with nothing to peek is
// the peer's end of stream (or a reset).
class ConnectionPeerSignal final : public PeerSignal {
 public:
  explicit ConnectionPeerSignal(Connection& c) : c_(c) {}

  // The wait ends without an exception when it is cancelled, as it is once
  // per request when the handler finishes first: a throw there would cost
  // every call an unwinding.
  awaitable<void> closed() override {
    auto& socket = c_.stream.socket();
    for (;;) {
      if (auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, tuple_awaitable); ec) co_return;
      char byte = 0;
      const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0) co_return;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return;
      if (n > 0) break;
    }
    // Bytes of a next request wait unread (a pipelining client), and the end
    // of stream stands behind them: watch for the hang-up itself.
    co_await hang_up(socket.native_handle());
  }

 private:
  // Completes once the peer has shut down its sending side or the connection
  // failed, whatever unread bytes come before: an epoll instance of its own
  // reports only that (EPOLLRDHUP, with EPOLLHUP and EPOLLERR), and the
  // runtime waits for it to become readable.
  static awaitable<void> hang_up(int fd) {
    const auto executor = co_await asio::this_coro::executor;
    const int watch_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (watch_fd < 0) {
      // Out of descriptors: the hang-up goes unseen, as if the peer stayed.
      log::warn("ostrel::http::server", "cannot watch a pipelining client for its hang-up",
                {{"error", Error::from_errno(errno).to_string()}});
      asio::steady_timer never(executor, asio::steady_timer::time_point::max());
      co_await never.async_wait(tuple_awaitable);
      co_return;
    }
    asio::posix::stream_descriptor watch(executor, watch_fd);
    epoll_event interest{};
    interest.events = EPOLLRDHUP;
    if (::epoll_ctl(watch_fd, EPOLL_CTL_ADD, fd, &interest) != 0) co_return;  // the socket is gone
    for (;;) {
      if (auto [ec] = co_await watch.async_wait(asio::posix::descriptor_base::wait_read, tuple_awaitable); ec)
        co_return;
      epoll_event ready{};
      if (::epoll_wait(watch_fd, &ready, 1, 0) > 0) co_return;
    }
  }

  Connection& c_;
};

void copy_headers(const Headers& from, bhttp::fields& to) {
  for (const auto& f : from.fields()) to.insert(f.name, f.value);
}

}  // namespace

// ---------------------------------------------------------------- server

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  asio::any_io_executor executor;
  Strand strand;  // the accept loop and the drain wait
  Router router;
  ServerOptions options;

  mutable std::mutex mutex;
  std::map<std::uint64_t, std::shared_ptr<Connection>> connections;
  std::uint64_t next_id = 1;
  bool stopping = false;
  bool http2_stopping = false;  // the HTTP/2 side's shutdown is running
  bool full = false;            // the accept loop waits for a connection to end
  SteadyClock::time_point deadline{};  // of the drain, on the runtime's time

  // Used on `strand`.
  std::optional<tcp::acceptor> acceptor;
  async::Timer wake;         // accept retry delay and drain wait
  asio::steady_timer room;   // never expires; cancelled when a connection ends at the cap

  Impl(asio::any_io_executor ex, Router r, ServerOptions o)
      : executor(ex),
        strand(asio::make_strand(ex)),
        router(std::move(r)),
        options(std::move(o)),
        wake(strand),
        room(strand, asio::steady_timer::time_point::max()) {}

  void stop() {
    std::vector<std::shared_ptr<Connection>> open;
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      stopping = true;
      deadline = async::now(executor) + options.drain_bound;
      for (auto& [id, c] : connections) open.push_back(c);
      if (options.http2) http2_stopping = true;
    }
    asio::post(strand, [self = shared_from_this()] {
      if (self->acceptor) {
        error_code ignored;
        self->acceptor->close(ignored);
      }
      self->wake.cancel();
      self->room.cancel();
    });
    for (auto& c : open) asio::post(c->strand, [c] { c->on_stop(); });
    if (options.http2) {
      // The gRPC library waits on the real clock.
      asio::co_spawn(executor, stop_http2(shared_from_this(), std::chrono::steady_clock::now() + options.drain_bound),
                     asio::detached);
    }
  }

  static awaitable<void> stop_http2(std::shared_ptr<Impl> self, std::chrono::steady_clock::time_point bound) {
    try {
      co_await self->options.http2->shutdown(bound);
    } catch (const std::exception&) {
    }
    {
      std::lock_guard lock(self->mutex);
      self->http2_stopping = false;
    }
    asio::post(self->strand, [self] { self->wake.cancel(); });
  }

  bool is_stopping() const {
    std::lock_guard lock(mutex);
    return stopping;
  }

  bool drained() const {
    std::lock_guard lock(mutex);
    return connections.empty() && !http2_stopping;
  }

  void connection_ended(std::uint64_t id) {
    bool notify;
    bool room_made;
    {
      std::lock_guard lock(mutex);
      connections.erase(id);
      notify = stopping;
      room_made = std::exchange(full, false);
    }
    if (notify) asio::post(strand, [self = shared_from_this()] { self->wake.cancel(); });
    if (room_made) asio::post(strand, [self = shared_from_this()] { self->room.cancel(); });
  }

  // Whether another connection may open now; if not, the next connection to
  // end says so (cancels `room`).
  bool has_room() {
    std::lock_guard lock(mutex);
    full = connections.size() >= options.limits.max_connections;
    return !full;
  }

  // Runs on `strand`.
  static awaitable<Status> serve(std::shared_ptr<Impl> self, TcpListener listener) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
      co_return fail(Error::io("inspect listener", errno));
    self->acceptor.emplace(self->strand);
    error_code ec;
    self->acceptor->assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listener.release(), ec);
    if (ec) co_return fail(Error::from_error_code(ec).context("adopt listener"));
    if (self->is_stopping()) self->acceptor->close(ec);

    co_await accept_loop(self);
    co_await drain(self);
    self->acceptor.reset();
    co_return Status{};
  }

  static awaitable<void> accept_loop(std::shared_ptr<Impl> self) {
    bool warned = false;  // of the cap, once until the count falls below it
    while (!self->is_stopping()) {
      if (!self->has_room()) {
        if (!warned) {
          log::warn(self->options.log_target, "connection limit reached; new connections wait",
                    {{"max_connections", self->options.limits.max_connections}});
          warned = true;
        }
        co_await self->room.async_wait(tuple_awaitable);
        continue;
      }
      warned = false;
      Strand conn_strand = asio::make_strand(self->executor);
      auto [ec, socket] = co_await self->acceptor->async_accept(conn_strand, tuple_awaitable);
      if (self->is_stopping()) break;
      if (ec) {
        if (concerns_only_the_connection(ec)) continue;
        log::error(self->options.log_target, "accept error: " + ec.message());
        self->wake.expires_after(self->options.accept_retry_delay);
        co_await self->wake.async_wait(tuple_awaitable);
        continue;
      }
      self->start_connection(conn_strand, std::move(socket));
    }
  }

  static awaitable<void> drain(std::shared_ptr<Impl> self) {
    auto deadline = [&] {
      std::lock_guard lock(self->mutex);
      return self->deadline;
    }();
    while (!self->drained() && async::now(self->executor) < deadline) {
      self->wake.expires_at(deadline);
      co_await self->wake.async_wait(tuple_awaitable);
    }
    if (self->drained()) co_return;

    std::vector<std::shared_ptr<Connection>> open;
    {
      std::lock_guard lock(self->mutex);
      for (auto& [id, c] : self->connections) open.push_back(c);
    }
    log::warn(self->options.log_target, "closing connections still open at the drain bound",
              {{"connections", open.size()}});
    for (auto& c : open) asio::post(c->strand, [c] { c->on_cut_off(); });
    auto grace = async::now(self->executor) + cut_off_grace;
    while (!self->drained() && async::now(self->executor) < grace) {
      self->wake.expires_at(grace);
      co_await self->wake.async_wait(tuple_awaitable);
    }
  }

  void start_connection(Strand conn_strand, tcp::socket socket) {
    error_code ec;
    auto remote = socket.remote_endpoint(ec);
    std::shared_ptr<Connection> c;
    bool stop_now;
    {
      std::lock_guard lock(mutex);
      c = std::make_shared<Connection>(next_id++, conn_strand, std::move(socket), options.limits);
      connections.emplace(c->id, c);
      stop_now = stopping;  // stop() ran after this connection was accepted
    }
    if (!ec) c->remote = format_endpoint(remote);
    asio::co_spawn(conn_strand, run_connection(shared_from_this(), c),
                   asio::bind_cancellation_slot(c->cancel.slot(), asio::detached));
    if (stop_now) asio::post(conn_strand, [c] { c->on_stop(); });
  }

  static awaitable<void> run_connection(std::shared_ptr<Impl> self, std::shared_ptr<Connection> c) {
    struct Ended {
      Impl* server;
      std::uint64_t id;
      ~Ended() { server->connection_ended(id); }
    } ended{self.get(), c->id};
    // The first request's head is due from the connection's opening, the
    // wait for its first byte (and for the HTTP/2 preface) included.
    c->hold_until(Awaiting::head, c->now() + c->limits.head_timeout);
    try {
      if (self->options.http2) {
        bool h2 = co_await opens_with_http2_preface(*c);
        if (c->stopping || c->timed_out || !c->stream.socket().is_open()) co_return;
        if (h2) {
          c->release();
          error_code ec;
          int fd = c->stream.socket().release(ec);
          if (!ec) self->options.http2->adopt(fd);
          co_return;
        }
      }
      co_await serve_http1(self, c);
    } catch (const std::exception&) {
      // Cancelled at the drain bound, or the connection failed.
    }
    error_code ignored;
    c->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    c->stream.socket().close(ignored);
  }

  // Peeks at the first bytes without consuming them.
  static awaitable<bool> opens_with_http2_preface(Connection& c) {
    char peek[http2_preface.size()];
    while (true) {
      if (c.stopping) co_return false;
      co_await c.wait_readable_unless_stopped();
      if (c.stopping) co_return false;
      ssize_t n = ::recv(c.stream.socket().native_handle(), peek, sizeof peek, MSG_PEEK);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n <= 0) co_return false;  // closed before a byte: serve_http1 sees the end
      auto seen = static_cast<std::size_t>(n);
      if (std::memcmp(peek, http2_preface.data(), seen) != 0) co_return false;
      if (seen == http2_preface.size()) co_return true;
      // A prefix of the preface so far: wait for the rest to arrive.
      asio::steady_timer pause(c.strand, std::chrono::milliseconds(5));
      co_await (pause.async_wait(tuple_awaitable) || c.stop_timer.async_wait(tuple_awaitable));
    }
  }

  static awaitable<void> serve_http1(std::shared_ptr<Impl> self, std::shared_ptr<Connection> c) {
    beast::flat_buffer buffer;
    for (bool first = true;; first = false) {
      if (buffer.size() == 0) {
        // Idle between requests: a stop closes the connection now.
        if (c->stopping) co_return;
        if (!first) c->hold_until(Awaiting::next_request, c->now() + c->limits.keep_alive_timeout);
        co_await c->wait_readable_unless_stopped();
        if (c->stopping || c->timed_out) co_return;
      }
      if (!first) c->hold_until(Awaiting::head, c->now() + c->limits.head_timeout);
      Parsers parsers;
      parsers.head.header_limit(static_cast<std::uint32_t>(self->options.header_limit));
      parsers.head.body_limit(std::numeric_limits<std::uint64_t>::max());
      auto [ec, n] = co_await bhttp::async_read_header(c->stream, buffer, parsers.head, tuple_awaitable);
      c->release();
      // A deadline that fired as the head completed still ends the connection.
      if (c->timed_out) co_return;
      if (ec) {
        if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
            ec == asio::error::operation_aborted || ec == asio::error::connection_reset)
          co_return;
        int status = ec == bhttp::error::header_limit ? 431 : 400;
        co_await write_simple(*c, status, 11, false);
        co_return;
      }
      bool keep = co_await handle_request(self, c, buffer, parsers);
      if (!keep) co_return;
    }
  }

  static awaitable<void> write_simple(Connection& c, int status, unsigned version, bool keep_alive) {
    bhttp::response<bhttp::string_body> res;
    res.version(version);
    res.result(static_cast<unsigned>(status));
    res.keep_alive(keep_alive);
    res.prepare_payload();
    co_await write_response(c, res);
  }

  // Writes a whole response, held to the write idle deadline: a client that
  // stops reading loses the connection (and the response its memory).
  static awaitable<error_code> write_response(Connection& c, bhttp::response<bhttp::string_body>& res) {
    bhttp::response_serializer<bhttp::string_body> serializer(res);
    c.hold_while_writing();
    ReleaseOnExit release{c};
    error_code ec;
    while (!serializer.is_done()) {
      std::size_t n = 0;
      std::tie(ec, n) = co_await bhttp::async_write_some(c.stream, serializer, tuple_awaitable);
      if (ec) break;
      c.wrote_some();
    }
    co_return ec;
  }

  // Answers one request; whether the connection stays open for another.
  static awaitable<bool> handle_request(std::shared_ptr<Impl> self, std::shared_ptr<Connection> c,
                                        beast::flat_buffer& buffer, Parsers& parsers) {
    const auto started = std::chrono::steady_clock::now();
    const auto& head = parsers.head.get();
    Request req;
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    for (const auto& f : head) req.headers.add(std::string(f.name_string()), std::string(f.value()));
    req.remote_address = c->remote;
    const unsigned version = head.version();
    const bool client_keep_alive = head.keep_alive();
    const bool is_head = head.method() == bhttp::verb::head;

    Router::Match m = self->router.match(req.method, req.path);
    // The handler takes the request: the log keeps its own copies.
    std::string logged_method;
    std::string logged_path;
    if (self->options.on_request) {
      logged_method = req.method;
      logged_path = req.path;
    }
    Response res;
    bool can_reuse = client_keep_alive;
    if (m.outcome == Router::Match::Outcome::found) {
      req.params = std::move(m.params);
      req.body_limit = m.options.body_limit;
      bool refused = false;
      if (!m.options.defer_body) {
        BodyRead body = co_await read_body_into_memory(*c, buffer, parsers, m.options.body_limit);
        if (body.too_large) {
          res = Response::text(413, std::string(body_limit_message));
          refused = true;
        } else if (!body.ok) {
          co_return false;
        } else {
          req.body = std::move(body.body);
        }
      } else if (!parsers.head.is_done()) {
        req.body_source = std::make_shared<ConnectionBodySource>(*c, buffer, parsers);
      }
      req.peer = std::make_shared<ConnectionPeerSignal>(*c);
      if (!refused) {
        try {
          res = co_await (*m.handler)(std::move(req));
        } catch (const boost::system::system_error& e) {
          if (e.code() == asio::error::operation_aborted) throw;
          log::error(self->options.log_target, "request handler failed", {{"error", std::string(e.what())}});
          res = Response::empty(500);
        } catch (const std::exception& e) {
          log::error(self->options.log_target, "request handler failed", {{"error", std::string(e.what())}});
          res = Response::empty(500);
        }
      }
    } else if (m.outcome == Router::Match::Outcome::method_not_allowed) {
      res = Response::empty(405);
      res.headers.set("allow", m.allow);
    } else if (m.outcome == Router::Match::Outcome::bad_path) {
      res = Response::text(400, m.error);
    } else {
      res = Response::empty(404);
    }
    // A body left unread cannot be skipped safely: close after answering.
    if (!parsers.body_done()) can_reuse = false;
    // An upgrade is taken only as a 101 after the whole request.
    if (res.websocket && !(res.status == 101 && parsers.body_done())) res = Response::empty(400);
    if (self->options.on_request) {
      self->options.on_request(RequestRecord{logged_method, logged_path, res.status,
                                             std::chrono::steady_clock::now() - started});
    }

    if (c->timed_out) co_return false;  // the body's deadline passed while the handler read it
    if (res.websocket) {
      bhttp::request<bhttp::empty_body> upgrade_request;
      upgrade_request.base() = parsers.header();
      c->websocket = std::make_shared<WebSocket::Impl>(std::move(c->stream));
      if (c->stopping) c->websocket->stop();
      co_await WebSocket::Impl::serve(c->websocket, std::move(upgrade_request), std::move(res.websocket));
      co_return false;
    }

    if (res.stream) co_return co_await write_stream(*c, res, version, is_head);
    bool keep = can_reuse && !c->stopping;

    bhttp::response<bhttp::string_body> out;
    out.version(version);
    out.result(static_cast<unsigned>(res.status));
    copy_headers(res.headers, out.base());
    out.body() = std::move(res.body);
    out.prepare_payload();
    if (is_head) out.body().clear();
    out.keep_alive(keep);
    // Tells the client how long an idle connection stays open, so it lets
    // go of it before the deadline does.
    if (keep) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(c->limits.keep_alive_timeout);
      out.set(bhttp::field::keep_alive, "timeout=" + std::to_string(seconds.count()));
    }
    if (co_await write_response(*c, out)) co_return false;
    co_return keep && !c->stopping;
  }

  // Streams the body, one chunk per item, until it ends, the server stops or
  // the client goes away; then drops the body (which its producer hears) and
  // closes the connection, which never serves another request.
  static awaitable<bool> write_stream(Connection& c, Response& res, unsigned version, bool is_head) {
    bhttp::response<bhttp::empty_body> out;
    out.version(version);
    out.result(static_cast<unsigned>(res.status));
    copy_headers(res.headers, out.base());
    out.set(bhttp::field::connection, "close");
    const bool chunked = version >= 11;
    if (chunked) out.chunked(true);
    bhttp::response_serializer<bhttp::empty_body> serializer(out);
    auto [ec, n] = co_await bhttp::async_write_header(c.stream, serializer, tuple_awaitable);
    if (ec || is_head) co_return false;
    bool peer_left = false;
    while (!c.stopping) {
      auto next =
          co_await (res.stream->next() || c.stop_timer.async_wait(tuple_awaitable) || peer_gone(c.stream.socket()));
      if (next.index() == 2) peer_left = true;
      if (next.index() != 0 || c.stopping) break;
      auto& chunk = std::get<0>(next);
      if (!chunk) break;
      if (chunk->empty()) continue;
      error_code wec;
      if (chunked)
        std::tie(wec, n) =
            co_await asio::async_write(c.stream, bhttp::make_chunk(asio::buffer(*chunk)), tuple_awaitable);
      else
        std::tie(wec, n) = co_await asio::async_write(c.stream, asio::buffer(*chunk), tuple_awaitable);
      if (wec) {
        peer_left = true;
        break;
      }
    }
    res.stream.reset();  // tells a channel's producer the response has ended
    if (chunked && !peer_left) co_await asio::async_write(c.stream, bhttp::make_chunk_last(), tuple_awaitable);
    co_return false;
  }

  // Completes once the peer has closed its side (or the socket failed).
  // Bytes it sends after a streamed request are read and dropped: the
  // connection serves nothing more.
  static awaitable<void> peer_gone(tcp::socket& socket) {
    char dropped[512];
    while (true) {
      auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, tuple_awaitable);
      if (ec) co_return;
      const ssize_t n = ::recv(socket.native_handle(), dropped, sizeof dropped, MSG_DONTWAIT);
      if (n == 0) co_return;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return;
    }
  }
};

Server::Server(asio::any_io_executor executor, Router router, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(router), std::move(options))) {}

Server::~Server() { impl_->stop(); }

awaitable<Status> Server::serve(TcpListener listener) {
  co_return co_await asio::co_spawn(impl_->strand, Impl::serve(impl_, std::move(listener)),
                                    asio::use_awaitable);
}

namespace {
awaitable<void> stop_when(std::weak_ptr<Server::Impl> server, awaitable<void> signal,
                          std::shared_ptr<asio::cancellation_signal> /*keeps the slot alive*/) {
  co_await std::move(signal);
  if (auto s = server.lock()) s->stop();
}
}  // namespace

awaitable<Status> Server::serve_until(TcpListener listener, awaitable<void> stop_signal) {
  // The watch runs on a strand of its own, so it can be cancelled from here
  // once serving ended for another reason.
  auto cancel = std::make_shared<asio::cancellation_signal>();
  auto watch = asio::make_strand(impl_->executor);
  auto slot = cancel->slot();
  asio::co_spawn(watch, stop_when(impl_, std::move(stop_signal), cancel),
                 asio::bind_cancellation_slot(slot, asio::detached));
  auto status = co_await serve(std::move(listener));
  asio::post(watch, [cancel] { cancel->emit(asio::cancellation_type::terminal); });
  co_return status;
}

void Server::stop() { impl_->stop(); }

std::size_t Server::open_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections.size();
}

}  // namespace ostrel::http
