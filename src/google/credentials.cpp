/*
 * Obtains the headers that authorise calls to Google APIs and picks the credential source from
 * environment variables and files. A request for headers asks the source for an access token; the
 * sources that fetch one share a cache which serves a stored token while it is fresh and otherwise
 * lets a single caller refresh it. A service account signs a JWT and trades it, a user trades a
 * refresh token, and the metadata source asks a local server, all three ending in the same
 * response parser. The factories check their JSON before building a source, so malformed key text
 * fails there and not at the first request.
 */
#include "google/credentials.hpp"

#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "async/semaphore.hpp"
#include "http/client.hpp"
#include "json/base64.hpp"
#include "json/text.hpp"

namespace ostrel::google {

namespace {

// Five minutes, or 300,000 ms. A token this close to expiry counts as stale, so a caller that gets
// one from the cache has more than that long to use it.
constexpr std::uint64_t kRefreshMarginMs = 5 * 60 * 1000;
constexpr std::string_view kDefaultTokenUri = "https://oauth2.googleapis.com/token";

// Wall-clock time, since expiry times and JWT claims are counted from the Unix epoch and a steady
// clock has no such origin.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// The counter is shared by the whole process, so two tags made in the same millisecond still
// differ, as in t1700000000000-4 and t1700000000000-5. The time part separates tags of one run
// from those of an earlier run, whose counter also began at 0.
std::string next_tag() {
  static std::atomic<std::uint64_t> counter{0};
  return "t" + std::to_string(now_ms()) + "-" + std::to_string(counter.fetch_add(1));
}

// "https://host/path" into origin and target.
Result<std::pair<http::Origin, std::string>> split_url(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return fail("invalid token URL", ErrorKind::invalid_input);
  auto path_start = url.find('/', scheme_end + 3);
  // A URL without a path gets "/" as its target, and the substr below then takes the whole URL as
  // the origin because its length is npos.
  std::string target = path_start == std::string_view::npos ? "/" : std::string(url.substr(path_start));
  auto origin = TRY(http::Origin::parse(url.substr(0, path_start)));
  return std::pair{std::move(origin), std::move(target)};
}

// A form POST to a token endpoint URL.
Result<http::ClientRequest> form_post(std::string_view url, std::string form) {
  auto [origin, target] = TRY(split_url(url));
  http::ClientRequest request;
  request.method = "POST";
  request.origin = std::move(origin);
  request.target = std::move(target);
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  // The body is a copy, so the request does not depend on the local form string after this
  // function returns.
  request.body = payload::Bytes::copy_of(form);
  return request;
}

// A member of the wrong type counts as absent, so callers handle both cases with one test. The
// argument must be a JSON object.
std::optional<std::string> string_member(const nlohmann::json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Reads {"access_token": ..., "expires_in": ...} from a token endpoint.
asio::awaitable<Result<AccessToken>> fetch_token(std::shared_ptr<const http::HttpClient> client,
                                                 http::ClientRequest request, std::string what) {
  // The request is moved into start() below, so the parts that a status error names are copied out
  // first.
  const std::string method = request.method;
  const http::Origin origin = request.origin;
  const std::string target = request.target;
  auto started = co_await client->start(std::move(request));
  if (!started) co_return fail(std::move(started).error().context(what));
  // Only 2xx is accepted. The error is built from the request line and the status, and the
  // response body is not read into it.
  if (started->status() < 200 || started->status() > 299)
    co_return fail(http::status_error(method, origin, target, started->status()).context(what));
  auto text = co_await started->read_text();
  if (!text) co_return fail(std::move(text).error().context(what));
  auto j = json::parse_value_or_discarded(*text);
  // Text that is not JSON, or is JSON but not an object, ends up as a missing token here, so the
  // lookup of expires_in below runs only on an object.
  auto token = j.is_object() ? string_member(j, "access_token") : std::nullopt;
  if (!token) co_return fail(Error("token response has no access_token", ErrorKind::invalid_data).context(what));
  // One hour is assumed when expires_in is absent or is not an unsigned integer, such as a string
  // or a negative number.
  std::uint64_t expires_in = 3600;
  if (auto it = j.find("expires_in"); it != j.end() && it->is_number_unsigned()) expires_in = it->get<std::uint64_t>();
  const std::uint64_t now = now_ms();
  // Both steps saturate at UINT64_MAX instead of wrapping, because a wrapped sum would look like a
  // time long past. An ordinary expires_in of 3599 becomes 3,599,000 ms, which is added to the
  // current time.
  const std::uint64_t lifetime = expires_in > UINT64_MAX / 1000 ? UINT64_MAX : expires_in * 1000;
  co_return AccessToken{Secret(std::move(*token)), lifetime > UINT64_MAX - now ? UINT64_MAX : now + lifetime};
}

// Cached token with one refresh at a time.
class CachingCredentials : public TokenCredentials {
 public:
  // Derived classes supply only fetch(); caching and locking are settled here. The first test
  // avoids the refresh lock when the token is good, and the second catches a refresh that finished
  // while this caller waited. With three callers on an expired token, the first fetches and the
  // other two return what it stored.
  asio::awaitable<Result<AccessToken>> access_token() const final {
    if (auto cached = fresh()) co_return *cached;
    auto guard = co_await refresh_.lock();
    if (auto cached = fresh()) co_return *cached;
    auto token = co_await fetch();
    // A failure is not cached. The next caller waiting on the lock finds no fresh token and makes
    // its own attempt.
    if (!token) co_return token;
    {
      // mu_ is held just for the assignment and never across a co_await, since a suspended
      // coroutine holding it would block the threads of other callers. The refresh guard is the
      // one that spans the fetch.
      std::lock_guard lock(mu_);
      cached_ = *token;
    }
    co_return token;
  }

 protected:
  // Gets a new token from the source. access_token() calls it with the refresh lock held, so an
  // implementation must not call access_token() on the same object.
  virtual asio::awaitable<Result<AccessToken>> fetch() const = 0;

 private:
  // Returns a copy, so the caller can use the token after the lock is gone. A token whose whole
  // lifetime is 300 seconds or less does not pass the test and is fetched anew on each call.
  std::optional<AccessToken> fresh() const {
    std::lock_guard lock(mu_);
    if (cached_ && cached_->expires_at_ms > now_ms() + kRefreshMarginMs) return cached_;
    return std::nullopt;
  }
  mutable std::mutex mu_;
  mutable std::optional<AccessToken> cached_;  // GUARDED_BY(mu_)
  async::AsyncMutex refresh_;
};

// The public fields are filled in by service_account_credentials() before the object is shared as
// const; after that they are only read.
class ServiceAccount final : public CachingCredentials {
 public:
  std::string client_email, key_id, token_uri, scope;
  Secret private_key;
  std::shared_ptr<const http::HttpClient> client;

  std::string debug_text() const override { return "ServiceAccountCredentials(" + client_email + ")"; }

 protected:
  asio::awaitable<Result<AccessToken>> fetch() const override {
    // JWT times are in whole seconds, hence the division. The same value gives exp, so the
    // assertion is valid for 3600 seconds from its issue.
    const std::uint64_t iat = now_ms() / 1000;
    nlohmann::json header = {{"alg", "RS256"}, {"typ", "JWT"}};
    // The kid header is left out when the key file names no key ID, rather than sent empty.
    if (!key_id.empty()) header["kid"] = key_id;
    // The audience is the very URL the form is posted to, so a changed token_uri changes both
    // together.
    nlohmann::json claims = {
        {"iss", client_email}, {"scope", scope}, {"aud", token_uri}, {"iat", iat}, {"exp", iat + 3600}};
    auto jwt = sign_jwt_rs256(json::dump_value(header), json::dump_value(claims), private_key);
    if (!jwt) co_return fail(std::move(jwt).error());
    auto request = form_post(token_uri, http::form_body({{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"},
                                                         {"assertion", *jwt}}));
    if (!request) co_return fail(std::move(request).error());
    co_return co_await fetch_token(client, std::move(*request), "get service-account access token");
  }
};

class AuthorizedUser final : public CachingCredentials {
 public:
  std::string client_id, token_uri;
  Secret client_secret, refresh_token;
  std::shared_ptr<const http::HttpClient> client;

  // Names only the kind of credentials, unlike the service account, whose text includes its email.
  std::string debug_text() const override { return "AuthorizedUserCredentials"; }

 protected:
  asio::awaitable<Result<AccessToken>> fetch() const override {
    // The form encodes the revealed secrets into the request body; the error paths below use only
    // the URL error or the fixed context text.
    auto request = form_post(token_uri, http::form_body({{"grant_type", "refresh_token"},
                                                         {"client_id", client_id},
                                                         {"client_secret", client_secret.reveal()},
                                                         {"refresh_token", refresh_token.reveal()}}));
    if (!request) co_return fail(std::move(request).error());
    co_return co_await fetch_token(client, std::move(*request), "refresh user access token");
  }
};

class Metadata final : public CachingCredentials {
 public:
  std::shared_ptr<const http::HttpClient> client;
  std::string debug_text() const override { return "MetadataCredentials"; }

 protected:
  asio::awaitable<Result<AccessToken>> fetch() const override {
    // The variable is read on every fetch, so a change applies from the next refresh. It must hold
    // a host, optionally with a port, because the scheme is put in front of it; an empty value
    // counts as unset.
    const char* host = std::getenv("GCE_METADATA_HOST");
    std::string base = std::string("http://") + (host && *host ? host : "metadata.google.internal");
    auto origin = http::Origin::parse(base);
    if (!origin) co_return fail(std::move(origin).error());
    http::ClientRequest request;
    request.origin = *origin;
    request.target = "/computeMetadata/v1/instance/service-accounts/default/token";
    // The metadata server refuses requests that lack this header.
    request.headers.emplace_back("Metadata-Flavor", "Google");
    co_return co_await fetch_token(client, std::move(request), "get access token from the metadata server");
  }
};

// Stands outside the cache: the token is returned as given, and its expiry time is passed on to
// the caller without being compared with the clock.
class StaticToken final : public TokenCredentials {
 public:
  AccessToken token;
  std::string debug_text() const override { return "StaticTokenCredentials"; }
  asio::awaitable<Result<AccessToken>> access_token() const override { co_return token; }
};

class Anonymous final : public Credentials {
 public:
  std::string debug_text() const override { return "AnonymousCredentials"; }
  // The header list is empty, yet the tag is still new on every call.
  asio::awaitable<Result<AuthHeaders>> headers() const override { co_return AuthHeaders{{}, next_tag()}; }
};

Result<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // errno must be read right after the failed open, before another library call can change it.
  if (!in) return fail(Error::io("read credentials file " + path, errno));
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Chooses a factory by the "type" member and hands it the full text, which it parses again. A
// missing type is treated as an empty one and ends in the unsupported-type error. Service accounts
// get the default scope on this path.
Result<TokenCredentialsHandle> from_file_text(const std::string& text, const std::string& path,
                                              std::shared_ptr<const http::HttpClient> client) {
  auto j = json::parse_value_or_discarded(text);
  if (!j.is_object()) return fail("credentials file " + path + " is not a JSON object", ErrorKind::invalid_data);
  auto type = string_member(j, "type").value_or("");
  if (type == "service_account") return service_account_credentials(text, std::move(client));
  if (type == "authorized_user") return authorized_user_credentials(text, std::move(client));
  return fail("unsupported credentials type \"" + type + "\" in " + path, ErrorKind::invalid_input);
}

}  // namespace

asio::awaitable<Result<std::string>> Credentials::universe_domain() const { co_return std::string(kUniverseDomain); }

// The tag is made per call, so two calls that return the same cached token still carry different
// tags.
asio::awaitable<Result<AuthHeaders>> TokenCredentials::headers() const {
  auto token = co_await access_token();
  if (!token) co_return fail(std::move(token).error());
  AuthHeaders out;
  out.headers.emplace_back("Authorization", Secret("Bearer " + token->token.reveal()));
  out.entity_tag = next_tag();
  co_return out;
}

// Builds header.claims.signature, each part in base64url. With "{}" for both texts the signing
// input is e30.e30, and the signature covers exactly those bytes.
Result<std::string> sign_jwt_rs256(std::string_view header_json, std::string_view claims_json,
                                   const Secret& private_key_pem) {
  std::string signing_input = json::base64_encode(header_json, json::kBase64Url) + "." +
                              json::base64_encode(claims_json, json::kBase64Url);
  const std::string& pem = private_key_pem.reveal();
  // The BIO reads from the string's memory without copying it, so pem has to outlive the BIO,
  // which is freed as soon as the key is parsed.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return fail("service-account key: out of memory");
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) return fail("service-account key: private_key is not a PEM private key", ErrorKind::invalid_data);
  // From here the key is owned by the guard, so each later return frees it. The context is
  // declared after it and is therefore destroyed first.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_guard(key, EVP_PKEY_free);
  // RS256 is defined for RSA keys only; an elliptic-curve key in valid PEM form is turned away
  // here.
  if (EVP_PKEY_base_id(key) != EVP_PKEY_RSA) return fail("service-account key: private_key is not an RSA key");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t length = 0;
  // Passing a null buffer asks for the largest possible signature size and signs nothing yet. A
  // 2048-bit key gives 256.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(signing_input.data()),
                     signing_input.size()) != 1)
    return fail("service-account key: RS256 signing failed");
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) != 1)
    return fail("service-account key: RS256 signing failed");
  // The second call sets length to the bytes actually written, so the buffer is cut to that before
  // encoding.
  signature.resize(length);
  return signing_input + "." + json::base64_encode(signature, json::kBase64Url);
}

Result<TokenCredentialsHandle> service_account_credentials(std::string_view key_json,
                                                           std::shared_ptr<const http::HttpClient> client,
                                                           std::string scope) {
  auto j = json::parse_value_or_discarded(key_json);
  if (!j.is_object()) return fail("service-account key is not a JSON object", ErrorKind::invalid_data);
  auto creds = std::make_shared<ServiceAccount>();
  auto email = string_member(j, "client_email");
  auto key = string_member(j, "private_key");
  // An empty string is refused just like a missing member. private_key_id and token_uri are
  // optional and fall back to no ID and the default endpoint.
  if (!email || email->empty()) return fail("service-account key has no client_email", ErrorKind::invalid_data);
  if (!key || key->empty()) return fail("service-account key has no private_key", ErrorKind::invalid_data);
  creds->client_email = *email;
  creds->private_key = Secret(std::move(*key));
  creds->key_id = string_member(j, "private_key_id").value_or("");
  creds->token_uri = string_member(j, "token_uri").value_or(std::string(kDefaultTokenUri));
  creds->scope = std::move(scope);
  creds->client = std::move(client);
  // Refuse a key that cannot sign now rather than at the first request.
  TRY(sign_jwt_rs256("{}", "{}", creds->private_key));
  return TokenCredentialsHandle(std::move(creds));
}

Result<TokenCredentialsHandle> authorized_user_credentials(std::string_view text,
                                                           std::shared_ptr<const http::HttpClient> client) {
  auto j = json::parse_value_or_discarded(text);
  if (!j.is_object()) return fail("authorized-user credentials are not a JSON object", ErrorKind::invalid_data);
  auto creds = std::make_shared<AuthorizedUser>();
  auto id = string_member(j, "client_id");
  auto secret = string_member(j, "client_secret");
  auto refresh = string_member(j, "refresh_token");
  // All three are required as strings. The exchange itself is first tried when a token is asked
  // for, since there is nothing to check locally.
  if (!id || !secret || !refresh)
    return fail("authorized-user credentials need client_id, client_secret and refresh_token",
                ErrorKind::invalid_data);
  creds->client_id = *id;
  creds->client_secret = Secret(std::move(*secret));
  creds->refresh_token = Secret(std::move(*refresh));
  creds->token_uri = string_member(j, "token_uri").value_or(std::string(kDefaultTokenUri));
  creds->client = std::move(client);
  return TokenCredentialsHandle(std::move(creds));
}

// Makes no request, so it cannot fail; an unreachable metadata server shows up at the first
// access_token() call.
TokenCredentialsHandle metadata_credentials(std::shared_ptr<const http::HttpClient> client) {
  auto creds = std::make_shared<Metadata>();
  creds->client = std::move(client);
  return creds;
}

TokenCredentialsHandle static_token_credentials(Secret token, std::uint64_t expires_at_ms) {
  auto creds = std::make_shared<StaticToken>();
  creds->token = AccessToken{std::move(token), expires_at_ms};
  return creds;
}

CredentialsHandle anonymous_credentials() { return std::make_shared<Anonymous>(); }

Result<TokenCredentialsHandle> application_default_credentials(std::shared_ptr<const http::HttpClient> client) {
  // Once this variable is set and not empty, its file decides: a failure to read or parse it is
  // returned and the later sources are not tried.
  if (const char* path = std::getenv("GOOGLE_APPLICATION_CREDENTIALS"); path && *path) {
    auto text = TRY(read_file(path));
    return from_file_text(text, path, std::move(client));
  }
  std::string well_known;
  // CLOUDSDK_CONFIG names the directory itself, while HOME gets /.config/gcloud added. If neither
  // is set, the path stays empty and the file step is skipped.
  if (const char* dir = std::getenv("CLOUDSDK_CONFIG"); dir && *dir)
    well_known = std::string(dir) + "/application_default_credentials.json";
  else if (const char* home = std::getenv("HOME"); home && *home)
    well_known = std::string(home) + "/.config/gcloud/application_default_credentials.json";
  if (!well_known.empty()) {
    std::ifstream probe(well_known);
    // Only a file that cannot be opened leads on to the metadata server. One that opens but has
    // bad content is reported as an error.
    if (probe) {
      auto text = TRY(read_file(well_known));
      return from_file_text(text, well_known, std::move(client));
    }
  }
  return metadata_credentials(std::move(client));
}

Result<http::Origin> storage_endpoint() {
  const char* emulator = std::getenv("STORAGE_EMULATOR_HOST");
  if (emulator && *emulator) {
    std::string value = emulator;
    if (value.find("://") == std::string::npos) value = "http://" + value;
    return with_context(http::Origin::parse(value), "STORAGE_EMULATOR_HOST");
  }
  return http::Origin::parse("https://storage.googleapis.com");
}

}  // namespace ostrel::google
