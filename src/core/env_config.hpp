// Rules for reading role configuration from environment variables.
//
// Variables come from an EnvSource: the process environment (a value that is
// not valid UTF-8 counts as unset) or a map of names to values (a spare's
// assignment). Values are never trimmed. The parse errors used as causes
// never repeat the value they reject, so no configured secret can reach an
// error text through them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace ostrel::config {

using EnvMap = std::map<std::string, std::string>;

class EnvSource {
 public:
  // The process environment.
  static EnvSource process() { return EnvSource(nullptr); }
  // Only `map` (which must outlive the source); the process environment is
  // never consulted.
  static EnvSource of(const EnvMap& map) { return EnvSource(&map); }

  // The value, or none when unset (or not valid UTF-8 in the process environment).
  std::optional<std::string> get(const std::string& name) const;
  bool has(const std::string& name) const { return get(name).has_value(); }

 private:
  explicit EnvSource(const EnvMap* map) : map_(map) {}
  const EnvMap* map_;
};

// Unset: "<name> is required"; empty: "<name> must not be empty".
Result<std::string> required(const EnvSource& env, const std::string& name);

// OSTREL_HOST_IDLE_TIMEOUT_MS: default 10000 ms, positive, at most 86400000.
// The control plane and the development mode apply the same rule.
Result<std::chrono::milliseconds> host_idle_timeout(const EnvSource& env);

// OSTREL_IO_THREADS: the threads that run a process's event loop, default 1,
// at most 256 ("<name> is too large"). One thread hands no work to another:
// with several, every post wakes an idle one, which costs more processor time
// per request than it gains unless one thread is saturated.
Result<unsigned> io_threads(const EnvSource& env);

// A duration variable in whole units: unset -> the default; else an integer
// (context "<name> must be an integer number of <unit>" over the parse error)
// that is not 0 ("<name> must be positive").
Result<std::uint64_t> env_duration(const EnvSource& env, const std::string& name, std::uint64_t fallback,
                                   std::string_view unit);

// A timeout in milliseconds by env_duration's rules, at most a day
// ("<name> is too large").
Result<std::chrono::milliseconds> env_milliseconds(const EnvSource& env, const std::string& name,
                                                   std::chrono::milliseconds fallback);

// Decimal integers: an optional leading "+", then ASCII digits only; the
// value must fit. Errors: "cannot parse integer from empty string",
// "invalid digit found in string", "number too large to fit in target type".
Result<std::uint64_t> parse_u64(std::string_view text);
Result<std::uint32_t> parse_u32(std::string_view text);

// Exactly "true" or "false"; else "provided string was not `true` or `false`".
Result<bool> parse_bool(std::string_view text);

// An IP literal and port: "a.b.c.d:port" or "[ipv6]:port"; no host names.
struct SocketAddress {
  std::string ip;  // canonical text of the address, IPv6 without brackets
  bool v6 = false;
  std::uint16_t port = 0;

  // "127.0.0.1:7100", "[::1]:7100".
  std::string to_string() const;
  // 127.0.0.0/8 or exactly ::1.
  bool is_loopback() const;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// Fails with "invalid socket address syntax".
Result<SocketAddress> parse_socket_address(std::string_view text);

// An absolute http or https URL with a host, in its standard serialized form
// (scheme and host in lower case, a default port dropped, "/" as the path
// when none is given). Failures: context "<name> must be a URL" over the
// parse error, or "<name> must be HTTP or HTTPS".
Result<std::string> parse_origin(std::string_view value, const std::string& name);

// The URL parts parse_origin produced, for further checks.
struct UrlParts {
  std::string scheme;
  std::string path;
  bool has_query = false;
  bool has_fragment = false;
  bool has_userinfo = false;  // a user name or a password, even empty ones
  std::string user;
  bool has_password = false;
};
Result<UrlParts> url_parts(std::string_view url);

// The WebSocket URL of an absolute http or https `endpoint`, normalised as
// parse_origin does: the scheme ws or wss, the path `path`, and the query
// pair key=`key` after any query the endpoint has. Fails with the parser's
// error, or with `refused` when the endpoint is not http or https, has no
// host, or has a user name or password.
Result<std::string> websocket_url(std::string_view endpoint, std::string_view path, std::string_view key,
                                  std::string_view refused);

// Whether `value` is accepted as a gRPC endpoint address: an absolute URI,
// an authority ("host:port"), an origin-form path, or "unix:<path>". The
// error names what is wrong, never the value.
Status check_endpoint_uri(std::string_view value);

}  // namespace ostrel::config

namespace ostrel::config {

// Whether `text` begins or ends with a Unicode white-space character.
bool has_surrounding_whitespace(std::string_view text);
// Whether `text` contains a Unicode white-space character anywhere.
bool contains_whitespace(std::string_view text);

}  // namespace ostrel::config
