// The invocation proxy: POST "/v1/projects/{project_id}/actors/{actor_name}/
// {actor_id}/invoke" runs one actor method through the control plane.
//
// Two paths, chosen by the body's "ownerEpoch":
// - discovery (no owner epoch): the caller holds the API key or an actor
//   session of the project; the control plane resolves the actor's target,
//   forwards the call with a fresh invocation token, and while the host
//   refuses it before running it (401, or "not_executed") resolves again
//   every 100 ms for at most 30 s. The reply is {"outcome","target"}.
// - ticket (owner epoch given): the caller's bearer credential is the
//   invocation token of a cached target; the gateway component checks it
//   for the actor and epoch and the call goes to the host the token names.
//   The reply is the outcome alone.
//
// The credential is checked from the headers before the body is read: it
// must be accepted by one of the two paths (the API key or an actor session
// of the project, or an invocation token for this actor that the control
// plane's own invocation-mode verifier accepts). Its token's signature is
// checked there, once: the path keeps what that check gave (the principal,
// or the token's claims) and makes its own checks, in its own order, on it.
//
// A caller that closes its connection (or its sending side) while the call
// runs cancels it: the resolution, the retries and the wait for the host.
//
// An outcome the control plane cannot confirm is 502 "outcome_unknown": the
// method may have run, and nothing is ever sent again after a failure that
// happened once the host may have received the call.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "actor/protocol.hpp"
#include "auth/verifier.hpp"
#include "control_plane/issuer.hpp"
#include "control_plane/public_api.hpp"
#include "control_plane/public_api/resolution.hpp"
#include "core/error.hpp"
#include "http/client.hpp"
#include "http/message.hpp"

namespace ostrel::control_plane::invocation {

inline constexpr std::string_view kCredentialRejected = "actor invocation credential was rejected";
inline constexpr std::string_view kGatewayMissing = "gateway is not configured";
inline constexpr std::string_view kOutcomeUnknownMessage =
    "actor invocation was dispatched but its outcome could not be confirmed";

struct InvokeOptions {
  // How long the discovery path keeps resolving again, from its first
  // resolution; attempts start only before it has passed.
  std::chrono::milliseconds retry_window{30000};
  // The pause between attempts.
  std::chrono::milliseconds retry_pause{100};
};

// 502 "outcome_unknown" with kOutcomeUnknownMessage.
public_api::ApiError outcome_unknown();

// An outcome as the handler answers it: its compact text, every object's
// members in ascending key order, and its "type" ("" when it has no string
// "type").
class Outcome {
 public:
  Outcome() = default;
  static Outcome of_value(const nlohmann::json& value);
  // REQUIRES: `text` is a compact object as json::sorted_dump writes it.
  static Outcome of_sorted_text(std::string text);

  const std::string& text() const { return text_; }
  const std::string& type() const { return type_; }

 private:
  Outcome(std::string text, std::string type) : text_(std::move(text)), type_(std::move(type)) {}
  std::string text_;
  std::string type_;
};

// The one exchange with the host's invoke endpoint: POST to `route` (its
// trailing "/" removed) + "/v1/projects/<project>/actors/<name>/<id>/invoke"
// with "authorization" "Bearer <token>" and the host body (members in
// ascending key order). A host that could not be reached gives the outcome
// {"reason":"upstream_not_reached","type":"not_executed"}; 401 gives
// {"type":"unauthenticated"} (the body unread); a 2xx body of an accepted
// form ("completed" with "result", "failed" with a non-empty "code" and a
// "message", "not_executed" with a known "reason") is the outcome as sent,
// its members put in order; anything else is outcome_unknown().
// The arguments are sent as their own bytes, as they came. A host that has
// not answered (its whole reply read) within `answer_timeout` of the
// runtime's monotonic time gives outcome_unknown(): the call may have run.
boost::asio::awaitable<public_api::ApiResult<Outcome>> forward_invocation(
    std::string route, std::string token, std::uint64_t owner_epoch, double routing_ms,
    public_api::HostState host_state, std::shared_ptr<const http::HttpClient> client,
    actor::ActorInvocation invocation, std::chrono::milliseconds answer_timeout);

// Whether a host's reply is one of the accepted outcome forms.
bool is_accepted_outcome(const nlohmann::json& reply);

// The invoke handler of the public router. `verifier` is the control
// plane's own invocation-mode verifier (ActorJwtIssuer::verifier), used for
// the check made before the body is read.
public_api::ApiHandler invoke_handler(std::shared_ptr<const auth::ActorJwtVerifier> verifier,
                                      InvokeOptions options = {});
// The same, with the verifier of `issuer`; fails with the verifier's error.
Result<public_api::ApiHandler> invoke_handler(const issuer::ActorJwtIssuer& issuer, InvokeOptions options = {});

}  // namespace ostrel::control_plane::invocation
