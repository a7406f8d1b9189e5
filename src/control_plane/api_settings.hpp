// The settings of the public API that the control plane and the development
// mode read alike from the environment.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/env_config.hpp"
#include "core/error.hpp"
#include "http/body.hpp"

namespace ostrel::control_plane::public_api {

struct ApiSettings {
  // The largest request body a public route takes
  // (OSTREL_PUBLIC_BODY_LIMIT_BYTES); a longer one is answered 413
  // "payload_too_large". At most the payload spool's cap, which is the
  // default.
  std::uint64_t body_limit = http::spooled_body_limit;
  // How long the control plane waits for a host's answer to a call it sent
  // (OSTREL_HOST_ANSWER_TIMEOUT_MS), from the moment it starts sending: a
  // host that has not answered by then leaves the call's outcome unknown.
  std::chrono::milliseconds host_answer_timeout{300000};
};

// Unset variables keep the defaults. OSTREL_PUBLIC_BODY_LIMIT_BYTES must be
// 1 to 2147483648 ("OSTREL_PUBLIC_BODY_LIMIT_BYTES must be between 1 and
// 2147483648"); OSTREL_HOST_ANSWER_TIMEOUT_MS a positive number of
// milliseconds (the duration rule of env_duration), at most a day ("... is
// too large").
Result<ApiSettings> api_settings(const config::EnvSource& env);

}  // namespace ostrel::control_plane::public_api
