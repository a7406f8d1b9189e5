// The bounds an HTTP server holds its connections to, and their settings.
//
// Every role reads them from the same variables (its process environment, or
// a spare's assignment):
//
//   OSTREL_HTTP_HEAD_TIMEOUT_MS        a request's head must be complete this
//                                      long after the connection opened, or
//                                      after its first byte on a kept-alive
//                                      connection (default 10000)
//   OSTREL_HTTP_BODY_IDLE_TIMEOUT_MS   longest pause while a body is read
//                                      (default 30000)
//   OSTREL_HTTP_KEEP_ALIVE_TIMEOUT_MS  longest wait for the next request on a
//                                      kept-alive connection (default 60000)
//   OSTREL_HTTP_WRITE_IDLE_TIMEOUT_MS  longest pause while a response is
//                                      written: a client that stops reading
//                                      loses the connection (default 60000;
//                                      streamed responses and WebSockets
//                                      keep their own rules)
//   OSTREL_HTTP_MAX_CONNECTIONS        connections open at once per listener;
//                                      beyond it new ones wait in the backlog
//                                      (default: three quarters of the
//                                      process's open-file limit, at most
//                                      32768)
//
// Durations are whole milliseconds, positive and at most a day
// ("<name> must be an integer number of milliseconds", "<name> must be
// positive", "<name> is too large"); the connection cap is 1 to 1048576
// ("<name> must be between 1 and 1048576").
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "core/env_config.hpp"
#include "core/error.hpp"

namespace ostrel::http {

// Three quarters of the soft open-file limit (RLIMIT_NOFILE), at least 16 and
// at most 32768: the rest of the descriptors stay for everything else the
// process opens.
std::size_t default_max_connections();

struct ConnectionLimits {
  std::chrono::milliseconds head_timeout{10000};
  std::chrono::milliseconds body_idle_timeout{30000};
  std::chrono::milliseconds keep_alive_timeout{60000};
  std::size_t max_connections = default_max_connections();
  std::chrono::milliseconds write_idle_timeout{60000};

  friend bool operator==(const ConnectionLimits&, const ConnectionLimits&) = default;
};

// The OSTREL_HTTP_ variables above, each unset one at its default; the first
// invalid one fails.
Result<ConnectionLimits> connection_limits_from_env(const config::EnvSource& env);

// "{ head_timeout: 10000ms, body_idle_timeout: 30000ms, keep_alive_timeout:
// 60000ms, max_connections: 768, write_idle_timeout: 60000ms }".
std::string to_string(const ConnectionLimits& limits);

}  // namespace ostrel::http
