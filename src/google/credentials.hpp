// Google credentials: sources of the Authorization header that Google's APIs
// expect, and the discovery of application-default credentials.
//
// Access tokens, refresh tokens, private keys and client secrets are held as
// Secret and never appear in a log line or an error text.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/secret.hpp"

namespace ostrel::http {
class HttpClient;
struct Origin;
}  // namespace ostrel::http

namespace ostrel::google {

namespace asio = boost::asio;

inline constexpr std::string_view kCloudPlatformScope = "https://www.googleapis.com/auth/cloud-platform";
inline constexpr std::string_view kUniverseDomain = "googleapis.com";

// Headers for one request, tagged so a caller can tell a new set from one it
// already holds.
struct AuthHeaders {
  std::vector<std::pair<std::string, Secret>> headers;
  std::string entity_tag;
};

struct AccessToken {
  Secret token;
  std::uint64_t expires_at_ms = 0;  // wall clock
};

// The credentials-provider interface.
class Credentials {
 public:
  virtual ~Credentials() = default;
  virtual asio::awaitable<Result<AuthHeaders>> headers() const = 0;
  virtual asio::awaitable<Result<std::string>> universe_domain() const;
  virtual std::string debug_text() const = 0;
};

using CredentialsHandle = std::shared_ptr<const Credentials>;

// Credentials that mint OAuth access tokens (cached until 5 minutes before
// expiry; one refresh at a time).
class TokenCredentials : public Credentials {
 public:
  asio::awaitable<Result<AuthHeaders>> headers() const override;
  virtual asio::awaitable<Result<AccessToken>> access_token() const = 0;
};

using TokenCredentialsHandle = std::shared_ptr<const TokenCredentials>;

// A service-account key file's text ("type": "service_account"): a signed
// RS256 JWT is traded for a token at the key's token_uri.
Result<TokenCredentialsHandle> service_account_credentials(std::string_view key_json,
                                                           std::shared_ptr<const http::HttpClient> client,
                                                           std::string scope = std::string(kCloudPlatformScope));
// An authorized_user file: the refresh token is traded at its token_uri
// (default https://oauth2.googleapis.com/token).
Result<TokenCredentialsHandle> authorized_user_credentials(std::string_view json,
                                                           std::shared_ptr<const http::HttpClient> client);
// The metadata server (GCE_METADATA_HOST, default metadata.google.internal).
TokenCredentialsHandle metadata_credentials(std::shared_ptr<const http::HttpClient> client);
// A fixed token (for tests and tools).
TokenCredentialsHandle static_token_credentials(Secret token, std::uint64_t expires_at_ms = UINT64_MAX);
// No Authorization header at all.
CredentialsHandle anonymous_credentials();

// Application-default credentials: GOOGLE_APPLICATION_CREDENTIALS, then the
// gcloud well-known file ($CLOUDSDK_CONFIG or ~/.config/gcloud), then the
// metadata server. Other credential types fail with "unsupported
// credentials type \"<type>\"".
Result<TokenCredentialsHandle> application_default_credentials(std::shared_ptr<const http::HttpClient> client);

// The Cloud Storage endpoint: STORAGE_EMULATOR_HOST (plain http unless it
// names a scheme) or https://storage.googleapis.com.
Result<http::Origin> storage_endpoint();

// Signs a JWT with RS256 over a PEM private key (tested on its own).
Result<std::string> sign_jwt_rs256(std::string_view header_json, std::string_view claims_json,
                                   const Secret& private_key_pem);

}  // namespace ostrel::google
