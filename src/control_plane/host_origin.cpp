#include "control_plane/host_origin.hpp"

#include "core/env_config.hpp"

namespace ostrel::control_plane::gateway {

Result<std::string> backend_origin(std::string_view route) {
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

}  // namespace ostrel::control_plane::gateway
