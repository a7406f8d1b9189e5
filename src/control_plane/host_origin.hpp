// The one rule for what counts as the HTTP origin of a host or a gateway,
// shared by the issuer (routes it signs into invocation targets) and the
// socket gateway (routes of gateways and hosts).
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace ostrel::control_plane::gateway {

// The route as an origin: an http or https URL with a host, the path "/"
// (or none), and no query, fragment, user name or password, not even empty
// ones. The result is its normalised text: scheme and host in lower case,
// the port only when it is not the scheme's default, and the path "/"
// ("HTTP://127.0.0.1:80" gives "http://127.0.0.1/"). Text that is no URL
// fails with the parser's own error; any other refusal is "invalid host
// origin".
Result<std::string> backend_origin(std::string_view route);

}  // namespace ostrel::control_plane::gateway
