/*
 * Makes and checks signed tickets for tests with an Ed25519 key pair that belongs to one issuer.
 * issue() signs the base64url text of the claims rather than the JSON, and joins text and
 * signature with a dot. The verifier splits at the first dot, checks the signature over that same
 * text and only then decodes, parses and dates the claims. It builds its own key object from the
 * exported public key, so it does not depend on the issuer staying alive. A bad ticket comes back
 * as an error Result, while a failure to generate, export or sign throws.
 */
#include "host/http/test_tickets.hpp"

#include <chrono>
#include <stdexcept>

#include <openssl/evp.h>

#include "json/base64.hpp"

namespace ostrel::testing {

namespace auth = auth;

// Owns the key pair. EVP_PKEY_free ignores null, so a Key whose generation failed can still be
// destroyed.
struct TicketIssuer::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

namespace {

// Ed25519 takes no separate digest and signs in one call, hence the null digest and no update
// step. `length` goes in as the buffer's capacity, 64 bytes, and comes out as the size written.
std::string sign(EVP_PKEY* key, std::string_view data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string signature(64, '\0');
  std::size_t length = signature.size();
  bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                           reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  // Freed before the throw below, so that a failed signing leaks no context.
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("Ed25519 signing failed");
  signature.resize(length);
  return signature;
}

// at() throws on a missing field and get() on one of the wrong type; inside the verifier both end
// as "bad claims".
actor::ActorKey key_from(const nlohmann::json& j) {
  return {j.at("project_id").get<std::string>(), j.at("actor_name").get<std::string>(),
          j.at("actor_id").get<std::string>()};
}

class TestVerifier final : public auth::ActorTicketVerifier {
 public:
  explicit TestVerifier(std::string public_key) {
    pkey_ = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                        reinterpret_cast<const unsigned char*>(public_key.data()),
                                        public_key.size());
  }
  ~TestVerifier() override { EVP_PKEY_free(pkey_); }

  Result<auth::VerifiedActorCredential> authenticate_authorization(
      std::string_view authorization) const override {
    // The scheme must match in case and with its space; those are the 7 characters cut off next.
    if (!authorization.starts_with("Bearer ")) return fail("missing bearer scheme");
    std::string_view ticket = authorization.substr(7);
    const std::size_t dot = ticket.find('.');
    if (dot == std::string_view::npos) return fail("malformed ticket");
    std::string_view claims_segment = ticket.substr(0, dot);
    auto signature = TRY(json::base64_decode(ticket.substr(dot + 1), json::kBase64Url));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Checks the encoded segment exactly as received. Parsing and dumping the JSON again could
    // change its bytes and break a good signature.
    const bool valid =
        EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey_) == 1 &&
        EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                         reinterpret_cast<const unsigned char*>(claims_segment.data()),
                         claims_segment.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!valid) return fail("bad signature");
    auto text = TRY(json::base64_decode(claims_segment, json::kBase64Url));
    try {
      const auto claims = nlohmann::json::parse(text);
      const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
      // The expiry second itself is already too late: at now = 1000, an exp of 1000 fails and 1001
      // passes.
      if (claims.at("exp").get<std::int64_t>() <= now) return fail("ticket expired");
      auth::VerifiedActorCredential credential;
      credential.actor = key_from(claims.at("actor"));
      credential.host_id = claims.at("hostId").get<std::string>();
      credential.session_id = claims.at("sessionId").get<std::string>();
      if (claims.contains("capability")) {
        const auto& c = claims.at("capability");
        auth::ActorInvocationCapability capability;
        // The one optional plain field: without it the route is empty, whereas a missing actor,
        // hostId or ownerEpoch rejects the ticket.
        capability.route = c.value("route", "");
        capability.actor = key_from(c.at("actor"));
        capability.host_id = c.at("hostId").get<std::string>();
        capability.owner_epoch = c.at("ownerEpoch").get<std::uint64_t>();
        if (c.contains("grant")) {
          const auto& g = c.at("grant");
          // An expired grant rejects the whole ticket, not just the grant. The signed read also
          // stops negative values before expiresAt is read as unsigned below.
          if (g.at("expiresAt").get<std::int64_t>() <= now) return fail("grant expired");
          capability.grant = auth::InvocationGrant{
              g.at("subject").get<std::string>(), g.at("grantId").get<std::string>(),
              g.at("expiresAt").get<std::uint64_t>(), g.at("methods").get<std::vector<std::string>>()};
        }
        credential.capability = std::move(capability);
      }
      return credential;
    } catch (const std::exception& e) {
      return fail(std::string("bad claims: ") + e.what());
    }
  }

 private:
  EVP_PKEY* pkey_ = nullptr;
};

}  // namespace

TicketIssuer::TicketIssuer() : key_(std::make_unique<Key>()) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  // A throw here still destroys key_, which is already constructed; only the context has to be
  // freed by hand.
  if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key_->pkey) != 1) {
    EVP_PKEY_CTX_free(ctx);
    throw std::runtime_error("Ed25519 key generation failed");
  }
  EVP_PKEY_CTX_free(ctx);
}

// Defined where Key is complete, as unique_ptr needs the full type to delete it.
TicketIssuer::~TicketIssuer() = default;

std::string TicketIssuer::issue(const nlohmann::json& claims) const {
  const std::string segment = json::base64_encode(claims.dump(), json::kBase64Url);
  return segment + "." + json::base64_encode(sign(key_->pkey, segment), json::kBase64Url);
}

std::shared_ptr<const auth::ActorTicketVerifier> TicketIssuer::verifier() const {
  std::string public_key(32, '\0');
  std::size_t length = public_key.size();
  if (EVP_PKEY_get_raw_public_key(key_->pkey, reinterpret_cast<unsigned char*>(public_key.data()), &length) !=
      1)
    throw std::runtime_error("Ed25519 public key export failed");
  public_key.resize(length);
  return std::make_shared<TestVerifier>(std::move(public_key));
}

}  // namespace ostrel::testing
