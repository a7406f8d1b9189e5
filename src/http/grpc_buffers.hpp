// grpc++ byte buffers to and from strings (internal to the gRPC sources).
#pragma once

#include <string>
#include <vector>

#include <grpcpp/support/byte_buffer.h>

namespace ostrel::http {

// The bytes of a buffer in one string; empty for an invalid buffer.
inline std::string flatten(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Valid() || !buffer.Dump(&slices).ok()) return out;
  out.reserve(buffer.Length());
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// A buffer that takes the string's bytes over without a copy.
inline grpc::ByteBuffer to_byte_buffer(std::string bytes) {
  auto* owned = new std::string(std::move(bytes));
  grpc::Slice slice(
      owned->data(), owned->size(), [](void* p) { delete static_cast<std::string*>(p); }, owned);
  return grpc::ByteBuffer(&slice, 1);
}

}  // namespace ostrel::http
