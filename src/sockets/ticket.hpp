// The claims of a verified socket ticket: what a browser connection carries
// from the ticket the control plane signed for it. The gateway's ticket
// verifier fills it; a browser session reads `actor` (its room) and
// `metadata` (the connection's initial metadata).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "actor/protocol.hpp"

namespace ostrel::sockets {

struct SocketTicket {
  std::string iss;
  std::string aud;
  std::string scope;
  std::int64_t iat = 0;  // seconds since the Unix epoch
  std::int64_t nbf = 0;
  std::int64_t exp = 0;
  actor::ActorKey actor;
  std::string region;
  std::optional<std::string> home_region;
  nlohmann::json metadata;         // any JSON value, null included
  std::int64_t connect_by_ms = 0;  // milliseconds since the Unix epoch
};

}  // namespace ostrel::sockets
