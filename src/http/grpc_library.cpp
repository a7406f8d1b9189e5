#include "http/grpc_library.hpp"

#include <mutex>

#include <grpc/grpc.h>

namespace ostrel::http {
namespace {

std::mutex library_mutex;
bool library_initialised = false;  // GUARDED_BY(library_mutex)

}  // namespace

void keep_grpc_initialised() {
  std::lock_guard lock(library_mutex);
  if (library_initialised) return;
  grpc_init();
  library_initialised = true;
}

void shutdown_grpc() {
  std::lock_guard lock(library_mutex);
  if (!library_initialised) return;
  library_initialised = false;
  // Returns once gRPC has joined its threads, unless a channel or server is
  // still alive: that one's own reference then ends the library later.
  grpc_shutdown_blocking();
}

}  // namespace ostrel::http
