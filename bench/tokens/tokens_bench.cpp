// Actor-token signing and verification rates beside raw Ed25519 signing and
// verification of the same bytes through EVP, measured in the same run.
// Verification is timed twice: with a token not seen lately (a new caller),
// and with one the verifier has just found valid (a caller's next request).
//
//   tokens_bench [seconds per figure, default 0.5]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "auth/jws.hpp"
#include "control_plane/issuer.hpp"
#include "json/base64.hpp"

namespace {

using namespace ostrel;
using Clock = std::chrono::steady_clock;

// Runs step in groups of 64 and reads the clock once per group, which keeps the clock's cost out
// of the figure. The last group may overrun the end, so the division uses the time really spent:
// at 50 us a step and 0.5 s asked, 157 groups make 10048 steps in 0.5024 s, or 20000 per second.
// The duration must be above zero, since otherwise no step runs and the result is 0/0.
template <class F>
double rate(double seconds, F&& step) {
  std::size_t n = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  auto now = start;
  while (now < end) {
    for (int i = 0; i < 64; ++i) step();
    n += 64;
    now = Clock::now();
  }
  return static_cast<double>(n) / std::chrono::duration<double>(now - start).count();
}

// Does not return; callers rely on that when they dereference the result right after their check.
void fail_on(const Error& error) {
  std::fprintf(stderr, "tokens_bench: %s\n", error.to_string().c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 0.5;
  // A new key pair for each run. The issuer gets the same private key, so the raw and the token
  // figures are for one key.
  const auth::Ed25519Signer signer = auth::Ed25519Signer::generate();
  auto issuer = control_plane::issuer::ActorJwtIssuer::create(
      Secret(json::base64_encode(signer.pkcs8())), "k1", "ostrel-control-plane", "ostrel-authority",
      "ostrel-invoke", std::chrono::seconds(86400));
  if (!issuer) fail_on(issuer.error());
  auto verifier = issuer->verifier();
  if (!verifier) fail_on(verifier.error());
  const auth::Ed25519PublicKey public_key = signer.public_key();
  // Owned by main and only borrowed by the closure below, so it may be freed only after the last
  // raw verification.
  EVP_PKEY* raw_key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size());
  if (raw_key == nullptr) return 1;
  auto raw_verify_once = [raw_key](const std::string& message, const std::string& signature) {
    // A new context for each call, so its allocation and set-up count in the raw verify figure.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const auto* sig = reinterpret_cast<const unsigned char*>(signature.data());
    const auto* msg = reinterpret_cast<const unsigned char*>(message.data());
    // The digest argument is null because Ed25519 does its own hashing, and it is verified in one
    // call over the whole message. Only a result of 1 means valid; 0 and negative errors both
    // become false.
    const bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, raw_key) == 1 &&
                    EVP_DigestVerify(ctx, sig, signature.size(), msg, message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
  };

  const actor::ActorKey actor{"proj", "counter", "a1"};
  const std::string host = "host.v3.cfg.abcdefghijklmnopqrstuvwxyz0123456789abcdefg.h1";
  const std::string session = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
  auto issue = [&] {
    return issuer->issue_invocation_target(actor, host, session, "cfg.abc", "europe-west", 7, std::nullopt,
                                           "http://10.0.0.7:7101");
  };
  auto sample = issue();
  if (!sample) fail_on(sample.error());
  const std::string token = sample->token;
  const std::string authorization = "Bearer " + token;
  // A compact JWS is header.payload.signature, and the signature covers the text before the last
  // dot. From "aaa.bbb.ccc" this takes "aaa.bbb", and the next line decodes "ccc" from base64url
  // to the raw bytes that EVP expects.
  const std::string signed_part = token.substr(0, token.rfind('.'));
  const std::string signature = *json::base64_decode(token.substr(token.rfind('.') + 1), json::kBase64Url);
  // Stops the program before any timing if the verifier rejects the sample token.
  if (!verifier->authenticate_authorization(authorization)) return 1;
  // More distinct tokens than the verifier remembers, taken in turn: each is
  // checked in full.
  std::vector<std::string> fresh;
  // The number passed starts at 8 and grows with i, while the sample used 7, so the tokens differ
  // from it and from each other even when issued within the same second.
  for (std::size_t i = 0; i < 4 * auth::Ed25519Verifier::kRemembered; ++i) {
    auto other = issuer->issue_invocation_target(actor, host, session, "cfg.abc", "europe-west", 8 + i, std::nullopt,
                                                 "http://10.0.0.7:7101");
    if (!other) fail_on(other.error());
    fresh.push_back("Bearer " + other->token);
  }
  std::size_t next_fresh = 0;

  // Each timed step adds its result here and the exit status depends on the sum, so the compiler
  // cannot drop the work as unused.
  std::size_t sink = 0;
  const double raw_sign = rate(seconds, [&] { sink += signer.sign(signed_part)->size(); });
  const double token_sign = rate(seconds, [&] { sink += issue()->token.size(); });
  const double raw_verify = rate(seconds, [&] { sink += raw_verify_once(signed_part, signature) ? 1 : 0; });
  // The index wraps round the list, so a token comes back only after all the others have been
  // presented.
  const double new_token_verify = rate(seconds, [&] {
    sink += verifier->authenticate_authorization(fresh[next_fresh++ % fresh.size()]) ? 1 : 0;
  });
  // The run above may have displaced this token from the verifier's memory. At worst the first
  // call here is then a full check, which hardly moves a rate taken over many calls.
  const double token_verify =
      rate(seconds, [&] { sink += verifier->authenticate_authorization(authorization) ? 1 : 0; });
  EVP_PKEY_free(raw_key);

  std::printf("invocation token: %zu bytes, signed part %zu bytes\n", token.size(), signed_part.size());
  std::printf("%-32s %12.0f /s\n", "raw Ed25519 sign (EVP)", raw_sign);
  // Cost is the inverse of rate, so the raw rate goes on top: 20000 raw signatures against 10000
  // tokens per second prints 2.00x.
  std::printf("%-32s %12.0f /s  (%.2fx the raw cost)\n", "issue_invocation_target", token_sign, raw_sign / token_sign);
  std::printf("%-32s %12.0f /s\n", "raw Ed25519 verify (EVP)", raw_verify);
  std::printf("%-32s %12.0f /s  (%.2fx the raw cost)\n", "authenticate_authorization, new", new_token_verify,
              raw_verify / new_token_verify);
  std::printf("%-32s %12.0f /s  (%.2fx the raw cost)\n", "authenticate_authorization, again", token_verify,
              raw_verify / token_verify);
  return sink == 0 ? 1 : 0;
}
