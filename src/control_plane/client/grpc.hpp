// The hosts' control-plane client over gRPC: one JSON command per Execute
// call, with "authorization" set to "Bearer " and the current host token.
//
//   auto endpoint = TRY(control_plane_endpoint(url));
//   auto client = TRY(GrpcControlPlaneClient::from_channel(TRY(endpoint.channel()), host_token));
//   auto reply = co_await client->command(command);
//
// Every call has a deadline of 30 s and waits, within it, for the channel to
// be ready (reconnecting after 100 ms, backing off to at most 1 s). The token
// cell can be replaced while calls are in flight: a call uses the token it
// copied when it began. The client never retries; a failed call leaves the
// channel usable and the token as it was.
//
// Thread safety: any number of tasks may use one client at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "control_plane/client/client.hpp"
#include "control_plane/client/protocol.hpp"
#include "core/error.hpp"
#include "core/secret.hpp"
#include "http/grpc_client.hpp"
#include "sockets/operations.hpp"

namespace ostrel::control_plane::client {

// Where and how a host reaches the control plane.
struct ControlPlaneEndpoint {
  // The URL with its scheme in lower case; TLS exactly when that scheme is
  // "https".
  std::string url;
  bool tls = false;
  http::GrpcClientOptions options;

  // A channel that connects on its first call, holding a placeholder token
  // until a client is made over it.
  Result<std::shared_ptr<http::GrpcClient>> channel() const;
};

// Parses `url` ("parse actor control-plane endpoint" over the parser's error)
// and applies the settings: 30 s per call, 5 s per connection attempt, calls
// waiting for a ready channel.
Result<ControlPlaneEndpoint> control_plane_endpoint(std::string_view url);

// The bearer value of a host token: "actor token is invalid" for an empty
// token or one with white space around it, "actor token is not valid gRPC
// metadata" when "Bearer <token>" holds a byte outside 0x20 to 0x7E.
Result<std::string> bearer_value(std::string_view token);

// The "exp" claim of a JWT's payload, unverified, in milliseconds: "host JWT
// has no payload" without a second dot-separated part, the base64url and
// JSON readers' errors, "host JWT has no expiration" unless "exp" is a
// non-negative integer (no fraction, no exponent) whose thousandfold fits in
// 64 bits.
Result<std::uint64_t> jwt_expiry_ms(std::string_view token);

class GrpcControlPlaneClient;

// The host's client at start-up: a spare's prewarmed client when it was made
// for exactly `url` (byte for byte), given the host token; otherwise a new
// client on `url` that connects at its first call (the prewarmed one is
// dropped).
Result<std::shared_ptr<GrpcControlPlaneClient>> host_control_plane_client(
    std::shared_ptr<GrpcControlPlaneClient> prewarmed, std::string_view url, Secret token);

class GrpcControlPlaneClient final : public ControlPlaneClient, public sockets::SocketOperations {
 public:
  // The token a spare's prewarmed client holds before it is assigned: not a
  // JWT, so the control plane authenticates no call made with it.
  static constexpr std::string_view kPlaceholderToken = "spare-unassigned";

  // A client over `channel` with a new token cell holding `token`'s bearer
  // value (its errors as bearer_value's).
  static Result<std::shared_ptr<GrpcControlPlaneClient>> from_channel(std::shared_ptr<http::GrpcClient> channel,
                                                                      Secret token);
  // A spare's client: the endpoint's channel, connected now (failure:
  // "prewarm actor control-plane connection" over the cause), with the
  // placeholder token; the URL is kept for the comparison at assignment.
  static boost::asio::awaitable<Result<std::shared_ptr<GrpcControlPlaneClient>>> prewarm(std::string url);

  // `client` with its token replaced; on failure the client is given up.
  static Result<std::shared_ptr<GrpcControlPlaneClient>> with_host_token(
      std::shared_ptr<GrpcControlPlaneClient> client, Secret token);

  // The one path to the service: any reply variant. Failures: the command's
  // encoding error; "execute actor control-plane command" over the gRPC
  // status (its code as grpc_code()); "decode actor control-plane reply"
  // over the reader's error.
  boost::asio::awaitable<Result<protocol::ControlPlaneCommandReply>> command(protocol::ControlPlaneCommand command);

  // ControlPlaneClient.
  Result<std::uint64_t> token_expiry() const override;
  boost::asio::awaitable<Result<std::optional<bucket::StorageToken>>> refresh_storage_access() override;
  Status replace_token(Secret token) override;
  boost::asio::awaitable<Status> inventory_changed() override;
  boost::asio::awaitable<Status> request_traces(std::vector<request_traces::RequestTrace> traces,
                                                std::uint64_t dropped) override;

  // SocketOperations: "unexpected socket operation reply" for another reply.
  boost::asio::awaitable<Result<sockets::SocketOperationReply>> execute(actor::ActorKey actor,
                                                                        sockets::SocketOperation operation) override;

  // The storage_access reply itself, without installing its host token.
  boost::asio::awaitable<Result<protocol::ControlPlaneCommandReply::StorageAccess>> storage_access();

  // The URL a prewarmed client was made for; empty otherwise.
  const std::string& prewarmed_url() const { return prewarmed_url_; }

  GrpcControlPlaneClient(std::shared_ptr<http::GrpcClient> channel, std::string prewarmed_url)
      : channel_(std::move(channel)), prewarmed_url_(std::move(prewarmed_url)) {}

 private:
  // The channel holds the token cell: its token is read under its lock when a
  // call begins and replaced under it.
  std::shared_ptr<http::GrpcClient> channel_;
  std::string prewarmed_url_;
};

}  // namespace ostrel::control_plane::client
