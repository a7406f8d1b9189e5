#include "http/grpc_calls.hpp"

#include <grpcpp/client_context.h>

namespace ostrel::http {

std::uint64_t GrpcCallsInFlight::begin(grpc::ClientContext* context) {
  std::lock_guard lock(mutex_);
  const std::uint64_t call = next_++;
  calls_.emplace(call, context);
  // A call started while the context is being destroyed is cancelled at once.
  if (shut_down_) context->TryCancel();
  return call;
}

void GrpcCallsInFlight::end(std::uint64_t call) {
  std::lock_guard lock(mutex_);
  calls_.erase(call);
  if (calls_.empty()) idle_.notify_all();
}

void GrpcCallsInFlight::shutdown() {
  std::unique_lock lock(mutex_);
  shut_down_ = true;
  for (const auto& [call, context] : calls_) context->TryCancel();
  idle_.wait(lock, [this] { return calls_.empty(); });
}

}  // namespace ostrel::http
