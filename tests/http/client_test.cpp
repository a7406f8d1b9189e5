/*
 * Exercises the HTTP client against servers on loopback: connection reuse, body handling,
 * timeouts, TLS, failure kinds and URL encoding. Most tests start a fake server with a handler,
 * create a client and drive its coroutines with the runtime's block_on, then compare the response
 * with what the server saw. The calls differ in what they return: send gives a response or a plain
 * error, exchange and call give failures that also carry a kind, and start gives a response whose
 * body is still to be read. Connection counts on either side show whether a connection was reused,
 * replaced or given up.
 */
#include "http/client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "async/runtime.hpp"
#include "support/fake_gcs.hpp"
#include "support/scoped_env.hpp"

namespace ostrel::http {
namespace {

using test::FakeHttpServer;
using test::FakeReply;
using test::FakeRequest;

// SSL_CERT_FILE for the life of a test; the client reads it when built.
testing::ScopedEnv trust_only(const std::string& ca_file) { return testing::ScopedEnv("SSL_CERT_FILE", ca_file); }

// Puts the method, target and body into the reply, separated by spaces, so a request without a
// body leaves a trailing space, as in "GET /2 ". The host header comes back in a header of its
// own.
FakeReply echo(const FakeRequest& r) {
  FakeReply reply = FakeReply::text(200, r.method + " " + r.target + " " + r.body);
  reply.headers.emplace_back("X-Seen-Host", r.header("host"));
  return reply;
}

// Leaves the method at the request's default, which the tests see as GET. The origin must be
// valid, since the parse result is used unchecked.
ClientRequest get(const std::string& origin, std::string target) {
  ClientRequest request;
  request.origin = *Origin::parse(origin);
  request.target = std::move(target);
  return request;
}

// The target holds escapes that a normalizing client would change, such as %2F and %2e, and must
// arrive as written. The three calls run one after another, so one connection is enough for them.
TEST(HttpClient, SendsTargetVerbatimAndReusesConnections) {
  FakeHttpServer server(echo);
  async::Runtime rt({.io_threads = 2});
  auto client = *HttpClient::create();
  for (int i = 0; i < 3; ++i) {
    auto request = get(server.origin(), "/a/%2F%2e/b?x=%20y&z=1");
    request.method = "POST";
    request.body = payload::Bytes::copy_of("payload");
    auto response = rt.block_on(client->send(request));
    ASSERT_TRUE(response) << response.error().to_string();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body.view(), "POST /a/%2F%2e/b?x=%20y&z=1 payload");
    // The port is part of the Host value because it is not the default one for http.
    EXPECT_EQ(response->header("x-seen-host"), "127.0.0.1:" + std::to_string(server.port()));
  }
  EXPECT_EQ(server.connections_accepted(), 1u);
  EXPECT_EQ(client->connections_opened(), 1u);
}

// The body and the further pieces must arrive joined in order, 8 + 307203 + 0 + 1 bytes here. The
// empty piece in the middle must neither end the body nor leave a trace in it.
TEST(HttpClient, ABodyOfPiecesIsSentAsOneBody) {
  FakeHttpServer server(echo);
  async::Runtime rt({.io_threads = 1});
  auto client = *HttpClient::create();
  const std::string large(300 * 1024 + 3, 'l');  // more than one write
  for (int i = 0; i < 2; ++i) {  // on a new and on a reused connection
    auto request = get(server.origin(), "/pieces");
    request.method = "POST";
    request.body = payload::Bytes::copy_of("{\"args\":");
    request.more_body = {payload::Bytes::copy_of(large), payload::Bytes(), payload::Bytes::copy_of("}")};
    auto response = rt.block_on(client->send(request));
    ASSERT_TRUE(response) << response.error().to_string();
    EXPECT_EQ(response->body.view(), "POST /pieces {\"args\":" + large + "}");
  }
  EXPECT_EQ(server.connections_accepted(), 1u);

  // Pieces need a first one.
  auto orphan = get(server.origin(), "/pieces");
  orphan.method = "POST";
  // The first piece is left empty, so the client refuses the request instead of treating the later
  // piece as the body.
  orphan.more_body = {payload::Bytes::copy_of("x")};
  auto refused = rt.block_on(client->call(orphan));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FailureKind::refused);
}

// The first reply ends with the server closing its connection, so the second request must go out
// on a new one and succeed without the caller noticing.
TEST(HttpClient, ReplacesAnIdleConnectionThePeerClosed) {
  int calls = 0;
  FakeHttpServer server([&](const FakeRequest& r) {
    FakeReply reply = echo(r);
    // Only the first reply closes; otherwise the count of two connections would say less about the
    // replacement.
    if (++calls == 1) reply.close_after = true;
    return reply;
  });
  async::Runtime rt({.io_threads = 1});
  auto client = *HttpClient::create();
  ASSERT_TRUE(rt.block_on(client->send(get(server.origin(), "/1"))));
  auto second = rt.block_on(client->send(get(server.origin(), "/2")));
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(second->body.view(), "GET /2 ");
  EXPECT_EQ(server.connections_accepted(), 2u);
}

// A body of 3145745 bytes is kept in a file, which the non-null path shows, yet view still gives
// the whole content as if it were in memory.
TEST(HttpClient, LargeBodiesSpillIntoTheSpool) {
  const std::string big(3 * 1024 * 1024 + 17, 'q');
  FakeHttpServer server([&](const FakeRequest&) { return FakeReply::text(200, big); });
  async::Runtime rt({.io_threads = 1});
  auto client = *HttpClient::create();
  auto response = rt.block_on(client->send(get(server.origin(), "/big")));
  ASSERT_TRUE(response) << response.error().to_string();
  EXPECT_EQ(response->body.size(), big.size());
  EXPECT_NE(response->body.file_path(), nullptr);
  EXPECT_EQ(response->body.view(), big);
}

// Reads a body of 716805 bytes piece by piece, first whole and then cut by the server after 307200
// bytes. The cut must show up as an error and not as a normal end, or a caller would take a
// partial body for a complete one.
TEST(HttpClient, ChunkedReadsDeliverTheBodyInPiecesAndFailWhenItIsCut) {
  const std::string big(700 * 1024 + 5, 'c');
  // Changed between the two reads, when no request is under way.
  bool cut = false;
  FakeHttpServer server([&](const FakeRequest&) {
    FakeReply reply = FakeReply::text(200, big);
    if (cut) reply.cut_body_at = 300 * 1024;
    return reply;
  });
  async::Runtime rt({.io_threads = 1});
  auto client = *HttpClient::create();
  // Starts a call and joins the chunks until the empty optional that marks the end; CO_TRY returns
  // early with the error if the start or a read fails. The lambda captures by reference, so it and
  // the client must outlive the coroutine, which block_on ensures by waiting for it.
  auto read_all = [&](std::size_t& pieces) -> asio::awaitable<Result<std::string>> {
    CO_TRY(ClientResponse response, co_await client->start(get(server.origin(), "/chunks")));
    std::string body;
    for (;;) {
      CO_TRY(std::optional<payload::Bytes> chunk, co_await response.read_chunk());
      if (!chunk) break;
      EXPECT_FALSE(chunk->empty());
      body += chunk->view();
      ++pieces;
    }
    co_return body;
  };
  std::size_t pieces = 0;
  auto whole = rt.block_on(read_all(pieces));
  ASSERT_TRUE(whole) << whole.error().to_string();
  EXPECT_EQ(*whole, big);
  // Fewer pieces would mean that the body had been gathered before it was handed out.
  EXPECT_GE(pieces, 3u);
  EXPECT_EQ(client->idle_connections(), 1u);  // read to its end: back for reuse

  cut = true;
  auto cut_off = rt.block_on(read_all(pieces));
  ASSERT_FALSE(cut_off);
  EXPECT_TRUE(cut_off.error().to_string().starts_with("GET " + server.origin() + "/chunks: read response body: "))
      << cut_off.error().to_string();
  // A connection whose response broke off cannot carry another one, so it is not kept.
  EXPECT_EQ(client->idle_connections(), 0u);
}

// The server waits 2000 ms and the client allows 200, so the call fails while waiting for the
// response. The message names the URL without its query, which keeps "secret=abc" out of logs.
TEST(HttpClient, DeadlineCoversTheWholeCall) {
  FakeHttpServer server([](const FakeRequest& r) {
    FakeReply reply = echo(r);
    reply.delay = std::chrono::milliseconds(2000);
    return reply;
  });
  async::Runtime rt({.io_threads = 1});
  auto client = *HttpClient::create({.timeout = std::chrono::milliseconds(200)});
  auto response = rt.block_on(client->send(get(server.origin(), "/slow?secret=abc")));
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().is(ErrorKind::timed_out));
  EXPECT_EQ(response.error().to_string(), "GET " + server.origin() + "/slow: timed out");
}

// Connects to a loopback port where no listener is expected, to provoke an error. The message must
// still name the URL, so that it stays useful, but must not hold the header's value.
TEST(HttpClient, ErrorsNeverShowSecretHeaders) {
  async::Runtime rt({.io_threads = 1});
  auto client = *HttpClient::create({.timeout = std::chrono::milliseconds(500)});
  auto request = get("http://127.0.0.1:1", "/x");
  request.secret_headers.emplace_back("Authorization", Secret("Bearer very-secret-token"));
  auto response = rt.block_on(client->send(request));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().to_string().find("very-secret-token"), std::string::npos);
  EXPECT_NE(response.error().to_string().find("http://127.0.0.1:1/x"), std::string::npos);
}

// The default options refuse plain http to a host that is not loopback, and the message tells why.
TEST(HttpClient, PlainHttpOnlyToLoopback) {
  async::Runtime rt({.io_threads = 1});
  auto client = *HttpClient::create();
  auto response = rt.block_on(client->send(get("http://storage.example.com", "/")));
  ASSERT_FALSE(response);
  EXPECT_NE(response.error().to_string().find("plain http is allowed only to loopback hosts"),
            std::string::npos);
}

// One server, two trust settings. With the right CA the name decides: "localhost" passes and the
// address fails. With another CA the name matches but the chain does not. Each block builds its
// own client, because the first one has already read its store.
TEST(HttpClient, TlsVerifiesTheChainAndTheName) {
  const auto& ca = test::TestCa::shared();
  FakeHttpServer server(echo, ca.server);
  async::Runtime rt({.io_threads = 1});
  const std::string port = std::to_string(server.port());
  {
    const auto trust = trust_only(ca.ca_file);
    auto client = *HttpClient::create();
    auto ok = rt.block_on(client->send(get("https://localhost:" + port, "/tls")));
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_EQ(ok->body.view(), "GET /tls ");
    // The certificate names "localhost" only: an address does not match it.
    auto wrong_name = rt.block_on(client->send(get("https://127.0.0.1:" + port, "/tls")));
    ASSERT_FALSE(wrong_name);
    // The mismatch is found during the handshake, before a request could be sent.
    EXPECT_NE(wrong_name.error().to_string().find("TLS handshake"), std::string::npos)
        << wrong_name.error().to_string();
  }
  {
    const auto trust = trust_only(ca.other_ca_file);
    auto client = *HttpClient::create();
    auto untrusted = rt.block_on(client->send(get("https://localhost:" + port, "/tls")));
    ASSERT_FALSE(untrusted);
    EXPECT_NE(untrusted.error().to_string().find("certificate"), std::string::npos)
        << untrusted.error().to_string();
  }
}

// A file that cannot be opened gives an empty string and no error, so a wrong path shows up later,
// when the client is created or used.
std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Varies the server's certificate, the trusted CA and the expected name one against another. An
// address passes only with a certificate that lists it, unless a server name is set, which then
// takes the address's place in the check.
TEST(HttpClient, OwnTrustAnchorsReplaceTheSystemStoreAndTheServerNameCanBeSet) {
  const auto& ca = test::TestCa::shared();
  // The system store trusts the test CA throughout: a client with its own
  // anchors must not fall back on it.
  const auto trust = trust_only(ca.ca_file);
  async::Runtime rt({.io_threads = 1});
  struct Case {
    std::string name;
    test::TlsFiles server;
    std::string host;
    std::string anchors;
    // When set, it is both the name the certificate must match and the name sent to the server;
    // the connection still goes to the host.
    std::optional<std::string> server_name;
    bool passes;
    // Empty for a bare address, since SNI carries DNS names only.
    std::string sni;  // sent by the client when it passes
  } cases[] = {
      {"IP SAN for an address", ca.server_ip, "127.0.0.1", ca.ca_file, std::nullopt, true, ""},
      {"DNS SAN only for an address", ca.server, "127.0.0.1", ca.ca_file, std::nullopt, false, ""},
      {"another CA", ca.server_ip, "127.0.0.1", ca.other_ca_file, std::nullopt, false, ""},
      {"DNS SAN with SNI", ca.server, "localhost", ca.ca_file, std::nullopt, true, "localhost"},
      {"server name set", ca.server_other_name, "127.0.0.1", ca.ca_file, "api.cluster.test", true, "api.cluster.test"},
      {"server name needed", ca.server_other_name, "127.0.0.1", ca.ca_file, std::nullopt, false, ""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // A new server per case, so that the list of names it saw holds just this case's handshake.
    auto server = std::make_unique<FakeHttpServer>(echo, test.server);
    ClientOptions options;
    options.trust_pem = file_text(test.anchors);
    options.server_name = test.server_name;
    auto client = HttpClient::create(options);
    // Creating the client succeeds even in the cases that must fail: a CA that does not fit is
    // only noticed when a server presents its certificate.
    ASSERT_TRUE(client) << client.error().to_string();
    auto response = rt.block_on((*client)->send(get("https://" + test.host + ":" + std::to_string(server->port()), "/t")));
    EXPECT_EQ(response.has_value(), test.passes) << (response ? "" : response.error().to_string());
    if (test.passes && response) {
      ASSERT_EQ(server->server_names().size(), 1u);
      EXPECT_EQ(server->server_names()[0], test.sni);
    }
  }

  // Text without a certificate in it is refused at creation, before there is any connection to
  // blame.
  ClientOptions broken;
  broken.trust_pem = "not a certificate";
  auto refused = HttpClient::create(broken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "TLS: the trusted certificates hold no PEM certificate");
}

// The client trusts the server throughout, so the outcome depends only on its own certificate:
// none or one from another CA fails, one from the expected CA passes.
TEST(HttpClient, PresentsAClientCertificateWhenTheServerAsksForOne) {
  const auto& ca = test::TestCa::shared();
  test::TlsFiles tls = ca.server_ip;
  // Makes the server ask for a client certificate and names the CA it must come from.
  tls.client_ca_file = ca.ca_file;
  FakeHttpServer server(echo, tls);
  async::Runtime rt({.io_threads = 1});
  const std::string origin = "https://127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string name;
    std::optional<test::TlsFiles> identity;
    bool passes;
  } cases[] = {{"none", std::nullopt, false}, {"from the CA", ca.client, true}, {"from another CA", ca.other_client, false}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    ClientOptions options;
    options.trust_pem = file_text(ca.ca_file);
    if (test.identity) {
      options.client_certificate_pem = file_text(test.identity->cert_file);
      options.client_key_pem = Secret(file_text(test.identity->key_file));
    }
    auto client = HttpClient::create(options);
    ASSERT_TRUE(client) << client.error().to_string();
    auto response = rt.block_on((*client)->send(get(origin, "/c")));
    // Only the failure is checked, not its text or the stage at which the server's refusal reaches
    // the client.
    EXPECT_EQ(response.has_value(), test.passes) << (response ? "" : response.error().to_string());
  }

  // A key and a certificate that are each valid but do not belong together are found out at
  // creation.
  ClientOptions mismatched;
  mismatched.client_certificate_pem = file_text(ca.client.cert_file);
  mismatched.client_key_pem = Secret(file_text(ca.other_client.key_file));
  auto refused = HttpClient::create(mismatched);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "TLS: the client key does not belong to the client certificate");
  ClientOptions half;
  // A certificate without its key is no identity, and is refused in the same way.
  half.client_certificate_pem = file_text(ca.client.cert_file);
  EXPECT_FALSE(HttpClient::create(half));
}

TEST(HttpClient, ReadAvailableReturnsEachPieceAsItArrives) {
  // Shared by the test, which pushes pieces, and the reply that the server sends them from.
  auto stream = std::make_shared<test::FakeStream>();
  FakeHttpServer server([&](const FakeRequest&) {
    FakeReply reply;
    reply.stream = stream;
    return reply;
  });
  async::Runtime rt({.io_threads = 1});
  auto client = *HttpClient::create();
  auto response = rt.block_on(client->start(get(server.origin(), "/stream")));
  ASSERT_TRUE(response) << response.error().to_string();
  // Each read returns what has come so far; the next piece is written only
  // after it, so a read that waited for more would never return.
  for (std::string piece : {"first", "second piece", "x"}) {
    stream->push(piece);
    auto got = rt.block_on(response->read_available());
    ASSERT_TRUE(got) << got.error().to_string();
    // The optional must hold a piece here: an empty one means the end of the body, as the read
    // after finish shows.
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->view(), piece);
  }
  stream->finish();
  auto end = rt.block_on(response->read_available());
  ASSERT_TRUE(end) << end.error().to_string();
  EXPECT_FALSE(*end);
  { ClientResponse done = std::move(*response); }
  // The block above has destroyed the response, so nothing still holds the connection when the
  // idle ones are counted.
  EXPECT_EQ(client->idle_connections(), 1u);
}

// A loopback listener whose accept queue is full: a further connection
// attempt is never answered.
class UnansweredListener {
 public:
  // Binds to port 0, so the system picks a free port, which getsockname then reads back. Nothing
  // ever accepts, so the connections made here stay in the queue.
  UnansweredListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A backlog of 0 asks for the shortest queue, so that a few connections are enough to fill it.
    EXPECT_EQ(::listen(listener_, 0), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    for (int i = 0; i < 4; ++i) {
      // Non-blocking, because the attempts that find the queue full would otherwise hang the
      // constructor.
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      // Kept open until the destructor: the queue has to stay full for as long as the test runs.
      fillers_.push_back(fd);
    }
  }
  ~UnansweredListener() {
    for (int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

// First pins the host options, then shows their two halves: an answer may take as long as it
// likes, while connecting is bounded. A peer that takes 300 ms is waited for although `timeout` is
// 50, because the overall timeout is switched off.
TEST(HttpClient, HostClientConnectsWithinItsBoundAndThenWaitsAsLongAsThePeerTakes) {
  const auto options = ClientOptions::for_hosts();
  EXPECT_FALSE(options.overall_timeout);
  EXPECT_EQ(options.connect_timeout, std::chrono::milliseconds(5000));
  EXPECT_TRUE(options.allow_plain_http_anywhere);
  EXPECT_FALSE(options.resend_on_stale_connection);

  async::Runtime rt({.io_threads = 1});
  FakeHttpServer slow([](const FakeRequest& r) {
    FakeReply reply = echo(r);
    reply.delay = std::chrono::milliseconds(300);
    return reply;
  });
  // The overall timeout is far below the peer's delay and applies to nothing.
  ClientOptions unbounded = options;
  unbounded.timeout = std::chrono::milliseconds(50);
  auto client = *HttpClient::create(unbounded);
  auto answered = rt.block_on(client->exchange(get(slow.origin(), "/slow")));
  ASSERT_TRUE(answered) << answered.error().error.to_string();
  EXPECT_EQ(answered->body.view(), "GET /slow ");

  UnansweredListener unanswered;
  ClientOptions quick = options;
  // Shortened from the 5000 ms default so that the test does not wait that long.
  quick.connect_timeout = std::chrono::milliseconds(100);
  auto impatient = *HttpClient::create(quick);
  auto never = rt.block_on(impatient->call(get(unanswered.origin(), "/x")));
  ASSERT_FALSE(never);
  // The kind says that no connection was made, and the error's own kind says why. A caller can
  // tell from the first that the request was not sent.
  EXPECT_EQ(never.error().kind, FailureKind::not_connected);
  EXPECT_TRUE(never.error().error.is(ErrorKind::timed_out)) << never.error().error.to_string();
}

// Goes through the failure kinds in turn: after connecting, error status, no connection, and
// refused by the client. The kind tells a caller whether the peer may have seen the request.
TEST(HttpClient, FailuresCarryWhereTheCallFailed) {
  async::Runtime rt({.io_threads = 1});
  // Counted on the server's thread, read on the test's.
  std::atomic<int> requests = 0;
  FakeHttpServer server([&](const FakeRequest& r) {
    FakeReply reply = echo(r);
    // Counted before the drop is decided, so a dropped request counts too.
    ++requests;
    if (r.target == "/drop") reply.drop = true;
    if (r.target == "/missing") reply.status = 404;
    return reply;
  });
  auto post = [&](std::string target) {
    auto request = get(server.origin(), std::move(target));
    request.method = "POST";
    request.body = payload::Bytes::copy_of("{}");
    return request;
  };
  auto client = *HttpClient::create(ClientOptions::for_hosts());

  auto first = rt.block_on(client->exchange(post("/ok")));
  ASSERT_TRUE(first) << first.error().error.to_string();
  // The connection must be idle again here, or the drop below would not happen on a reused one.
  EXPECT_EQ(client->idle_connections(), 1u);
  // Dropped on the reused connection after the request was written: failed
  // after connecting, and never sent again.
  auto dropped = rt.block_on(client->exchange(post("/drop")));
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind, FailureKind::after_connect);
  // One for "/ok" and one for "/drop"; a resend would make it three.
  EXPECT_EQ(requests, 2);
  // The URL starts at index 5, right after "POST ", so the message opens with the method.
  EXPECT_EQ(dropped.error().error.to_string().find(server.origin() + "/drop: "), 5u) << dropped.error().error.to_string();

  // An error status is a response; status_failure names it.
  auto missing = rt.block_on(client->exchange(post("/missing")));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  // Built from the request's parts and the status alone. The query is left out of the message, and
  // the 404 can be read back from the error.
  auto failure = status_failure("POST", *Origin::parse(server.origin()), "/missing?q=1", 404);
  EXPECT_EQ(failure.kind, FailureKind::status);
  EXPECT_EQ(failure.error.upstream_status(), 404);
  EXPECT_EQ(failure.error.to_string(), "POST " + server.origin() + "/missing answered HTTP 404");

  // Refused connections: nothing was sent.
  std::string closed_origin;
  {
    // Lives only to obtain a port that was just in use: once the block ends nobody listens there,
    // and a connection is refused at once.
    FakeHttpServer gone(echo);
    closed_origin = gone.origin();
  }
  auto refused = rt.block_on(client->call(get(closed_origin, "/x")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FailureKind::not_connected);
  EXPECT_TRUE(refused.error().error.is(ErrorKind::unavailable));

  // Requests the client will not send.
  auto strict = *HttpClient::create();
  auto remote = rt.block_on(strict->call(get("http://storage.example.com", "/")));
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().kind, FailureKind::refused);
  auto bad_method = get(server.origin(), "/");
  // The origin is fine, so the unknown method alone causes the refusal.
  bad_method.method = "BREW";
  auto brew = rt.block_on(client->call(bad_method));
  ASSERT_FALSE(brew);
  EXPECT_EQ(brew.error().kind, FailureKind::refused);
}

// Two encodings that must not be mixed up. The form one writes a space as "+", keeps "*" and
// escapes "~"; the percent one writes a space as %20 and keeps "~". Both escape "/". A letter
// outside ASCII is escaped byte by byte, so é becomes %C3%A9 from its two UTF-8 bytes.
TEST(HttpClient, FormEncoding) {
  EXPECT_EQ(form_urlencode("a b:/{\"x\"}*-._~é"), "a+b%3A%2F%7B%22x%22%7D*-._%7E%C3%A9");
  EXPECT_EQ(form_body({{"grant_type", "x:y"}, {"v", "1 2"}}), "grant_type=x%3Ay&v=1+2");
  EXPECT_EQ(percent_encode("a/b c~"), "a%2Fb%20c~");
}

// An IPv6 host is stored without its brackets and gets them back when written. Without a port,
// https stands for 443, and the default port is not written out. Other schemes are refused, and so
// is a path, which belongs in the request's target.
TEST(HttpClient, OriginParsing) {
  auto o = Origin::parse("http://[::1]:9000");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->host, "::1");
  EXPECT_EQ(o->port, 9000);
  EXPECT_EQ(o->to_string(), "http://[::1]:9000");
  EXPECT_EQ(Origin::parse("https://storage.googleapis.com")->port, 443);
  EXPECT_FALSE(Origin::parse("ftp://x"));
  EXPECT_FALSE(Origin::parse("https://x/path"));
  // Schemes are case-insensitive.
  EXPECT_EQ(Origin::parse("HTTP://127.0.0.1:7101").value().to_string(), "http://127.0.0.1:7101");
  // The scheme is written back in lower case, however it was given.
  EXPECT_EQ(Origin::parse("Https://x").value().to_string(), "https://x");
  EXPECT_FALSE(Origin::parse("HTTPX://x"));
}

}  // namespace
}  // namespace ostrel::http
