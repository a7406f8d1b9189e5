/*
 * Gets access tokens through service account, authorized user and metadata server credentials,
 * with a local fake server answering. Credentials are built from a JSON key or found through
 * environment variables; `access_token` is then run to completion on the runtime, and the forms
 * the fake server recorded show what was sent. The last test checks only how the storage endpoint
 * is chosen.
 */
#include "google/credentials.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "async/runtime.hpp"
#include "http/client.hpp"
#include "json/base64.hpp"
#include "json/text.hpp"
#include "support/fake_google_auth.hpp"
#include "support/scoped_env.hpp"

namespace ostrel::google {
namespace {

using testing::ScopedEnv;

std::string test_private_key() {
  // The key is made once per process and then reused, as RSA generation is slow. Later calls must
  // return the same key, because the signature check derives the public half from a second call.
  // The process id in the path keeps parallel runs apart.
  static const std::string pem = [] {
    const std::string path = "/tmp/ostrel-google-test-key-" + std::to_string(::getpid()) + ".pem";
    EXPECT_EQ(std::system(("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + path +
                           " >/dev/null 2>&1").c_str()),
              0);
    std::ifstream in(path);
    std::stringstream out;
    out << in.rdbuf();
    std::remove(path.c_str());
    return out.str();
  }();
  return pem;
}

std::string write_temp(const std::string& text) {
  static int n = 0;
  const std::string path = "/tmp/ostrel-google-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
  // The unnamed stream closes at the end of this statement, so the text is written out before the
  // path is returned. The file stays, since its readers open it by path later.
  std::ofstream(path) << text;
  return path;
}

class CredentialsTest : public ::testing::Test {
 protected:
  // Declared first and so destroyed last, after the client and the runtime.
  test::FakeGoogleAuth auth_;
  async::Runtime rt_{{.io_threads = 1}};
  std::shared_ptr<http::HttpClient> http_ = *http::HttpClient::create();
};

TEST_F(CredentialsTest, ServiceAccountSignsAJwtAndCachesTheToken) {
  nlohmann::json key = {{"type", "service_account"},  {"client_email", "sa@proj.iam.gserviceaccount.com"},
                        {"private_key", test_private_key()}, {"private_key_id", "kid-1"},
                        {"token_uri", auth_.token_uri()}};
  auto creds = service_account_credentials(json::dump_value(key), http_);
  ASSERT_TRUE(creds) << creds.error().to_string();
  auto token = rt_.block_on((*creds)->access_token());
  ASSERT_TRUE(token) << token.error().to_string();
  EXPECT_EQ(token->token.reveal(), "sa-token-1");
  auto headers = rt_.block_on((*creds)->headers());
  ASSERT_TRUE(headers);
  ASSERT_EQ(headers->headers.size(), 1u);
  EXPECT_EQ(headers->headers[0].second.reveal(), "Bearer sa-token-1");
  ASSERT_EQ(auth_.forms().size(), 1u);  // the second call used the cached token

  auto form = auth_.forms()[0];
  EXPECT_EQ(form.content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(form.value("grant_type"), "urn:ietf:params:oauth:grant-type:jwt-bearer");
  std::string jwt = form.value("assertion");
  // The first and last dots bound the claims segment. With fewer than two dots both searches give
  // the same result, and the check stops the test before the text is cut.
  auto dot1 = jwt.find('.'), dot2 = jwt.rfind('.');
  ASSERT_NE(dot1, dot2);
  auto header = json::parse_value(*json::base64_decode(jwt.substr(0, dot1), json::kBase64Url));
  auto claims =
      json::parse_value(*json::base64_decode(jwt.substr(dot1 + 1, dot2 - dot1 - 1), json::kBase64Url));
  EXPECT_EQ(header["alg"], "RS256");
  EXPECT_EQ(header["kid"], "kid-1");
  EXPECT_EQ(claims["iss"], "sa@proj.iam.gserviceaccount.com");
  EXPECT_EQ(claims["aud"], auth_.token_uri());
  EXPECT_EQ(claims["scope"], "https://www.googleapis.com/auth/cloud-platform");
  EXPECT_EQ(claims["exp"].get<std::uint64_t>(), claims["iat"].get<std::uint64_t>() + 3600);
  // The signature verifies with the key's public half.
  const std::string pub = write_temp(""), input = write_temp(jwt.substr(0, dot2)), sig = write_temp(
      *json::base64_decode(jwt.substr(dot2 + 1), json::kBase64Url));
  const std::string priv = write_temp(test_private_key());
  // Derives the public key into the empty file made above. The next command then checks the raw
  // signature against the text before the last dot, which is what RS256 signs.
  ASSERT_EQ(std::system(("openssl pkey -in " + priv + " -pubout -out " + pub + " 2>/dev/null").c_str()), 0);
  EXPECT_EQ(std::system(("openssl dgst -sha256 -verify " + pub + " -signature " + sig + " " + input +
                         " >/dev/null 2>&1").c_str()),
            0);
  // A PEM private key has "PRIVATE" in its first line, so finding it here would mean that the
  // debug text shows the key.
  EXPECT_EQ((*creds)->debug_text().find("PRIVATE"), std::string::npos);
}

TEST_F(CredentialsTest, RejectsKeysThatCannotSign) {
  nlohmann::json key = {{"type", "service_account"}, {"client_email", "a@b"}, {"private_key", "not a key"}};
  auto creds = service_account_credentials(json::dump_value(key), http_);
  ASSERT_FALSE(creds);
  // The error must not repeat the key text, as errors can end up in logs.
  EXPECT_EQ(creds.error().to_string().find("not a key"), std::string::npos);
}

TEST_F(CredentialsTest, AuthorizedUserAndMetadataServer) {
  nlohmann::json user = {{"type", "authorized_user"}, {"client_id", "cid"}, {"client_secret", "csecret"},
                         {"refresh_token", "rtoken"}, {"token_uri", auth_.token_uri()}};
  {
    ScopedEnv adc("GOOGLE_APPLICATION_CREDENTIALS", write_temp(json::dump_value(user)));
    auto creds = application_default_credentials(http_);
    ASSERT_TRUE(creds) << creds.error().to_string();
    auto token = rt_.block_on((*creds)->access_token());
    ASSERT_TRUE(token) << token.error().to_string();
    EXPECT_EQ(token->token.reveal(), "user-token-1");
    auto form = auth_.forms().back();
    EXPECT_EQ(form.value("grant_type"), "refresh_token");
    EXPECT_EQ(form.value("refresh_token"), "rtoken");
    EXPECT_EQ(form.value("client_secret"), "csecret");
  }
  {
    // For the metadata server to be used, the other sources must give nothing: the credentials
    // variable is unset and the configuration directory names a path that should not exist.
    ScopedEnv adc("GOOGLE_APPLICATION_CREDENTIALS", std::nullopt);
    ScopedEnv config("CLOUDSDK_CONFIG", "/nonexistent-ostrel");
    ScopedEnv host("GCE_METADATA_HOST", auth_.host());
    auto creds = application_default_credentials(http_);
    ASSERT_TRUE(creds);
    auto token = rt_.block_on((*creds)->access_token());
    ASSERT_TRUE(token) << token.error().to_string();
    EXPECT_EQ(token->token.reveal().rfind("metadata-token-", 0), 0u);
  }
  {
    ScopedEnv adc("GOOGLE_APPLICATION_CREDENTIALS", write_temp(R"({"type":"external_account"})"));
    auto creds = application_default_credentials(http_);
    ASSERT_FALSE(creds);
    EXPECT_NE(creds.error().to_string().find("unsupported credentials type \"external_account\""),
              std::string::npos);
  }
}

TEST_F(CredentialsTest, TokenEndpointErrorsCarryTheStatusOnly) {
  nlohmann::json user = {{"type", "authorized_user"}, {"client_id", "cid"}, {"client_secret", "csecret"},
                         {"refresh_token", "rtoken"}, {"token_uri", auth_.origin() + "/missing"}};
  auto creds = authorized_user_credentials(json::dump_value(user), http_);
  ASSERT_TRUE(creds);
  auto token = rt_.block_on((*creds)->access_token());
  ASSERT_FALSE(token);
  // The 404 came from the token server, so it is kept as an upstream status. The secrets were part
  // of the request and must not reach the error text.
  EXPECT_EQ(token.error().upstream_status(), 404);
  const std::string text = token.error().to_string();
  EXPECT_EQ(text.find("rtoken"), std::string::npos);
  EXPECT_EQ(text.find("csecret"), std::string::npos);
}

TEST(StorageEndpoint, EmulatorHostOverride) {
  {
    // A host and port without a scheme give a plain HTTP origin.
    ScopedEnv env("STORAGE_EMULATOR_HOST", "127.0.0.1:9199");
    auto origin = storage_endpoint();
    ASSERT_TRUE(origin);
    EXPECT_EQ(origin->to_string(), "http://127.0.0.1:9199");
  }
  // Unset explicitly, so that a value in the environment running the tests cannot hide the
  // default.
  ScopedEnv env("STORAGE_EMULATOR_HOST", std::nullopt);
  EXPECT_EQ(storage_endpoint()->to_string(), "https://storage.googleapis.com");
}

}  // namespace
}  // namespace ostrel::google
