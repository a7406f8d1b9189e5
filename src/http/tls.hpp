// TLS settings shared by the HTTPS clients: a client context over the system
// trust store and per-connection peer verification.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/secret.hpp"

namespace boost::asio::ssl {
class context;
}
struct ssl_st;

namespace ostrel::http::tls {

// TLS 1.2 or later, peer verification required, trust from OpenSSL's default
// paths (honouring SSL_CERT_FILE / SSL_CERT_DIR, read when this is called).
Result<std::shared_ptr<boost::asio::ssl::context>> client_context();

// A certificate chain and its private key, both PEM, that a client presents
// when the server asks for one.
struct ClientIdentity {
  std::string certificate_pem;
  Secret key_pem;
};

// As client_context(), but trusting only the certificates of `trust_pem`
// (one or more PEM certificates) when it is given, in place of the system
// trust store, and presenting `identity` when it is given.
Result<std::shared_ptr<boost::asio::ssl::context>> client_context(const std::optional<std::string>& trust_pem,
                                                                  const std::optional<ClientIdentity>& identity);

// Sets SNI (for names) and the name or IP address the peer's certificate must
// match, on one connection before its handshake.
Status expect_peer(ssl_st* ssl, std::string_view host);

// The text of the first verification failure OpenSSL recorded, or "".
std::string verify_failure(ssl_st* ssl);

}  // namespace ostrel::http::tls
