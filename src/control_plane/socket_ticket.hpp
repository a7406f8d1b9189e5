// Socket tickets on the gateway's side: the strict JSON form of the claims a
// browser's ticket carries, and the verifier that decides whether a ticket
// admits a WebSocket connection.
//
//   auto verifier = SocketTicketVerifier::create(keys, "ostrel", "authority:websocket");
//   Result<sockets::SocketTicket> claims = verifier->verify(ticket_text);
//
// A ticket is a compact JWS signed EdDSA under a key ID of the control
// plane's actor-token key set. `verify` checks, stopping at the first
// failure: the wall clock, the size (131072 bytes at most, before anything
// is decoded), the header, its algorithm, its key ID, the signature, the
// claims (strictly: an unknown claim fails), issuer and audience, the
// actor key, the regions, the metadata, the scope, then the times: issued
// and not-before no later than now, now before "connectByMs", and at most
// 61000 ms from issue to "connectByMs". The time checks compare exact
// values, so extreme claims cannot overflow.
//
// A verifier is an immutable value; copies share the decoded keys, and any
// number of threads verify at once. Verification does no I/O and keeps
// nothing: a ticket verifies again while "connectByMs" lies ahead.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "auth/jws.hpp"
#include "auth/keys.hpp"
#include "core/error.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "sockets/ticket.hpp"

namespace ostrel::sockets {

// The claims object, members in the order written: "iss", "aud", "scope",
// "iat", "nbf", "exp", "actor", "region", "homeRegion" (left out when
// absent), "metadata", "connectByMs". Read strictly: every member but
// "homeRegion" required, "aud" a single string, any other member refused.
bool read_json(json::Decoder& d, SocketTicket& out);
void write_json(json::Writer& w, const SocketTicket& ticket);

}  // namespace ostrel::sockets

namespace ostrel::control_plane::socket_ticket {

using sockets::SocketTicket;

inline constexpr std::size_t kMaxTicketBytes = 131072;
inline constexpr std::string_view kSocketScope = "actor:socket";
// The most a ticket may span from its issue second to "connectByMs".
inline constexpr std::int64_t kMaxAdmissionMs = 61000;

class SocketTicketVerifier {
 public:
  // A verifier over `keys` (the issuer's public key set) expecting exactly
  // `issuer` and `audience`; fails when a key cannot verify signatures.
  static Result<SocketTicketVerifier> create(auth::KeyMap keys, std::string issuer, std::string audience,
                                             auth::WallTime clock = auth::system_wall_time());

  // The claims of an admitted ticket, or the first failing check's error:
  // "socket ticket is too large", a malformed-token error, "invalid socket
  // ticket algorithm", "socket signing key missing", "unknown socket signing
  // key", a signature or claims error, the actor key's, "sandbox region is
  // invalid", "socket metadata exceeds 16384 bytes", "invalid socket ticket
  // scope", "socket ticket is not active", "socket ticket has expired",
  // "invalid socket ticket admission lifetime". The wall clock is read once.
  Result<SocketTicket> verify(std::string_view ticket) const;

  const std::string& issuer() const;
  const std::string& audience() const;

 private:
  struct State;
  explicit SocketTicketVerifier(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

}  // namespace ostrel::control_plane::socket_ticket
