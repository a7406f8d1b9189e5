// The control-plane gRPC envelope: package ostrel.v1, service
// ActorControlPlaneService, one unary method Execute. Each message carries one
// bytes field (number 1) holding a JSON text; the codec is hand-written so
// its error texts are this system's own.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace ostrel::http {

inline constexpr std::string_view control_plane_service_name = "ostrel.v1.ActorControlPlaneService";
inline constexpr std::string_view execute_method_path = "/ostrel.v1.ActorControlPlaneService/Execute";

// gRPC status codes.
enum class GrpcCode : int {
  ok = 0,
  cancelled = 1,
  unknown = 2,
  invalid_argument = 3,
  deadline_exceeded = 4,
  not_found = 5,
  already_exists = 6,
  permission_denied = 7,
  resource_exhausted = 8,
  failed_precondition = 9,
  aborted = 10,
  out_of_range = 11,
  unimplemented = 12,
  internal = 13,
  unavailable = 14,
  data_loss = 15,
  unauthenticated = 16,
};

// An error carrying a gRPC status: the code as Error::grpc_code(), the status
// message as the error's message.
inline Error grpc_error(GrpcCode code, std::string message) {
  return Error(std::move(message)).with_grpc_code(static_cast<int>(code));
}

// Call metadata in arrival order (lower-case keys).
using Metadata = std::vector<std::pair<std::string, std::string>>;

struct ControlPlaneRequest {
  std::string command_json;
};

struct ControlPlaneReply {
  std::string reply_json;
};

// Protobuf encoding: key 0x0A, varint length, the bytes; nothing when empty.
std::string encode_request_message(const ControlPlaneRequest& request);
std::string encode_reply_message(const ControlPlaneReply& reply);

// Protobuf decoding: unknown fields skipped, the last field 1 wins. Errors
// read "failed to decode Protobuf message: ..." (see the codec).
Result<ControlPlaneRequest> decode_request_message(std::string_view bytes);
Result<ControlPlaneReply> decode_reply_message(std::string_view bytes);

}  // namespace ostrel::http
