/*
 * Reads and writes session claims as JSON, checks them against a given time, and derives from them
 * the grant for one actor. Both JSON directions use one shared field table, so a new claim is
 * added in one place. The grant step checks only the project and the method list, so scope,
 * identity and lifetime must already have passed validation.
 */
#include "control_plane/session.hpp"

#include "auth/jws.hpp"
#include "control_plane/admin.hpp"
#include "json/record.hpp"

namespace ostrel::control_plane::session {

namespace {


const json::Record<ActorSession>& actor_session_record() {
  static const auto record = json::Record<ActorSession>("ActorSession")
                                 .field("iss", &ActorSession::iss)
                                 .field("aud", &ActorSession::aud)
                                 .field("sub", &ActorSession::sub)
                                 .field("jti", &ActorSession::jti)
                                 .field("projectId", &ActorSession::project_id)
                                 .field("scope", &ActorSession::scope)
                                 .field("iat", &ActorSession::iat)
                                 .field("nbf", &ActorSession::nbf)
                                 .field("exp", &ActorSession::exp)
                                 .no_positional();
  return record;
}

// Counts bytes, not characters, so a non-ASCII identity reaches 128 sooner.
bool identity_length_ok(const std::string& value) { return !value.empty() && value.size() <= 128; }

}  // namespace

bool read_json(json::Decoder& d, ActorSession& out) { return actor_session_record().read(d, out); }
void write_json(json::Writer& w, const ActorSession& session) { actor_session_record().write(w, session); }

Status ActorSession::validate(std::int64_t now) const {
  if (scope != kSessionScope) return fail("actor session purpose mismatch", ErrorKind::invalid_input);
  TRY(admin::validate_component("project ID", project_id, 64));
  if (!identity_length_ok(sub) || !identity_length_ok(jti)) {
    return fail("invalid actor session identity", ErrorKind::invalid_input);
  }
  std::int64_t lifetime = 0;
  // With exp near INT64_MAX and a negative iat the difference does not fit; clamping it to
  // INT64_MAX keeps it above the limit, so such a session is refused.
  if (__builtin_sub_overflow(exp, iat, &lifetime)) lifetime = exp > iat ? INT64_MAX : INT64_MIN;
  // At now = 1000, iat may be up to 1005, and with that iat exp may be 1006 to 1305; exp = 1000
  // already counts as expired.
  if (iat > auth::saturating_add(now, 5) || exp <= now || exp <= iat || lifetime > kMaxSessionSeconds) {
    return fail("invalid actor session lifetime", ErrorKind::invalid_input);
  }
  return {};
}

Result<auth::InvocationGrant> ActorSession::invocation(const actor::ActorKey& actor,
                                                       std::vector<std::string> methods) const {
  if (project_id != actor.project_id) return fail("actor session project mismatch", ErrorKind::permission_denied);
  if (methods.empty()) return fail("actor has no published RPC methods", ErrorKind::invalid_input);
  return auth::InvocationGrant{sub, jti, exp, std::move(methods)};
}

}  // namespace ostrel::control_plane::session
