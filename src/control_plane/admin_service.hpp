// The admin service: the control plane's authority for administrative
// access. It checks the administrative API key, issues the short-lived actor
// session tokens a trusted backend hands to its own callers, and gives the
// public API the admin registry's operations.
//
// The API key is held as a Secret and compared in constant time over the
// SHA-256 digests of both sides, so neither a mismatch's position nor the
// key's length shows in the time taken. Nothing here logs; the
// authorization value is never part of an error.
//
// Built once, then shared read-only by every request task; no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "actor/protocol.hpp"
#include "auth/jws.hpp"
#include "auth/keys.hpp"
#include "auth/verifier.hpp"
#include "control_plane/admin_registry.hpp"
#include "control_plane/issuer.hpp"
#include "control_plane/session.hpp"
#include "core/error.hpp"
#include "core/secret.hpp"
#include "json/writer.hpp"

namespace ostrel::control_plane::admin {

inline constexpr std::string_view kApiKeyInvalid = "API key is invalid";
inline constexpr std::string_view kAdminNotBearer = "admin credential must use Bearer authentication";
inline constexpr std::string_view kAdminInvalid = "admin credential is invalid";
inline constexpr std::string_view kSessionTooLarge = "actor session is too large";
inline constexpr std::size_t kMaxSessionTokenBytes = 8192;
inline constexpr std::string_view kSessionTypeInvalid = "invalid actor session type";
inline constexpr std::string_view kSessionKeyIdRequired = "actor session key ID is required";
inline constexpr std::string_view kSessionKeyUnknown = "unknown actor session key";
inline constexpr std::string_view kSessionProjectMismatch = "actor session project mismatch";

inline constexpr std::string_view kInvalidSocketEndpoint = "invalid socket endpoint";
inline constexpr std::int64_t kSocketAdmissionMs = 60000;

// What a socket ticket is issued for.
struct SocketTicketRequest {
  actor::ActorKey actor;
  std::string region;
  std::optional<std::string> home_region;  // "homeRegion", left out when absent
  nlohmann::json metadata;                 // carried unchanged
};

// The answer to a socket ticket request. JSON {"connectByMs","homeRegion",
// "websocketUrl"}, "homeRegion" being the request's region.
struct SocketGrant {
  std::int64_t connect_by_ms = 0;
  std::string home_region;
  std::string websocket_url;
};

void write_json(json::Writer& w, const SocketGrant& grant);

// Discovery by the holder of the API key, or by anyone while no key is
// configured.
struct AdministratorAccess {
  friend bool operator==(const AdministratorAccess&, const AdministratorAccess&) = default;
};

// Who may discover a project's actors: an administrator, or a caller holding
// a verified session token of that project.
using DiscoveryPrincipal = std::variant<AdministratorAccess, session::ActorSession>;

// A session token and its expiry ("exp" x 1000).
struct IssuedSession {
  std::string token;
  std::int64_t expires_at_ms = 0;
};

class AdminService {
 public:
  // "API key is invalid" for an empty key or one with surrounding white
  // space; the issuer's key set's errors unchanged. No key: authentication
  // is disabled.
  static Result<AdminService> create(std::optional<Secret> api_key, std::shared_ptr<AdminRegistry> registry,
                                     issuer::ActorJwtIssuer issuer, auth::WallTime clock = auth::system_wall_time());

  // The raw Authorization value against the API key: "admin credential
  // must use Bearer authentication" unless it begins with exactly "Bearer ",
  // "admin credential is invalid" for an empty token, one with surrounding
  // white space or any other token than the key.
  Status authenticate(std::string_view authorization) const;
  // Whether an API key is configured (without one every caller passes
  // authenticate).
  bool has_api_key() const { return api_key_digest_.has_value(); }

  // The API key first (administrator access; its refusal is dropped), then
  // the value as "Bearer " and a session token of `project_id` signed with
  // the issuer's own key: at most 8192 bytes, header "typ" exactly "JWT", a
  // "kid" of the issuer's key set, EdDSA, issuer and ":session" audience,
  // "exp" and "nbf" with no leeway, the claims' own rule, the project byte
  // for byte. The first failing check is the error.
  // A token whose unverified claims name another audience than the
  // session's is refused before its signature is checked (its claims would
  // refuse it anyway), so a caller that tries this check and then the
  // invocation-token check pays for one signature only.
  Result<DiscoveryPrincipal> authorize_discovery(std::string_view authorization, std::string_view project_id) const;
  // A principal authorize_discovery gave, checked again without its
  // signature: a session's times (it may have expired since), issuer,
  // audience, own rule and project, with the same errors; an administrator
  // always passes.
  Status still_authorized(const DiscoveryPrincipal& principal, std::string_view project_id) const;

  // A session token of `project_id` for `subject`, expiring after at most
  // 300 s (and the issuer's maximum) and not after `requested_deadline_ms`.
  // The claims' own rule refuses a deadline not after now in whole seconds.
  Result<IssuedSession> issue_session(std::string project_id, std::string subject,
                                      std::int64_t requested_deadline_ms) const;

  // A socket ticket for `request.actor`, admitted until at most 60 s (and
  // the issuer's maximum) from now, with the ws or wss URL of `endpoint`
  // (the gateway's public http or https URL) at "/v1/socket" carrying the
  // ticket as "key".
  Result<SocketGrant> issue_socket(SocketTicketRequest request, std::string_view endpoint) const;

  // The registry's operations, results and errors unchanged.
  boost::asio::awaitable<Result<std::unique_ptr<DeploymentUpdate>>> lock_deployment(std::string project_id) const;
  boost::asio::awaitable<Result<std::optional<HostLaunchSpec>>> launch_spec(std::string project_id) const;
  boost::asio::awaitable<Result<std::optional<contracts::PublishedContract>>> deployment_contract(
      std::string project_id) const;

  const issuer::ActorJwtIssuer& issuer() const { return issuer_; }

 private:
  AdminService(std::optional<Secret> api_key_digest, std::shared_ptr<AdminRegistry> registry, issuer::ActorJwtIssuer issuer,
               std::shared_ptr<const auth::VerifierKeys> keys, auth::WallTime clock)
      : api_key_digest_(std::move(api_key_digest)),
        registry_(std::move(registry)),
        issuer_(std::move(issuer)),
        session_keys_(std::move(keys)),
        clock_(std::move(clock)) {}

  std::string session_audience() const;
  // The checks of a session's claims after its signature.
  Status check_session(const session::ActorSession& claims, std::string_view project_id) const;

  std::optional<Secret> api_key_digest_;  // of the API key; none: no key
  std::shared_ptr<AdminRegistry> registry_;
  issuer::ActorJwtIssuer issuer_;
  std::shared_ptr<const auth::VerifierKeys> session_keys_;  // the issuer's own public keys
  auth::WallTime clock_;
};

}  // namespace ostrel::control_plane::admin
