// grpc++ callbacks delivered to Asio completion handlers, safely at shutdown.
//
// A grpc++ callback runs on one of gRPC's own threads, and may run at any
// time until its call is done: a call still in flight when the process (or a
// test) destroys its io_context would otherwise post to, or destroy an
// executor of, a context that is gone. Every call made through
// `grpc_completion` is counted by a service of the handler's execution
// context; destroying that context first cancels each call still in flight
// and waits for its callback to have handed the outcome over. The handed-over
// handler is then destroyed with the context's other pending handlers, as any
// Asio operation's would be.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include <grpcpp/support/status.h>

namespace grpc {
class ClientContext;
}  // namespace grpc

namespace ostrel::http {

// The gRPC calls in flight whose callbacks deliver to one execution context.
class GrpcCallsInFlight final : public boost::asio::execution_context::service {
 public:
  using key_type = GrpcCallsInFlight;
  static inline boost::asio::execution_context::id id;

  explicit GrpcCallsInFlight(boost::asio::execution_context& context) : service(context) {}

  // Registers a call whose ClientContext outlives its callback.
  std::uint64_t begin(grpc::ClientContext* context);
  // The call's callback has handed its outcome over.
  void end(std::uint64_t call);

 private:
  // Cancels every call still in flight and waits for their callbacks.
  void shutdown() override;

  std::mutex mutex_;
  std::condition_variable idle_;
  std::map<std::uint64_t, grpc::ClientContext*> calls_;
  std::uint64_t next_ = 0;
  bool shut_down_ = false;
};

// A grpc++ unary callback that resumes `handler` (an Asio completion handler
// taking grpc::Status) on its associated executor. `context` is the call's
// ClientContext, which must live until the callback has run.
template <class Handler>
std::function<void(grpc::Status)> grpc_completion(grpc::ClientContext* context, Handler handler) {
  namespace asio = boost::asio;
  auto& calls = asio::use_service<GrpcCallsInFlight>(
      asio::query(asio::get_associated_executor(handler), asio::execution::context));
  const std::uint64_t call = calls.begin(context);
  auto shared = std::make_shared<std::decay_t<Handler>>(std::move(handler));
  return [shared = std::move(shared), calls = &calls, call](grpc::Status status) mutable {
    {
      // Nothing of the handler stays with gRPC once it is handed over, so
      // it is never destroyed on gRPC's thread.
      auto owned = std::move(shared);
      auto executor = asio::get_associated_executor(*owned);
      asio::post(executor, [owned = std::move(owned), status = std::move(status)]() mutable {
        (*owned)(std::move(status));
      });
    }
    calls->end(call);
  };
}

}  // namespace ostrel::http
