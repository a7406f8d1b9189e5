#include "http/grpc_library.hpp"

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <grpc/grpc.h>

namespace ostrel::http {
namespace {

std::mutex library_mutex;
bool library_initialised = false;  // GUARDED_BY(library_mutex)
std::vector<std::function<void()>> releases;  // GUARDED_BY(library_mutex)

// How long shutdown_grpc() waits for channels and servers destroyed a moment
// ago to let go of the library.
constexpr std::chrono::seconds library_release_bound{10};

}  // namespace

void keep_grpc_initialised() {
  std::lock_guard lock(library_mutex);
  if (library_initialised) return;
  grpc_init();
  library_initialised = true;
}

void shutdown_grpc() {
  // Run without the lock: a release takes its owner's lock, and that owner
  // may hold it while it initialises gRPC.
  std::vector<std::function<void()>> pending;
  {
    std::lock_guard lock(library_mutex);
    pending = std::exchange(releases, {});
  }
  for (auto& release : pending) release();
  std::lock_guard lock(library_mutex);
  if (!library_initialised) return;
  library_initialised = false;
  // Joins gRPC's threads at once when ours was the last reference.
  grpc_shutdown_blocking();
  // A channel destroyed a moment ago holds its own reference until its
  // background work ends (a resolver result creating the subchannel and its
  // TLS context, a handshake); the last of those references then runs the
  // clean-up on a thread of its own. gRPC reports itself initialised until
  // that clean-up has finished (it holds the library's lock throughout), so
  // waiting for it means no gRPC thread touches OpenSSL once we return. A
  // channel or server the process still keeps ends the wait at the bound.
  auto deadline = std::chrono::steady_clock::now() + library_release_bound;
  while (grpc_is_initialized() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void release_at_grpc_shutdown(std::function<void()> release) {
  std::lock_guard lock(library_mutex);
  releases.push_back(std::move(release));
}

}  // namespace ostrel::http
