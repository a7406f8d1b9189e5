/*
 * Exchanges a Google access token for one restricted by a boundary and works out when the new
 * token should count as expired. The factories check the endpoint and choose the source
 * credential: a service-account key, or default credentials that are looked up on the first
 * request. exchange() then gets the source token, posts the form, checks the reply field by field
 * and passes the lifetime to scoped_expiry_ms().
 */
#include "bucket/access/token_source.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "clock.hpp"
#include "http/client.hpp"
#include "json/text.hpp"

namespace ostrel::bucket::access {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Application-default credentials, discovered when first asked for a token.
class LazyDefaultCredentials final : public google::TokenCredentials {
 public:
  explicit LazyDefaultCredentials(std::shared_ptr<const http::HttpClient> http) : http_(std::move(http)) {}
  std::string debug_text() const override { return "ApplicationDefaultCredentials"; }
  asio::awaitable<Result<google::AccessToken>> access_token() const override {
    google::TokenCredentialsHandle inner;
    {
      // The lock covers discovery and the copy of the handle, so concurrent first calls build one
      // credential. It is released before the co_await below, because a coroutine may resume on
      // another thread and a std::mutex must be unlocked by the thread that locked it.
      std::lock_guard lock(mu_);
      if (!inner_) {
        auto built = google::application_default_credentials(http_);
        // inner_ stays empty on failure, so the next call tries the discovery again.
        if (!built) co_return fail(std::move(built).error());
        inner_ = std::move(*built);
      }
      inner = inner_;
    }
    co_return co_await inner->access_token();
  }

 private:
  std::shared_ptr<const http::HttpClient> http_;
  mutable std::mutex mu_;
  mutable google::TokenCredentialsHandle inner_;  // GUARDED_BY(mu_)
};

// Gives malformed replies one error kind and one context, so that a missing field and a body that
// is not JSON read alike to the caller.
Error token_shape_error(std::string cause) {
  return Error(std::move(cause), ErrorKind::invalid_data)
      .context("exchange scoped GCS credentials (service-account credentials required)");
}

}  // namespace

// Unsigned arithmetic wraps, so each limit is tested before the operation it protects. For now =
// 1,000,000 and 3,600 seconds, the lifetime is 3,600,000, the end 4,600,000 and the result
// 4,570,000. An end below 30,000 gives 0 and not a huge value.
std::uint64_t scoped_expiry_ms(std::uint64_t now_ms, std::uint64_t expires_in_seconds) {
  const std::uint64_t lifetime = expires_in_seconds > kMax / 1000 ? kMax : expires_in_seconds * 1000;
  const std::uint64_t end = lifetime > kMax - now_ms ? kMax : now_ms + lifetime;
  constexpr std::uint64_t margin = GcsTokenSource::kExpiryMarginMs;
  return end < margin ? 0 : end - margin;
}

GcsTokenSource::GcsTokenSource(google::TokenCredentialsHandle source, std::shared_ptr<const http::HttpClient> http,
                               GcsTokenSourceOptions options)
    : source_(std::move(source)), http_(std::move(http)), options_(std::move(options)) {
  // exchange() uses the clock without a null check and relies on this default.
  if (!options_.clock) options_.clock = std::make_shared<clock::SystemClock>();
}

Result<std::shared_ptr<GcsTokenSource>> GcsTokenSource::with_credentials(google::TokenCredentialsHandle source,
                                                                         GcsTokenSourceOptions options) {
  auto http = TRY(http::HttpClient::create({.timeout = options.timeout}));
  // The parsed origin is dropped; the call makes a malformed endpoint fail at construction and not
  // at the first exchange. It must come before `options` is moved.
  TRY(http::Origin::parse(options.sts_endpoint));
  return std::make_shared<GcsTokenSource>(std::move(source), std::move(http), std::move(options));
}

Result<std::shared_ptr<GcsTokenSource>> GcsTokenSource::create(GcsTokenSourceOptions options) {
  auto http = TRY(http::HttpClient::create({.timeout = options.timeout}));
  google::TokenCredentialsHandle source;
  // An empty variable counts as unset. Once a path is given, a file that cannot be opened or is
  // not JSON is an error, with no fallback to default credentials.
  if (const char* path = std::getenv("GOOGLE_APPLICATION_CREDENTIALS"); path && *path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(Error::io(std::string("read credentials file ") + path, errno));
    std::stringstream text;
    text << in.rdbuf();
    auto j = json::parse_value_or_discarded(text.str());
    if (j.is_discarded()) return fail(std::string("credentials file ") + path + " is not JSON", ErrorKind::invalid_data);
    auto type = j.is_object() ? j.find("type") : j.end();
    // JSON of another type leaves `source` empty, and the default credentials below take over.
    if (j.is_object() && type != j.end() && type->is_string() && type->get<std::string>() == "service_account")
      source = TRY(google::service_account_credentials(text.str(), http));
  }
  if (!source) source = std::make_shared<LazyDefaultCredentials>(http);
  TRY(http::Origin::parse(options.sts_endpoint));
  return std::make_shared<GcsTokenSource>(std::move(source), std::move(http), std::move(options));
}

// Each call makes a new exchange; nothing is cached here. The boundary travels as JSON text in the
// form's `options` field.
asio::awaitable<Result<StorageToken>> GcsTokenSource::exchange(nlohmann::json boundary) const {
  auto subject = co_await source_->access_token();
  if (!subject) co_return fail(std::move(subject).error());
  const std::string options_text = json::dump_value(boundary);
  const std::string form =
      http::form_body({{"grant_type", "urn:ietf:params:oauth:grant-type:token-exchange"},
                       {"subject_token_type", "urn:ietf:params:oauth:token-type:access_token"},
                       {"requested_token_type", "urn:ietf:params:oauth:token-type:access_token"},
                       {"subject_token", subject->token.reveal()},
                       {"options", options_text}});
  // Read before the request is sent, so the time spent on the round trip shortens the computed
  // lifetime. Reading it afterwards would place the expiry later than the reply justifies.
  auto now = options_.clock->now_ms();
  if (!now) co_return fail(std::move(now).error());
  auto origin = http::Origin::parse(options_.sts_endpoint);
  if (!origin) co_return fail(std::move(origin).error());
  http::ClientRequest request;
  request.method = "POST";
  request.origin = *origin;
  request.target = "/v1/token";
  request.headers.emplace_back("content-type", "application/x-www-form-urlencoded");
  request.body = payload::Bytes::copy_of(form);
  auto response = co_await http_->start(std::move(request), options_.timeout);
  if (!response) co_return fail(std::move(response).error());
  const int status = response->status();
  // Other statuses are not rejected here; their bodies must still pass the checks below.
  if (status >= 400 && status <= 599)
    co_return fail(http::status_error("POST", *origin, "/v1/token", status));
  auto text = co_await response->read_text();
  if (!text) co_return fail(token_shape_error(text.error().to_string()));
  auto j = json::parse_value_or_discarded(*text);
  if (!j.is_object()) co_return fail(token_shape_error("token reply is not a JSON object"));
  auto access = j.find("access_token");
  if (access == j.end()) co_return fail(token_shape_error("missing field `access_token`"));
  if (!access->is_string()) co_return fail(token_shape_error("invalid type for `access_token`, expected a string"));
  auto expires = j.find("expires_in");
  if (expires == j.end()) co_return fail(token_shape_error("missing field `expires_in`"));
  // The parser may hold a whole number as signed or unsigned, so both are accepted if not
  // negative. A fraction such as 3599.5, or a number in quotes, is refused.
  if (!expires->is_number_unsigned() && !(expires->is_number_integer() && expires->get<std::int64_t>() >= 0))
    co_return fail(token_shape_error("invalid type for `expires_in`, expected u64"));
  const std::uint64_t expires_in = expires->get<std::uint64_t>();
  // Sixty seconds is refused and 61 accepted; after the 30-second margin, 61 seconds leave 31,000
  // ms counted from `now`.
  if (expires_in < kMinimumLifetimeSeconds) co_return fail(Error("GCS credential lifetime is too short"));
  co_return StorageToken{Secret(access->get<std::string>()), scoped_expiry_ms(*now, expires_in)};
}

}  // namespace ostrel::bucket::access
