/*
 * Decides whether a socket ticket admits a connection. create gathers the keys, issuer, audience
 * and clock into one State that does not change afterwards, and verify reads it without writing,
 * so calls need no lock among themselves. Within verify the ticket moves from raw text to a
 * header, then to claims text whose signature holds, and only then to parsed claims, whose values
 * are checked last.
 */
#include "control_plane/socket_ticket.hpp"

#include <nlohmann/json.hpp>

#include "actor/socket.hpp"
#include "auth/verifier.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "placement/placement.hpp"

namespace ostrel::sockets {

namespace {

const json::Record<SocketTicket>& socket_ticket_record() {
  static const auto record =
      json::Record<SocketTicket>("SocketTicket")
          .field("iss", &SocketTicket::iss)
          .field("aud", &SocketTicket::aud)
          .field("scope", &SocketTicket::scope)
          .field("iat", &SocketTicket::iat)
          .field("nbf", &SocketTicket::nbf)
          .field("exp", &SocketTicket::exp)
          .field("actor", &SocketTicket::actor)
          .field("region", &SocketTicket::region)
          .field("homeRegion", &SocketTicket::home_region)
          .omit_if([](const SocketTicket& t) { return !t.home_region.has_value(); })
          .field("metadata", &SocketTicket::metadata)
          .field("connectByMs", &SocketTicket::connect_by_ms)
          .no_positional();
  return record;
}

}  // namespace

bool read_json(json::Decoder& d, SocketTicket& out) { return socket_ticket_record().read(d, out); }
void write_json(json::Writer& w, const SocketTicket& ticket) { socket_ticket_record().write(w, ticket); }

}  // namespace ostrel::sockets

namespace ostrel::control_plane::socket_ticket {

namespace {

// Returns the unexpected side of a Result, so verify can return it directly; all of its own
// refusals are invalid_input.
std::unexpected<Error> ticket_failure(std::string_view message) {
  return fail(Error(std::string(message), ErrorKind::invalid_input));
}

}  // namespace

// Defined here so that the header needs only the name. Copies of a verifier share one State
// through a pointer to const.
struct SocketTicketVerifier::State {
  auth::VerifierKeys keys;
  std::string issuer;
  std::string audience;
  auth::WallTime clock;
};

Result<SocketTicketVerifier> SocketTicketVerifier::create(auth::KeyMap keys, std::string issuer,
                                                          std::string audience, auth::WallTime clock) {
  // Filled while still mutable and handed over as const at the end. With a null key map the key
  // table stays empty, so any key ID is answered as unknown.
  auto state = std::make_shared<State>();
  // Each key is turned into a signature checker once, here, rather than on
  // every ticket.
  if (keys) state->keys = TRY(auth::verifier_keys(keys));
  state->issuer = std::move(issuer);
  state->audience = std::move(audience);
  // An empty clock function is replaced, since verify calls the clock unconditionally.
  state->clock = clock ? std::move(clock) : auth::system_wall_time();
  return SocketTicketVerifier(std::move(state));
}

const std::string& SocketTicketVerifier::issuer() const { return state_->issuer; }
const std::string& SocketTicketVerifier::audience() const { return state_->audience; }

Result<SocketTicket> SocketTicketVerifier::verify(std::string_view ticket) const {
  const State& state = *state_;
  const std::int64_t now_ms = TRY(auth::unix_millis(state.clock()));

  // Nothing is decoded before the size is known to be bounded.
  if (ticket.size() > kMaxTicketBytes) return ticket_failure("socket ticket is too large");

  // Up to the signature check the header is only the sender's word: it serves to pick a key and is
  // not otherwise relied on.
  const auth::TokenSegments segments = TRY(auth::split_token(ticket));
  const auth::JwtHeader header =
      TRY_CTX(auth::decode_token_header(segments.header), "socket ticket header is invalid");
  // The algorithm is judged before the key ID.
  if (header.alg != auth::JwtAlgorithm::EdDSA) return ticket_failure("invalid socket ticket algorithm");
  if (!header.kid) return ticket_failure("socket signing key missing");
  const auto key = state.keys.find(*header.kid);
  if (key == state.keys.end()) return ticket_failure("unknown socket signing key");

  const std::string claims_text = TRY(auth::verified_claims_text(header, key->second, segments));
  SocketTicket claims = TRY_CTX(json::read<SocketTicket>(claims_text), "read the socket ticket claims");
  if (claims.iss != state.issuer) return ticket_failure("socket ticket has another issuer");
  if (claims.aud != state.audience) return ticket_failure("socket ticket has another audience");

  // A good signature proves who issued the claims, not that they are well formed, so the values
  // are still validated one by one.
  TRY(claims.actor.validate());
  TRY(placement::validate_region(claims.region));
  if (claims.home_region) TRY(placement::validate_region(*claims.home_region));
  TRY(actor::validate_metadata(claims.metadata));
  if (claims.scope != kSocketScope) return ticket_failure("invalid socket ticket scope");

  // Exact arithmetic: seconds x 1000 of any 64-bit claim fits 128 bits, so
  // an extreme claim gets the answer the comparison gives over the integers.
  const __int128 now = now_ms;
  // "iat" and "nbf" count seconds while "connectByMs" and the clock count milliseconds: an "iat"
  // of 1000 becomes 1000000.
  const __int128 issued_ms = static_cast<__int128>(claims.iat) * 1000;
  const __int128 not_before_ms = static_cast<__int128>(claims.nbf) * 1000;
  // Equality passes, with no allowance for clock skew: with "iat" 1000, a clock at 1000000 is
  // accepted and one at 999999 is refused.
  if (issued_ms > now || not_before_ms > now) return ticket_failure("socket ticket is not active");
  // The deadline itself is already too late: a ticket with "connectByMs" 1061000 last passes at
  // 1060999.
  if (now >= claims.connect_by_ms) return ticket_failure("socket ticket has expired");
  // With "iat" 1000, a "connectByMs" of 1061000 spans exactly 61000 and passes, while 1061001
  // fails. Widening the first operand keeps the subtraction from overflowing.
  if (static_cast<__int128>(claims.connect_by_ms) - issued_ms > kMaxAdmissionMs) {
    return ticket_failure("invalid socket ticket admission lifetime");
  }
  return claims;
}

}  // namespace ostrel::control_plane::socket_ticket
