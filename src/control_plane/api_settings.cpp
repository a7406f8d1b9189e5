#include "control_plane/api_settings.hpp"

#include <string>

namespace ostrel::control_plane::public_api {

Result<ApiSettings> api_settings(const config::EnvSource& env) {
  ApiSettings settings;
  const std::string body_name = "OSTREL_PUBLIC_BODY_LIMIT_BYTES";
  if (std::optional<std::string> text = env.get(body_name)) {
    const std::uint64_t limit = TRY_CTX(config::parse_u64(*text), body_name + " must be an integer");
    if (limit < 1 || limit > http::spooled_body_limit)
      return fail(body_name + " must be between 1 and " + std::to_string(http::spooled_body_limit),
                  ErrorKind::invalid_input);
    settings.body_limit = limit;
  }
  const std::string answer_name = "OSTREL_HOST_ANSWER_TIMEOUT_MS";
  const std::uint64_t answer_ms = TRY(config::env_duration(
      env, answer_name, static_cast<std::uint64_t>(settings.host_answer_timeout.count()), "milliseconds"));
  if (answer_ms > kMaxHostAnswerTimeoutMs) return fail(answer_name + " is too large", ErrorKind::invalid_input);
  settings.host_answer_timeout = std::chrono::milliseconds(static_cast<std::int64_t>(answer_ms));
  return settings;
}

}  // namespace ostrel::control_plane::public_api
