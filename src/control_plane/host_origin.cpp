#include "control_plane/host_origin.hpp"

#include <string>

#include "core/env_config.hpp"
#include "core/recent.hpp"

namespace ostrel::control_plane::gateway {

namespace {

Result<std::string> parse_backend_origin(std::string_view route) {
  const config::UrlParts parts = TRY(config::url_parts(route));
  const auto invalid = [] { return fail("invalid host origin", ErrorKind::invalid_input); };
  // Any user information is refused, an empty one too: the origin's text
  // would otherwise keep the "@".
  if (parts.has_query || parts.has_fragment || parts.has_userinfo) return invalid();
  if (!parts.path.empty() && parts.path != "/") return invalid();
  Result<std::string> origin = config::parse_origin(route, "host route");
  if (!origin) {
    // A port the parser refuses is its own error; the rest is not an origin.
    if (!origin.error().contexts().empty()) return fail(Error(origin.error().message(), ErrorKind::invalid_input));
    return invalid();
  }
  return origin;
}

// The origins of the last routes accepted on this thread. Every invocation
// of a host carries its route, and reading it as a URL twice costs more
// than the rest of the routing. One control plane serves many hosts at once
// (sixteen busy ones made a memory of 8 miss every time).
thread_local RecentAnswers<std::string, 64> remembered_origins;

}  // namespace

Result<std::string> backend_origin(std::string_view route) {
  if (const std::string* known = remembered_origins.find(route)) return *known;
  std::string origin = TRY(parse_backend_origin(route));
  remembered_origins.remember(route, origin);
  return origin;
}

}  // namespace ostrel::control_plane::gateway
