// The server over real loopback sockets.
#include "http/server.hpp"
#include "async/task.hpp"
#include "async/time.hpp"
#include "async/cancel.hpp"
#include "support/raw_client.hpp"
#include "core/log.hpp"
#include "loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <tuple>
#include <vector>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace ostrel::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A gate a handler waits on until the test opens it.
struct Gate {
  // Set by the handler once it is running. A promise can be fulfilled only once, so each gate
  // serves a single request.
  std::promise<void> entered;
  // Created inside the handler, so it stays null until `entered` is set. The test must wait for
  // `entered` before it touches the timer.
  std::shared_ptr<asio::steady_timer> timer;
};

// Runs the server on a two-thread runtime.
class ServerFixture : public LoopbackServerTest {
 protected:
  void start(Router router, ServerOptions options = {}) { serve(std::move(router), std::move(options), 2); }

  // Stops the server; returns how long serve() took to return.
  std::chrono::milliseconds stop_and_wait() {
    auto start = std::chrono::steady_clock::now();
    server_->stop();
    EXPECT_EQ(served_.wait_for(10s), std::future_status::ready);
    auto status = served_.get();
    EXPECT_TRUE(status) << status.error().to_string();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }

  // A blocking connect that throws boost::system::system_error on failure, which the accept-error
  // test relies on for its retry loop.
  tcp::socket connect() {
    tcp::socket s(client_io_);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    return s;
  }

  // Probes with a socket of its own, so it can be called repeatedly. Only an explicit refusal
  // counts: a successful connect or a different error gives false.
  bool connection_refused() {
    tcp::socket s(client_io_);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    return ec == asio::error::connection_refused;
  }

  // One blocking round trip. The read buffer is new on each call and dropped on return, so bytes
  // past the first response would be lost. That works while a connection has one request
  // outstanding at a time; the pipelining test reads raw bytes instead.
  static bhttp::response<bhttp::string_body> exchange(tcp::socket& s,
                                                      bhttp::request<bhttp::string_body> req) {
    // Sets Content-Length from the body. The request was taken by value, so the caller's copy
    // keeps its original fields.
    req.prepare_payload();
    bhttp::write(s, req);
    beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(s, buffer, res);
    return res;
  }

  // Version 11 means HTTP/1.1, where a connection stays open unless one side says otherwise. The
  // tests that send several requests on one socket depend on that.
  static bhttp::request<bhttp::string_body> get(std::string target) {
    bhttp::request<bhttp::string_body> req{bhttp::verb::get, target, 11};
    req.set(bhttp::field::host, "localhost");
    return req;
  }

  // Whether the peer closed the socket (read returns end of file).
  static bool closed_by_server(tcp::socket& s) {
    char byte;
    boost::system::error_code ec;
    s.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

  // Nothing runs this context. The client sockets made from it use blocking calls only, so the
  // test thread does all the client work itself.
  asio::io_context client_io_;
};

// Echoes the route parameter, the raw query and the body, so one string comparison shows how the
// server split the request. For `/hello/b` with body `abc` it gives `hello b q= body=abc`.
awaitable<Response> hello(Request req) {
  std::string out =
      "hello " + std::string(req.params.get("name").value_or("?")) + " q=" + req.query + " body=" + req.body;
  co_return Response::text(200, out);
}

// Waits on the gate's timer (never expiring) until the test cancels it.
struct GatedHandler {
  std::shared_ptr<Gate> gate;
  // A plain function that starts the coroutine. The coroutine takes the shared pointer as a
  // parameter, which its frame owns, so it does not depend on this handler object staying alive
  // while it is suspended.
  awaitable<Response> operator()(Request) const { return run(gate); }
  static awaitable<Response> run(std::shared_ptr<Gate> gate) {
    gate->timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                       asio::steady_timer::time_point::max());
    // The timer has to exist by now, because the test may use it as soon as this wakes it.
    gate->entered.set_value();
    boost::system::error_code ec;
    // Cancelling ends the wait with an error. Redirecting that into `ec` keeps it from being
    // thrown, so the handler goes on to its response.
    co_await gate->timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // A body this large lets the test check that a draining server sends a response in full, not
    // just its head.
    co_return Response::text(200, std::string(100000, 'x'));
  }
};

TEST_F(ServerFixture, ServesRoutesWithKeepAlive) {
  Router router;
  ASSERT_TRUE(router.add("GET", "/hello/{name}", hello));
  // The limit is inclusive: the ten-byte body posted below is exactly at it and is accepted.
  ASSERT_TRUE(router.add("POST", "/hello/{name}", hello, {.body_limit = 10}));
  start(std::move(router));
  auto s = connect();
  auto res = exchange(s, get("/hello/w%C3%B6rld?x=1"));
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), "hello w\xC3\xB6rld q=x=1 body=");
  // The client learns how long the idle connection stays open (60 s by default).
  EXPECT_EQ(res[bhttp::field::keep_alive], "timeout=60");
  bhttp::request<bhttp::string_body> post{bhttp::verb::post, "/hello/b", 11};
  post.body() = "0123456789";
  res = exchange(s, post);  // same connection
  EXPECT_EQ(res.body(), "hello b q= body=0123456789");
  EXPECT_EQ(exchange(s, get("/nope")).result_int(), 404);
  // `{name}` matches a single path segment, so the extra `/b` leaves no matching route and the
  // answer is 404.
  res = exchange(s, get("/hello/a/b"));
  EXPECT_EQ(res.result_int(), 404);
  bhttp::request<bhttp::string_body> del{bhttp::verb::delete_, "/hello/b", 11};
  res = exchange(s, del);
  // The path is known but not for this method, so the answer is 405 rather than 404, and Allow
  // lists the methods registered for that path.
  EXPECT_EQ(res.result_int(), 405);
  EXPECT_EQ(res[bhttp::field::allow], "GET,POST");
}

TEST_F(ServerFixture, TheRequestHookIsToldEveryAnsweredRequest) {
  struct Seen {
    std::string method, path;
    int status;
    std::chrono::nanoseconds latency;
  };
  // The hook runs on the server's threads while the test reads from its own, so the vector needs a
  // lock. Both objects are shared with the lambda, which keeps them alive for as long as the
  // server holds the hook.
  auto mutex = std::make_shared<std::mutex>();
  auto seen = std::make_shared<std::vector<Seen>>();
  Router router;
  ASSERT_TRUE(router.add("GET", "/hello/{name}", hello));
  ASSERT_TRUE(router.add("POST", "/hello/{name}", hello, {.body_limit = 4}));
  ServerOptions options;
  options.on_request = [mutex, seen](const RequestRecord& r) {
    std::lock_guard lock(*mutex);
    seen->push_back({std::string(r.method), std::string(r.path), r.status, r.latency});
  };
  start(std::move(router), std::move(options));
  auto s = connect();
  EXPECT_EQ(exchange(s, get("/hello/a?secret=1")).result_int(), 200);
  EXPECT_EQ(exchange(s, get("/nope?x")).result_int(), 404);
  bhttp::request<bhttp::string_body> del{bhttp::verb::delete_, "/hello/b", 11};
  EXPECT_EQ(exchange(s, del).result_int(), 405);
  bhttp::request<bhttp::string_body> post{bhttp::verb::post, "/hello/b", 11};
  post.body() = "too long";
  // Eight bytes against a limit of four. This request comes last because a body refused for its
  // size ends the connection.
  EXPECT_EQ(exchange(s, post).result_int(), 413);
  // The hook runs before the response is written, so all four are in.
  std::lock_guard lock(*mutex);
  // Fatal on mismatch, since the loop below indexes `seen` by the length of `expected`.
  ASSERT_EQ(seen->size(), 4u);
  const std::vector<std::tuple<std::string, std::string, int>> expected = {
      {"GET", "/hello/a", 200}, {"GET", "/nope", 404}, {"DELETE", "/hello/b", 405}, {"POST", "/hello/b", 413}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*seen)[i].method, std::get<0>(expected[i]));
    // The recorded path has no query: `/hello/a?secret=1` is reported as `/hello/a`, which keeps
    // query values out of whatever the hook writes.
    EXPECT_EQ((*seen)[i].path, std::get<1>(expected[i]));
    EXPECT_EQ((*seen)[i].status, std::get<2>(expected[i]));
    EXPECT_GE((*seen)[i].latency.count(), 0);
  }
}

TEST_F(ServerFixture, BodyOverLimitGives413) {
  Router router;
  ASSERT_TRUE(router.add("POST", "/up", hello, {.body_limit = 10}));
  start(std::move(router));
  {
    auto s = connect();
    bhttp::request<bhttp::string_body> post{bhttp::verb::post, "/up", 11};
    // Eleven bytes, one over the limit, and announced by the Content-Length that exchange() adds.
    post.body() = "01234567890";
    auto res = exchange(s, post);
    EXPECT_EQ(res.result_int(), 413);
    EXPECT_EQ(res.body(), body_limit_message);
    EXPECT_FALSE(res.keep_alive());
  }
  {
    // Chunked: the limit applies while reading.
    auto s = connect();
    // Two chunks of six bytes make twelve. Neither passes the limit of ten alone and no total is
    // announced, so the server has to add up the sizes as it reads.
    std::string raw =
        "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "6\r\n012345\r\n6\r\n678901\r\n0\r\n\r\n";
    asio::write(s, asio::buffer(raw));
    beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(s, buffer, res);
    EXPECT_EQ(res.result_int(), 413);
  }
}

// A route that checks the headers before it reads the body.
awaitable<Response> guarded_upload(Request req) {
  // Returning here leaves the body unread. That is possible because the route is registered with
  // `defer_body`, which starts the handler before the body has been read.
  if (req.headers.get("authorization") != "Bearer ok") co_return Response::empty(401);
  auto body = co_await req.read_body();
  // The error may carry an HTTP status of its own, such as 413 for a body over the limit; 500
  // covers errors without one.
  if (!body) co_return Response::text(body.error().http_status().value_or(500), body.error().message());
  co_return Response::text(200, "got " + std::to_string(body->size()));
}

TEST_F(ServerFixture, DeferredBodyReadAfterHeaders) {
  Router router;
  ASSERT_TRUE(router.add("PUT", "/upload", guarded_upload, {.body_limit = 1000, .defer_body = true}));
  start(std::move(router));
  // An empty `auth` leaves the Authorization header out altogether, which is how the refused case
  // below is made.
  auto put = [](std::string auth, std::size_t size) {
    bhttp::request<bhttp::string_body> req{bhttp::verb::put, "/upload", 11};
    if (!auth.empty()) req.set(bhttp::field::authorization, auth);
    req.body() = std::string(size, 'b');
    return req;
  };
  auto s = connect();
  EXPECT_EQ(exchange(s, put("Bearer ok", 1000)).body(), "got 1000");
  // One byte over the limit of 1000. The refusal now reaches the client through the handler, which
  // passes on the status and message that read_body() gave it.
  auto res = exchange(s, put("Bearer ok", 1001));
  EXPECT_EQ(res.result_int(), 413);
  EXPECT_EQ(res.body(), body_limit_message);

  // Refused before the body: the unread body means the connection closes.
  auto s2 = connect();
  res = exchange(s2, put("", 10));
  EXPECT_EQ(res.result_int(), 401);
  EXPECT_FALSE(res.keep_alive());
  EXPECT_TRUE(closed_by_server(s2));

  // Expect: 100-continue is answered when the handler reads.
  auto s3 = connect();
  std::string raw =
      "PUT /upload HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ok\r\nContent-Length: 3\r\n"
      "Expect: 100-continue\r\n\r\n";
  asio::write(s3, asio::buffer(raw));
  // The interim response is exactly 25 bytes: 21 for the status line and 4 for the two line ends.
  // Reading just that many leaves the final response in the socket for the read further down.
  std::string interim(25, '\0');
  asio::read(s3, asio::buffer(interim));
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  // The body goes out only after the interim response has arrived. A server that waited for the
  // body first would leave both sides blocked.
  asio::write(s3, asio::buffer(std::string("abc")));
  beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> r3;
  bhttp::read(s3, buffer, r3);
  EXPECT_EQ(r3.body(), "got 3");
}

// Waits for its peer to go once the body is read.
awaitable<Response> until_peer_leaves(Request req) {
  auto body = co_await req.read_body();
  if (!body || !req.peer) co_return Response::text(500, "no body or no peer");
  co_await req.peer->closed();
  co_return Response::text(200, "gone after " + std::to_string(body->size()));
}

TEST_F(ServerFixture, AHandlerLearnsThatItsPeerClosedItsEnd) {
  Router router;
  ASSERT_TRUE(router.add("POST", "/wait", until_peer_leaves, {.defer_body = true}));
  start(std::move(router));
  auto s = connect();
  bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/wait", 11};
  req.body() = "abc";
  req.prepare_payload();
  bhttp::write(s, req);
  // Closes only the sending half, so the server sees the end of the stream while the client can
  // still receive the answer. The request must be fully written before this.
  s.shutdown(tcp::socket::shutdown_send);
  beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(s, buffer, res);
  EXPECT_EQ(res.body(), "gone after 3");
}

// As until_peer_leaves, telling the test once the body has been read.
struct UntilPeerLeaves {
  // Held by shared pointer so that a copy of the handler given to the router signals the same
  // promise the test waits on. It can be set once, so the handler suits one request per instance.
  std::shared_ptr<std::promise<void>> read = std::make_shared<std::promise<void>>();
  awaitable<Response> operator()(Request req) const { return run(std::move(req), read); }
  static awaitable<Response> run(Request req, std::shared_ptr<std::promise<void>> read) {
    auto body = co_await req.read_body();
    if (!body || !req.peer) co_return Response::text(500, "no body or no peer");
    // Signalled after the body and before waiting for the peer, so whatever the test sends next
    // cannot have been read along with the body.
    read->set_value();
    co_await req.peer->closed();
    co_return Response::text(200, "gone after " + std::to_string(body->size()));
  }
};

// A client that sends its next request before the answer to this one, then
// closes its end: the handler still learns of it, and the next request is
// still served.
TEST_F(ServerFixture, AHandlerLearnsThatAPipeliningPeerClosedItsEnd) {
  UntilPeerLeaves handler;
  Router router;
  ASSERT_TRUE(router.add("POST", "/wait", handler, {.defer_body = true}));
  ASSERT_TRUE(router.add("GET", "/hello/{name}", hello));
  start(std::move(router), {.drain_bound = 1s});
  auto s = connect();
  timeval bound{20, 0};  // a handler that never learns fails the read instead of hanging it
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/wait", 11};
  req.body() = "abc";
  req.prepare_payload();
  bhttp::write(s, req);
  // Without this wait the second request could reach the server in the same read as the first
  // one's body, and the case under test would not be exercised.
  handler.read->get_future().wait();
  // The next request's bytes arrive after the body was read: they wait in
  // the socket, ahead of the end of stream.
  asio::write(s, asio::buffer(std::string("GET /hello/next HTTP/1.1\r\nHost: x\r\n\r\n")));
  s.shutdown(tcp::socket::shutdown_send);
  // Both answers, then the end of the connection (or the read's bound).
  std::string answered;
  char chunk[4096];
  // Ends on zero, the end of the stream, or on a negative result, which includes the receive
  // timeout set above. A failure therefore shows up in the checks below with the bytes collected
  // so far.
  for (ssize_t n; (n = ::recv(s.native_handle(), chunk, sizeof chunk, 0)) > 0;) answered.append(chunk, n);
  const std::size_t first = answered.find("gone after 3");
  EXPECT_NE(first, std::string::npos) << answered;
  // The search starts at the first answer, so this also checks that the two answers came in
  // request order.
  EXPECT_NE(answered.find("hello next q= body=", first), std::string::npos) << answered;
}

// FNV-1a over the bytes, so the streamed order is checked too.
std::uint64_t fnv1a(std::uint64_t hash, std::string_view bytes) {
  for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ull;
  return hash;
}
// The handler and the test must both start from this value, or their hashes could not be compared.
constexpr std::uint64_t fnv1a_basis = 14695981039346656037ull;

// The pattern repeats every 251 bytes, a prime, so it does not line up with power-of-two buffer
// sizes. A piece that is lost, repeated or out of place then normally changes the hash. Index 35
// gives 245, and index 36 gives 252 % 251 = 1.
std::string patterned(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7) % 251);
  return s;
}

// 4 MiB, or 4194304 bytes. It is shared by the route's body limit and the bodies that are meant to
// pass it by one byte.
constexpr std::size_t stream_limit = std::size_t{4} << 20;

// Streams the body, reporting its size, its hash, whether every piece stayed
// within the chunk size, and what a second read sees. With "?fail_at=N" the
// sink refuses once it holds N bytes.
awaitable<Response> streamed_upload(Request req) {
  struct Seen {
    std::size_t bytes = 0;
    std::size_t largest = 0;
    std::uint64_t hash = fnv1a_basis;
  } seen;
  std::size_t fail_at = 0;
  // Only a query that begins with this key is recognised. The key is eight characters long, which
  // is where the number starts. Zero means the sink never refuses.
  if (req.query.starts_with("fail_at=")) fail_at = std::stoul(req.query.substr(8));
  // Captures `seen` by reference. That is sound because `seen` lives in this coroutine's frame,
  // and the coroutine waits for the read to end before it goes on.
  BodySink count = [&seen, fail_at](std::string_view piece) -> Status {
    seen.bytes += piece.size();
    seen.largest = std::max(seen.largest, piece.size());
    seen.hash = fnv1a(seen.hash, piece);
    // The piece is counted before the test, so the refusal comes with the piece that brings the
    // total to `fail_at` or beyond.
    if (fail_at && seen.bytes >= fail_at) return fail(Error("sink full", ErrorKind::other).with_http_status(507));
    return Status{};
  };
  Status read = co_await req.read_body_chunks(std::move(count));
  if (!read) co_return Response::text(read.error().http_status().value_or(500), read.error().message());
  std::size_t again = 0;
  BodySink count_again = [&again](std::string_view piece) -> Status {
    again += piece.size();
    return Status{};
  };
  // The body has been consumed by now. The test expects this read to succeed and deliver nothing,
  // which shows as `again=0` with no `second-failed`.
  Status second = co_await req.read_body_chunks(std::move(count_again));
  co_return Response::text(200, "bytes=" + std::to_string(seen.bytes) + " hash=" + std::to_string(seen.hash) +
                                    " bounded=" + (seen.largest <= body_chunk_size ? "yes" : "no") +
                                    " again=" + std::to_string(again) + (second ? "" : " second-failed"));
}

// Encodes the body with chunked framing: a hexadecimal size line, the data, a line end, and a
// zero-size chunk to finish. `piece` must be above zero or the loop would not advance. 3 MiB in
// pieces of 100000 gives 31 chunks headed `186a0` and a last one headed `b2a0`, for the 45728
// bytes left over. An empty body gives just the final chunk.
std::string chunked(std::string_view body, std::size_t piece) {
  std::string out;
  char size[32];
  for (std::size_t at = 0; at < body.size(); at += piece) {
    auto part = body.substr(at, piece);
    // snprintf returns the number of characters written, which becomes the length of the string
    // copied from the same buffer.
    out += std::string(size, static_cast<std::size_t>(std::snprintf(size, sizeof size, "%zx\r\n", part.size())));
    out += part;
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST_F(ServerFixture, DeferredBodyStreamsInBoundedChunks) {
  Router router;
  ASSERT_TRUE(router.add("POST", "/stream", streamed_upload, {.body_limit = stream_limit, .defer_body = true}));
  start(std::move(router));
  // 3 MiB is below the route's limit but far larger than one chunk, so the handler gets it in many
  // pieces.
  const std::string body = patterned(std::size_t{3} << 20);
  const std::string expected = "bytes=" + std::to_string(body.size()) +
                               " hash=" + std::to_string(fnv1a(fnv1a_basis, body)) + " bounded=yes again=0";
  auto read_response = [](tcp::socket& s) {
    beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(s, buffer, res);
    return res;
  };

  // A sized body, sent once the server asks for it.
  auto s = connect();
  asio::write(s, asio::buffer("POST /stream HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nExpect: 100-continue\r\n\r\n"));
  std::string interim(25, '\0');
  asio::read(s, asio::buffer(interim));
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  asio::write(s, asio::buffer(body));
  auto res = read_response(s);
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), expected);

  // A chunked body whose chunks straddle the read buffer, on the same connection.
  asio::write(s, asio::buffer("POST /stream HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                              chunked(body, 100000)));
  res = read_response(s);
  EXPECT_EQ(res.body(), expected);
  EXPECT_TRUE(res.keep_alive());

  // The sink's refusal is what the read returns.
  asio::write(s, asio::buffer("POST /stream?fail_at=" + std::to_string(body.size()) +
                              " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                              body));
  // `fail_at` equals the body size, so the sink accepts everything until the final piece. The
  // whole body has been taken in by then, and the client's blocking write can complete before the
  // refusal.
  res = read_response(s);
  EXPECT_EQ(res.result_int(), 507);
  EXPECT_EQ(res.body(), "sink full");

  // Past the limit, whether announced or found while reading.
  auto announced = connect();
  asio::write(announced, asio::buffer("POST /stream HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                      std::to_string(stream_limit + 1) + "\r\nExpect: 100-continue\r\n\r\n"));
  // No body is sent here. Getting 413 as the very first response also shows that the server did
  // not answer 100 Continue for a length it was going to refuse.
  res = read_response(announced);
  EXPECT_EQ(res.result_int(), 413);
  EXPECT_EQ(res.body(), body_limit_message);

  auto found = connect();
  // Four chunks of 1 MiB and a fifth of one byte. The limit is passed only by that last byte, so
  // the server cannot refuse before it has read nearly all of the body.
  const std::string over = patterned(stream_limit + 1);
  asio::write(found, asio::buffer("POST /stream HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                  chunked(over, 1 << 20)));
  res = read_response(found);
  EXPECT_EQ(res.result_int(), 413);
  EXPECT_EQ(res.body(), body_limit_message);
  EXPECT_TRUE(closed_by_server(found));
}

TEST_F(ServerFixture, StopLetsRequestInProgressFinishAndRefusesNewConnections) {
  auto gate = std::make_shared<Gate>();
  Router router;
  ASSERT_TRUE(router.add("GET", "/slow", GatedHandler{gate}));
  ASSERT_TRUE(router.add("GET", "/hello/{name}", hello));
  start(std::move(router));

  auto idle = connect();  // keep-alive connection with no request in flight
  // A completed exchange proves that the server has accepted this connection and that it is idle,
  // not still waiting to be accepted, when the stop comes.
  EXPECT_EQ(exchange(idle, get("/hello/a")).result_int(), 200);

  auto busy = connect();
  auto req = get("/slow");
  req.prepare_payload();
  bhttp::write(busy, req);
  // Makes sure the handler is running, so that stop() meets a request in progress.
  gate->entered.get_future().wait();

  server_->stop();
  EXPECT_TRUE(closed_by_server(idle));
  // The listener closes at once.
  for (const auto give_up = std::chrono::steady_clock::now() + 60s;
       !connection_refused() && std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(connection_refused());
  EXPECT_EQ(served_.wait_for(50ms), std::future_status::timeout);  // still draining

  // Releases the handler from a server thread instead of the test's own. The wait above has
  // already shown that serving does not end while the request is held.
  asio::post(io_, [gate] { gate->timer->cancel(); });
  beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(busy, buffer, res);
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body().size(), 100000u);
  // The response tells the client not to reuse the connection, since a stopping server will take
  // no further request on it.
  EXPECT_FALSE(res.keep_alive());
  EXPECT_TRUE(closed_by_server(busy));
  // With the last request answered, serving should end soon. stop() is called a second time here
  // and has to tolerate it.
  EXPECT_LT(stop_and_wait(), 5s);
}

TEST_F(ServerFixture, StuckConnectionsAreClosedAtTheBound) {
  auto gate = std::make_shared<Gate>();
  Router router;
  ASSERT_TRUE(router.add("GET", "/slow", GatedHandler{gate}));
  // The gate is never opened in this test, so the bound is the only thing that can end the busy
  // connection.
  start(std::move(router), {.drain_bound = 300ms});

  auto busy = connect();
  auto req = get("/slow");
  req.prepare_payload();
  bhttp::write(busy, req);
  gate->entered.get_future().wait();
  // A client that sent half a request head.
  auto partial = connect();
  asio::write(partial, asio::buffer(std::string("GET /slow HTTP/1.1\r\nHo")));

  auto took = stop_and_wait();
  // Slightly below the 300 ms bound to allow for timing. It shows that the server did wait for its
  // connections and did not cut them off at once.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(closed_by_server(busy));
  EXPECT_TRUE(closed_by_server(partial));
  EXPECT_EQ(server_->open_connections(), 0u);
}

// Streams one event, then keeps the stream open with no more events.
awaitable<Response> events(Request) {
  auto [sender, body] = make_stream(4);
  // The arguments are the data, the event name and the id, which come out as `event: greeting`,
  // `id: 1` and `data: first` followed by a blank line.
  std::string first = sse_event("first", "greeting", "1");
  co_await sender.send(std::move(first));
  // The sender lives in a producer task that waits until the stream ends.
  asio::co_spawn(
      co_await asio::this_coro::executor,
      [](StreamSender s) -> awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        while (true) {
          std::string comment = ": keep-alive\n\n";
          // A failed send means that the stream has ended. It is the loop's only normal way out,
          // so the task finishes within about 20 ms of the end.
          if (!co_await s.send(std::move(comment))) break;
          t.expires_after(20ms);
          co_await t.async_wait(asio::use_awaitable);
        }
      }(std::move(sender)),
      asio::detached);
  co_return Response::event_stream(body);
}

TEST_F(ServerFixture, OpenEventStreamEndsOnStop) {
  Router router;
  ASSERT_TRUE(router.add("GET", "/events", events));
  start(std::move(router), {.drain_bound = 10s});
  auto s = connect();
  auto req = get("/events");
  req.prepare_payload();
  bhttp::write(s, req);
  beast::flat_buffer buffer;
  // Only the head is parsed. The body has no end until the server stops, so reading a whole
  // response would block.
  bhttp::response_parser<bhttp::string_body> parser;
  bhttp::read_header(s, buffer, parser);
  EXPECT_EQ(parser.get()[bhttp::field::content_type], "text/event-stream");
  // Reading the head may also have pulled in the start of the body, so those bytes have to be
  // searched before waiting for more.
  std::string seen = beast::buffers_to_string(buffer.data());  // read past the head
  while (seen.find("data: first\n\n") == std::string::npos) {
    char chunk[256];
    // This overload throws on an end of stream, so a connection closed too early fails the test
    // instead of looping.
    std::size_t n = s.read_some(asio::buffer(chunk));
    seen.append(chunk, n);
  }
  EXPECT_NE(seen.find("event: greeting\nid: 1\ndata: first\n\n"), std::string::npos);

  auto took = stop_and_wait();
  EXPECT_LT(took, 5s);  // well inside the 10 s bound
  // The response was finished with the last chunk before the close.
  std::string rest;
  boost::system::error_code ec;
  // Runs until the close sets `ec`. The bytes still include the chunk framing, which is what
  // allows the check for the final zero-size chunk.
  while (!ec) {
    char chunk[256];
    std::size_t n = s.read_some(asio::buffer(chunk), ec);
    rest.append(chunk, n);
  }
  seen += rest;
  EXPECT_NE(seen.find("0\r\n\r\n"), std::string::npos);
}

// Sends one event, then waits until its response has ended and reports it.
struct QuietProducer {
  std::shared_ptr<std::promise<void>> ended = std::make_shared<std::promise<void>>();

  awaitable<Response> operator()(Request) const { return respond(ended); }
  static awaitable<Response> respond(std::shared_ptr<std::promise<void>> ended) {
    auto [sender, body] =
        make_stream(1, StreamKeepAlive{sse_keep_alive_after, std::string(sse_keep_alive_comment)});
    std::string first = sse_event("one", "greeting");
    co_await sender.send(std::move(first));
    // The sender moves into the waiting task, which holds it after this handler has returned. The
    // stream then stays open although nothing more is sent.
    async::spawn(co_await asio::this_coro::executor, wait_for_end(std::move(sender), ended));
    co_return Response::event_stream(body);
  }
  static awaitable<void> wait_for_end(StreamSender sender, std::shared_ptr<std::promise<void>> ended) {
    co_await sender.ended().cancelled();
    ended->set_value();
  }
};

TEST_F(ServerFixture, AnEventStreamKeepsAliveOnlyWhenQuietAndEndsWithItsClient) {
  // Attached before the server starts, so that keep-alive timers run on the manual clock and the
  // test can cover 20 s without waiting for them.
  async::ManualTime& time = async::ManualTime::attach(io_);
  Router router;
  QuietProducer producer;
  ASSERT_TRUE(router.add("GET", "/events", producer));
  start(std::move(router), {.drain_bound = 10s});
  // Runs one step on the server's context and blocks until it is done. An exception thrown by the
  // step is rethrown here.
  const auto on_time = [&](auto step) { asio::co_spawn(io_, std::move(step), asio::use_future).get(); };

  testing::StreamClient client(port_, "GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto start_time = time.now();
  const testing::RawResponse head = client.head();
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-type"), "text/event-stream");
  EXPECT_EQ(head.header("cache-control"), "no-store");
  EXPECT_EQ(head.header("x-accel-buffering"), "no");
  // The connection serves nothing after the stream.
  EXPECT_EQ(head.header("connection"), "close") << head.head;
  EXPECT_EQ(client.next_chunk(), "event: greeting\ndata: one\n\n");

  // A comment after each 10 s without a chunk, counted from the last one.
  for (int quiet = 1; quiet <= 2; ++quiet) {
    // Time may move only once the timer is set for this deadline. Advancing earlier would make the
    // server count its 10 s from a later moment, and the expected comment would not come. The
    // first round waits for start + 10 s, the second for start + 20 s.
    on_time(time.wait_armed_at(start_time + quiet * 10s));
    on_time(time.advance(10s));
    EXPECT_EQ(client.next_chunk(), ":\n\n");
  }

  // The client goes away while the producer waits: its stream is dropped.
  client.close();
  producer.ended->get_future().wait();
}

struct Echo final : WebSocketHandler {
  awaitable<void> run(WebSocket ws) override {
    // The loop ends when receive() yields no message or when a send fails, and returning from
    // run() finishes the handler.
    while (auto message = co_await ws.receive()) {
      message->data = "echo " + message->data;
      if (!co_await ws.send(std::move(*message))) break;
    }
  }
};

awaitable<Response> upgrade(Request req) {
  // A plain GET on this route is told that an upgrade is required.
  if (!req.is_websocket_upgrade()) co_return Response::empty(426);
  co_return Response::upgrade(std::make_shared<Echo>());
}

TEST_F(ServerFixture, WebSocketEchoAndGoingAwayOnStop) {
  Router router;
  ASSERT_TRUE(router.add("GET", "/ws", upgrade));
  start(std::move(router), {.drain_bound = 10s});
  beast::websocket::stream<tcp::socket> ws(connect());
  ws.handshake("localhost", "/ws");
  ws.write(asio::buffer(std::string("hi")));
  beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "echo hi");

  // stop_and_wait() blocks, while the closing handshake needs this client to read and reply.
  // Running the stop on another thread leaves this one free to do so.
  auto stopped = std::async(std::launch::async, [this] { return stop_and_wait(); });
  boost::system::error_code ec;
  buffer.clear();
  // The read takes in the server's close frame, answers it and then reports `closed`. The close
  // code can be checked only after that.
  ws.read(buffer, ec);
  EXPECT_EQ(ec, beast::websocket::error::closed);
  EXPECT_EQ(ws.reason().code, beast::websocket::close_code::going_away);
  EXPECT_LT(stopped.get(), 5s);
}

TEST_F(ServerFixture, ServeUntilStopsOnItsSignal) {
  Router router;
  ASSERT_TRUE(router.add("GET", "/hello/{name}", hello));
  auto listener = TcpListener::bind("127.0.0.1:0");
  ASSERT_TRUE(listener);
  // connect() and connection_refused() use `port_`. This test builds its own server without
  // start(), so it has to set the port itself; port 0 above lets the system choose a free one.
  port_ = listener->port();
  EXPECT_EQ(listener->local_address(), "127.0.0.1:" + std::to_string(port_));
  Server server(io_.get_executor(), std::move(router));
  auto timer = std::make_shared<asio::steady_timer>(io_, asio::steady_timer::time_point::max());
  // Stands in for a real stop signal: it completes when the timer is cancelled. The timer pointer
  // is a parameter, so the coroutine's frame keeps it alive.
  auto signal = [](std::shared_ptr<asio::steady_timer> t) -> awaitable<void> {
    boost::system::error_code ec;
    co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  };
  auto served =
      asio::co_spawn(io_, server.serve_until(std::move(*listener), signal(timer)), asio::use_future);
  run_threads(2);
  auto s = connect();
  EXPECT_EQ(exchange(s, get("/hello/x")).result_int(), 200);
  asio::post(io_, [timer] { timer->cancel(); });
  // Fatal on failure, because the get() that follows would otherwise block without a limit.
  ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(served.get());
  EXPECT_TRUE(connection_refused());
}

TEST_F(ServerFixture, AcceptErrorIsLoggedAndAcceptingResumes) {
  std::string logs;
  // The server logs from its own threads, so while it runs the test reads through
  // captured_for_tests(). `logs` itself is read only at the end, after capturing has been switched
  // off.
  log::capture_for_tests(&logs, false, "error");
  Router router;
  ASSERT_TRUE(router.add("GET", "/hello/{name}", hello));
  // A bound socket that does not listen yet: every accept fails (EINVAL),
  // an error that is not about one incoming connection.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A second descriptor for the same socket. The listener takes `fd`, and the test needs its own
  // handle to call listen() on the socket later.
  int same_socket = ::dup(fd);
  auto listener = TcpListener::adopt(fd);
  port_ = listener.port();
  // The short delay between accept attempts makes the retry after listen() come quickly.
  server_ = std::make_unique<Server>(io_.get_executor(), std::move(router),
                                     ServerOptions{.accept_retry_delay = 50ms});
  served_ = asio::co_spawn(io_, server_->serve(std::move(listener)), asio::use_future);
  run_threads(2);

  // Accepting fails until the socket listens: wait until a failure is logged.
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (log::captured_for_tests().find("accept error: Invalid argument") == std::string::npos &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_NE(log::captured_for_tests().find("accept error: Invalid argument"), std::string::npos);
  // From here accepting can succeed. The server is not told; it has to find out by trying again.
  ASSERT_EQ(::listen(same_socket, 16), 0);
  ::close(same_socket);
  // connect() throws while the port refuses, so the socket is filled in only by an attempt that
  // worked.
  std::optional<tcp::socket> s;
  for (const auto give_up = std::chrono::steady_clock::now() + 60s; !s && std::chrono::steady_clock::now() < give_up;) {
    try {
      s.emplace(connect());
    } catch (const boost::system::system_error&) {
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_TRUE(s);
  EXPECT_EQ(exchange(*s, get("/hello/again")).result_int(), 200);  // accepting resumed
  stop_and_wait();
  log::capture_for_tests(nullptr, false, "info");
  EXPECT_NE(logs.find("accept error: Invalid argument"), std::string::npos) << logs;
}

TEST(TcpListener, RejectsBadAddresses) {
  // In turn: empty, no port, a host name instead of an address, a port above 65535, an unclosed
  // bracket and a port that is not a number. The error has to repeat the input unchanged.
  for (const char* bad : {"", "127.0.0.1", "localhost:80", "127.0.0.1:99999", "[::1:80", "1.2.3.4:x"}) {
    SCOPED_TRACE(bad);
    auto r = TcpListener::bind(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid socket address: " + std::string(bad));
  }
  auto v6 = TcpListener::bind("[::1]:0");
  // A machine without IPv6 cannot bind this address, so a failed bind is not treated as an error.
  if (v6) {
    EXPECT_EQ(v6->local_address().substr(0, 6), "[::1]:");
  }
}

}  // namespace
}  // namespace ostrel::http
