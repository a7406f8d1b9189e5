// The seam through which hosts verify invocation tickets: the verified
// credential a ticket carries and the verifier interface. The JWT verifier
// of the control plane implements it; hosts hold it as a shared handle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actor/protocol.hpp"
#include "core/error.hpp"

namespace ostrel::auth {

// A delegated grant inside an invocation capability. Its expiry is checked
// by the verifier; hosts read the subject, the grant ID and the methods.
struct InvocationGrant {
  std::string subject;
  std::string grant_id;  // "grantId"
  std::uint64_t expires_at = 0;
  std::vector<std::string> methods;
};

// The direct invocation capability of a ticket that names an invocation target.
struct ActorInvocationCapability {
  std::string route;
  actor::ActorKey actor;
  std::string host_id;            // "hostId"
  std::uint64_t owner_epoch = 0;  // "ownerEpoch"
  std::optional<InvocationGrant> grant;
};

// What a valid ticket establishes.
struct VerifiedActorCredential {
  actor::ActorKey actor;
  std::string host_id;     // the host identity the ticket was issued to
  std::string session_id;  // the host session it was issued for
  std::optional<ActorInvocationCapability> capability;
};

class ActorTicketVerifier {
 public:
  virtual ~ActorTicketVerifier() = default;
  // Checks the text of an Authorization header value (possibly empty): the
  // Bearer scheme, then the ticket. The error names the first violation.
  virtual Result<VerifiedActorCredential> authenticate_authorization(
      std::string_view authorization) const = 0;
};

}  // namespace ostrel::auth
