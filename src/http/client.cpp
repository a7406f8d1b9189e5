/*
 * Sends HTTP/1.1 requests over pooled plain or TLS connections and returns responses whose bodies
 * are read on demand. A request passes through Impl::call, which follows redirects, to call_once,
 * which takes an idle connection or opens one, writes the request and reads the response head. The
 * response then owns the connection, and its destructor gives it back to the pool only if the body
 * was read to its end. One mutex guards the pool. Failures carry a kind that separates requests
 * the peer never got from those it may have acted on.
 */
#include "http/client.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <atomic>
#include <cctype>
#include <functional>
#include <charconv>
#include <limits>
#include <map>
#include <mutex>

#include "async/time.hpp"
#include "core/hex.hpp"
#include "http/message.hpp"
#include "http/tls.hpp"
#include "http/transport.hpp"

namespace ostrel::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// The buffer for read_chunk, which fills it before returning; read_available uses the smaller one
// below, since it returns after a single read.
constexpr std::size_t kReadChunk = 262144;
constexpr std::size_t kAvailableChunk = 65536;

// Folds only A to Z, whatever the locale, so bytes above 127 must match exactly.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_loopback(std::string_view host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(host), ec);
  return !ec && address.is_loopback();
}

// Without a '?' the find gives npos, and substr then takes the whole target.
std::string path_only(std::string_view target) {
  auto q = target.find('?');
  return std::string(target.substr(0, q));
}

// The statuses that tend to pass with time (408, 429, 500, 502, 503, 504) become unavailable.
// Anything not listed, such as 400 or 501, is other.
ErrorKind kind_for_status(int status) {
  switch (status) {
    case 401: return ErrorKind::unauthenticated;
    case 403: return ErrorKind::permission_denied;
    case 404: return ErrorKind::not_found;
    case 409:
    case 412: return ErrorKind::conflict;
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504: return ErrorKind::unavailable;
    default: return ErrorKind::other;
  }
}

}  // namespace

// ---- Origin ---------------------------------------------------------------

Result<Origin> Origin::parse(std::string_view text) {
  Origin origin;
  std::string_view rest;
  // The scheme is case-insensitive (RFC 3986 section 3.1).
  if (text.size() >= 8 && iequals_ascii(text.substr(0, 8), "https://")) {
    // The scheme sets the default port, which stays unless the text names one further down.
    origin.tls = true;
    origin.port = 443;
    rest = text.substr(8);
  } else if (text.size() >= 7 && iequals_ascii(text.substr(0, 7), "http://")) {
    origin.tls = false;
    origin.port = 80;
    rest = text.substr(7);
  } else {
    return fail("invalid URL origin \"" + std::string(text) + "\": scheme must be http or https",
                ErrorKind::invalid_input);
  }
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.find_first_of("/?#@ ") != std::string_view::npos || rest.empty())
    return fail("invalid URL origin \"" + std::string(text) + "\"", ErrorKind::invalid_input);
  std::string_view host = rest, port;
  // A bracketed IPv6 address holds colons itself, so the port is looked for only after the
  // bracket: "[::1]:8080" gives host "::1" and port "8080". The host is kept without brackets, and
  // to_string puts them back.
  if (rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return fail("invalid URL origin \"" + std::string(text) + "\"");
    host = rest.substr(1, close - 1);
    auto after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("invalid URL origin \"" + std::string(text) + "\"");
      port = after.substr(1);
    }
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty()) return fail("invalid URL origin \"" + std::string(text) + "\"", ErrorKind::invalid_input);
  origin.host = std::string(host);
  if (!port.empty()) {
    unsigned value = 0;
    // The number must use up the whole text: "80a" stops early and fails, as do "0" and "65536".
    // The range check has to come before the cast to 16 bits, which would wrap.
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || p != port.data() + port.size() || value == 0 || value > 65535)
      return fail("invalid URL origin \"" + std::string(text) + "\": bad port", ErrorKind::invalid_input);
    origin.port = static_cast<std::uint16_t>(value);
  }
  return origin;
}

std::string Origin::to_string() const {
  std::string out = tls ? "https://" : "http://";
  if (host.find(':') != std::string::npos)
    out += "[" + host + "]";
  else
    out += host;
  if (port != (tls ? 443 : 80)) out += ":" + std::to_string(port);
  return out;
}

// The query is cut from the message because it can carry values that do not belong in logs. The
// status is kept on the error as well as in its text.
Error status_error(std::string_view method, const Origin& origin, std::string_view target, int status) {
  return Error(std::string(method) + " " + origin.to_string() + path_only(target) + " answered HTTP " +
                   std::to_string(status),
               kind_for_status(status))
      .with_upstream_status(status);
}

ClientFailure status_failure(std::string_view method, const Origin& origin, std::string_view target, int status) {
  return ClientFailure{FailureKind::status, status_error(method, origin, target, status)};
}

std::string_view to_string(FailureKind kind) {
  switch (kind) {
    case FailureKind::refused: return "refused";
    case FailureKind::not_connected: return "not connected";
    case FailureKind::after_connect: return "failed after connecting";
    case FailureKind::status: return "error status";
  }
  // Reached only by a value outside the enumerators.
  return "unknown";
}

// With no overall timeout, default_deadline gives no deadline, so a long response may run on;
// connect still bounds resolving, connecting and the TLS handshake to 5 seconds together. With
// resending off, a request goes out again only if the peer acknowledged none of its bytes.
ClientOptions ClientOptions::for_hosts() {
  ClientOptions options;
  options.overall_timeout = false;
  options.connect_timeout = std::chrono::seconds(5);
  options.allow_plain_http_anywhere = true;
  options.resend_on_stale_connection = false;
  return options;
}

// ---- encoding -------------------------------------------------------------

std::string form_urlencode(std::string_view text) {
  std::string out;
  // The worst case is every byte becoming three characters, so the string never grows again.
  out.reserve(text.size() * 3);
  // Read as unsigned, so that a byte above 127 does not turn negative before it is written as hex:
  // "a b&c" becomes "a+b%26c", and the byte 0xE9 becomes "%E9".
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      append_hex(out, c, HexCase::upper);
    }
  }
  return out;
}

std::string form_body(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Testing the output for emptiness is enough to place the separators, since every pair writes
    // at least its '='. The pairs (a, 1) and (b c, 2) give "a=1&b+c=2".
    if (!out.empty()) out.push_back('&');
    out += form_urlencode(name);
    out.push_back('=');
    out += form_urlencode(value);
  }
  return out;
}

// Differs from form_urlencode in three characters: a space becomes "%20" and not '+', '*' is
// escaped, and '~' is kept. A '/' is escaped too, so pass single path segments or query values,
// not whole paths.
std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      append_hex(out, c, HexCase::upper);
    }
  }
  return out;
}

// ---- connections ------------------------------------------------------------

namespace {

// The bytes of this connection the peer has acknowledged (TCP_INFO's
// tcpi_bytes_acked, the connection's SYN counted), or nullopt where the
// kernel does not report it. Bytes the peer's kernel has not acknowledged
// were never in its receive buffer: its application cannot have read them.
std::optional<std::uint64_t> bytes_acknowledged(int fd) {
  // The head of the kernel's struct tcp_info up to tcpi_bytes_acked (the
  // C library's copy of the struct stops before it); the layout only grows.
  struct Head {
    std::uint8_t bytes[8];
    std::uint32_t words[24];
    std::uint64_t pacing_rate;
    std::uint64_t max_pacing_rate;
    std::uint64_t bytes_acked;
  } info{};
  // 8 bytes, then 24 words of 4 bytes (96), then two 8-byte rates: 8 + 96 + 16 = 120. The
  // assertion stops the build if padding ever moves the field.
  static_assert(offsetof(Head, bytes_acked) == 120);
  socklen_t length = sizeof info;
  // The kernel sets length to what it filled in. Less than the full 128 bytes means it does not
  // report the field, and the zero left there must not be taken for a count.
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 || length < sizeof info) return std::nullopt;
  return info.bytes_acked;
}

// The seconds of a "Keep-Alive: timeout=N" header value, if it names any.
std::optional<std::uint64_t> keep_alive_timeout(std::string_view value) {
  // Goes through the comma-separated parts: in "max=100, timeout=5" the first part does not match,
  // and the second gives 5 once its leading space is gone.
  for (std::size_t at = 0; at < value.size();) {
    std::size_t end = value.find(',', at);
    if (end == std::string_view::npos) end = value.size();
    std::string_view part = value.substr(at, end - at);
    // Set before any continue, so that a skipped part still moves the loop on; after the last part
    // it lies past the end and the loop stops.
    at = end + 1;
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    constexpr std::string_view name = "timeout=";
    if (part.size() <= name.size() || !iequals_ascii(part.substr(0, name.size()), name)) continue;
    part.remove_prefix(name.size());
    std::uint64_t seconds = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), seconds);
    // A number that overflows, or is followed by anything but a space, is passed over and the
    // search goes on with the next part.
    if (ec == std::errc() && (p == part.data() + part.size() || *p == ' ')) return seconds;
  }
  return std::nullopt;
}

// One connection with its read buffer. The two stay together because a read may bring bytes beyond
// the part being parsed, and the next read has to begin with them.
struct Conn {
  Conn(Origin origin, Transport stream, std::chrono::milliseconds max_idle)
      : origin(std::move(origin)), stream(std::move(stream)), max_idle(max_idle) {}

  Origin origin;
  Transport stream;  // plain or TLS
  beast::flat_buffer buffer;
  // Set by take_idle. Only a connection that came from the pool can have gone stale, so call_once
  // resends only when this is true.
  bool reused = false;
  // How long it may sit idle and still be reused, and since when it has.
  std::chrono::milliseconds max_idle;
  async::SteadyClock::time_point idle_since{};

  beast::tcp_stream& lowest() { return stream.tcp(); }
  async::SteadyClock::time_point now() { return async::now(lowest().get_executor()); }

  // A response announced how long the peer keeps the connection idle: half
  // of that, where it is shorter than the client's own bound.
  void heed_keep_alive(std::string_view header) {
    if (std::optional<std::uint64_t> seconds = keep_alive_timeout(header)) {
      // Half of N seconds is N * 500 ms, so "timeout=5" allows 2500 ms. The cap of 86400 seconds
      // keeps the product from overflowing. A timeout of 0 gives a bound of 0, and the connection
      // is then retired at the next look at its list.
      const auto half = std::chrono::milliseconds(std::min<std::uint64_t>(*seconds, 86400) * 500);
      max_idle = std::min(max_idle, half);
    }
  }

  // An idle connection is fit for reuse when nothing is readable on it: a
  // readable socket means the peer closed it or sent bytes nobody asked for.
  bool alive() {
    // Bytes left over from the last response would be parsed as the start of the next one.
    if (buffer.size() != 0) return false;
    // Bytes the TLS layer has already decrypted no longer show on the socket, so the poll below
    // would miss them.
    if (ssl_st* tls = stream.tls_handle(); tls && SSL_pending(tls) > 0) return false;
    auto& socket = lowest().socket();
    if (!socket.is_open()) return false;
    pollfd pfd{socket.native_handle(), POLLIN, 0};
    // A zero timeout makes this a look without waiting. A result of 1 (data, end of stream or a
    // hang-up) and a result of -1 (the poll failed) both count as unfit.
    int n = ::poll(&pfd, 1, 0);
    return n == 0;
  }
};

}  // namespace

// The state shared by the client and its responses. It is held by shared_ptr because a response
// may outlive the client object and still has to give its connection back.
struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
  ClientOptions options;
  std::shared_ptr<ssl::context> tls;
  mutable std::mutex mu;
  // Keyed by Origin::to_string. Each list is in order of return, the latest at the back.
  std::map<std::string, std::vector<std::unique_ptr<Conn>>> idle;  // GUARDED_BY(mu)
  std::atomic<std::size_t> opened{0};

  Clock::time_point default_deadline() const;
  // One call, following redirects as the options say.
  asio::awaitable<ClientResult<ClientResponse>> call(ClientRequest request, Clock::time_point deadline);
  // One exchange, no redirect followed.
  asio::awaitable<ClientResult<ClientResponse>> call_once(ClientRequest request, Clock::time_point deadline);

  // Returns null when nothing fit is left, and the caller then connects. The connection leaves the
  // list before it is tested, so no other call can get it, and one that fails the test is closed
  // as conn goes out of scope.
  std::unique_ptr<Conn> take_idle(const Origin& origin) {
    std::lock_guard lock(mu);
    auto it = idle.find(origin.to_string());
    if (it == idle.end()) return nullptr;
    auto& list = it->second;
    retire_expired(list);
    while (!list.empty()) {
      // The latest returned is taken first: it has been idle for the shortest time and is the
      // least likely to have been closed by the peer.
      auto conn = std::move(list.back());
      list.pop_back();
      if (conn->alive()) {
        conn->reused = true;
        return conn;
      }
    }
    return nullptr;
  }

  void give_back(std::unique_ptr<Conn> conn) {
    // The idle time has to be stamped before the connection enters the list, because
    // retire_expired measures from it.
    conn->idle_since = conn->now();
    std::lock_guard lock(mu);
    auto& list = idle[conn->origin.to_string()];
    retire_expired(list);
    // With the list full, the connection stays in the parameter and is closed when the function
    // returns.
    if (list.size() < options.max_idle_per_origin) list.push_back(std::move(conn));
  }

  // Closes the connections of `list` idle for longer than they may be.
  static void retire_expired(std::vector<std::unique_ptr<Conn>>& list) {
    std::erase_if(list, [](const std::unique_ptr<Conn>& conn) {
      // The comparison includes equality, so a max_idle of zero retires a connection at once.
      return conn->now() - conn->idle_since >= conn->max_idle;
    });
  }
};

// What an open response needs to go on reading. It owns the connection exclusively; a null conn
// means that a failure dropped it or that it went back to the pool.
struct ClientResponse::Impl {
  std::shared_ptr<HttpClient::Impl> client;
  std::unique_ptr<Conn> conn;
  std::unique_ptr<bhttp::response_parser<bhttp::buffer_body>> parser;
  Clock::time_point deadline;
  std::string what;  // "GET https://host/path", for errors
  // True once the body is known to have ended. The destructor pools the connection only then,
  // since unread body bytes would spoil the next exchange.
  bool done = false;
};

namespace {

// Clock::time_point::max() stands for "no deadline".
constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

void expire_at(beast::tcp_stream& stream, Clock::time_point deadline) {
  if (deadline == kNoDeadline)
    stream.expires_never();
  else
    stream.expires_at(deadline);
}

// Compares before adding, so that a huge timeout such as milliseconds::max() becomes "no deadline"
// and does not overflow into a time in the past.
Clock::time_point deadline_after(std::chrono::milliseconds timeout) {
  const auto now = Clock::now();
  if (timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(kNoDeadline - now)) return kNoDeadline;
  return now + timeout;
}

// For failures where the peer never had the request, so a caller can send it again, or elsewhere,
// without it being carried out twice.
ClientFailure not_connected(Error error) { return ClientFailure{FailureKind::not_connected, std::move(error)}; }

// A timeout gets its own kind and leaves out the stage; other failures name the stage and count as
// unavailable.
Error transport_error(const std::string& what, const beast::error_code& ec, std::string_view stage) {
  if (ec == beast::error::timeout) return Error(what + ": timed out", ErrorKind::timed_out);
  return Error(what + ": " + std::string(stage) + ": " + ec.message(), ErrorKind::unavailable);
}

// Writes the request; its body is `first` then `more`, each sent as it is.
// The head (its Content-Length counts every piece) and the pieces go in one
// gather write: the peer gets the request in as few segments as the socket
// allows, and the pieces are never copied.
asio::awaitable<beast::error_code> write_request(Transport& stream, const bhttp::request<bhttp::empty_body>& req,
                                                 const std::optional<payload::Bytes>& first,
                                                 const std::vector<payload::Bytes>& more) {
  const bhttp::fields::writer head_writer(req, req.version(), req.method());
  // The head is flattened into one string so that it takes a single buffer. The buffers only point
  // at it and at the pieces, so all of them have to stay in place until the write has finished.
  const std::string head = beast::buffers_to_string(head_writer.get());
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(2 + more.size());
  buffers.emplace_back(head.data(), head.size());
  if (first) buffers.emplace_back(first->data(), first->size());
  for (const payload::Bytes& piece : more) buffers.emplace_back(piece.data(), piece.size());
  // As much as the socket takes per write: the default condition would cap
  // each at 64 KiB, which multiplies the calls for a large body and lets a
  // peer that answers early (a 413 on the head) close under the rest.
  auto whole = [](const beast::error_code& error, std::size_t) -> std::size_t {
    // The return value is the most the next write may take. Zero ends the operation, which is
    // wanted only after an error; async_write stops by itself when the buffers are used up.
    return error ? 0 : std::numeric_limits<std::size_t>::max();
  };
  beast::error_code ec;
  co_await asio::async_write(stream, buffers, whole, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// Body bytes that arrive with the head stay in buffer, so the body has to be read through the same
// buffer and parser.
asio::awaitable<beast::error_code> read_head(Transport& stream, beast::flat_buffer& buffer,
                                              bhttp::response_parser<bhttp::buffer_body>& parser) {
  beast::error_code ec;
  co_await bhttp::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// Reads body bytes into the parser's buffer: until it is full (or the body
// ends), or, with `available`, whatever one read brings.
asio::awaitable<beast::error_code> read_some_body(Transport& stream, beast::flat_buffer& buffer,
                                                   bhttp::response_parser<bhttp::buffer_body>& parser,
                                                   bool available) {
  beast::error_code ec;
  if (available)
    co_await bhttp::async_read_some(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  else
    co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// Every failure here is one before anything was sent.
asio::awaitable<ClientResult<std::unique_ptr<Conn>>> connect(std::shared_ptr<HttpClient::Impl> client,
                                                             Origin origin, Clock::time_point deadline,
                                                             std::string what) {
  // One deadline covers resolving, connecting and the handshake together. The shorter of the two
  // wins: with 30 seconds left for the call and a connect timeout of 5, all three steps share 5
  // seconds.
  if (client->options.connect_timeout) deadline = std::min(deadline, deadline_after(*client->options.connect_timeout));
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  // The resolver has no timeout of its own, so a timer cancels it. Without a deadline the timer is
  // set to the clock's maximum and does not fire in practice.
  asio::steady_timer guard(ex, deadline);
  bool expired = false;
  guard.async_wait([&](boost::system::error_code ec) {
    // A cancelled wait arrives here with an error and must not count as a timeout.
    if (!ec) {
      expired = true;
      resolver.cancel();
    }
  });
  beast::error_code ec;
  auto endpoints = co_await resolver.async_resolve(origin.host, std::to_string(origin.port),
                                                    asio::redirect_error(asio::use_awaitable, ec));
  guard.cancel();
  // Tested before ec: the timer's cancel makes the resolver report an aborted operation, which
  // would hide that time ran out.
  if (expired) co_return std::unexpected(not_connected(Error(what + ": timed out", ErrorKind::timed_out)));
  if (ec) co_return std::unexpected(not_connected(transport_error(what, ec, "resolve " + origin.host)));

  auto conn = std::make_unique<Conn>(
      origin, origin.tls ? Transport::tls(ex, *client->tls) : Transport::plain(beast::tcp_stream(ex)),
      client->options.max_idle);
  if (origin.tls) {
    // Has to come before the handshake, which is where the peer's certificate is checked. A
    // configured server_name takes the place of the host, for a peer reached by an address or name
    // its certificate does not carry.
    auto expected = tls::expect_peer(conn->stream.tls_handle(), client->options.server_name.value_or(origin.host));
    if (!expected) co_return std::unexpected(not_connected(std::move(expected).error()));
  }
  auto& lowest = conn->lowest();
  // The stream's own timer takes over from guard here and covers both the connect and the
  // handshake.
  expire_at(lowest, deadline);
  co_await lowest.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(not_connected(transport_error(what, ec, "connect")));
  beast::error_code nodelay_ec;
  // Small writes then go out without waiting for earlier ones to be acknowledged. A failure costs
  // only speed, so its error is dropped.
  lowest.socket().set_option(tcp::no_delay(true), nodelay_ec);
  if (origin.tls) {
    ec = co_await conn->stream.tls_handshake();
    if (ec) {
      // When certificate checking gives a reason it is reported in place of ec's message, which
      // says less. A timeout is reported as such whatever the reason.
      std::string reason = tls::verify_failure(conn->stream.tls_handle());
      if (ec == beast::error::timeout) co_return std::unexpected(not_connected(transport_error(what, ec, "TLS handshake")));
      co_return std::unexpected(not_connected(Error(what + ": TLS handshake: " + (reason.empty() ? ec.message() : reason),
                                                    ErrorKind::unavailable)));
    }
  }
  // Counted only after the handshake, so failed attempts do not show in connections_opened. It is
  // a plain tally that orders nothing else, which is why relaxed is enough.
  client->opened.fetch_add(1, std::memory_order_relaxed);
  co_return conn;
}

}  // namespace

// ---- HttpClient ---------------------------------------------------------------

HttpClient::HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>> HttpClient::create(ClientOptions options) {
  auto impl = std::make_shared<Impl>();
  // Both or neither: the test is true exactly when one of the two is present.
  if (options.client_certificate_pem.has_value() != options.client_key_pem.has_value())
    return fail("a client certificate needs its key, and a client key its certificate", ErrorKind::invalid_input);
  std::optional<tls::ClientIdentity> identity;
  if (options.client_certificate_pem)
    identity = tls::ClientIdentity{*options.client_certificate_pem, *options.client_key_pem};
  // Reads the options, so it has to come before they are moved into impl on the next line.
  impl->tls = TRY(tls::client_context(options.trust_pem, identity));
  impl->options = std::move(options);
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

const ClientOptions& HttpClient::options() const { return impl_->options; }

// Also counts connections idle for too long, as those are retired only when a call takes from
// their origin's list or gives back to it.
std::size_t HttpClient::idle_connections() const {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  for (auto& [_, list] : impl_->idle) n += list.size();
  return n;
}

std::size_t HttpClient::connections_opened() const { return impl_->opened.load(); }


namespace {

// Drops the FailureKind for callers of start, who see only the error.
Result<ClientResponse> plain(ClientResult<ClientResponse> result) {
  if (!result) return fail(std::move(result.error().error));
  return std::move(*result);
}

}  // namespace

asio::awaitable<Result<ClientResponse>> HttpClient::start(ClientRequest request) const {
  co_return plain(co_await impl_->call(std::move(request), impl_->default_deadline()));
}

asio::awaitable<Result<ClientResponse>> HttpClient::start(ClientRequest request,
                                                          std::chrono::milliseconds timeout) const {
  co_return plain(co_await impl_->call(std::move(request), deadline_after(timeout)));
}

asio::awaitable<ClientResult<ClientResponse>> HttpClient::call(ClientRequest request) const {
  // Not a coroutine: the deadline is fixed when this is called, even if the result is awaited
  // later. In start it is fixed once the coroutine runs.
  return impl_->call(std::move(request), impl_->default_deadline());
}

asio::awaitable<ClientResult<BufferedResponse>> HttpClient::exchange(ClientRequest request) const {
  auto started = co_await call(std::move(request));
  if (!started) co_return std::unexpected(std::move(started).error());
  BufferedResponse out;
  out.status = started->status();
  for (const auto& field : started->headers()) out.headers.emplace_back(field.first, field.second);
  auto body = co_await started->read_body();
  // The head has arrived by now, so a failure in the body is one after connecting, and the peer
  // may have carried the request out.
  if (!body) co_return std::unexpected(ClientFailure{FailureKind::after_connect, std::move(body).error()});
  out.body = std::move(*body);
  co_return out;
}

Clock::time_point HttpClient::Impl::default_deadline() const {
  return options.overall_timeout ? deadline_after(options.timeout) : kNoDeadline;
}

// ---- redirects ---------------------------------------------------------------

namespace {

namespace urls = boost::urls;

// One exchange of the client, without redirects.
using Exchange = std::function<asio::awaitable<ClientResult<ClientResponse>>(ClientRequest)>;

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  // The character is taken as unsigned because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Other 3xx answers, such as 300 and 304, go to the caller as ordinary responses.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "METHOD origin/path" of a request, for errors: no query, no credentials.
std::string describe(const ClientRequest& request) {
  const std::string_view target = request.target;
  return request.method + " " + request.origin.to_string() + std::string(target.substr(0, target.find('?')));
}

struct Hop {
  Origin origin;
  std::string target;
};

// The Location resolved against the request that got it: its origin and its
// target (path and query; the fragment is not sent). User information in the
// Location is not sent either.
std::optional<Hop> resolve_location(const ClientRequest& request, std::string_view location) {
  const std::string current = request.origin.to_string() + request.target;
  auto base = urls::parse_uri(current);
  auto reference = urls::parse_uri_reference(location);
  if (!base || !reference) return std::nullopt;
  urls::url resolved;
  if (!urls::resolve(*base, *reference, resolved)) return std::nullopt;
  const std::string scheme = lower_ascii(resolved.scheme());
  // Resolving also accepts schemes this client cannot speak and URLs without a host; both are
  // refused here.
  if ((scheme != "http" && scheme != "https") || !resolved.has_authority() || resolved.encoded_host().empty())
    return std::nullopt;
  // Rebuilt from scheme, host and port alone, which leaves user information behind. Origin::parse
  // then applies the same checks as for an origin given by a caller.
  std::string origin_text = scheme + "://" + lower_ascii(resolved.encoded_host());
  if (resolved.has_port() && !resolved.port().empty()) origin_text += ":" + std::string(resolved.port());
  auto origin = Origin::parse(origin_text);
  if (!origin) return std::nullopt;
  Hop hop{std::move(*origin), std::string(resolved.encoded_path())};
  if (hop.target.empty()) hop.target = "/";
  if (resolved.has_query()) hop.target += "?" + std::string(resolved.encoded_query());
  return hop;
}

bool names_any(std::string_view name, std::initializer_list<std::string_view> names) {
  // Only the header's name is folded, so the names to compare with must be given in lower case.
  const std::string folded = lower_ascii(name);
  return std::ranges::find(names, std::string_view(folded)) != names.end();
}

// The request repeated for the redirect `status` to `hop`.
ClientRequest redirected(ClientRequest request, int status, Hop hop) {
  // 303 turns every method but HEAD into GET, while 301 and 302 do so only for POST. A PUT
  // answered with 302 stays a PUT with its body, and 307 and 308 change nothing.
  const bool to_get =
      status == 303 ? request.method != "HEAD" : (status == 301 || status == 302) && request.method == "POST";
  if (to_get) {
    request.method = "GET";
    request.body.reset();
    request.more_body.clear();
    // These headers describe the body that was just dropped; a leftover Content-Length would make
    // the peer wait for bytes that never come.
    std::erase_if(request.headers, [](const auto& header) {
      return names_any(header.first,
                       {"content-type", "content-length", "content-encoding", "transfer-encoding"});
    });
  }
  // Credentials were meant for the first origin, so none follow to another. They are removed from
  // the request itself, so a later hop back to the first origin goes without them too.
  if (!(hop.origin == request.origin)) {
    request.secret_headers.clear();
    std::erase_if(request.headers, [](const auto& header) {
      return names_any(header.first, {"authorization", "proxy-authorization", "cookie"});
    });
  }
  request.origin = std::move(hop.origin);
  request.target = std::move(hop.target);
  return request;
}

// Runs `request` through `once`, following at most `max` redirects.
asio::awaitable<ClientResult<ClientResponse>> follow_redirects(ClientRequest request, std::size_t max,
                                                               Exchange once) {
  for (std::size_t followed = 0;; ++followed) {
    // The request is kept for a redirect; its body is shared, not copied.
    auto response = co_await once(request);
    // Failures and final answers end the loop here, and so does a redirect without a Location just
    // below, as there is nowhere to go.
    if (!response || !is_redirect(response->status())) co_return response;
    const std::optional<std::string> location = response->header("location");
    if (!location) co_return response;
    // With max = 3, three redirects are followed and a fourth is an error, so once runs at most
    // four times.
    if (followed == max) {
      co_return std::unexpected(
          ClientFailure{FailureKind::after_connect, Error(describe(request) + ": too many redirects")});
    }
    std::optional<Hop> hop = resolve_location(request, *location);
    if (!hop) {
      co_return std::unexpected(ClientFailure{
          FailureKind::after_connect,
          Error(describe(request) + ": redirect to an unsupported location", ErrorKind::invalid_input)});
    }
    // The redirect's response is destroyed at the end of this round. If its body had already
    // ended, its connection returns to the pool and the next hop can use it; otherwise the
    // connection is closed.
    request = redirected(std::move(request), response->status(), std::move(*hop));
  }
}

}  // namespace

asio::awaitable<ClientResult<ClientResponse>> HttpClient::Impl::call(ClientRequest request,
                                                                     Clock::time_point deadline) {
  // With redirects off, a 3xx answer reaches the caller as it came.
  if (options.redirects.max == 0) co_return co_await call_once(std::move(request), deadline);
  // Held by the function below, so the state lives as long as hops may still be made. The deadline
  // is captured once and is a point in time, so all hops share it and do not each get a fresh
  // timeout.
  std::shared_ptr<Impl> self = shared_from_this();
  // (A named function object: g++ 12 destroys a temporary argument of a
  // co_await expression twice.)
  Exchange once = [self, deadline](ClientRequest hop) { return self->call_once(std::move(hop), deadline); };
  co_return co_await follow_redirects(std::move(request), options.redirects.max, std::move(once));
}

asio::awaitable<ClientResult<ClientResponse>> HttpClient::Impl::call_once(ClientRequest request,
                                                                          Clock::time_point deadline) {
  // Keeps the pool and the options alive while this coroutine is suspended, and is later passed on
  // to the response.
  auto client = shared_from_this();
  const Origin& origin = request.origin;
  // The text that opens every error of this call; like status_error it leaves out the query, and
  // it holds no header values.
  std::string what = request.method + " " + origin.to_string() + path_only(request.target);
  if (!origin.tls && !client->options.allow_plain_http_anywhere && !is_loopback(origin.host))
    co_return std::unexpected(ClientFailure{
        FailureKind::refused, Error(what + ": plain http is allowed only to loopback hosts", ErrorKind::invalid_input)});

  bhttp::request<bhttp::empty_body> req;
  auto verb = bhttp::string_to_verb(request.method);
  // The match is case-sensitive, so "get" is refused. This and the other refusals come before a
  // connection is taken or opened.
  if (verb == bhttp::verb::unknown)
    co_return std::unexpected(
        ClientFailure{FailureKind::refused, Error(what + ": unknown method", ErrorKind::invalid_input)});
  req.method(verb);
  req.target(request.target);
  req.version(11);
  {
    // An IPv6 host gets its brackets back, and a default port is left out: "[::1]:8080", but plain
    // "h" for https on 443.
    std::string host = origin.host.find(':') != std::string::npos ? "[" + origin.host + "]" : origin.host;
    if (origin.port != (origin.tls ? 443 : 80)) host += ":" + std::to_string(origin.port);
    req.set(bhttp::field::host, host);
  }
  req.set(bhttp::field::user_agent, "ostrel");
  // insert, unlike set, keeps repeated names as separate fields, so a caller can send the same
  // header twice.
  for (const auto& [name, value] : request.headers) req.insert(name, value);
  for (const auto& [name, value] : request.secret_headers) req.insert(name, value.reveal());
  if (request.body) {
    std::uint64_t length = request.body->size();
    for (const payload::Bytes& piece : request.more_body) length += piece.size();
    // set replaces any Content-Length among the caller's headers, so the value sent is the sum of
    // the pieces: a body of 10 bytes with pieces of 20 and 5 gives 35. An empty body that is
    // present sends 0.
    req.set(bhttp::field::content_length, std::to_string(length));
  } else if (!request.more_body.empty()) {
    co_return std::unexpected(
        ClientFailure{FailureKind::refused, Error(what + ": body pieces without a body", ErrorKind::invalid_input)});
  }
  req.keep_alive(true);
  const bool idempotent = verb == bhttp::verb::get || verb == bhttp::verb::head || verb == bhttp::verb::put ||
                          verb == bhttp::verb::delete_ || verb == bhttp::verb::options;
  const bool resend_if_received = client->options.resend_on_stale_connection && idempotent;

  // Runs at most twice: the first round may use a pooled connection, and the second, after a
  // resend, always opens a new one, since other idle connections may have gone stale in the same
  // way.
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Conn> conn = attempt == 0 ? client->take_idle(origin) : nullptr;
    if (!conn) {
      auto made = co_await connect(client, origin, deadline, what);
      if (!made) co_return std::unexpected(std::move(made).error());
      conn = std::move(*made);
    } else if (client->options.before_reuse) {
      client->options.before_reuse(conn->lowest().socket().native_handle());
    }
    // Replaces the expiry left on the stream, which is either the shorter connect timeout or the
    // deadline of an earlier call.
    expire_at(conn->lowest(), deadline);
    const int fd = conn->lowest().socket().native_handle();
    // Has to be read before the write, because the count runs over the connection's whole life. If
    // it is 501 here and still 501 after a failure, nothing of this request arrived; 900 would
    // mean that some of it did.
    const std::optional<std::uint64_t> acked_before = bytes_acknowledged(fd);
    // Each attempt serialises the request anew.
    beast::error_code ec = co_await write_request(conn->stream, req, request.body, request.more_body);
    auto parser = std::make_unique<bhttp::response_parser<bhttp::buffer_body>>();
    // Lifts Beast's default bound on response bodies; limits are for the readers, such as
    // read_text. The head stays bounded at 64 KiB.
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    parser->header_limit(64 * 1024);
    // The answer to HEAD may carry a Content-Length without a body; unless told so, the parser
    // would wait for bytes that never come.
    if (verb == bhttp::verb::head) parser->skip(true);
    if (!ec) ec = co_await read_head(conn->stream, conn->buffer, *parser);
    if (ec) {
      // A timeout does not count, as the peer may still be working on the request. Nor does a
      // response that had begun, which proves the request arrived.
      const bool unanswered = ec != beast::error::timeout && !parser->got_some();
      // The connection ended before the peer acknowledged any byte of this
      // request: the peer never had it (a kept-alive connection it closed
      // while the request was on its way).
      const bool undelivered = unanswered && acked_before && conn->lowest().socket().is_open() &&
                               bytes_acknowledged(fd) == acked_before;
      // Otherwise a kept-alive connection the peer closed while it sat idle
      // may have taken the request in: only an idempotent one goes again.
      const bool resend = conn->reused && unanswered && (undelivered || resend_if_received);
      // A POST on a pooled connection goes again only if no byte of it was acknowledged, while a
      // GET may also go again after that if the option allows. The old connection is closed on the
      // way round.
      if (resend && attempt == 0) continue;
      if (undelivered) {
        co_return std::unexpected(
            not_connected(Error(what + ": connection closed before the request was delivered: " + ec.message(),
                                ErrorKind::unavailable)));
      }
      // The peer may have carried the request out, so this kind tells the caller that a repeat
      // could do it twice.
      co_return std::unexpected(ClientFailure{
          FailureKind::after_connect,
          transport_error(what, ec, parser->got_some() ? "read response" : "send request")});
    }
    // Read while conn is still held here, as it moves into the response below. The shorter idle
    // bound then stays with the connection for as long as it lives.
    if (auto found = parser->get().find(bhttp::field::keep_alive); found != parser->get().end())
      conn->heed_keep_alive(found->value());
    auto impl = std::make_unique<ClientResponse::Impl>();
    impl->client = client;
    impl->conn = std::move(conn);
    impl->parser = std::move(parser);
    impl->deadline = deadline;
    impl->what = what;
    // Already true for an answer without a body, such as a 204 or one to HEAD, so its connection
    // can be pooled without any read.
    impl->done = impl->parser->is_done();
    co_return ClientResponse(std::move(impl));
  }
}

asio::awaitable<Result<BufferedResponse>> HttpClient::send(ClientRequest request) const {
  auto started = co_await start(std::move(request));
  // The same steps as exchange, for callers who do not need to know the kind of a failure.
  if (!started) co_return fail(std::move(started).error());
  BufferedResponse out;
  out.status = started->status();
  for (const auto& field : started->headers()) out.headers.emplace_back(field.first, field.second);
  auto body = co_await started->read_body();
  if (!body) co_return fail(std::move(body).error());
  out.body = std::move(*body);
  co_return out;
}

// ---- ClientResponse -----------------------------------------------------------

ClientResponse::ClientResponse() = default;
ClientResponse::ClientResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ClientResponse::ClientResponse(ClientResponse&&) noexcept = default;
ClientResponse& ClientResponse::operator=(ClientResponse&&) noexcept = default;
ClientResponse::~ClientResponse() {
  // Needs a response that was not moved from, a connection no failure dropped, a body read to its
  // end, and a peer that agreed to keep the connection open. In every other case the connection is
  // closed along with impl_.
  if (impl_ && impl_->conn && impl_->done && impl_->parser->get().keep_alive())
    impl_->client->give_back(std::move(impl_->conn));
}

int ClientResponse::status() const { return static_cast<int>(impl_->parser->get().result_int()); }

std::optional<std::string> ClientResponse::header(std::string_view name) const {
  const auto& msg = impl_->parser->get();
  for (const auto& field : msg) {
    // The first match wins; headers() returns repeated ones as well.
    if (iequals_ascii(field.name_string(), name)) return std::string(field.value());
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> ClientResponse::headers() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& field : impl_->parser->get())
    out.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return out;
}

std::optional<std::uint64_t> ClientResponse::content_length() const {
  auto n = impl_->parser->content_length();
  // Empty when the peer declared no length, as with a chunked body.
  if (!n) return std::nullopt;
  return *n;
}

asio::awaitable<Result<std::optional<payload::Bytes>>> ClientResponse::read_chunk() {
  return read_piece(false);
}

asio::awaitable<Result<std::optional<payload::Bytes>>> ClientResponse::read_available() {
  return read_piece(true);
}

// Returns the next piece, or nullopt at the end of the body. Callers have to go on until nullopt:
// the last piece alone does not set done, and the connection would then not be pooled. After a
// failure the connection is gone, so no read may follow.
asio::awaitable<Result<std::optional<payload::Bytes>>> ClientResponse::read_piece(bool available) {
  auto& impl = *impl_;
  while (!impl.parser->is_done()) {
    // A new buffer each time, since the piece returned takes it over without a copy.
    std::vector<std::byte> chunk(body_buffer_size(*impl.parser, available ? kAvailableChunk : kReadChunk));
    auto& body = impl.parser->get().body();
    body.data = chunk.data();
    body.size = chunk.size();
    // The deadline is the call's fixed end point, so setting it again gives a slow body no extra
    // time.
    expire_at(impl.conn->lowest(), impl.deadline);
    beast::error_code ec = co_await read_some_body(impl.conn->stream, impl.conn->buffer, *impl.parser, available);
    // The parser reports need_buffer when it has filled the chunk and more body follows; here that
    // is the normal end of a read.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      impl.conn.reset();
      co_return fail(transport_error(impl.what, ec, "read response body"));
    }
    // The parser leaves the unused room in body().size: with 262044 of 262144 bytes unused, the
    // chunk shrinks to 100.
    chunk.resize(chunk.size() - impl.parser->get().body().size);
    // A read may bring only framing, such as a chunk header. An empty piece would tell the caller
    // nothing, so it reads on.
    if (chunk.empty()) continue;
    if (chunk.size() < chunk.capacity() / 2) chunk.shrink_to_fit();  // a short read keeps no idle buffer
    co_return payload::Bytes::from_vector(std::move(chunk));
  }
  impl.done = true;
  co_return std::nullopt;
}

asio::awaitable<Result<payload::Bytes>> ClientResponse::read_body() {
  payload::SpoolWriter writer;
  for (;;) {
    CO_TRY(std::optional<payload::Bytes> chunk, co_await read_chunk());
    if (!chunk) break;
    // The writer is moved into push and comes back with the result, so it must not be used until
    // it is assigned again below.
    auto pushed = co_await payload::SpoolWriter::push(std::move(writer), std::move(*chunk));
    if (!pushed) {
      // The rest of the body is unread, so the connection cannot serve another request and is
      // closed now, not when the response goes.
      impl_->conn.reset();
      co_return fail(std::move(pushed).error());
    }
    writer = std::move(*pushed);
  }
  co_return co_await payload::SpoolWriter::finish(std::move(writer));
}

asio::awaitable<Result<std::string>> ClientResponse::read_text(std::size_t limit) {
  auto declared = content_length();
  // A declared length above the limit fails before any body byte is read. A body of exactly limit
  // bytes passes, both here and in the check after reading.
  if (declared && *declared > limit) {
    impl_->conn.reset();
    co_return fail(Error(impl_->what + ": response body exceeds " + std::to_string(limit) + " bytes",
                         ErrorKind::invalid_data));
  }
  auto body = co_await read_body();
  if (!body) co_return fail(std::move(body).error());
  // Covers bodies that declared no length; these are measured once they have been read in full.
  if (body->size() > limit)
    co_return fail(Error(impl_->what + ": response body exceeds " + std::to_string(limit) + " bytes",
                         ErrorKind::invalid_data));
  co_return std::string(body->view());
}

std::optional<std::string> BufferedResponse::header(std::string_view name) const {
  // Compares without regard to case and returns the first match, as ClientResponse::header does.
  for (const auto& [key, value] : headers)
    if (iequals_ascii(key, name)) return value;
  return std::nullopt;
}

}  // namespace ostrel::http
