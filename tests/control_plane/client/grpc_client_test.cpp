// The hosts' control-plane client: its token rules and token expiry, and
// its calls against a scripted Execute handler on the shared listener.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <semaphore>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "control_plane/client/grpc.hpp"
#include "http/grpc_server.hpp"
#include "http/loopback_server.hpp"
#include "json/base64.hpp"
#include "support/grpc_library.hpp"

namespace ostrel::control_plane::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using http::GrpcCode;
using protocol::ControlPlaneCommandReply;

// A token with this payload (the header and signature do not matter here).
std::string token_with_payload(std::string_view payload_json) {
  // The payload goes in the middle of three parts joined by dots, in the URL form of base64. The
  // form matters: a padded standard payload is refused in the expiry test below.
  return "eyJhbGciOiJFZERTQSJ9." + json::base64_encode(payload_json, json::kBase64Url) + ".c2ln";
}

// Two messages separate two checks. An empty token, or white space at either end, is "invalid"; a
// control or non-ASCII byte is "not valid gRPC metadata". "abc\n" and the token ending in C2 A0
// would break both rules and report the first, so the white space check has to run before the byte
// check.
TEST(BearerValue, TokenRules) {
  // Literals such as "ab\x01" "c" are split because a hex escape takes every hex digit that
  // follows: unsplit, the c would become part of the escape.
  struct Case {
    std::string token, error;
  } cases[] = {
      {"", "actor token is invalid"},
      {"abc\n", "actor token is invalid"},
      {" abc", "actor token is invalid"},
      {"abc\xC2\xA0", "actor token is invalid"},  // NO-BREAK SPACE is white space too
      {"ab\x01" "c", "actor token is not valid gRPC metadata"},
      {"ab\tc", "actor token is not valid gRPC metadata"},
      {"ab\x7F" "c", "actor token is not valid gRPC metadata"},
      {"caf\xC3\xA9", "actor token is not valid gRPC metadata"},  // grpc++ would abort on it
      {"a.b.c", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    auto value = bearer_value(c.token);
    if (c.error.empty()) {
      ASSERT_TRUE(value);
      EXPECT_EQ(*value, "Bearer " + c.token);
    } else {
      ASSERT_FALSE(value);
      EXPECT_EQ(value.error().message(), c.error);
    }
  }
}

// The claim is in seconds and the result in milliseconds, so the multiplication can overflow 64
// bits. 18446744073709551 * 1000 still fits below 18446744073709551615, but one second more does
// not and counts as no expiration. Just a non-negative integer is taken: 1700000000.0 is refused
// although it is whole, and so is the same number in quotes. Zero is a valid expiry, not a missing
// one.
TEST(TokenExpiry, ReadsTheExpClaimUnverified) {
  struct Case {
    std::string token;
    // With nullopt the call must fail.
    std::optional<std::uint64_t> expiry;
    std::string error;  // empty: the decoder's own text, not checked
  } cases[] = {
      {token_with_payload(R"({"exp":1700000000})"), 1700000000000, ""},
      {token_with_payload(R"({"sub":"h","exp":0})"), 0, ""},
      {token_with_payload(R"({"exp":18446744073709551})"), 18446744073709551000u, ""},
      {token_with_payload(R"({"exp":18446744073709552})"), std::nullopt, "host JWT has no expiration"},
      {token_with_payload(R"({"exp":1.7e9})"), std::nullopt, "host JWT has no expiration"},
      {token_with_payload(R"({"exp":1700000000.0})"), std::nullopt, "host JWT has no expiration"},
      {token_with_payload(R"({"exp":-1})"), std::nullopt, "host JWT has no expiration"},
      {token_with_payload(R"({"exp":"1700000000"})"), std::nullopt, "host JWT has no expiration"},
      {token_with_payload(R"({"iat":1})"), std::nullopt, "host JWT has no expiration"},
      {token_with_payload(R"([1700000000])"), std::nullopt, "host JWT has no expiration"},
      {"no-dots-at-all", std::nullopt, "host JWT has no payload"},
      {"header." + json::base64_encode(R"({"exp":10})", json::kBase64Standard) + ".sig", std::nullopt, ""},
      {token_with_payload("not json"), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    auto expiry = jwt_expiry_ms(c.token);
    if (c.expiry) {
      ASSERT_TRUE(expiry) << expiry.error().to_string();
      EXPECT_EQ(*expiry, *c.expiry);
    } else {
      ASSERT_FALSE(expiry);
      if (!c.error.empty()) {
        EXPECT_EQ(expiry.error().message(), c.error);
      }
    }
  }
  // The padded payload above really is padded.
  EXPECT_TRUE(json::base64_encode(R"({"exp":10})", json::kBase64Standard).ends_with("="));
}

// The scheme is matched without regard to case and rewritten in lower case; the rest of the URL,
// such as a trailing slash, is kept as given.
TEST(Endpoint, TheSchemeDecidesOnTls) {
  struct Case {
    std::string url;
    bool tls;
    std::string normalised;
  } cases[] = {
      {"http://cp.internal:8080", false, "http://cp.internal:8080"},
      {"https://cp.example.com", true, "https://cp.example.com"},
      {"HTTPS://cp.example.com", true, "https://cp.example.com"},
      {"Http://cp.internal:8080/", false, "http://cp.internal:8080/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto endpoint = control_plane_endpoint(c.url);
    ASSERT_TRUE(endpoint) << endpoint.error().to_string();
    EXPECT_EQ(endpoint->tls, c.tls);
    EXPECT_EQ(endpoint->url, c.normalised);
    // These defaults matter to the call tests below: with wait_for_ready a call waits for a
    // connection instead of failing at once, so call_timeout is what ends it.
    EXPECT_EQ(endpoint->options.call_timeout, 30s);
    EXPECT_TRUE(endpoint->options.wait_for_ready);
  }
  auto bad = control_plane_endpoint("not a url");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().contexts().front(), "parse actor control-plane endpoint");
}

// Answers every command with `reply` (after the gate, for commands whose
// metadata asks for it); "stuck" in x-mode never answers.
class ScriptedService final : public http::ControlPlaneHandler,
                              public std::enable_shared_from_this<ScriptedService> {
 public:
  // Carries the token of one admitted call to run(), so each recorded command can be paired with
  // the header it came with. The shared pointer keeps the service alive while the call exists.
  struct Call final : http::ControlPlaneCall {
    Call(std::shared_ptr<ScriptedService> service, std::string authorization)
        : service(std::move(service)), authorization(std::move(authorization)) {}
    http::awaitable<Result<std::string>> execute(std::string command) override {
      return service->run(std::move(command), authorization);
    }
    std::shared_ptr<ScriptedService> service;
    std::string authorization;
  };

  // Admits every call, with or without a token. A missing header gives an empty string, and the
  // last one wins if it is repeated. shared_from_this needs the service to be owned by a
  // shared_ptr, as the fixture's is.
  Result<std::unique_ptr<http::ControlPlaneCall>> admit(http::Metadata metadata) override {
    std::string authorization;
    for (auto& [k, v] : metadata)
      if (k == "authorization") authorization = v;
    return std::make_unique<Call>(shared_from_this(), std::move(authorization));
  }

  // Records the call and takes its answer at arrival, then either returns it or waits at the gate.
  // A held call therefore keeps the reply that was set when it came in, even if the test changes
  // it later. The arguments are taken by value because they must outlive the suspension.
  http::awaitable<Result<std::string>> run(std::string command, std::string authorization) {
    std::string answer;
    bool hold;
    {
      // The lock ends before the wait. Held across it, it would block other calls and open_gate(),
      // which needs the same mutex to end the wait.
      std::lock_guard lock(mutex);
      calls.push_back({command, authorization});
      answer = reply;
      hold = hold_next;
      hold_next = false;
    }
    if (hold) {
      // A timer that expires at the maximum time serves as an event: in practice it ends when
      // open_gate() cancels it.
      auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                        asio::steady_timer::time_point::max());
      {
        // The gate is stored before entered is released. A test that has acquired entered can then
        // count on open_gate() finding the timer, rather than doing nothing and leaving the call
        // held.
        std::lock_guard lock(mutex);
        gate = timer;
      }
      entered.release();
      boost::system::error_code ec;
      // Cancelling completes the wait with an error. It is redirected into ec, since here it means
      // that the gate opened and must not become an exception.
      co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (never_answer) co_return fail(http::grpc_error(GrpcCode::cancelled, "gone"));
    }
    co_return answer;
  }

  // Does nothing when no call was held, so TearDown can call it after every test. The cancel is
  // posted to the timer's executor instead of touching the timer from the test's thread, and the
  // captured copy keeps the timer alive until then.
  void open_gate() {
    std::lock_guard lock(mutex);
    if (gate) asio::post(gate->get_executor(), [g = gate] { g->cancel(); });
  }
  // Calls are numbered from 0 in order of arrival; at() throws for a call that never came.
  std::string authorization_of(std::size_t call) {
    std::lock_guard lock(mutex);
    return calls.at(call).second;
  }
  std::size_t call_count() {
    std::lock_guard lock(mutex);
    return calls.size();
  }

  // Guards calls, reply, hold_next and gate, which the test's thread shares with the handler's
  // coroutines.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> calls;
  std::string reply = R"({"type":"unit"})";
  // Works once: the first call to arrive clears it, so the next call passes while that one is
  // held.
  bool hold_next = false;
  bool never_answer = false;
  std::shared_ptr<asio::steady_timer> gate;
  // Released once by each held call, so acquire() returns when the service has recorded the call
  // and stored its gate.
  std::counting_semaphore<8> entered{0};
};

class ClientCalls : public http::LoopbackServerTest {
 protected:
  // The gRPC server comes first because the listener is given it in its options; the URL comes
  // last because it needs the port.
  void SetUp() override {
    auto grpc_server = http::GrpcServer::start(io_.get_executor(), service_);
    ASSERT_TRUE(grpc_server) << grpc_server.error().to_string();
    grpc_ = *grpc_server;
    http::ServerOptions options;
    options.http2 = grpc_;
    serve(http::Router{}, std::move(options), 3);
    url_ = "http://127.0.0.1:" + std::to_string(port_);
    client_ = make_client(url_, "host-token-1");
  }

  // The order matters. The gate opens first so that a held call can finish, then the client goes
  // and the listener stops. The gRPC shutdown is a coroutine on io_, so it is waited for before
  // the base fixture is torn down.
  void TearDown() override {
    service_->open_gate();
    client_.reset();
    if (server_) server_->stop();
    if (served_.valid()) served_.wait();
    asio::co_spawn(io_, grpc_->shutdown(std::chrono::steady_clock::now()), asio::use_future).wait();
    LoopbackServerTest::TearDown();
  }

  // EXPECT is used because ASSERT cannot appear in a function that returns a value.
  static std::shared_ptr<GrpcControlPlaneClient> make_client(const std::string& url, std::string token,
                                                            std::chrono::milliseconds timeout = 30s) {
    auto endpoint = control_plane_endpoint(url);
    EXPECT_TRUE(endpoint);
    // Set before channel() is called, so that the channel is made from the changed options.
    endpoint->options.call_timeout = timeout;
    auto client = GrpcControlPlaneClient::from_channel(endpoint->channel().value(), Secret(std::move(token)));
    EXPECT_TRUE(client) << client.error().to_string();
    return *client;
  }

  // Starts the coroutine on io_ and blocks until it ends, so other threads must be running io_. An
  // exception from the coroutine is rethrown by get().
  template <class T>
  T run(asio::awaitable<T> op) {
    return asio::co_spawn(io_, std::move(op), asio::use_future).get();
  }
  // Applies to calls that arrive from now on.
  void answer(std::string reply) {
    std::lock_guard lock(service_->mutex);
    service_->reply = std::move(reply);
  }

  std::shared_ptr<ScriptedService> service_ = std::make_shared<ScriptedService>();
  std::shared_ptr<http::GrpcServer> grpc_;
  std::string url_;
  std::shared_ptr<GrpcControlPlaneClient> client_;
};

// Each reply is valid JSON of a known type, but a wrapper must refuse a type that does not belong
// to its command. request_traces is the exception: it succeeds with the unit, socket and storage
// replies alike.
TEST_F(ClientCalls, WrappersCheckTheReplyVariant) {
  const std::string unit = R"({"type":"unit"})";
  const std::string socket = R"({"type":"socket_operation","reply":{"type":"count","count":2}})";
  const std::string storage = R"({"type":"storage_access","token":null,"replacement_token":"next.token.x"})";
  const sockets::SocketOperation count{sockets::SocketOperation::Count{}};
  const actor::ActorKey key{"proj", "counter", "a1"};

  answer(unit);
  EXPECT_EQ(run(client_->execute(key, count)).error().message(), "unexpected socket operation reply");
  EXPECT_EQ(run(client_->storage_access()).error().message(), "unexpected storage credentials response");
  EXPECT_TRUE(run(client_->inventory_changed()));
  EXPECT_TRUE(run(client_->request_traces({}, 3)));
  answer(socket);
  auto counted = run(client_->execute(key, count));
  ASSERT_TRUE(counted) << counted.error().to_string();
  // The expected count is converted to the field's own type so that both sides compare as the same
  // type.
  EXPECT_EQ(counted->value, decltype(counted->value)(sockets::SocketOperationReply::Count{2}));
  EXPECT_EQ(run(client_->inventory_changed()).error().message(), "unexpected inventory notification response");
  EXPECT_TRUE(run(client_->request_traces({}, 0)));
  answer(storage);
  EXPECT_EQ(run(client_->execute(key, count)).error().message(), "unexpected socket operation reply");
  // The refresh installs the replacement token for the next call.
  auto refreshed = run(client_->refresh_storage_access());
  ASSERT_TRUE(refreshed) << refreshed.error().to_string();
  // The refresh succeeds and yields no value: the reply's token is null, which is not an error.
  EXPECT_FALSE(*refreshed);
  EXPECT_TRUE(run(client_->request_traces({}, 0)));
  // The last recorded call is the request_traces just made, after the refresh.
  EXPECT_EQ(service_->authorization_of(service_->call_count() - 1), "Bearer next.token.x");
  answer("{not json");
  auto undecodable = run(client_->command({protocol::ControlPlaneCommand::InventoryChanged{}}));
  ASSERT_FALSE(undecodable);
  EXPECT_EQ(undecodable.error().contexts().front(), "decode actor control-plane reply");
}

// Each bad token must be refused before it takes the place of the old one; otherwise the next call
// would go out with it. The two ways of making a client with a token, with_host_token and
// from_channel, refuse bad tokens too.
TEST_F(ClientCalls, AFailedReplacementKeepsTheToken) {
  for (std::string bad : {"", "tok\n", "to\x01k", "caf\xC3\xA9"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(client_->replace_token(Secret(bad)));
  }
  ASSERT_TRUE(run(client_->inventory_changed()));
  EXPECT_EQ(service_->authorization_of(0), "Bearer host-token-1");
  EXPECT_FALSE(GrpcControlPlaneClient::with_host_token(client_, Secret("")));
  auto created = GrpcControlPlaneClient::from_channel(control_plane_endpoint(url_)->channel().value(),
                                                      Secret("to\x01k"));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "actor token is not valid gRPC metadata");
}

// A token belongs to a call from its start. Call 0 is held after its header was recorded, the
// token is replaced, and call 1 passes with the new one while call 0 still waits.
TEST_F(ClientCalls, ATokenReplacedMidFlight) {
  {
    std::lock_guard lock(service_->mutex);
    service_->hold_next = true;
  }
  // Spawned directly because run() would block here, and the gate is opened by this same thread
  // further down.
  auto held = asio::co_spawn(io_, client_->inventory_changed(), asio::use_future);
  // Without this wait the token could be replaced before the first call went out, and the calls
  // could arrive in either order.
  service_->entered.acquire();
  ASSERT_TRUE(client_->replace_token(Secret("host-token-2")));
  ASSERT_TRUE(run(client_->inventory_changed()));
  service_->open_gate();
  ASSERT_TRUE(held.get());
  EXPECT_EQ(service_->authorization_of(0), "Bearer host-token-1");
  EXPECT_EQ(service_->authorization_of(1), "Bearer host-token-2");
}

// The service holds the call past the deadline, so the error must come from the client's own 200
// ms limit. TearDown opens the gate afterwards.
TEST_F(ClientCalls, TheDeadlineBoundsAServiceThatNeverAnswers) {
  {
    std::lock_guard lock(service_->mutex);
    service_->hold_next = true;
    service_->never_answer = true;
  }
  auto client = make_client(url_, "host-token-1", 200ms);  // the 30 s deadline, shortened
  auto r = run(client->inventory_changed());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().grpc_code(), static_cast<int>(GrpcCode::deadline_exceeded));
  EXPECT_EQ(r.error().contexts().front(), "execute actor control-plane command");
}

// "HTTPS://" means TLS: against this plaintext listener the handshake fails
// and the token never reaches the service.
TEST_F(ClientCalls, UpperCaseHttpsUsesTls) {
  std::string upper = "HTTPS://127.0.0.1:" + std::to_string(port_);
  // The short timeout keeps the test quick: since calls wait for a ready connection, a failed
  // handshake would otherwise last until the 30 s default.
  auto client = make_client(upper, "host-token-1", 500ms);
  auto r = run(client->inventory_changed());
  ASSERT_FALSE(r);
  EXPECT_EQ(service_->call_count(), 0u);
}

// Prewarming takes a URL and no token; the token arrives when the client is claimed. The URL must
// match as text: adding "/" gives a different client, although it names the same server.
TEST_F(ClientCalls, APrewarmedClientIsReusedForItsOwnUrl) {
  auto prewarmed = run(GrpcControlPlaneClient::prewarm(url_));
  ASSERT_TRUE(prewarmed) << prewarmed.error().to_string();
  EXPECT_EQ((*prewarmed)->prewarmed_url(), url_);
  auto reused = host_control_plane_client(*prewarmed, url_, Secret("host-token-3"));
  ASSERT_TRUE(reused);
  // The pointers are compared because reuse means the same object, not an equal one.
  EXPECT_EQ(reused->get(), prewarmed->get());
  ASSERT_TRUE(run((*reused)->inventory_changed()));
  EXPECT_EQ(service_->authorization_of(0), "Bearer host-token-3");
  auto fresh = host_control_plane_client(*prewarmed, url_ + "/", Secret("host-token-4"));
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->get(), prewarmed->get());

  auto unreachable = run(GrpcControlPlaneClient::prewarm("not a url"));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().contexts().front(), "prewarm actor control-plane connection");
}

}  // namespace
}  // namespace ostrel::control_plane::client
