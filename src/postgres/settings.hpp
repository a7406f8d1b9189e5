// Connection settings parsed from one PostgreSQL connection string.
//
// Both the URL form ("postgresql://user@host:5432/db?sslmode=disable") and the
// key-value form ("host=... dbname=...") are parsed by libpq itself. The
// transport is chosen from `sslmode`: "disable" is plain, "prefer" (the
// default) asks for TLS and goes plain only when the server declines, and
// "require" insists on TLS. Whenever TLS is used the server certificate chain
// is verified against the system trust store (OpenSSL's default file, which
// honours SSL_CERT_FILE) and the host name is checked; no client certificate
// is ever offered. Immutable after parsing; safe to share between threads.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace ostrel::postgres {

enum class TlsMode { disable, prefer, require };

// One place to connect to: a host name or address (or a Unix socket
// directory) and a port.
struct Endpoint {
  std::string host;      // empty: libpq's default (a Unix socket)
  std::string hostaddr;  // numeric address given in the connection string
  std::string port;      // empty: 5432
};

class ConnectionSettings {
 public:
  // Parses the connection string. Fails with libpq's message, or with
  // "invalid sslmode ..." for a mode other than disable, prefer and require.
  static Result<ConnectionSettings> parse(std::string_view text);

  TlsMode tls() const { return tls_; }
  const std::vector<Endpoint>& endpoints() const { return endpoints_; }
  // `connect_timeout` of the connection string, when it sets one.
  std::optional<std::chrono::seconds> connect_timeout() const { return connect_timeout_; }
  // The options other than host, hostaddr, port, sslmode and the TLS files,
  // as libpq keyword/value pairs.
  const std::vector<std::pair<std::string, std::string>>& options() const { return options_; }

 private:
  TlsMode tls_ = TlsMode::prefer;
  std::vector<Endpoint> endpoints_;
  std::optional<std::chrono::seconds> connect_timeout_;
  std::vector<std::pair<std::string, std::string>> options_;
};

// The trust store TLS connections verify against: $SSL_CERT_FILE when set,
// else OpenSSL's default certificate file. Fails when it cannot be read.
Result<std::string> system_trust_store();

}  // namespace ostrel::postgres
