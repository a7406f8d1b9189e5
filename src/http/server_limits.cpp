/*
 * Starts from built-in bounds and a connection cap derived from the process's descriptor limit,
 * lays the environment's settings over them one at a time until the first invalid one fails, and
 * renders the outcome as one line of text.
 */
#include "http/server_limits.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <string>

namespace ostrel::http {

namespace {

constexpr std::uint64_t kMostConnections = 1048576;

}  // namespace

std::size_t default_max_connections() {
  rlimit limit{};
  // An unreadable or unlimited value leaves nothing to take a share of, so the upper bound is used
  // directly.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 32768;
  // Dividing before multiplying cannot overflow, and rounds down: 1024 gives 768, while 10 gives
  // 6, which the clamp then raises to 16.
  const auto three_quarters = static_cast<std::size_t>(limit.rlim_cur / 4 * 3);
  return std::clamp<std::size_t>(three_quarters, 16, 32768);
}

Result<ConnectionLimits> connection_limits_from_env(const config::EnvSource& env) {
  ConnectionLimits limits;
  limits.head_timeout = TRY(config::env_milliseconds(env, "OSTREL_HTTP_HEAD_TIMEOUT_MS", limits.head_timeout));
  limits.body_idle_timeout = TRY(config::env_milliseconds(env, "OSTREL_HTTP_BODY_IDLE_TIMEOUT_MS", limits.body_idle_timeout));
  limits.keep_alive_timeout = TRY(config::env_milliseconds(env, "OSTREL_HTTP_KEEP_ALIVE_TIMEOUT_MS", limits.keep_alive_timeout));
  limits.write_idle_timeout = TRY(config::env_milliseconds(env, "OSTREL_HTTP_WRITE_IDLE_TIMEOUT_MS", limits.write_idle_timeout));
  const std::string name = "OSTREL_HTTP_MAX_CONNECTIONS";
  // A value given here replaces the derived default without the 32768 clamp: 100000 is accepted, 0
  // and 1048577 are refused.
  if (std::optional<std::string> text = env.get(name)) {
    const std::uint64_t value = TRY_CTX(config::parse_u64(*text), "invalid " + name);
    if (value < 1 || value > kMostConnections) {
      return fail(name + " must be between 1 and " + std::to_string(kMostConnections), ErrorKind::invalid_input);
    }
    limits.max_connections = static_cast<std::size_t>(value);
  }
  return limits;
}

std::string to_string(const ConnectionLimits& limits) {
  return "{ head_timeout: " + std::to_string(limits.head_timeout.count()) +
         "ms, body_idle_timeout: " + std::to_string(limits.body_idle_timeout.count()) +
         "ms, keep_alive_timeout: " + std::to_string(limits.keep_alive_timeout.count()) +
         "ms, max_connections: " + std::to_string(limits.max_connections) +
         ", write_idle_timeout: " + std::to_string(limits.write_idle_timeout.count()) + "ms }";
}

}  // namespace ostrel::http
