// Actor sessions: the claims of a short-lived session token that lets a
// backend's caller invoke the published methods of every actor of one
// project, and the delegated grant a session yields for one actor.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "actor/protocol.hpp"
#include "auth/records.hpp"
#include "core/error.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace ostrel::control_plane::session {

inline constexpr std::string_view kSessionScope = "actor:session";
// The longest lifetime of an actor session, in seconds.
inline constexpr std::int64_t kMaxSessionSeconds = 300;

// The claims of a session token. JSON members in this order, read strictly
// (all required, undeclared members rejected) and written compactly.
struct ActorSession {
  std::string iss;
  std::string aud;  // one string, the invocation audience + ":session"
  std::string sub;  // the caller's identity, 1 to 128 bytes
  std::string jti;  // the session ID, 1 to 128 bytes
  std::string project_id;  // "projectId"
  std::string scope;       // "actor:session"
  std::int64_t iat = 0;
  std::int64_t nbf = 0;
  std::int64_t exp = 0;

  // In order, first failure wins: "actor session purpose mismatch"; the
  // project ID rule (label "project ID", 64 bytes); "invalid actor session
  // identity"; "invalid actor session lifetime" (iat <= now + 5, exp > now,
  // exp > iat, exp - iat <= 300, with saturating arithmetic). "nbf", "iss"
  // and "aud" are the token verifier's business.
  Status validate(std::int64_t now) const;

  // The grant of this session over `actor`: "actor session project
  // mismatch" for an actor of another project, "actor has no published RPC
  // methods" for an empty list. The methods keep their order.
  Result<auth::InvocationGrant> invocation(const actor::ActorKey& actor, std::vector<std::string> methods) const;

  friend bool operator==(const ActorSession&, const ActorSession&) = default;
};

bool read_json(json::Decoder& d, ActorSession& out);
void write_json(json::Writer& w, const ActorSession& session);

}  // namespace ostrel::control_plane::session
