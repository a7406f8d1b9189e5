#include "control_plane/admin_service.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "control_plane/session.hpp"
#include "core/env_config.hpp"
#include "json/writer.hpp"
#include "storage/digest.hpp"
#include "sys/uuid.hpp"

namespace ostrel::control_plane::admin {
namespace asio = boost::asio;

Result<AdminService> AdminService::create(std::optional<Secret> api_key, std::shared_ptr<AdminRegistry> registry,
                                          issuer::ActorJwtIssuer issuer, auth::WallTime clock) {
  if (api_key && (api_key->reveal().empty() || config::has_surrounding_whitespace(api_key->reveal())))
    return fail(std::string(kApiKeyInvalid));
  auth::KeyMap keys = TRY(auth::decode_public_keys(issuer.verifier_keys_json()));
  return AdminService(std::move(api_key), std::move(registry), std::move(issuer), std::move(keys),
                      clock ? std::move(clock) : auth::system_wall_time());
}

Status AdminService::authenticate(std::string_view authorization) const {
  if (!api_key_) return {};
  constexpr std::string_view kBearer = "Bearer ";
  if (!authorization.starts_with(kBearer)) return fail(std::string(kAdminNotBearer));
  const std::string_view token = authorization.substr(kBearer.size());
  if (token.empty() || config::has_surrounding_whitespace(token)) return fail(std::string(kAdminInvalid));
  // Digests of equal length whatever the token's, compared to the end.
  const std::string presented = storage::sha256_base64url(token);
  const std::string expected = storage::sha256_base64url(api_key_->reveal());
  if (CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) != 0) return fail(std::string(kAdminInvalid));
  return {};
}

Result<IssuedSession> AdminService::issue_session(std::string project_id, std::string subject,
                                                  std::int64_t requested_deadline_ms) const {
  const std::int64_t now_ms = TRY(auth::unix_millis(clock_()));
  const std::int64_t now = now_ms / 1000;
  const std::int64_t lifetime = std::min<std::int64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(issuer_.max_lifetime()).count(), kMaxSessionSeconds);
  session::ActorSession claims;
  claims.iss = issuer_.issuer();
  claims.aud = issuer_.invocation_audience() + ":session";
  claims.sub = std::move(subject);
  claims.jti = sys::random_uuid_text();
  claims.project_id = std::move(project_id);
  claims.scope = std::string(session::kSessionScope);
  claims.iat = now;
  claims.nbf = now;
  claims.exp = std::min(auth::saturating_add(now, lifetime), requested_deadline_ms / 1000);
  TRY(claims.validate(now));
  std::string token = TRY(issuer_.sign_claims_json(json::to_json(claims)));
  if (token.size() > kMaxSessionTokenBytes) return fail(std::string(kSessionTooLarge));
  return IssuedSession{std::move(token), claims.exp * 1000};
}

asio::awaitable<Result<std::unique_ptr<DeploymentUpdate>>> AdminService::lock_deployment(
    std::string project_id) const {
  co_return co_await registry_->lock_deployment(std::move(project_id));
}

asio::awaitable<Result<std::optional<HostLaunchSpec>>> AdminService::launch_spec(std::string project_id) const {
  co_return co_await registry_->launch_spec(std::move(project_id));
}

asio::awaitable<Result<std::optional<contracts::PublishedContract>>> AdminService::deployment_contract(
    std::string project_id) const {
  co_return co_await registry_->deployment_contract(std::move(project_id));
}

}  // namespace ostrel::control_plane::admin
