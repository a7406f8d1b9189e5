// Down-scoped Cloud Storage tokens from the Security Token Service: the
// control plane's own Google token is exchanged (RFC 8693) for one that
// Cloud Storage honours only within a Credential Access Boundary.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/secret.hpp"
#include "bucket/persistence.hpp"
#include "google/credentials.hpp"

namespace ostrel::clock {
class Clock;
}
namespace ostrel::http {
class HttpClient;
}

namespace ostrel::bucket::access {

namespace asio = boost::asio;

// A short-lived storage access token and the wall-clock instant (ms since
// the epoch) at which it counts as expired.
using StorageToken = bucket::StorageToken;

class StorageTokenSource {
 public:
  virtual ~StorageTokenSource() = default;
  // Mints a token limited by the boundary (a JSON value).
  virtual asio::awaitable<Result<StorageToken>> exchange(nlohmann::json boundary) const = 0;
};

struct GcsTokenSourceOptions {
  std::string sts_endpoint = "https://sts.googleapis.com";
  std::chrono::milliseconds timeout{std::chrono::seconds(20)};
  std::shared_ptr<const clock::Clock> clock;  // null: the system clock
};

class GcsTokenSource final : public StorageTokenSource {
 public:
  static constexpr std::uint64_t kMinimumLifetimeSeconds = 61;
  static constexpr std::uint64_t kExpiryMarginMs = 30000;

  // The source credential from GOOGLE_APPLICATION_CREDENTIALS when that file
  // is a service-account key, else application-default credentials (found on
  // first use).
  static Result<std::shared_ptr<GcsTokenSource>> create(GcsTokenSourceOptions options = {});
  static Result<std::shared_ptr<GcsTokenSource>> with_credentials(google::TokenCredentialsHandle source,
                                                                  GcsTokenSourceOptions options = {});

  asio::awaitable<Result<StorageToken>> exchange(nlohmann::json boundary) const override;

  GcsTokenSource(google::TokenCredentialsHandle source, std::shared_ptr<const http::HttpClient> http,
                 GcsTokenSourceOptions options);

 private:
  google::TokenCredentialsHandle source_;
  std::shared_ptr<const http::HttpClient> http_;
  GcsTokenSourceOptions options_;
};

// T + expires_in × 1000 − 30000 without overflow (saturating at both ends).
std::uint64_t scoped_expiry_ms(std::uint64_t now_ms, std::uint64_t expires_in_seconds);

}  // namespace ostrel::bucket::access
