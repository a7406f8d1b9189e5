// Actor tokens against an independent JWT implementation: Debian's PyJWT
// with the cryptography package verifies a token made here and makes one
// that the verifier here accepts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "control_plane/issuer.hpp"
#include "json/base64.hpp"
#include "json/text.hpp"
#include "support/subprocess.hpp"
#include "support/test_tokens.hpp"

namespace ostrel::control_plane::issuer {
namespace {
namespace jwt_interop_test {

using JsonValue = nlohmann::json;

// Checks that actor tokens are understood in both directions between this code and PyJWT. One
// Python child does the far side's work in a single exchange: it reads a JSON request from stdin,
// decodes the token issued here, signs the supplied claims with a second key and prints one JSON
// reply. The test then examines the decoded claims and passes the Python-made token to a verifier
// that knows only the second public key.
constexpr std::string_view kHost = "host.v3.cfg.abc.h1";
constexpr std::string_view kSession = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";

// The literals have to match the test body: PyJWT's decode raises on a wrong audience or issuer,
// which ends the script with a non-zero status, and py-key is the key ID that the key set built
// below must list.
constexpr const char* kScript =
    "import base64, json, sys\n"
    "import jwt\n"
    "from cryptography.hazmat.primitives.serialization import load_der_private_key\n"
    "req = json.load(sys.stdin)\n"
    "key = jwt.PyJWK(req['jwks']['keys'][0]).key\n"
    "decoded = jwt.decode(req['token'], key=key, algorithms=['EdDSA'], audience='ostrel-invoke',\n"
    "                     issuer='ostrel-control-plane')\n"
    "header = jwt.get_unverified_header(req['token'])\n"
    "private = load_der_private_key(base64.b64decode(req['pkcs8']), password=None)\n"
    "made = jwt.encode(req['claims'], private, algorithm='EdDSA', headers={'kid': 'py-key'})\n"
    "print(json.dumps({'decoded': decoded, 'header': header, 'token': made}))\n";

TEST(JwtInterop, TokensCrossBetweenThisCodeAndPyJwt) {
  const auth::Ed25519Signer ours = auth::Ed25519Signer::generate();
  auto issuer = ActorJwtIssuer::create(Secret(json::base64_encode(ours.pkcs8())), "k1", "ostrel-control-plane",
                                       "ostrel-authority", "ostrel-invoke", std::chrono::seconds(86400));
  ASSERT_TRUE(issuer) << issuer.error().to_string();
  auto token = issuer->issue_invocation_target({"proj", "counter", "a1"}, std::string(kHost), std::string(kSession),
                                               "cfg.abc", "europe-west", 7, std::nullopt, "http://127.0.0.1:7101");
  ASSERT_TRUE(token) << token.error().to_string();

  // The second private key is made here and sent to Python, so this side holds the matching public
  // half for the key set.
  const auth::Ed25519Signer theirs = auth::Ed25519Signer::generate();
  JsonValue claims = testing::host_token_claims(kHost, kSession, testing::unix_now());
  const JsonValue request = {{"jwks", json::parse_value(issuer->verifier_keys_json())},
                             {"token", token->token},
                             {"pkcs8", json::base64_encode(theirs.pkcs8())},
                             {"claims", claims}};

  testing::SubprocessOptions python;
  python.argv = {OSTREL_TEST_SYSTEM_PYTHON, "-c", kScript};
  python.clear_env = true;
  python.stdin_pipe = true;
  testing::Subprocess child(python);
  child.write_stdin(json::dump_value(request));
  // json.load reads until end of file, so with stdin left open the child would keep waiting for
  // input and never exit.
  child.close_stdin();
  ASSERT_EQ(child.wait(), 0) << child.err();
  const JsonValue reply = json::parse_value(child.out());

  // Ours, read there.
  EXPECT_EQ(reply["header"], (JsonValue{{"typ", "JWT"}, {"alg", "EdDSA"}, {"kid", "k1"}}));
  EXPECT_EQ(reply["decoded"]["sub"], kHost);
  // The route was issued without a path, and the claim carries it with a trailing slash.
  EXPECT_EQ(reply["decoded"]["invocation"]["route"], "http://127.0.0.1:7101/");
  EXPECT_EQ(reply["decoded"]["invocation"]["ownerEpoch"], 7);

  // Theirs, read here.
  const auth::Ed25519PublicKey public_key = theirs.public_key();
  // A JWK holds x as the base64url text of the raw key bytes, not of a DER encoding.
  const std::string x = json::base64_encode(
      std::string_view(reinterpret_cast<const char*>(public_key.data()), public_key.size()), json::kBase64Url);
  const JsonValue key_set = {
      {"keys", {{{"kty", "OKP"}, {"crv", "Ed25519"}, {"alg", "EdDSA"}, {"kid", "py-key"}, {"x", x}}}}};
  auto verifier = auth::ActorJwtVerifier::from_public_keys(
      json::dump_value(key_set), "ostrel-control-plane", "ostrel-invoke", true, std::chrono::seconds(86400));
  ASSERT_TRUE(verifier) << verifier.error().to_string();
  auto authorization = verifier->authenticate_authorization("Bearer " + reply["token"].get<std::string>());
  ASSERT_TRUE(authorization) << authorization.error().to_string();
  EXPECT_EQ(authorization->process_id, kHost);
  EXPECT_EQ(authorization->session_id, kSession);
  // This value stems from the helper's claims: kHost contains cfg.abc, so the configuration key is
  // not derived from the process ID.
  EXPECT_EQ(authorization->host_config_key, "cfg.test");
}

}  // namespace jwt_interop_test
}  // namespace
}  // namespace ostrel::control_plane::issuer
