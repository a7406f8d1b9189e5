// The records that actor tokens carry and that a verified token yields:
// the delegated grant, the invocation capability and the authorization.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actor/protocol.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace ostrel::auth {

// The scope words of actor tokens.
inline constexpr std::string_view kAuthorityScope = "actor:authority";
inline constexpr std::string_view kInvokeScope = "actor:invoke";
inline constexpr std::string_view kDelegatedScope = "actor:delegated-invoke";

// The delegated authority of one actor session over one actor. Its expiry is
// checked by the verifier; hosts compare the invoked method with `methods`.
// JSON {"subject","grantId","expiresAt","methods"}, read strictly: every
// member required, undeclared members rejected.
struct InvocationGrant {
  std::string subject;
  std::string grant_id;         // "grantId", the session ID
  std::int64_t expires_at = 0;  // "expiresAt", Unix seconds
  std::vector<std::string> methods;

  friend bool operator==(const InvocationGrant&, const InvocationGrant&) = default;
};

bool read_json(json::Decoder& d, InvocationGrant& out);
void write_json(json::Writer& w, const InvocationGrant& grant);

// The capability of an invocation target: which host serves which actor at
// which owner epoch. JSON {"route","actor","hostId","ownerEpoch","grant"};
// undeclared members are ignored, a repeated member fails, "grant" may be
// absent or null. Written with "grant" left out when there is none.
struct ActorInvocationCapability {
  std::string route;              // the host's HTTP origin
  actor::ActorKey actor;
  std::string host_id;            // "hostId"
  std::uint64_t owner_epoch = 0;  // "ownerEpoch"
  std::optional<InvocationGrant> grant;

  friend bool operator==(const ActorInvocationCapability&, const ActorInvocationCapability&) = default;
};

bool read_json(json::Decoder& d, ActorInvocationCapability& out);
void write_json(json::Writer& w, const ActorInvocationCapability& capability);

// What a valid actor token establishes.
struct ActorAuthorization {
  actor::ActorKey actor;
  std::string process_id;  // the host identity ("sub" and "processId")
  std::string session_id;  // the host session, as written in the token
  std::string storage_region;
  std::optional<std::string> host_config_key;
  std::optional<ActorInvocationCapability> invocation;
};

}  // namespace ostrel::auth
