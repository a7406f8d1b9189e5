// The gateway component's invocation route: invocation tokens of the
// control plane's own issuer checked for this actor and owner epoch, the
// route signed into them checked as a host origin.
#include <gtest/gtest.h>

#include "control_plane/gateway.hpp"
#include "control_plane/issuer.hpp"
#include "json/base64.hpp"
#include "support/test_tokens.hpp"

namespace ostrel::control_plane::gateway {
namespace {
namespace gateway_test {

constexpr std::string_view kHost = "host.v3.cfg.abc.h1";
constexpr std::string_view kSession = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
const actor::ActorKey kActor{"p", "counter", "a"};

// Everything but the key is fixed, so issuers made from two signers differ in their key alone.
// Failure throws because a helper that returns a value cannot use ASSERT.
issuer::ActorJwtIssuer make_issuer(const auth::Ed25519Signer& signer) {
  auto issuer = issuer::ActorJwtIssuer::create(Secret(json::base64_encode(signer.pkcs8(), json::kBase64Standard)), "k1",
                                               "ostrel-control-plane", "ostrel-authority", "ostrel-invoke",
                                               std::chrono::seconds(300));
  if (!issuer) throw std::runtime_error(issuer.error().to_string());
  return *issuer;
}

class GatewayTest : public ::testing::Test {
 protected:
  GatewayTest() : signer_(auth::Ed25519Signer::generate()), issuer_(make_issuer(signer_)) {
    auto made = Gateway::create(issuer_, "https://gw.example", nullptr);
    EXPECT_TRUE(made) << made.error().to_string();
    gateway_.emplace(std::move(*made));
  }

  // Signs for kActor, kHost and kSession, at epoch 3 unless told otherwise. The "Bearer " prefix
  // is already in the result, so it can go to outcome unchanged.
  std::string invoke_token(std::string_view route, std::uint64_t epoch = 3) const {
    auto token = issuer_.issue_invocation_target(kActor, std::string(kHost), std::string(kSession), std::nullopt,
                                                 "local", epoch, std::nullopt, route);
    if (!token) throw std::runtime_error(token.error().to_string());
    return "Bearer " + token->token;
  }
  std::string outcome(const actor::ActorKey& actor, std::uint64_t epoch, std::string_view authorization) const {
    auto route = gateway_->invocation_route(actor, epoch, authorization);
    return route ? *route : "error: " + route.error().to_string();
  }

  // Must stay declared before issuer_: members are initialised in declaration order, and issuer_
  // is built from this key.
  auth::Ed25519Signer signer_;
  issuer::ActorJwtIssuer issuer_;
  // Optional because the gateway comes from a create call that can fail, made in the constructor's
  // body.
  std::optional<Gateway> gateway_;
};

TEST_F(GatewayTest, CreateTakesTheIssuersKeysNameAndWebsocketAudience) {
  EXPECT_EQ(gateway_->endpoint(), "https://gw.example");
  EXPECT_EQ(gateway_->ticket_verifier().issuer(), "ostrel-control-plane");
  // The second of the issuer's three names, "ostrel-authority", with ":websocket" appended.
  EXPECT_EQ(gateway_->ticket_verifier().audience(), "ostrel-authority:websocket");
  EXPECT_EQ(gateway_->sockets(), nullptr);
}

TEST_F(GatewayTest, TheRouteOfATicketForExactlyThisActorAndEpoch) {
  const std::string token = invoke_token("http://127.0.0.1:7101");
  struct Case {
    actor::ActorKey actor;
    std::uint64_t epoch;
    std::string expected;
  };
  // The first row matches and gains a trailing slash on its route. Each other row changes one
  // thing: the epoch, the actor ID, the case of the name, or the project. They share one message,
  // so the answer does not tell which part differed.
  const Case cases[] = {
      {kActor, 3, "http://127.0.0.1:7101/"},
      {kActor, 4, "error: invocation target mismatch"},
      {{"p", "counter", "b"}, 3, "error: invocation target mismatch"},
      {{"p", "Counter", "a"}, 3, "error: invocation target mismatch"},
      {{"q", "counter", "a"}, 3, "error: invocation target mismatch"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.actor, c.epoch, token), c.expected) << c.actor.actor_id;
}

TEST_F(GatewayTest, CredentialsWithoutACapabilityOrNotOursAreRefused) {
  // Same issuer, host, session and actor as an invocation token, so what is left to refuse is the
  // missing capability.
  auto host = issuer_.issue_host(std::string(kHost), std::string(kSession), std::nullopt, "local", kActor);
  ASSERT_TRUE(host) << host.error().to_string();
  EXPECT_EQ(outcome(kActor, 3, "Bearer " + host->token), "error: invocation capability missing");
  EXPECT_EQ(outcome(kActor, 3, ""), "error: actor token must use Bearer authentication");
  // The same claims from another key are the verifier's refusal.
  const issuer::ActorJwtIssuer stranger = make_issuer(auth::Ed25519Signer::generate());
  auto foreign = stranger.issue_invocation_target(kActor, std::string(kHost), std::string(kSession), std::nullopt,
                                                  "local", 3, std::nullopt, "http://127.0.0.1:7101");
  ASSERT_TRUE(foreign);
  const std::string refused = outcome(kActor, 3, "Bearer " + foreign->token);
  // Just the prefix is compared, as the rest of the text is the verifier's own wording.
  EXPECT_TRUE(refused.starts_with("error: ")) << refused;
}

TEST_F(GatewayTest, ASignedRouteThatIsNoOriginIsRefused) {
  // The issuer itself refuses such routes, so the token is signed by hand
  // with the issuer's key over the claims a target would carry.
  const std::string good = invoke_token("http://127.0.0.1:7101");
  // A token is header.claims.signature and "Bearer " has no dot, so the first and last dots
  // enclose the claims. In "Bearer h.ccc.s" they are at 8 and 12: the segment starts at 9 and is
  // 12 - 8 - 1 = 3 long.
  const std::string claims_segment = good.substr(good.find('.') + 1, good.rfind('.') - good.find('.') - 1);
  std::string claims = *json::base64_decode(claims_segment, json::kBase64Url);
  const std::string from = "\"route\":\"http://127.0.0.1:7101/\"";
  // Without this check a changed claim layout would make replace throw on npos instead of showing
  // the claims.
  ASSERT_NE(claims.find(from), std::string::npos) << claims;
  claims.replace(claims.find(from), from.size(), "\"route\":\"http://127.0.0.1:7101/x\"");
  // Signing again keeps the signature valid, and actor and epoch still match, so the added path
  // "/x" is the one reason left for a refusal.
  auto token = issuer_.sign_claims_json(claims);
  ASSERT_TRUE(token) << token.error().to_string();
  EXPECT_EQ(outcome(kActor, 3, "Bearer " + *token), "error: invalid host origin");
}

}  // namespace gateway_test
}  // namespace
}  // namespace ostrel::control_plane::gateway
