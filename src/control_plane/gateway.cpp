/*
 * Builds the gateway's token verifiers from an issuer and turns an accepted invocation token into
 * the host origin it was signed for. The header-text overload of invocation_route only
 * authenticates, then hands the claims to the other overload, so both entry points apply the same
 * capability checks. Errors pass up unchanged through TRY, the first one ending the call.
 */
#include "control_plane/gateway.hpp"

namespace ostrel::control_plane::gateway {

Result<Gateway> Gateway::create(const issuer::ActorJwtIssuer& issuer, std::string endpoint,
                                std::shared_ptr<socket_gateway::GatewayKeeper> sockets) {
  auth::ActorJwtVerifier invocation_verifier = TRY(issuer.verifier());
  issuer::SocketTicketVerifierSettings settings = TRY(issuer.gateway_verifier());
  socket_ticket::SocketTicketVerifier ticket_verifier = TRY(socket_ticket::SocketTicketVerifier::create(
      std::move(settings.keys), std::move(settings.issuer), std::move(settings.audience)));
  return Gateway(std::move(endpoint), std::move(invocation_verifier), std::move(ticket_verifier),
                 std::move(sockets));
}

Gateway::Gateway(std::string endpoint, auth::ActorJwtVerifier invocation_verifier,
                 socket_ticket::SocketTicketVerifier ticket_verifier,
                 std::shared_ptr<socket_gateway::GatewayKeeper> sockets)
    : endpoint_(std::move(endpoint)),
      invocation_verifier_(std::move(invocation_verifier)),
      ticket_verifier_(std::move(ticket_verifier)),
      sockets_(std::move(sockets)) {}

Result<std::string> Gateway::invocation_route(const actor::ActorKey& actor, std::uint64_t owner_epoch,
                                              std::string_view authorization) const {
  const auth::ActorAuthorization claims = TRY(invocation_verifier_.authenticate_authorization(authorization));
  return invocation_route(actor, owner_epoch, claims);
}

Result<std::string> Gateway::invocation_route(const actor::ActorKey& actor, std::uint64_t owner_epoch,
                                              const auth::ActorAuthorization& claims) const {
  // This must come before the dereference below: a token can verify and still carry no invocation
  // capability.
  if (!claims.invocation) return fail("invocation capability missing", ErrorKind::permission_denied);
  const auth::ActorInvocationCapability& capability = *claims.invocation;
  // The epoch ties the token to one ownership period: a token signed for epoch 4 is refused once
  // the caller passes 5, even for the same actor.
  if (capability.actor.project_id != actor.project_id || capability.actor.actor_name != actor.actor_name ||
      capability.actor.actor_id != actor.actor_id || capability.owner_epoch != owner_epoch) {
    return fail("invocation target mismatch", ErrorKind::permission_denied);
  }
  // The route comes from the signed capability, not from the caller, and is read only after the
  // target has matched.
  return backend_origin(capability.route);
}

}  // namespace ostrel::control_plane::gateway
