/*
 * Decides whether a caller counts as administrator or as the holder of a project session, and
 * mints two kinds of signed token. A session token comes back here: its signature and claims are
 * checked once, and a principal kept from that check can later have its claims alone checked
 * again. A socket ticket leaves inside a WebSocket URL and is not read here. One issuer signs
 * both, and its own public keys, decoded at construction, verify the sessions. Registry requests
 * pass straight through.
 */
#include "control_plane/admin_service.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "actor/socket.hpp"
#include "control_plane/session.hpp"
#include "core/env_config.hpp"
#include "json/base64.hpp"
#include "json/record.hpp"
#include "json/text.hpp"
#include "json/writer.hpp"
#include "placement/placement.hpp"
#include "storage/digest.hpp"
#include "sys/uuid.hpp"

namespace ostrel::control_plane::admin {
namespace asio = boost::asio;

Result<AdminService> AdminService::create(std::optional<Secret> api_key, std::shared_ptr<AdminRegistry> registry,
                                          issuer::ActorJwtIssuer issuer, auth::WallTime clock) {
  if (api_key && (api_key->reveal().empty() || config::has_surrounding_whitespace(api_key->reveal())))
    return fail(std::string(kApiKeyInvalid));
  // The verifier keys come from the issuer's own published key set, so a session signed under
  // another issuer's key finds no match in authorize_discovery. A key set that does not decode
  // fails construction, not the first request.
  const auth::KeyMap public_keys = TRY(auth::decode_public_keys(issuer.verifier_keys_json()));
  auto keys = std::make_shared<const auth::VerifierKeys>(TRY(auth::verifier_keys(public_keys)));
  std::optional<Secret> digest;
  if (api_key) digest = Secret(storage::sha256_base64url(api_key->reveal()));
  return AdminService(std::move(digest), std::move(registry), std::move(issuer), std::move(keys),
                      clock ? std::move(clock) : auth::system_wall_time());
}

Status AdminService::authenticate(std::string_view authorization) const {
  // With no key configured this succeeds before the value is looked at, so even an empty one
  // passes.
  if (!api_key_digest_) return {};
  constexpr std::string_view kBearer = "Bearer ";
  if (!authorization.starts_with(kBearer)) return fail(std::string(kAdminNotBearer));
  const std::string_view token = authorization.substr(kBearer.size());
  // The prefix takes exactly one space: "Bearer  abc" with two leaves " abc", which is refused
  // here and not trimmed.
  if (token.empty() || config::has_surrounding_whitespace(token)) return fail(std::string(kAdminInvalid));
  // Digests of equal length whatever the token's, compared to the end.
  const std::string presented = storage::sha256_base64url(token);
  const std::string& expected = api_key_digest_->reveal();
  // The length comes from `expected` alone. That stays within `presented` because both strings are
  // the same encoding of a digest of fixed size; changing how one side is encoded means changing
  // both.
  if (CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) != 0) return fail(std::string(kAdminInvalid));
  return {};
}

namespace {

// Whether the claims segment, read without its signature, names an audience
// other than `audience`: only then is the signature not worth checking, as
// the claims' own checks refuse the token anyway. A segment that does not
// read as claims with a string "aud" says nothing here.
bool names_another_audience(std::string_view claims_segment, std::string_view audience) {
  Result<std::string> text = json::base64_decode(claims_segment, json::kBase64Url);
  // False sends the token on to the full signature check, so a malformed segment gets its error
  // from there. An "aud" that is an array takes the same way.
  if (!text) return false;
  const nlohmann::json claims = json::parse_value_or_discarded(*text);
  if (!claims.is_object()) return false;
  const auto aud = claims.find("aud");
  return aud != claims.end() && aud->is_string() && aud->get_ref<const std::string&>() != audience;
}

}  // namespace

Result<DiscoveryPrincipal> AdminService::authorize_discovery(std::string_view authorization,
                                                            std::string_view project_id) const {
  // While no API key is configured this returns for every value, and the session checks below are
  // not reached.
  if (authenticate(authorization)) return AdministratorAccess{};
  const std::string_view token = TRY(auth::bearer_token(authorization));
  // Comes before the token is split or decoded, which bounds the work an unverified value can
  // cause: 8192 bytes pass, 8193 do not.
  if (token.size() > kMaxSessionTokenBytes) return fail(std::string(kSessionTooLarge));
  const auth::TokenSegments segments = TRY(auth::split_token(token));
  const auth::JwtHeader header = TRY(auth::decode_token_header(segments.header));
  if (header.typ != "JWT") return fail(std::string(kSessionTypeInvalid));
  if (!header.kid) return fail(std::string(kSessionKeyIdRequired));
  const auto key = session_keys_->find(*header.kid);
  if (key == session_keys_->end()) return fail(std::string(kSessionKeyUnknown));
  // Another kind of token of the same issuer (an invocation token on its
  // way to the other check of a caller) costs no signature check here.
  if (names_another_audience(segments.claims, session_audience()))
    return fail(Error("the token has another audience").context("verify actor JWT"));
  // The claims are read from the text the verification returns, not from the unverified look
  // above, which can only refuse a token.
  const std::string claims_text = TRY(auth::verified_claims_text(header, key->second, segments));
  session::ActorSession claims = TRY(json::read<session::ActorSession>(claims_text));
  TRY(check_session(claims, project_id));
  return claims;
}

Status AdminService::still_authorized(const DiscoveryPrincipal& principal, std::string_view project_id) const {
  // A null pointer means the principal holds AdministratorAccess, which has no claims that could
  // expire.
  const auto* session = std::get_if<session::ActorSession>(&principal);
  if (!session) return {};
  return check_session(*session, project_id);
}

std::string AdminService::session_audience() const { return issuer_.invocation_audience() + ":session"; }

Status AdminService::check_session(const session::ActorSession& claims, std::string_view project_id) const {
  // The registered claims, with no leeway; the clock is read once for these
  // and the session's own rule.
  const auto refused = [](std::string cause) { return fail(Error(std::move(cause)).context("verify actor JWT")); };
  const std::int64_t now_ms = TRY(auth::unix_millis(clock_()));
  // Milliseconds are cut to whole seconds. With "exp" 1000 the comparison below still passes at
  // 1000999 ms and refuses at 1001000 ms; `validate` then applies the session's own rule to the
  // same `now`.
  const std::int64_t now = now_ms / 1000;
  if (claims.exp < now) return refused("the token has expired");
  if (claims.nbf > now) return refused("the token is not yet valid");
  if (claims.iss != issuer_.issuer()) return refused("the token has another issuer");
  if (claims.aud != session_audience()) return refused("the token has another audience");

  TRY(claims.validate(now));
  if (claims.project_id != project_id) return fail(std::string(kSessionProjectMismatch));
  return {};
}

Result<IssuedSession> AdminService::issue_session(std::string project_id, std::string subject,
                                                  std::int64_t requested_deadline_ms) const {
  const std::int64_t now_ms = TRY(auth::unix_millis(clock_()));
  const std::int64_t now = now_ms / 1000;
  const std::int64_t lifetime = std::min<std::int64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(issuer_.max_lifetime()).count(), session::kMaxSessionSeconds);
  session::ActorSession claims;
  claims.iss = issuer_.issuer();
  // Must stay equal to what session_audience() builds, or check_session refuses every session
  // issued here.
  claims.aud = issuer_.invocation_audience() + ":session";
  claims.sub = std::move(subject);
  claims.jti = sys::random_uuid_text();
  claims.project_id = std::move(project_id);
  claims.scope = std::string(session::kSessionScope);
  claims.iat = now;
  claims.nbf = now;
  // The earlier limit wins, and the division drops the part of a second so that the token does not
  // outlast the requested deadline. At now 1000 with lifetime 300, a deadline of 1120900 ms gives
  // min(1300, 1120) = 1120, reported as 1120000 ms.
  claims.exp = std::min(auth::saturating_add(now, lifetime), requested_deadline_ms / 1000);
  // The rule check_session applies later runs before signing, so a deadline already past yields an
  // error and no token.
  TRY(claims.validate(now));
  std::string token = TRY(issuer_.sign_claims_json(json::to_json(claims)));
  // The same limit as in authorize_discovery, so a long subject or project cannot produce a token
  // that is refused there for its size.
  if (token.size() > kMaxSessionTokenBytes) return fail(std::string(kSessionTooLarge));
  return IssuedSession{std::move(token), claims.exp * 1000};
}

void write_json(json::Writer& w, const SocketGrant& grant) {
  w.begin_object();
  w.key("connectByMs");
  w.i64(grant.connect_by_ms);
  w.key("homeRegion");
  w.string(grant.home_region);
  w.key("websocketUrl");
  w.string(grant.websocket_url);
  w.end_object();
}

Result<SocketGrant> AdminService::issue_socket(SocketTicketRequest request, std::string_view endpoint) const {
  // The URL's checks come first; its ticket is appended last.
  TRY(config::websocket_url(endpoint, "/v1/socket", "", kInvalidSocketEndpoint));
  const std::int64_t now_ms = TRY(auth::unix_millis(clock_()));
  TRY(request.actor.validate());
  TRY(placement::validate_region(request.region));
  if (request.home_region) TRY(placement::validate_region(*request.home_region));
  TRY(actor::validate_metadata(request.metadata));
  const auto lifetime = std::chrono::duration_cast<std::chrono::milliseconds>(issuer_.max_lifetime());
  if (lifetime.count() < 1000) return fail("configured token lifetime is too short for a socket");
  // An issuer maximum of 45 s gives 45000 ms, one of ten minutes gives 60000 ms.
  const std::int64_t admission = std::min<std::int64_t>(lifetime.count(), kSocketAdmissionMs);
  std::int64_t connect_by_ms = 0;
  if (__builtin_add_overflow(now_ms, admission, &connect_by_ms)) return fail("socket admission time overflow");
  const std::int64_t now = now_ms / 1000;

  std::string claims;
  json::Writer w(claims);
  w.begin_object();
  w.key("iss");
  w.string(issuer_.issuer());
  w.key("aud");
  // The suffix differs from the ":session" one, so a ticket presented to authorize_discovery as a
  // session token fails on its audience.
  w.string(issuer_.authority_audience() + ":websocket");
  w.key("scope");
  w.string("actor:socket");
  w.key("iat");
  w.i64(now);
  w.key("nbf");
  w.i64(now);
  w.key("exp");
  // Rounds up, as cutting would let the ticket expire up to 999 ms before the connect deadline:
  // 1060500 ms gives 1061, 1060000 ms gives 1060. The exact deadline travels in "connectByMs".
  w.i64(connect_by_ms / 1000 + (connect_by_ms % 1000 != 0 ? 1 : 0));
  w.key("actor");
  write_json(w, request.actor);
  w.key("region");
  w.string(request.region);
  if (request.home_region) {
    w.key("homeRegion");
    w.string(*request.home_region);
  }
  w.key("metadata");
  // The metadata is already serialized JSON here; `string` would turn it into a quoted string.
  w.raw(json::dump_value(request.metadata));
  w.key("connectByMs");
  w.i64(connect_by_ms);
  w.end_object();
  const std::string ticket = TRY(issuer_.sign_claims_json(claims));
  std::string url = TRY(config::websocket_url(endpoint, "/v1/socket", ticket, kInvalidSocketEndpoint));
  // The region may be moved only now, after the claims have been written from it.
  return SocketGrant{connect_by_ms, std::move(request.region), std::move(url)};
}

asio::awaitable<Result<std::unique_ptr<DeploymentUpdate>>> AdminService::lock_deployment(
    std::string project_id) const {
  // The project id is taken by value, so it lives in the coroutine across the wait; the service
  // itself must outlive the awaited call. The same holds for the two reads below.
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
