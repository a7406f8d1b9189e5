// The admin service: the API key check and session tokens, over the
// in-memory registry and an issuer with a fixed clock.
#include "control_plane/admin_service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "async/runtime.hpp"
#include "auth/verifier.hpp"
#include "core/log.hpp"
#include "json/base64.hpp"

namespace ostrel::control_plane::admin {
namespace {
namespace admin_service_test {

using namespace std::chrono;

constexpr std::int64_t kNowMs = 1'700'000'000'250;
const std::string kKey = "s3cret-admin-key";

std::chrono::system_clock::time_point at_ms(std::int64_t ms) { return std::chrono::system_clock::time_point(milliseconds(ms)); }

issuer::ActorJwtIssuer make_issuer(nanoseconds max_lifetime) {
  const auth::Ed25519Signer signer = auth::Ed25519Signer::generate();
  return issuer::ActorJwtIssuer::create(Secret(json::base64_encode(signer.pkcs8(), json::kBase64Standard)), "k1",
                                        "ostrel-control-plane", "ostrel-authority", "ostrel-invoke", max_lifetime,
                                        [] { return at_ms(kNowMs); })
      .value();
}

Result<AdminService> make_service(std::optional<Secret> key, nanoseconds max_lifetime = seconds(3600)) {
  return AdminService::create(std::move(key), std::make_shared<LocalAdminRegistry>(), make_issuer(max_lifetime),
                              [] { return at_ms(kNowMs); });
}

std::string outcome(const Status& status) { return status ? "ok" : status.error().to_string(); }

// The claims segment of a compact token, parsed.
nlohmann::json claims_of(const std::string& token) {
  const auto first = token.find('.');
  const auto second = token.find('.', first + 1);
  return nlohmann::json::parse(
      json::base64_decode(token.substr(first + 1, second - first - 1), json::kBase64Url).value());
}

TEST(AdminService, CreateAndAuthenticate) {
  for (const char* key : {"", " key", "key ", "\tkey", "key\n"}) {
    auto refused = make_service(Secret(key));
    ASSERT_FALSE(refused) << key;
    EXPECT_EQ(refused.error().to_string(), kApiKeyInvalid) << key;
  }

  std::string logged;
  log::capture_for_tests(&logged, false, "trace");
  const AdminService open = make_service(std::nullopt).value();
  const AdminService closed = make_service(Secret(kKey)).value();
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
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(open.authenticate(c.authorization)), c.open) << c.authorization;
    const std::string refused = outcome(closed.authenticate(c.authorization));
    EXPECT_EQ(refused, c.closed) << c.authorization;
    EXPECT_EQ(refused.find(kKey), std::string::npos);
  }
  log::capture_for_tests(nullptr, false, "");
  EXPECT_EQ(logged.find(kKey), std::string::npos) << logged;
}

TEST(AdminService, SessionsAreShortAndBoundedByTheDeadline) {
  const std::int64_t now = kNowMs / 1000;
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
    const AdminService service = make_service(Secret(kKey), c.max_lifetime).value();
    auto issued = service.issue_session("proj", "caller-fingerprint", c.deadline_ms);
    if (c.exp == 0) {
      ASSERT_FALSE(issued) << c.what;
      EXPECT_EQ(issued.error().to_string(), "invalid actor session lifetime") << c.what;
      continue;
    }
    ASSERT_TRUE(issued) << c.what << ": " << issued.error().to_string();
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
  const std::string text =
      json::base64_decode(issued->token.substr(first + 1, second - first - 1), json::kBase64Url).value();
  const std::string jti = claims_of(issued->token)["jti"];
  EXPECT_EQ(jti.size(), 36u);
  EXPECT_EQ(jti[14], '4');
  const std::int64_t now = kNowMs / 1000;
  EXPECT_EQ(text, R"({"iss":"ostrel-control-plane","aud":"ostrel-invoke:session","sub":"caller","jti":")" + jti +
                      R"(","projectId":"proj","scope":"actor:session","iat":)" + std::to_string(now) +
                      ",\"nbf\":" + std::to_string(now) + ",\"exp\":" + std::to_string(now + 60) + "}");
  // The header names the issuer's key.
  const nlohmann::json header = nlohmann::json::parse(
      json::base64_decode(issued->token.substr(0, first), json::kBase64Url).value());
  EXPECT_EQ(header["kid"], "k1");
  EXPECT_EQ(header["alg"], "EdDSA");
  EXPECT_EQ(header["typ"], "JWT");
  EXPECT_EQ(service.issue_session("proj", "", kNowMs + 60'000).error().to_string(), "invalid actor session identity");
}

TEST(AdminService, ForwardsToTheRegistry) {
  async::Runtime rt({.io_threads = 1});
  const AdminService service = make_service(Secret(kKey)).value();
  HostLaunchSpec spec;
  spec.project_id = "proj";
  spec.image_ref = "img";
  spec.working_directory = "/srv";
  {
    auto update = rt.block_on(service.lock_deployment("proj")).value();
    ASSERT_TRUE(rt.block_on(update->register_(spec, std::nullopt)).value());
  }
  EXPECT_EQ(rt.block_on(service.launch_spec("proj")).value(), spec);
  EXPECT_FALSE(rt.block_on(service.deployment_contract("proj")).value());
  EXPECT_FALSE(rt.block_on(service.launch_spec("other")).value());
}

}  // namespace admin_service_test
}  // namespace
}  // namespace ostrel::control_plane::admin
