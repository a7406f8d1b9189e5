// Test invocation tickets: Ed25519-signed claims ("<claims>.<signature>",
// both base64url) and a verifier for them behind the host's ticket seam.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "auth/ticket_verifier.hpp"

namespace ostrel::testing {

class TicketIssuer {
 public:
  TicketIssuer();  // a fresh Ed25519 key pair
  ~TicketIssuer();
  TicketIssuer(const TicketIssuer&) = delete;
  TicketIssuer& operator=(const TicketIssuer&) = delete;

  // Signs the claims: {"actor":{...},"hostId","sessionId","exp" (unix
  // seconds), optional "capability":{"route","actor","hostId","ownerEpoch",
  // optional "grant":{"subject","grantId","expiresAt","methods"}}}.
  std::string issue(const nlohmann::json& claims) const;
  // A verifier that trusts this issuer's public key.
  std::shared_ptr<const auth::ActorTicketVerifier> verifier() const;

 private:
  struct Key;
  std::unique_ptr<Key> key_;
};

}  // namespace ostrel::testing
