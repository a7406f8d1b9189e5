/*
 * Builds the public API's settings by laying environment values over the struct's defaults,
 * failing on the first bad one.
 */
#include "control_plane/api_settings.hpp"

#include <string>

namespace ostrel::control_plane::public_api {

Result<ApiSettings> api_settings(const config::EnvSource& env) {
  ApiSettings settings;
  const std::string body_name = "OSTREL_PUBLIC_BODY_LIMIT_BYTES";
  if (std::optional<std::string> text = env.get(body_name)) {
    const std::uint64_t limit = TRY_CTX(config::parse_u64(*text), body_name + " must be an integer");
    // Both ends are accepted: 1 and the cap itself pass, while 0 and the cap plus one are refused,
    // not clamped.
    if (limit < 1 || limit > http::spooled_body_limit)
      return fail(body_name + " must be between 1 and " + std::to_string(http::spooled_body_limit),
                  ErrorKind::invalid_input);
    settings.body_limit = limit;
  }
  settings.host_answer_timeout =
      TRY(config::env_milliseconds(env, "OSTREL_HOST_ANSWER_TIMEOUT_MS", settings.host_answer_timeout));
  return settings;
}

}  // namespace ostrel::control_plane::public_api
