// The host's HTTP endpoints: invoke, socket-effects and socket-events for its
// actor, with ticket authentication, authorization against the path and the
// host, the delegated-grant check, and the JSON error reply.
//
// Bodies are read only after the ticket has been checked wherever the order
// of reported errors allows it (invoke, socket-effects); socket-events reads
// its body first because body rejections are answered before authentication.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "actor/protocol.hpp"
#include "actor/socket.hpp"
#include "auth/ticket_verifier.hpp"
#include "core/error.hpp"
#include "host/operations.hpp"
#include "http/router.hpp"
#include "request_tracking/tracker.hpp"

namespace ostrel::host {
class HostSockets;
}

namespace ostrel::host::http {

inline constexpr std::string_view kLogTarget = "ostrel::host::http";

// An error reply: {"error":{"code":"401","message":...}}.
struct HttpError {
  std::string message;
  int status = 500;

  ostrel::http::Response into_response() const;
  friend bool operator==(const HttpError&, const HttpError&) = default;
};

// 400 with the error's outermost message only.
HttpError bad_request(const Error& error);

template <class T>
using HttpResult = std::expected<T, HttpError>;

// The answer of the invoke endpoint, always sent with status 200.
struct InvocationReply {
  struct Completed {
    nlohmann::json result;
  };
  struct Failed {
    std::string code;
    std::string message;
  };
  enum class NotExecutedReason { stale_owner, host_unavailable };
  struct NotExecuted {
    NotExecutedReason reason;
  };
  std::variant<Completed, Failed, NotExecuted> outcome;
  std::optional<request_tracking::RequestTiming> metadata;

  static InvocationReply failed(std::string code, std::string message) {
    return {Failed{std::move(code), std::move(message)}, std::nullopt};
  }
  // "type", the kind's keys, then "metadata" when present.
  std::string to_json() const;
};

using auth::InvocationGrant;
using auth::ActorAuthorization;

struct ActorHostHttpService {
  std::string session_id;
  std::shared_ptr<const auth::ActorTicketVerifier> verifier;
  std::shared_ptr<const HostInvoker> host;
  std::shared_ptr<HostSockets> sockets;

  // POST .../socket-events, .../invoke and .../socket-effects under
  // "/v1/projects/{project_id}/actors/{actor_name}/{actor_id}".
  static ostrel::http::Router router(ActorHostHttpService service);

  // 401 "invalid actor invocation ticket" for any verifier failure.
  HttpResult<ActorAuthorization> authenticate(const ostrel::http::Headers& headers) const;
  HttpResult<void> authorize(const ActorAuthorization& credential, const actor::ActorKey& path_key,
                             std::uint64_t owner_epoch) const;
  // Runs a validated invocation and maps its outcome to the reply.
  boost::asio::awaitable<InvocationReply> execute(actor::ActorInvocation invocation,
                                                  std::uint64_t owner_epoch, double routing_ms,
                                                  request_tracking::HostState host_state) const;
};

// 403 "operation is outside the actor grant" unless the grant (if any) lists
// the method and the method is not one that is never granted.
HttpResult<void> authorize_grant(const InvocationGrant* grant, std::optional<std::string_view> method);

}  // namespace ostrel::host::http
