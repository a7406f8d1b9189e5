/*
 * Tests how a source credential is traded for a scoped storage token, against a fake auth server
 * that records the forms it receives. The fixture points a token source at that server, and its
 * tests run exchanges through one blocking helper, then look at the result, the recorded forms or
 * both. Where expiry is checked, a manual clock supplies the current time, so the expected values
 * are exact sums. Two further tests use no fixture: one covers the expiry arithmetic, the other
 * which credential files are accepted.
 */
#include "bucket/access/token_source.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "async/runtime.hpp"
#include "clock.hpp"
#include "json/text.hpp"
#include "support/fake_google_auth.hpp"

namespace ostrel::bucket::access {
namespace {

class TokenExchangeTest : public ::testing::Test {
 protected:
  // The source credential is a fixed token, so a test can look for that exact text in a form or in
  // an error message.
  std::shared_ptr<GcsTokenSource> source(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    GcsTokenSourceOptions options;
    options.sts_endpoint = auth_.origin();
    options.timeout = timeout;
    options.clock = clock_;
    auto made = GcsTokenSource::with_credentials(google::static_token_credentials(Secret("source-token")), options);
    EXPECT_TRUE(made) << made.error().to_string();
    return *made;
  }
  Result<StorageToken> exchange(const std::shared_ptr<GcsTokenSource>& s, nlohmann::json boundary) {
    return rt_.block_on(s->exchange(std::move(boundary)));
  }

  // Members are destroyed in reverse order, so the runtime goes before the clock and the server
  // its work may refer to.
  test::FakeGoogleAuth auth_;
  std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>(1'700'000'000'000);
  async::Runtime rt_{{.io_threads = 1}};
};

TEST_F(TokenExchangeTest, SendsTheFormInOrderAndRecordsTheExpiry) {
  auto s = source();
  nlohmann::json boundary = {{"accessBoundary", {{"accessBoundaryRules", nlohmann::json::array()}}}};
  auto token = exchange(s, boundary);
  ASSERT_TRUE(token) << token.error().to_string();
  EXPECT_EQ(token->access_token.reveal(), "scoped-token-1");
  // The terms add up to 3,570,000 ms after the clock's reading, which is an hour's lifetime less a
  // 30-second margin.
  EXPECT_EQ(token->expires_at_ms, 1'700'000'000'000u + 3599'000u + 1000u - 30000u);
  auto form = auth_.forms().back();
  EXPECT_EQ(form.path, "/v1/token");
  EXPECT_EQ(form.content_type, "application/x-www-form-urlencoded");
  // The raw text is compared because field order and percent-encoding are both part of the check;
  // `options` carries the boundary as compact JSON, so its opening brace arrives as %7B.
  EXPECT_EQ(form.raw,
            "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Atoken-exchange"
            "&subject_token_type=urn%3Aietf%3Aparams%3Aoauth%3Atoken-type%3Aaccess_token"
            "&requested_token_type=urn%3Aietf%3Aparams%3Aoauth%3Atoken-type%3Aaccess_token"
            "&subject_token=source-token"
            "&options=%7B%22accessBoundary%22%3A%7B%22accessBoundaryRules%22%3A%5B%5D%7D%7D");
}

TEST_F(TokenExchangeTest, LifetimeRules) {
  auto s = source();
  // A lifetime of 60 seconds is refused and 61 is accepted. The shortest accepted one leaves
  // 61,000 - 30,000 = 31,000 ms of use.
  auth_.set_expires_in(60);
  auto short_lived = exchange(s, nlohmann::json::object());
  ASSERT_FALSE(short_lived);
  EXPECT_EQ(short_lived.error().to_string(), "GCS credential lifetime is too short");
  auth_.set_expires_in(61);
  auto minimum = exchange(s, nlohmann::json::object());
  ASSERT_TRUE(minimum);
  EXPECT_EQ(minimum->expires_at_ms, 1'700'000'000'000u + 31000u);
  auth_.set_expires_in(-1);  // left out of the reply
  auto missing = exchange(s, nlohmann::json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "exchange scoped GCS credentials (service-account credentials required): missing field `expires_in`");
}

TEST_F(TokenExchangeTest, FailuresAreTheClientsErrors) {
  // The 300 ms limit is far below the 2000 ms delay set later, so the slow exchange must end by
  // timeout. Nothing here advances clock_, so the limit does not depend on it.
  auto s = source(std::chrono::milliseconds(300));
  auth_.fail_next_exchange(400);
  auto rejected = exchange(s, nlohmann::json::object());
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().upstream_status(), 400);
  EXPECT_EQ(rejected.error().to_string().find("injected"), std::string::npos);  // body not read
  EXPECT_EQ(rejected.error().to_string().find("source-token"), std::string::npos);
  auth_.delay_exchanges(std::chrono::milliseconds(2000));
  auto slow = exchange(s, nlohmann::json::object());
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().is(ErrorKind::timed_out)) << slow.error().to_string();
}

TEST_F(TokenExchangeTest, ServiceAccountKeyFileIsTheSourceCredential) {
  const std::string dir = "/tmp/ostrel-sts-sa-" + std::to_string(::getpid());
  ASSERT_EQ(std::system(("mkdir -p " + dir + " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " +
                         dir + "/key.pem >/dev/null 2>&1").c_str()),
            0);
  std::ifstream pem_file(dir + "/key.pem");
  std::string pem((std::istreambuf_iterator<char>(pem_file)), std::istreambuf_iterator<char>());
  nlohmann::json key = {{"type", "service_account"}, {"client_email", "cp@proj.iam.gserviceaccount.com"},
                        {"private_key", pem}, {"private_key_id", "k1"}, {"token_uri", auth_.token_uri()}};
  // The temporary stream closes at the end of this statement, so the file is complete before
  // create() looks for it.
  std::ofstream(dir + "/key.json") << json::dump_value(key);
  ::setenv("GOOGLE_APPLICATION_CREDENTIALS", (dir + "/key.json").c_str(), 1);
  GcsTokenSourceOptions options;
  options.sts_endpoint = auth_.origin();
  auto built = GcsTokenSource::create(options);
  ::unsetenv("GOOGLE_APPLICATION_CREDENTIALS");
  // The key file and the variable are gone before the exchanges run, so those rely on what
  // create() has already loaded. Cleaning up ahead of the assertion also covers a failed build.
  std::system(("rm -rf " + dir).c_str());
  ASSERT_TRUE(built) << built.error().to_string();
  for (int i = 0; i < 2; ++i) {
    auto token = exchange(*built, nlohmann::json::object());
    ASSERT_TRUE(token) << token.error().to_string();
  }
  // One source token (cached) for two exchanges.
  auto forms = auth_.forms();
  ASSERT_EQ(forms.size(), 3u);
  EXPECT_EQ(forms[0].path, "/token");
  EXPECT_EQ(forms[1].value("subject_token"), "sa-token-1");
  EXPECT_EQ(forms[2].value("subject_token"), "sa-token-1");
}

TEST(TokenExpiry, SaturatesInsteadOfOverflowing) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(scoped_expiry_ms(1000, 61), 1000u + 31000u);
  // The sum stops at kMax and the margin comes off afterwards. In the next check the conversion
  // from seconds to milliseconds is what overflows, and in the last one 0 less the margin stays at
  // 0 instead of wrapping.
  EXPECT_EQ(scoped_expiry_ms(kMax - 5, 61), kMax - 30000);
  EXPECT_EQ(scoped_expiry_ms(5, kMax), kMax - 30000);
  EXPECT_EQ(scoped_expiry_ms(0, 0), 0u);
}

TEST(TokenSourceBuild, NonServiceAccountFilesFallBackToDefaultCredentials) {
  const std::string path = "/tmp/ostrel-sts-creds-" + std::to_string(::getpid()) + ".json";
  // A different type, no type and a type that is not a string are all accepted; only text that
  // does not parse as JSON makes create() fail.
  for (const char* text : {R"({"type":"authorized_user"})", R"({"no_type":true})", R"({"type":7})"}) {
    std::ofstream(path) << text;
    ::setenv("GOOGLE_APPLICATION_CREDENTIALS", path.c_str(), 1);
    auto built = GcsTokenSource::create();
    EXPECT_TRUE(built) << text << ": " << built.error().to_string();
  }
  std::ofstream(path) << "not json";
  EXPECT_FALSE(GcsTokenSource::create());
  ::unsetenv("GOOGLE_APPLICATION_CREDENTIALS");
  std::remove(path.c_str());
}

}  // namespace
}  // namespace ostrel::bucket::access
