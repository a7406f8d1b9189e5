// The admin service: the API key check and session tokens, over the
// in-memory registry and an issuer with a fixed clock.
#include "control_plane/admin_service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "async/runtime.hpp"
#include "auth/verifier.hpp"
#include "core/log.hpp"
#include "json/base64.hpp"
#include "json/text.hpp"

namespace ostrel::control_plane::admin {
namespace {
namespace admin_service_test {

using namespace std::chrono;

// The extra 250 ms past the second make rounding visible: in whole seconds the clock reads
// 1,700,000,000, so a claim in seconds and a deadline in milliseconds cannot agree by accident.
constexpr std::int64_t kNowMs = 1'700'000'000'250;
const std::string kKey = "s3cret-admin-key";

// Turns epoch milliseconds into the time point that the injected clocks return, which lets
// expectations be computed from kNowMs without reading the real time.
std::chrono::system_clock::time_point at_ms(std::int64_t ms) { return std::chrono::system_clock::time_point(milliseconds(ms)); }

// Builds an issuer whose clock stands at kNowMs. The private key goes in as standard base64 of its
// PKCS#8 bytes. The default signer is generated anew at every call, so a test that must sign
// tokens itself has to pass its own signer, or the service will not accept them.
issuer::ActorJwtIssuer make_issuer(nanoseconds max_lifetime,
                                   const auth::Ed25519Signer& signer = auth::Ed25519Signer::generate(),
                                   const std::string& issuer_name = "ostrel-control-plane") {
  return issuer::ActorJwtIssuer::create(Secret(json::base64_encode(signer.pkcs8(), json::kBase64Standard)), "k1",
                                        issuer_name, "ostrel-authority", "ostrel-invoke", max_lifetime,
                                        [] { return at_ms(kNowMs); })
      .value();
}

// Returns the Result unopened so that a refused key can be examined; tests that expect success
// call value(). No key at all (nullopt) is a different case from an empty one, which is refused.
// The service and its issuer get the same fixed time.
Result<AdminService> make_service(std::optional<Secret> key, nanoseconds max_lifetime = seconds(3600)) {
  return AdminService::create(std::move(key), std::make_shared<LocalAdminRegistry>(), make_issuer(max_lifetime),
                              [] { return at_ms(kNowMs); });
}

// Flattens a status to one string, so that success and each error text can stand in the same table
// column.
std::string outcome(const Status& status) { return status ? "ok" : status.error().to_string(); }

// The claims segment of a compact token, parsed.
nlohmann::json claims_of(const std::string& token) {
  // The claims lie between the first and second dot. Nothing is verified here, and a token without
  // two dots or with bad base64url is not handled, so pass in just tokens the service has issued.
  const auto first = token.find('.');
  const auto second = token.find('.', first + 1);
  return json::parse_value(
      json::base64_decode(token.substr(first + 1, second - first - 1), json::kBase64Url).value());
}

TEST(AdminService, CreateAndAuthenticate) {
  // A key that is empty or has whitespace at either end stops the service from being created. It
  // is not trimmed and then accepted.
  for (const char* key : {"", " key", "key ", "\tkey", "key\n"}) {
    auto refused = make_service(Secret(key));
    ASSERT_FALSE(refused) << key;
    EXPECT_EQ(refused.error().to_string(), kApiKeyInvalid) << key;
  }

  std::string logged;
  // Capture starts at trace level before the services exist, so whatever their creation logs is
  // searched for the key too.
  log::capture_for_tests(&logged, false, "trace");
  const AdminService open = make_service(std::nullopt).value();
  const AdminService closed = make_service(Secret(kKey)).value();
  // The prefix "Bearer " must match exactly, with its case and its space; otherwise the answer is
  // kAdminNotBearer. What follows is compared whole and untrimmed, and a mismatch gives
  // kAdminInvalid. So "Bearer" fails on the prefix, "Bearer " fails as an empty key, and two
  // spaces leave a key that starts with a space.
  const struct {
    std::string authorization;
    std::string open, closed;
  } cases[] = {
      {"", "ok", std::string(kAdminNotBearer)},
      {"Bearer " + kKey, "ok", "ok"},
      {"anything at all", "ok", std::string(kAdminNotBearer)},
      {"bearer " + kKey, "ok", std::string(kAdminNotBearer)},
      {"Bearer", "ok", std::string(kAdminNotBearer)},
      {"Basic " + kKey, "ok", std::string(kAdminNotBearer)},
      {"Bearer ", "ok", std::string(kAdminInvalid)},
      {"Bearer  " + kKey, "ok", std::string(kAdminInvalid)},
      {"Bearer " + kKey + " ", "ok", std::string(kAdminInvalid)},
      {"Bearer " + kKey.substr(0, kKey.size() - 1), "ok", std::string(kAdminInvalid)},
      {"Bearer " + kKey + "x", "ok", std::string(kAdminInvalid)},
      {"Bearer S3cret-admin-key", "ok", std::string(kAdminInvalid)},
  };
  // Both services see the same header. The one without a key accepts all of them, even an empty or
  // malformed one.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(open.authenticate(c.authorization)), c.open) << c.authorization;
    const std::string refused = outcome(closed.authenticate(c.authorization));
    EXPECT_EQ(refused, c.closed) << c.authorization;
    // An error text may reach the caller or a log, so it must not repeat the configured key, even
    // where the header contained it.
    EXPECT_EQ(refused.find(kKey), std::string::npos);
  }
  // The capture holds a pointer to a local string, so it has to be ended before the test returns.
  // The loop above uses EXPECT, which carries on after a failure; an ASSERT there could return
  // early and leave the pointer dangling.
  log::capture_for_tests(nullptr, false, "");
  EXPECT_EQ(logged.find(kKey), std::string::npos) << logged;
}

TEST(AdminService, SessionsAreShortAndBoundedByTheDeadline) {
  const std::int64_t now = kNowMs / 1000;
  // The expiry is the smallest of the deadline, 300 s from now and the issuer's maximum, in whole
  // seconds rounded down. A deadline of 1,700,000,010,250 ms gives exp 1,700,000,010. One of
  // 1,700,000,000,999 ms is still ahead of the clock, yet it rounds down to the current second,
  // which leaves a lifetime of zero and is refused.
  const struct {
    const char* what;
    nanoseconds max_lifetime;
    std::int64_t deadline_ms;
    std::int64_t exp;  // 0: refused
  } cases[] = {
      {"an hour asked, capped at 300 s", seconds(3600), kNowMs + 3'600'000, now + 300},
      {"ten seconds asked", seconds(3600), kNowMs + 10'000, (kNowMs + 10'000) / 1000},
      {"the issuer's shorter maximum", seconds(120), kNowMs + 3'600'000, now + 120},
      {"a deadline in the past", seconds(3600), kNowMs - 1000, 0},
      {"a deadline within this second", seconds(3600), now * 1000 + 999, 0},
  };
  for (const auto& c : cases) {
    // The maximum lifetime belongs to the issuer, so every row needs a service of its own.
    const AdminService service = make_service(Secret(kKey), c.max_lifetime).value();
    auto issued = service.issue_session("proj", "caller-fingerprint", c.deadline_ms);
    if (c.exp == 0) {
      ASSERT_FALSE(issued) << c.what;
      EXPECT_EQ(issued.error().to_string(), "invalid actor session lifetime") << c.what;
      continue;
    }
    ASSERT_TRUE(issued) << c.what << ": " << issued.error().to_string();
    // The reported expiry is the rounded claim times 1000, not the deadline asked for. The
    // ten-second row reports 1,700,000,010,000 rather than 1,700,000,010,250, so a caller never
    // believes the session outlives its token.
    EXPECT_EQ(issued->expires_at_ms, c.exp * 1000) << c.what;
    const nlohmann::json claims = claims_of(issued->token);
    EXPECT_EQ(claims["exp"], c.exp) << c.what;
    EXPECT_EQ(claims["iat"], now) << c.what;
  }
}

TEST(AdminService, SessionClaimsInTheirOrder) {
  const AdminService service = make_service(Secret(kKey)).value();
  auto issued = service.issue_session("proj", "caller", kNowMs + 60'000);
  ASSERT_TRUE(issued) << issued.error().to_string();
  const auto first = issued->token.find('.');
  const auto second = issued->token.find('.', first + 1);
  // The raw text is kept because nlohmann::json sorts object members by name, which would hide the
  // order in which the claims were written.
  const std::string text =
      json::base64_decode(issued->token.substr(first + 1, second - first - 1), json::kBase64Url).value();
  const std::string jti = claims_of(issued->token)["jti"];
  // The token ID differs on each run, so its shape is checked, then its value is spliced into the
  // expected text. A UUID in text form has 36 characters, and the one at index 14 is the version
  // digit, here 4 for a random UUID.
  EXPECT_EQ(jti.size(), 36u);
  EXPECT_EQ(jti[14], '4');
  const std::int64_t now = kNowMs / 1000;
  // The audience is the issuer's "ostrel-invoke" with ":session" appended, which keeps a session
  // from passing as an invocation token. The deadline 1,700,000,060,250 ms rounds down to now +
  // 60.
  EXPECT_EQ(text, R"({"iss":"ostrel-control-plane","aud":"ostrel-invoke:session","sub":"caller","jti":")" + jti +
                      R"(","projectId":"proj","scope":"actor:session","iat":)" + std::to_string(now) +
                      ",\"nbf\":" + std::to_string(now) + ",\"exp\":" + std::to_string(now + 60) + "}");
  // The header names the issuer's key.
  const nlohmann::json header =
      json::parse_value(json::base64_decode(issued->token.substr(0, first), json::kBase64Url).value());
  EXPECT_EQ(header["kid"], "k1");
  EXPECT_EQ(header["alg"], "EdDSA");
  EXPECT_EQ(header["typ"], "JWT");
  // An empty caller identity is refused, although the project and deadline are good.
  EXPECT_EQ(service.issue_session("proj", "", kNowMs + 60'000).error().to_string(), "invalid actor session identity");
}

// A session whose signed token would pass 8192 bytes is refused rather than
// handed out: callers could not send it back in a header.
TEST(AdminService, OversizedSessionIsRefused) {
  // Base64url turns 3 bytes into 4 characters, so 7000 bytes of issuer name become about 9334
  // characters and pass the 8192 limit on their own, whatever the other claims add.
  const std::string long_issuer(7000, 'i');
  const AdminService service =
      AdminService::create(Secret(kKey), std::make_shared<LocalAdminRegistry>(),
                           make_issuer(seconds(3600), auth::Ed25519Signer::generate(), long_issuer),
                           [] { return at_ms(kNowMs); })
          .value();
  auto refused = service.issue_session("proj", "caller", kNowMs + 60'000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "actor session is too large");
}

TEST(AdminService, SocketUrls) {
  const AdminService service = make_service(Secret(kKey)).value();
  const SocketTicketRequest request{{"proj", "room", "r1"}, "europe-west1", std::nullopt, nullptr};
  // The endpoint's scheme maps https to wss and http to ws, its host is lowercased, a port that is
  // the scheme's default is dropped, and its path is replaced by /v1/socket. An existing query is
  // kept with the key added last: "/base?x=1" becomes "/v1/socket?x=1&key=". Other schemes, ws
  // included, any user or password, and an empty host are refused.
  const struct {
    const char* endpoint;
    std::string url;  // before "key=…"; or the error
    bool refused;
  } cases[] = {
      {"https://Gw.Example.com:8443/base?x=1", "wss://gw.example.com:8443/v1/socket?x=1&key=", false},
      {"http://gw.example.com", "ws://gw.example.com/v1/socket?key=", false},
      {"HTTPS://gw.example.com:443/", "wss://gw.example.com/v1/socket?key=", false},
      {"http://gw.example.com:80/a/b", "ws://gw.example.com/v1/socket?key=", false},
      {"ftp://gw.example.com", std::string(kInvalidSocketEndpoint), true},
      {"ws://gw.example.com", std::string(kInvalidSocketEndpoint), true},
      {"https://user@gw.example.com", std::string(kInvalidSocketEndpoint), true},
      {"https://:pw@gw.example.com", std::string(kInvalidSocketEndpoint), true},
      {"https://user:pw@gw.example.com", std::string(kInvalidSocketEndpoint), true},
      {"http:///path", std::string(kInvalidSocketEndpoint), true},
  };
  for (const auto& c : cases) {
    auto grant = service.issue_socket(request, c.endpoint);
    if (c.refused) {
      ASSERT_FALSE(grant) << c.endpoint;
      EXPECT_EQ(grant.error().to_string(), c.url) << c.endpoint;
      continue;
    }
    ASSERT_TRUE(grant) << c.endpoint << ": " << grant.error().to_string();
    ASSERT_TRUE(grant->websocket_url.starts_with(c.url)) << grant->websocket_url;
    // The key is the last query parameter, so everything after the expected prefix is the ticket.
    // Two dots mean the three segments of a compact token.
    const std::string ticket = grant->websocket_url.substr(c.url.size());
    EXPECT_EQ(std::count(ticket.begin(), ticket.end(), '.'), 2) << ticket;
    EXPECT_EQ(claims_of(ticket)["region"], "europe-west1");
  }
  // Text that does not parse as a URL must come back as an error as well; its wording is not fixed
  // here.
  EXPECT_FALSE(service.issue_socket(request, "not a url"));
}

TEST(AdminService, SocketTickets) {
  // A ticket admits a connection for 60 s, or for the issuer's maximum if that is shorter, counted
  // in milliseconds: 1500 ms gives exactly 1500. With a maximum of 999 ms, under one second, no
  // ticket is issued.
  const struct {
    nanoseconds max_lifetime;
    std::string error;
    std::int64_t admitted_ms;
  } lifetimes[] = {
      {seconds(3600), "", 60000},
      {seconds(30), "", 30000},
      {milliseconds(1500), "", 1500},
      {milliseconds(999), "configured token lifetime is too short for a socket", 0},
  };
  const SocketTicketRequest request{{"proj", "room", "r1"}, "europe-west1", std::nullopt, {{"user", "ann"}}};
  for (const auto& l : lifetimes) {
    const AdminService service = make_service(Secret(kKey), l.max_lifetime).value();
    auto grant = service.issue_socket(request, "https://gw.example.com");
    if (!l.error.empty()) {
      ASSERT_FALSE(grant);
      EXPECT_EQ(grant.error().to_string(), l.error);
      continue;
    }
    ASSERT_TRUE(grant) << grant.error().to_string();
    EXPECT_EQ(grant->connect_by_ms, kNowMs + l.admitted_ms);
    EXPECT_EQ(grant->home_region, "europe-west1");
    // The endpoint has no query of its own, so the first "key=" found is the ticket's parameter.
    const nlohmann::json claims = claims_of(grant->websocket_url.substr(grant->websocket_url.find("key=") + 4));
    const std::int64_t iat = claims["iat"], exp = claims["exp"], connect_by = claims["connectByMs"];
    EXPECT_EQ(connect_by, grant->connect_by_ms);
    // iat is rounded down to the second, which can add up to 999 ms to the 60,000 ms window when
    // measured from it. Here the largest difference is 60,250.
    EXPECT_LE(connect_by - iat * 1000, 60999);
    // exp is rounded up where iat is rounded down, so the token cannot expire before the
    // connection deadline. With 1500 ms the deadline is 1,700,000,001,750 and exp is
    // 1,700,000,002, which is 250 ms later; the gap stays under a second.
    EXPECT_GE(exp * 1000, connect_by);
    EXPECT_LT(exp * 1000 - connect_by, 1000);
  }

  // The claims in their order; "homeRegion" only when named.
  const AdminService service = make_service(Secret(kKey)).value();
  SocketTicketRequest homed = request;
  homed.home_region = "us-east1";
  auto grant = service.issue_socket(homed, "https://gw.example.com");
  ASSERT_TRUE(grant) << grant.error().to_string();
  const std::string ticket = grant->websocket_url.substr(grant->websocket_url.find("key=") + 4);
  const auto first = ticket.find('.');
  const auto second = ticket.find('.', first + 1);
  const std::int64_t now = kNowMs / 1000, connect_by = kNowMs + 60000;
  // Compared as text to fix the member order. The exp term is the round-up in integers:
  // 1,700,000,060,250 + 999, divided by 1000, gives 1,700,000,061.
  EXPECT_EQ(json::base64_decode(ticket.substr(first + 1, second - first - 1), json::kBase64Url).value(),
            R"({"iss":"ostrel-control-plane","aud":"ostrel-authority:websocket","scope":"actor:socket","iat":)" +
                std::to_string(now) + ",\"nbf\":" + std::to_string(now) + ",\"exp\":" +
                std::to_string((connect_by + 999) / 1000) +
                R"(,"actor":{"project_id":"proj","actor_name":"room","actor_id":"r1"},"region":"europe-west1",)"
                R"("homeRegion":"us-east1","metadata":{"user":"ann"},"connectByMs":)" +
                std::to_string(connect_by) + "}");
  // The grant reports the region of the request, not the home region named in it; "us-east1"
  // appears in the ticket's claims alone.
  EXPECT_EQ(grant->home_region, "europe-west1");
  EXPECT_EQ(json::to_json(*grant), R"({"connectByMs":)" + std::to_string(connect_by) +
                                       R"(,"homeRegion":"europe-west1","websocketUrl":")" + grant->websocket_url +
                                       "\"}");
  // The offset is taken from the earlier grant's URL but used on a new one. That works because
  // both come from the same endpoint, so they are identical up to the ticket.
  EXPECT_FALSE(claims_of(service.issue_socket(request, "https://gw.example.com")
                             ->websocket_url.substr(grant->websocket_url.find("key=") + 4))
                   .contains("homeRegion"));

  // A region with a capital letter is refused, not lowercased as the host of the endpoint is.
  SocketTicketRequest upper = request;
  upper.region = "Europe-west1";
  EXPECT_EQ(service.issue_socket(upper, "https://gw.example.com").error().to_string(), "sandbox region is invalid");
}

// Signs whatever header and claims it is given, past the issuer's own checks, so that tests can
// make tokens the issuer would never produce. The ordered JSON type keeps the members as written.
std::string signed_token(const auth::Ed25519Signer& signer, const nlohmann::ordered_json& header,
                         const nlohmann::ordered_json& claims) {
  return auth::jws_compact(signer, json::dump_value(header), json::dump_value(claims)).value();
}

// Reduces the result to one string: the error, "administrator", or the session's project. std::get
// throws if the variant ever holds some other alternative, so a new kind of principal needs a
// branch here.
std::string principal_text(const Result<DiscoveryPrincipal>& principal) {
  if (!principal) return principal.error().to_string();
  if (std::holds_alternative<AdministratorAccess>(*principal)) return "administrator";
  return "session of " + std::get<session::ActorSession>(*principal).project_id;
}

TEST(AdminService, DiscoveryByKeyOrSession) {
  // This signer is shared with the service's issuer, so hand-made tokens verify. The stranger's
  // key signs equally well-formed tokens that must fail on the signature.
  const auth::Ed25519Signer signer = auth::Ed25519Signer::generate();
  const auth::Ed25519Signer stranger = auth::Ed25519Signer::generate();
  const auto clock = [] { return at_ms(kNowMs); };
  const AdminService service =
      AdminService::create(Secret(kKey), std::make_shared<LocalAdminRegistry>(), make_issuer(seconds(3600), signer),
                           clock)
          .value();
  const std::int64_t now = kNowMs / 1000;
  const nlohmann::ordered_json header = {{"typ", "JWT"}, {"alg", "EdDSA"}, {"kid", "k1"}};
  // A complete set of claims that is accepted as it stands. Most cases below change one member of
  // it, so a refusal can be traced to that member.
  const nlohmann::ordered_json claims = {
      {"iss", "ostrel-control-plane"}, {"aud", "ostrel-invoke:session"},
      {"sub", "caller"},               {"jti", "0b8e8e8a-52b5-4e0c-9a52-3c3f0b3e2a11"},
      {"projectId", "proj"},           {"scope", "actor:session"},
      {"iat", now},                    {"nbf", now},
      {"exp", now + 60}};
  // Takes the base by value, so the shared header and claims stay unchanged and calls can be
  // nested to alter two members.
  const auto with = [](nlohmann::ordered_json base, const char* member, nlohmann::ordered_json value) {
    if (value.is_discarded()) {
      base.erase(member);
    } else {
      base[member] = std::move(value);
    }
    return base;
  };
  // A discarded value marks a member to be removed. Null would not do, since it is a real JSON
  // value and would be written into the token.
  const nlohmann::ordered_json absent = nlohmann::ordered_json::value_t::discarded;
  const auto bearer = [&](const nlohmann::ordered_json& h, const nlohmann::ordered_json& c,
                          const auth::Ed25519Signer& key) { return "Bearer " + signed_token(key, h, c); };
  const std::string valid = bearer(header, claims, signer);

  // A signed session over 8192 bytes, refused before it is parsed.
  const std::string oversize = bearer(header, with(claims, "sub", std::string(6200, 's')), signer);
  // The 7 is the length of "Bearer ". 6200 bytes of subject alone encode to about 8267 characters,
  // so the token is over the limit and properly signed: its size is the one thing wrong with it.
  ASSERT_GT(oversize.size() - 7, kMaxSessionTokenBytes);

  // The expected texts also fix which check answers. Exactly 8192 bytes pass the size limit and
  // fail at the header. With exp equal to now the token does not yet count as expired, but its
  // lifetime from iat is zero, so the lifetime check refuses it; 301 s fails there too. The
  // expired case moves iat back 60 s to keep the lifetime positive. Project IDs are compared with
  // their case.
  const struct {
    const char* what;
    std::string authorization;
    std::string outcome;  // a prefix of the error, or the principal
  } cases[] = {
      {"the API key", "Bearer " + kKey, "administrator"},
      {"an issued session", "Bearer " + service.issue_session("proj", "caller", kNowMs + 60'000)->token,
       "session of proj"},
      {"a hand-made session", valid, "session of proj"},
      {"no credential", "", "actor token must use Bearer authentication"},
      {"another scheme", "Basic abc", "actor token must use Bearer authentication"},
      {"a padded token", valid + " ", "actor token is invalid"},
      {"oversize", oversize, std::string(kSessionTooLarge)},
      {"8192 bytes of nothing", "Bearer " + std::string(8192, 'a'), "actor token header is invalid"},
      {"two segments", "Bearer abc.def", "actor token header is invalid"},
      {"a header without alg", "Bearer e30.e30.AAAA", "missing field `alg`"},
      {"typ in lower case", bearer(with(header, "typ", "jwt"), claims, signer), std::string(kSessionTypeInvalid)},
      {"no typ", bearer(with(header, "typ", absent), claims, signer), std::string(kSessionTypeInvalid)},
      {"no kid", bearer(with(header, "kid", absent), claims, signer), std::string(kSessionKeyIdRequired)},
      {"unknown kid", bearer(with(header, "kid", "k2"), claims, signer), std::string(kSessionKeyUnknown)},
      {"another algorithm", bearer(with(header, "alg", "HS256"), claims, signer),
       "verify actor JWT: the token algorithm is not EdDSA"},
      {"wrong key", bearer(header, claims, stranger), "verify actor JWT: the signature is invalid"},
      {"a claim it does not know", bearer(header, with(claims, "extra", 1), signer), "unknown field `extra`"},
      {"expired a second ago, no leeway",
       bearer(header, with(with(claims, "exp", now - 1), "iat", now - 60), signer),
       "verify actor JWT: the token has expired"},
      {"expiring now", bearer(header, with(claims, "exp", now), signer), "invalid actor session lifetime"},
      {"valid from the next second", bearer(header, with(claims, "nbf", now + 1), signer),
       "verify actor JWT: the token is not yet valid"},
      {"another issuer", bearer(header, with(claims, "iss", "elsewhere"), signer),
       "verify actor JWT: the token has another issuer"},
      {"the invocation audience", bearer(header, with(claims, "aud", "ostrel-invoke"), signer),
       "verify actor JWT: the token has another audience"},
      {"an invocation scope", bearer(header, with(claims, "scope", "actor:invoke"), signer),
       "actor session purpose mismatch"},
      {"longer than 300 s", bearer(header, with(claims, "exp", now + 301), signer), "invalid actor session lifetime"},
      {"other project", bearer(header, with(claims, "projectId", "other"), signer),
       std::string(kSessionProjectMismatch)},
      {"a project ID only alike", bearer(header, with(claims, "projectId", "Proj"), signer),
       std::string(kSessionProjectMismatch)},
  };
  for (const auto& c : cases) {
    const std::string outcome = principal_text(service.authorize_discovery(c.authorization, "proj"));
    // A prefix match, because some errors, such as those from the JSON parser, may carry more
    // detail after the fixed part.
    EXPECT_TRUE(outcome.starts_with(c.outcome)) << c.what << ": " << outcome;
    EXPECT_EQ(outcome.find(kKey), std::string::npos) << c.what;
  }

  // Without a key every value is an administrator's.
  const AdminService open = make_service(std::nullopt).value();
  // Even a valid session gives an administrator here and not a session principal, since without a
  // key the header is not looked at as a credential.
  for (const std::string& authorization : {std::string(), std::string("Basic abc"), valid}) {
    EXPECT_EQ(principal_text(open.authorize_discovery(authorization, "proj")), "administrator") << authorization;
  }
}

TEST(AdminService, ForwardsToTheRegistry) {
  async::Runtime rt({.io_threads = 1});
  const AdminService service = make_service(Secret(kKey)).value();
  HostLaunchSpec spec;
  spec.project_id = "proj";
  spec.image_ref = "img";
  spec.working_directory = "/srv";
  {
    // The inner block destroys the update before the reads below, so they run after the deployment
    // lock's holder is gone.
    auto update = rt.block_on(service.lock_deployment("proj")).value();
    ASSERT_TRUE(rt.block_on(update->register_(spec, std::nullopt)).value());
  }
  // value() opens the Result and leaves an optional, which is compared with the whole spec. For
  // the two lookups below, success with an empty optional is the expected answer: nothing stored
  // is not an error.
  EXPECT_EQ(rt.block_on(service.launch_spec("proj")).value(), spec);
  EXPECT_FALSE(rt.block_on(service.deployment_contract("proj")).value());
  EXPECT_FALSE(rt.block_on(service.launch_spec("other")).value());
}

}  // namespace admin_service_test
}  // namespace
}  // namespace ostrel::control_plane::admin
