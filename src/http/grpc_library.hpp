// The gRPC library's lifetime in this process.
#pragma once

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

}  // namespace ostrel::http
