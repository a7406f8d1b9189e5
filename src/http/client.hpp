// HTTPS client for Google's APIs (and the fakes that stand in for them) and for actor hosts.
//
// Every https connection verifies the peer's certificate chain against the
// system trust store (OpenSSL's default paths, so SSL_CERT_FILE and
// SSL_CERT_DIR are honoured), or against the client's own trust anchors when
// it is built with them, and the host name (or IP address) against the
// certificate. Plain http is accepted only for loopback hosts (the test
// fakes and local emulators) unless the client is built to allow it.
//
// Connections are kept per origin and reused; an idle connection that the
// peer has closed (or that holds unexpected bytes) is dropped before reuse,
// and so is one idle for longer than ClientOptions::max_idle (or than half
// the "Keep-Alive: timeout=N" its last response announced): the client lets
// go of a connection well before the peer's own idle deadline, so a request
// and the peer's close of the idle connection seldom cross.
//
// A request that fails on a reused connection before any byte of an answer
// arrived is sent once more on a new connection when the peer cannot have
// received it: the connection ended before the peer acknowledged a single
// byte of it (TCP's own count). Then any method is sent again, on every
// client. Otherwise the peer may have received it: only the idempotent
// methods (GET, HEAD, PUT, DELETE, OPTIONS) are sent again, and only where
// ClientOptions::resend_on_stale_connection allows; a POST is not, and fails
// after connecting.
// Request targets are sent exactly as the caller built them. By default every
// call has a deadline that covers connecting, sending and reading the whole
// body; a client can instead bound only the connecting (the host client:
// a call that has connected waits as long as the peer takes, until the
// caller cancels it). Redirects are answers like any other unless the client
// is built to follow them (ClientOptions::redirects).
//
// call() and exchange() report where a call failed (FailureKind), for
// callers that must know whether the peer may have received the request.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/secret.hpp"
#include "payload/spool.hpp"

namespace ostrel::http {

namespace asio = boost::asio;

// scheme://host[:port] split into its parts; the target is kept apart.
struct Origin {
  bool tls = true;
  std::string host;
  std::uint16_t port = 443;

  // "https://h", "http://h:8080", "http://[::1]:9000" (a path is refused).
  static Result<Origin> parse(std::string_view text);
  std::string to_string() const;
  friend bool operator==(const Origin&, const Origin&) = default;
};

struct ClientRequest {
  std::string method = "GET";
  Origin origin;
  std::string target = "/";  // sent verbatim
  std::vector<std::pair<std::string, std::string>> headers;
  // Header values that are credentials (Authorization): never logged or
  // shown in an error.
  std::vector<std::pair<std::string, Secret>> secret_headers;
  std::optional<payload::Bytes> body;  // none: no body and no Content-Length
  // Sent after `body`, in order, as the rest of the one body (Content-Length
  // counts them all): a body assembled from pieces, none copied. Only with
  // a `body`.
  std::vector<payload::Bytes> more_body;
};

// A response whose head has arrived; the body is read (or dropped) after.
class ClientResponse {
 public:
  ClientResponse();
  ClientResponse(ClientResponse&&) noexcept;
  ClientResponse& operator=(ClientResponse&&) noexcept;
  ~ClientResponse();  // an unread body closes the connection

  int status() const;
  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
  // Content-Length when the peer gave one.
  std::optional<std::uint64_t> content_length() const;
  std::vector<std::pair<std::string, std::string>> headers() const;

  // The next piece of the body as it arrives (at most 256 KiB, never
  // empty), or nullopt at its end, when the connection goes back for reuse.
  // A body cut off before its declared end is a transport error.
  asio::awaitable<Result<std::optional<payload::Bytes>>> read_chunk();
  // As read_chunk, but returns as soon as any bytes of the body have
  // arrived, for a body that is a stream of small messages (a watch).
  asio::awaitable<Result<std::optional<payload::Bytes>>> read_available();
  // Streams the whole body into a Spool (memory up to 64 KiB, then a file)
  // and hands the connection back for reuse.
  asio::awaitable<Result<payload::Bytes>> read_body();
  // The body as text, capped at `limit` bytes.
  asio::awaitable<Result<std::string>> read_text(std::size_t limit = 1 << 20);

  struct Impl;
  explicit ClientResponse(std::unique_ptr<Impl> impl);

 private:
  asio::awaitable<Result<std::optional<payload::Bytes>>> read_piece(bool available);
  std::unique_ptr<Impl> impl_;
};

// A response read to its end.
struct BufferedResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  payload::Bytes body;
  std::optional<std::string> header(std::string_view name) const;
};

// How a client treats an answer 301, 302, 303, 307 or 308 that carries a
// Location. Following one, 303 (and 301 or 302 to a POST) turns the request
// into a GET without a body or content type; 307 and 308 repeat it as it was.
// Once a redirect leaves the origin (scheme, host or port), the request's
// credentials are dropped for the rest of the call: every secret header and
// any "authorization", "proxy-authorization" or "cookie" header. A Location
// that is no URL, or one with a scheme other than http and https, fails the
// call ("redirect to an unsupported location"); so does one redirect more
// than allowed ("too many redirects"). Errors name the method, origin and
// path of the request that got the redirect, never a query or user
// information. Every hop shares the call's deadline.
struct RedirectPolicy {
  // Redirects followed in one call; 0: none, a redirect is the answer.
  std::size_t max = 0;
};

struct ClientOptions {
  // Deadline of one call: connect, send, and read the whole response.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  // False: `timeout` bounds nothing, and a call without an explicit timeout
  // has no overall deadline (only `connect_timeout` applies).
  bool overall_timeout = true;
  // Bound on connecting (resolving, the TCP connect and the TLS handshake),
  // apart from the call's deadline; the earlier of the two applies.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // An idempotent request (GET, HEAD, PUT, DELETE, OPTIONS) that fails on a
  // reused connection before any byte of an answer arrived is sent once more
  // on a new connection (the peer most likely closed the idle connection).
  // Off where a request must never reach the peer twice. A request the peer
  // cannot have received is sent again either way (see above).
  bool resend_on_stale_connection = true;
  // Allow http to hosts other than loopback ones.
  bool allow_plain_http_anywhere = false;
  // Idle connections kept per origin.
  std::size_t max_idle_per_origin = 16;
  // An idle connection is not reused once it has been idle this long, on the
  // runtime's time (async/time.hpp): half the keep-alive deadline of this
  // system's servers (60 s by default).
  std::chrono::milliseconds max_idle{std::chrono::seconds(30)};
  // PEM certificates trusted in place of the system trust store; the system
  // store is used only when this is empty.
  std::optional<std::string> trust_pem;
  // A client certificate presented when a server asks for one.
  std::optional<std::string> client_certificate_pem;
  std::optional<Secret> client_key_pem;
  // The name (or address) every server certificate must match, sent as SNI
  // when it is a name, in place of each origin's host.
  std::optional<std::string> server_name;
  // None followed by default (the host client keeps it so).
  RedirectPolicy redirects;
  // Runs with the socket of an idle connection just taken for reuse, before
  // the request is written on it; empty in production. A test closes the
  // peer's end there, as a peer does that closes an idle connection while a
  // request is on its way.
  std::function<void(int fd)> before_reuse;

  // The client for actor hosts: plain http to any address (host routes are
  // in-cluster or loopback addresses), 5 s to connect, no overall bound, and
  // a request never sent twice.
  static ClientOptions for_hosts();
};

// Where a call failed.
enum class FailureKind {
  refused,        // the client refused the request before connecting (bad method, plain http not allowed)
  not_connected,  // nothing reached the peer: resolving, connecting or the TLS handshake failed or ran out
                  // of time, or the connection ended before the peer acknowledged any byte of the request
  after_connect,  // sending or reading failed after connecting: the peer may have received the request
  status,         // the peer answered with an error status (status_failure)
};
std::string_view to_string(FailureKind kind);

// A failed call: where it failed and why. The error's message names the
// method, origin and path; its ErrorKind is as for start() (unavailable,
// timed_out, invalid_input, or the status's kind).
struct ClientFailure {
  FailureKind kind = FailureKind::after_connect;
  Error error;
};
template <class T>
using ClientResult = std::expected<T, ClientFailure>;

// Idle connections belong to the io_context they were opened on: drop the
// client before the runtime that ran its calls.
class HttpClient {
 public:
  // Builds the TLS context (reads the trust store now).
  static Result<std::shared_ptr<HttpClient>> create(ClientOptions options = {});
  ~HttpClient();

  // Sends the request and returns once the response head has arrived.
  // Errors name the method, origin and path (never the query or headers).
  asio::awaitable<Result<ClientResponse>> start(ClientRequest request) const;
  asio::awaitable<Result<ClientResponse>> start(ClientRequest request, std::chrono::milliseconds timeout) const;
  // start + read_body.
  asio::awaitable<Result<BufferedResponse>> send(ClientRequest request) const;

  // As start and send, with the failure's kind. A response of any status is
  // a success here; every failure of the ClientResponse read functions after
  // call() is one after connecting.
  asio::awaitable<ClientResult<ClientResponse>> call(ClientRequest request) const;
  asio::awaitable<ClientResult<BufferedResponse>> exchange(ClientRequest request) const;

  const ClientOptions& options() const;
  std::size_t idle_connections() const;  // for tests
  std::size_t connections_opened() const;  // for tests

  struct Impl;

 private:
  explicit HttpClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// application/x-www-form-urlencoded serialisation (WHATWG): letters, digits
// and "*-._" kept, space as "+", every other byte as %XX (upper case).
std::string form_urlencode(std::string_view text);
std::string form_body(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);
// Percent-encodes every byte outside A-Z a-z 0-9 "-._~" (for path segments
// and query values).
std::string percent_encode(std::string_view text);

// An error for a response with status 400..599: "<METHOD> <origin><path>
// answered HTTP <status>", carrying the status.
Error status_error(std::string_view method, const Origin& origin, std::string_view target, int status);
// status_error as a failure of kind status.
ClientFailure status_failure(std::string_view method, const Origin& origin, std::string_view target, int status);

}  // namespace ostrel::http
