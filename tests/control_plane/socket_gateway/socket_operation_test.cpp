// The socket operation endpoint over a real loopback server, mounted as the
// gateway's router mounts it: its refusals in check order, the three
// operations against the gateway's registry, and the body rules (content
// type first, the credential before the body is read).
#include "control_plane/socket_gateway/socket_operation.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>
#include <string>

#include "control_plane/socket_gateway/host_fixture.hpp"
#include "http/body.hpp"
#include "json/http_body.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "support/raw_client.hpp"

namespace ostrel::control_plane::socket_operation {
namespace {
namespace socket_operation_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using socket_gateway::testing::chat_actor;
using socket_gateway::testing::ControlPlaneParts;
using socket_gateway::testing::kNow;
using socket_gateway::testing::kSession;
using ostrel::testing::RawResponse;

// Shared by the placements and the issued tokens, so the region agrees on both sides and no
// refusal below comes from it.
constexpr const char* kRegion = "north-america-central";

// A gateway started on a runtime of its own that the test does not run
// further: its lease (25 s of real time) outlasts the test, and no renewal
// is needed.
class IdleGateway {
 public:
  // Drives io_ one handler at a time and stops as soon as the keeper is ready. Calling run()
  // instead would go on until io_ had no work left, including whatever the keeper leaves pending
  // for later.
  IdleGateway() {
    // The future is polled with a zero wait because this same thread has to run the handlers that
    // complete it; a blocking wait here would never return.
    auto started = asio::co_spawn(io_, socket_gateway::testing::memory_keeper(run_), asio::use_future);
    while (started.wait_for(0s) != std::future_status::ready) io_.run_one();
    // get() rethrows an exception from the startup coroutine, so a failed start surfaces here and
    // not as a null keeper later.
    keeper = started.get();
    gateway = keeper->current();
  }
  // Cancels before any member goes away. Members are then destroyed in reverse order, so io_,
  // declared last, drops its pending handlers while the token, gateway and keeper still exist.
  ~IdleGateway() { run_.cancel(); }

  std::shared_ptr<socket_gateway::GatewayKeeper> keeper;
  // Held apart from the keeper so that the owner ID, directory and registry of this one gateway
  // stay readable after run_ is cancelled.
  std::shared_ptr<socket_gateway::SocketGateway> gateway;
  // Public because the fenced-gateway case cancels it while the server is still running.
  async::CancellationToken run_;

 private:
  asio::io_context io_;
};

// Takes the operation as JSON text, which must parse, and writes the whole request back out as
// JSON. The actor key is not checked here, which lets a case send the invalid ID "a:1" to the
// endpoint.
std::string request_body(const actor::ActorKey& actor, const std::string& gateway_id, const std::string& operation) {
  GatewayOperationRequest request{actor, gateway_id, sockets::socket_operation_from_json(operation).value()};
  return json::write(request, [](json::Writer& w, const GatewayOperationRequest& r) { write_json(w, r); });
}

// Registers `owner` in the directory and claims the actor's room for it.
asio::awaitable<Result<socket_directory::GatewayOwner>> claim_for(
    std::shared_ptr<socket_directory::SocketDirectory> directory, socket_directory::GatewayOwner owner,
    actor::ActorKey actor) {
  // Registration comes first, and its failure ends the coroutine before any claim is attempted.
  CO_TRY_VOID(co_await directory->register_(owner, true));
  co_return co_await directory->claim(actor, owner);
}

// Members are destroyed in reverse order, so server_ stops first, ahead of the service, gateway
// and parts its routes were built from.
class SocketOperationEndpoint : public ::testing::Test {
 protected:
  // Builds the one state in which a request is accepted: a registered spec and a placement on this
  // host whose lease ends 30000 ms after kNow. Each test then departs from that state.
  void SetUp() override {
    auto update = asio::co_spawn(setup_, parts_.register_spec(), asio::use_future);
    // Runs until the registration coroutine has finished, so the get() below does not block and
    // only reports a failure.
    setup_.run();
    update.get();
    host_id_ = parts_.host_id();
    parts_.placements->set(parts_.placement_on(host_id_, kRegion, kNow + 30000));
    service_ = parts_.service();
    server_.emplace(socket_gateway::testing::production_routes(gateway_.keeper, service_, *parts_.issuer));
  }

  // Host, config key and region match the default placement, so a case varies only the actor or
  // the session. If issuing fails, the test is marked failed and a bearer value with an empty
  // token is returned, which avoids dereferencing an empty result.
  std::string token_for(actor::ActorKey actor, std::string session = kSession) {
    auto issued = parts_.issuer->issue_host(host_id_, std::move(session), parts_.config_key(), kRegion, std::move(actor));
    EXPECT_TRUE(issued) << issued.error().to_string();
    return "Bearer " + (issued ? issued->token : std::string());
  }

  // Port 0 selects the fixture's server; the case without a gateway passes the port of its own
  // server.
  RawResponse post(const std::string& body, const std::string& authorization, std::uint16_t port = 0,
                   const std::string& content_type = "application/json") {
    return ostrel::testing::raw_exchange(port ? port : server_->port(),
                                         ostrel::testing::post_request(std::string(kOperationPath), body,
                                                                       authorization, content_type));
  }

  // Read from the running gateway, because a request must name the gateway that serves it.
  const std::string& gateway_id() const { return gateway_.gateway->owner().id; }
  std::string count_body(actor::ActorKey actor = chat_actor()) {
    return request_body(actor, gateway_id(), R"({"type":"count"})");
  }

  asio::io_context setup_;
  ControlPlaneParts parts_;
  IdleGateway gateway_;
  std::string host_id_;
  std::shared_ptr<const service::ControlPlaneService> service_;
  std::optional<ostrel::testing::LoopbackHost> server_;
};

// The cases run in sequence against one server and share its state, so their order matters. Nearly
// every refusal is a 403 in plain text, and the body alone tells which check refused.
TEST_F(SocketOperationEndpoint, RefusalsComeInCheckOrder) {
  // The expected text is taken from the verifier itself. The non-ASCII credential expects the same
  // text, so it must be answered as if no credential had been sent.
  const std::string missing = parts_.verifier->authenticate_authorization("").error().to_string();
  const auto other_gateway_owner = socket_directory::GatewayOwner{"ffffffff-0000-4000-8000-000000000000",
                                                                  "http://127.0.0.1:7199"};
  // Authorization and body are functions so that they are built after arrange has run, not when
  // the table is created.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<std::string()> authorization;
    std::function<std::string()> body;
    std::string expected;
  };
  auto ours = [this] { return token_for(chat_actor()); };
  auto count = [this] { return count_body(); };
  // Puts back the valid placement, undoing a case that removed it, moved it to another host or let
  // its lease end.
  auto reset = [this] { parts_.placements->set(parts_.placement_on(host_id_, kRegion, kNow + 30000)); };
  const std::vector<Case> cases = {
      {"no credential", reset, [] { return std::string(); }, count, missing},
      {"a credential with a byte that is not ASCII", reset, [] { return std::string("Bearer \xc3\xa9"); }, count,
       missing},
      {"an invalid actor key", reset, ours,
       [this] { return request_body({"proj", "chat", "a:1"}, gateway_id(), R"({"type":"count"})"); },
       "actor ID may contain only ASCII letters, digits, '.', '-', and '_'"},
      {"a credential for another actor", reset, [this] { return token_for(chat_actor("a2")); }, count,
       "host actor scope mismatch"},
      {"no placement", [this] { parts_.placements->set(std::nullopt); }, ours, count, "actor has no current placement"},
      {"another owner host",
       [this] { parts_.placements->set(parts_.placement_on(parts_.host_id("h2"), kRegion, kNow + 30000)); }, ours,
       count, "host no longer owns actor"},
      {"a lease that ended a millisecond ago",
       [this] { parts_.placements->set(parts_.placement_on(host_id_, kRegion, kNow - 1)); }, ours, count,
       "host lease is not active"},
      {"another session", reset, [this] { return token_for(chat_actor(), "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d"); },
       count, "host lease belongs to another session"},
      {"another gateway named", reset, ours,
       [this] { return request_body(chat_actor(), "some-other-gateway", R"({"type":"count"})"); },
       "socket gateway ownership changed"},
      {"a room owned by another live gateway",
       [&, this] {
         reset();
         auto directory = gateway_.gateway->directory();
         auto io = std::make_shared<asio::io_context>();
         // Runs on a context of its own, to completion, so the claim is in the directory before
         // the request is posted. Actor a3 appears in no earlier case, so the other gateway is the
         // first to claim its room.
         auto claimed = asio::co_spawn(*io, claim_for(directory, other_gateway_owner, {"proj", "chat", "a3"}),
                                       asio::use_future);
         io->run();
         EXPECT_EQ(claimed.get().value().id, other_gateway_owner.id);
       },
       [this] { return token_for({"proj", "chat", "a3"}); },
       [this] { return count_body({"proj", "chat", "a3"}); }, "socket gateway ownership changed"},
      {"a fenced gateway",
       [this] {
         parts_.placements->set(parts_.placement_on(host_id_, kRegion, kNow + 30000, 4, "http://10.0.0.5:8080",
                                                    {"proj", "chat", "a4"}));
         // Nothing turns a cancelled token back, so this case has to stay last in the table.
         gateway_.run_.cancel();
       },
       [this] { return token_for({"proj", "chat", "a4"}); }, [this] { return count_body({"proj", "chat", "a4"}); },
       "socket gateway lease expired"},
  };
  for (const Case& c : cases) {
    c.arrange();
    // C++ leaves the evaluation order of these two arguments open, so a case's body and
    // authorization must not depend on each other.
    RawResponse r = post(c.body(), c.authorization());
    EXPECT_EQ(r.status, 403) << c.name;
    EXPECT_EQ(r.body, c.expected) << c.name;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.name;
  }

  // Without a gateway in this process, after the host checks.
  reset();
  // A second server with a null keeper, so the cancelled gateway above plays no part. The
  // placement and token are valid, which leaves the absent gateway as the only reason to refuse.
  ostrel::testing::LoopbackHost without(socket_gateway::testing::production_routes(nullptr, service_, *parts_.issuer));
  RawResponse r = post(count_body(), token_for(chat_actor()), without.port());
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "socket gateway unavailable");
}

TEST_F(SocketOperationEndpoint, OperationsReachTheRoomOfThisGateway) {
  const actor::ActorKey actor = chat_actor();
  const std::string auth = token_for(actor);
  // An actor without a room: no connections, a count of 0.
  RawResponse none = post(request_body(actor, gateway_id(), R"({"type":"connections","tag":"t"})"), auth);
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, R"({"type":"connections","connections":[]})");
  RawResponse zero = post(count_body(), auth);
  EXPECT_EQ(zero.body, R"({"type":"count","count":0})");

  // The test relies on this copy sharing state with the gateway's own registry: c1, registered
  // through it, must appear in the endpoint's answers.
  auto registry = gateway_.gateway->registry();
  // The test keeps the receiving end in place of a real socket, so it can see whether a publish
  // queued anything.
  auto [sender, receiver] = sockets::outbound_queue(1 << 20);
  ASSERT_TRUE(registry.register_(actor, {"c1", nullptr, {"t"}}, std::move(sender)));
  registry.accept(actor, "c1");

  // One invalid effect among several: refused, and nothing is published.
  RawResponse invalid = post(
      request_body(actor, gateway_id(),
                   R"({"type":"publish","effects":[{"type":"send","connection_id":"c1","message":{"type":"text","data":"a"}},)"
                   R"({"type":"close","connection_id":"c1","code":1001,"reason":""}]})"),
      auth);
  // The close code 1001 is neither 1000 nor within 3000 to 4999.
  EXPECT_EQ(invalid.status, 403);
  EXPECT_EQ(invalid.body, "socket close code must be 1000 or between 3000 and 4999");
  // The valid send stands before the bad close in the list, so an empty queue shows that all
  // effects are checked before the first is applied.
  EXPECT_FALSE(receiver.try_recv().has_value());

  RawResponse published = post(
      request_body(actor, gateway_id(),
                   R"({"type":"publish","effects":[{"type":"send","connection_id":"c1","message":{"type":"text","data":"a"}}]})"),
      auth);
  EXPECT_EQ(published.status, 200);
  EXPECT_EQ(published.body, R"({"type":"published"})");
  EXPECT_TRUE(receiver.try_recv().has_value()) << "the message is queued for the connection";

  RawResponse listed = post(request_body(actor, gateway_id(), R"({"type":"connections","tag":"t"})"), auth);
  EXPECT_EQ(listed.body, R"({"type":"connections","connections":[{"id":"c1","metadata":null,"tags":["t"]}]})");
  EXPECT_EQ(post(count_body(), auth).body, R"({"type":"count","count":1})");
}

TEST_F(SocketOperationEndpoint, BodyRulesAroundTheCredential) {
  // The content type is refused before the credential is looked at.
  RawResponse text = post(count_body(), "", 0, "text/plain");
  // The authorization is empty too, so a credential check running first would have given 403.
  EXPECT_EQ(text.status, 415);
  EXPECT_EQ(text.body, json::content_type_error().to_string());
  // With a valid credential the body's own rejections apply.
  RawResponse missing = post(R"({"actor":{"project_id":"proj","actor_name":"chat","actor_id":"a1"}})",
                             token_for(chat_actor()));
  // The credential passes here, so the answer is about the body, which has an actor but no
  // gateway_id.
  EXPECT_EQ(missing.status, 422);
  EXPECT_NE(missing.body.find("missing field `gateway_id`"), std::string::npos) << missing.body;
  // A malformed body without a valid credential: the credential's refusal.
  RawResponse unauthenticated = post("{", "Bearer nope");
  // The lone brace is not valid JSON; a 403 shows the credential was judged before parsing.
  EXPECT_EQ(unauthenticated.status, 403);

  // 100 MiB behind a refused credential is never read.
  constexpr std::uint64_t kHundredMiB = 100ull << 20;
  // Without a reset, a higher peak from earlier work could hide growth caused by this request, so
  // the measurement is pointless if it fails.
  ASSERT_TRUE(ostrel::testing::reset_peak_resident());
  const std::uint64_t before = ostrel::testing::peak_resident_bytes();
  std::uint64_t sent = 0;
  RawResponse huge = ostrel::testing::streaming_post(server_->port(), std::string(kOperationPath), kHundredMiB,
                                                     "Content-Type: application/json\r\nAuthorization: Bearer x\r\n",
                                                     &sent);
  const std::uint64_t after = ostrel::testing::peak_resident_bytes();
  EXPECT_EQ(huge.status, 403);
  // Fewer than 104857600 bytes sent means the refusal arrived while the client was still
  // streaming.
  EXPECT_LT(sent, kHundredMiB);
  // The 32 MiB allowance leaves room for ordinary buffers yet is under a third of the body, so
  // buffering it whole would exceed the limit.
  EXPECT_LT(after - before, 32ull << 20) << "peak grew from " << before << " to " << after;
}

}  // namespace socket_operation_test
}  // namespace
}  // namespace ostrel::control_plane::socket_operation
