// The hosts' client of the control plane's command service: the operations
// a host's storage credentials, its inventory notifications and its trace
// sender use. GrpcControlPlaneClient (control_plane/client/grpc.hpp) is the
// implementation over the control plane's gRPC Execute call.
//
// Every command travels through the service's one unary call with the host
// token as its authorization; the token can be replaced while the host runs.
// Tokens (the host token and the storage tokens it hands back) never appear
// in an error text or a log line.
//
// Thread safety: implementations are shared by every task of a host; each
// operation may run on any thread, concurrently with the others.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bucket/persistence.hpp"
#include "core/error.hpp"
#include "core/secret.hpp"
#include "request_traces/record/trace.hpp"

namespace ostrel::control_plane::client {

class ControlPlaneClient {
 public:
  virtual ~ControlPlaneClient();

  // The current host token's `exp` claim in milliseconds, read from its
  // payload without verifying it: "host JWT has no payload", "host JWT has
  // no expiration".
  virtual Result<std::uint64_t> token_expiry() const = 0;

  // Asks for fresh storage credentials. On the storage_access reply the
  // replacement host token is installed (replace_token; its failure fails
  // the call) and the reply's storage token, which may be absent, is
  // returned; any other reply fails with "unexpected storage credentials
  // response".
  virtual boost::asio::awaitable<Result<std::optional<bucket::StorageToken>>> refresh_storage_access() = 0;

  // Installs a new host token for all later commands; a token that cannot
  // be sent as the authorization leaves the old one in place and fails.
  virtual Status replace_token(Secret token) = 0;

  // Tells the control plane that this host's activation inventory changed;
  // expects the unit reply, else "unexpected inventory notification
  // response".
  virtual boost::asio::awaitable<Status> inventory_changed() = 0;

  // Sends one batch of traces with the number of traces lost since the last
  // batch; any reply counts as success.
  virtual boost::asio::awaitable<Status> request_traces(std::vector<request_traces::RequestTrace> traces,
                                                        std::uint64_t dropped) = 0;
};

}  // namespace ostrel::control_plane::client
