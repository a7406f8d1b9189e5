// The control-plane gRPC service on the shared listener: connections that
// open with the HTTP/2 preface are handed here by the HTTP server and served
// by a grpc++ server that listens on no port of its own.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "http/grpc_envelope.hpp"
#include "http/server.hpp"

namespace ostrel::http {

// One admitted Execute call: runs its decoded command_json.
class ControlPlaneCall {
 public:
  virtual ~ControlPlaneCall() = default;
  // Returns the reply_json, or an error whose grpc_code() is the gRPC code of
  // the answer (INTERNAL when it has none) and whose text is its message.
  // When the client cancels the call, the coroutine is cancelled (terminal
  // cancellation) and its outcome is dropped.
  virtual awaitable<Result<std::string>> execute(std::string command_json) = 0;
};

// What Execute calls run. Calls may run concurrently.
class ControlPlaneHandler {
 public:
  virtual ~ControlPlaneHandler() = default;
  // Decides on a call from its metadata ("authorization" among them) alone,
  // before its message is read: a refusal (an error as above) is answered
  // at once and the message is never read or decoded; otherwise the call
  // then receives the message. Runs on a gRPC thread: it must not block.
  virtual Result<std::unique_ptr<ControlPlaneCall>> admit(Metadata metadata) = 0;
};

class GrpcServer final : public Http2Handoff {
 public:
  // Builds and starts the grpc++ server (no message-size limits, no
  // compression). Handlers run on `executor`.
  static Result<std::shared_ptr<GrpcServer>> start(boost::asio::any_io_executor executor,
                                                   std::shared_ptr<ControlPlaneHandler> handler);
  ~GrpcServer() override;

  void adopt(int fd) override;
  awaitable<void> shutdown(std::chrono::steady_clock::time_point deadline) override;

  struct Impl;
  explicit GrpcServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ostrel::http
