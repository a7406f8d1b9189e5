// The gRPC library's lifetime in this process.
#pragma once

#include <functional>

namespace ostrel::http {

// Initialises gRPC on first use and keeps it initialised until
// shutdown_grpc(). Without this, destroying the last channel or server runs
// gRPC's shutdown, which can block for seconds waiting for its threads.
// Called by every gRPC client and server before it uses the library.
void keep_grpc_initialised();

// Stops gRPC's threads and waits for them; call it once the process's gRPC
// clients and servers are gone, before the process exits. A destroyed channel
// keeps working in the background for a while (name resolution, connection
// attempts and their TLS handshakes), and the exit handlers free OpenSSL's
// global state under such work, so this also waits (up to 10 s) until every
// such channel has let go of the library and gRPC has cleaned up. A later
// client or server initialises gRPC again. Does nothing when gRPC was not
// initialised.
void shutdown_grpc();

// Registers `release`, which shutdown_grpc() calls before it waits: for a
// gRPC object the process keeps for its whole life (a shared channel), so
// that the wait does not run into its bound for it. `release` must let go of
// the object; a later use may make a new one.
void release_at_grpc_shutdown(std::function<void()> release);

}  // namespace ostrel::http
