// The gateway component of a test: its route, and the invocation check on
// the issuer's own verifier.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "auth/verifier.hpp"
#include "control_plane/service/service.hpp"

namespace ostrel::control_plane::invocation {

class StubGateway final : public service::GatewayComponent {
 public:
  StubGateway(std::string route, auth::ActorJwtVerifier verifier)
      : route_(std::move(route)), verifier_(std::move(verifier)) {}
  const std::string& route() const override { return route_; }
  Result<auth::ActorAuthorization> verify_invocation(std::string_view authorization) const override {
    ++verifications;
    return verifier_.authenticate_authorization(authorization);
  }
  Result<std::string> invocation_route(const actor::ActorKey& actor, std::uint64_t owner_epoch,
                                       const auth::ActorAuthorization& token) const override {
    if (!token.invocation) return fail("invocation capability missing");
    if (token.invocation->actor != actor || token.invocation->owner_epoch != owner_epoch)
      return fail("invocation target mismatch");
    return token.invocation->route;
  }

  // Tokens verified, for the tests of one verification per request.
  mutable std::atomic<int> verifications{0};

 private:
  std::string route_;
  auth::ActorJwtVerifier verifier_;
};

}  // namespace ostrel::control_plane::invocation
