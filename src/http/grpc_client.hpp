// The hosts' side of the control-plane gRPC envelope: a grpc++ channel with a
// generic stub (raw bytes), a deadline on every call, fast reconnects and a
// host token that can be replaced while the client is in use.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/secret.hpp"
#include "http/grpc_envelope.hpp"
#include "http/message.hpp"

namespace ostrel::http {

struct GrpcClientOptions {
  // The deadline of a call that names none.
  std::chrono::milliseconds call_timeout{30000};
  // Reconnect backoff of the channel: the first retry after this, growing
  // to at most max_reconnect_backoff.
  std::chrono::milliseconds min_reconnect_backoff{100};
  std::chrono::milliseconds max_reconnect_backoff{1000};
  // How long one connection attempt may take to reach a ready HTTP/2
  // connection (TCP, TLS and the server's SETTINGS frame). A call made while
  // the channel connects waits for the attempt; a call made after a failed
  // attempt fails at once as unavailable.
  std::chrono::milliseconds connect_timeout{20000};
  // Whether a call waits, within its deadline, for the channel to become
  // ready (connecting again after a failed attempt) instead of failing at
  // once as unavailable while the channel is in transient failure.
  bool wait_for_ready = false;
};

class GrpcClient {
 public:
  // `url`: "http://host:port" (plain HTTP/2) or "https://host[:port]" (TLS,
  // roots from the system bundle: SSL_CERT_FILE or /etc/ssl/certs). The
  // channel connects lazily.
  static Result<std::shared_ptr<GrpcClient>> connect(std::string_view url, Secret host_token,
                                                     GrpcClientOptions options = {});
  ~GrpcClient();

  // Opens the channel's connection now instead of at the first call, and
  // waits at most `timeout` for it to be ready: "connection to <url> was not
  // ready within <n> ms" (kind timed_out) otherwise.
  awaitable<Status> connect_now(std::chrono::milliseconds timeout);

  // Later calls send this token; calls in flight keep theirs.
  void set_token(Secret host_token);
  Secret token() const;

  // Calls Execute with "authorization: Bearer <token>" plus `metadata`, and
  // returns the reply's reply_json. A failed call is an error whose status()
  // is the gRPC code and whose message is the status message. Metadata that
  // gRPC cannot carry (keys other than [a-z0-9-_.], values outside printable
  // ASCII) is refused before the call.
  awaitable<Result<std::string>> execute(std::string command_json, Metadata metadata,
                                         std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Without extra metadata. (An overload rather than a defaulted argument:
  // g++ 12 destroys a coroutine's defaulted class-type argument twice.)
  awaitable<Result<std::string>> execute(std::string command_json) {
    return execute(std::move(command_json), Metadata{});
  }

  struct Impl;
  explicit GrpcClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

// The system's TLS root certificates (PEM), from SSL_CERT_FILE when set.
Result<std::string> read_ca_bundle();

// Checks one metadata entry the way the client does before a call.
Status validate_metadata(std::string_view key, std::string_view value);

}  // namespace ostrel::http
