// The host's trace observers: one recorder per traced operation.
#pragma once

#include "host/actor_host.hpp"
#include "request_traces/sender/sender.hpp"

namespace ostrel::host {

// The observer source ActorHost::with_traces takes: an invocation is traced
// as "method" under its method name; a socket event as "websocket" under
// its handler's name ("onConnect", "onMessage", "onDisconnect") with its
// connection, and for onConnect the connection's metadata; an activation is
// not traced.
ObserverFactory trace_observers(request_traces::TraceSender sender);

}  // namespace ostrel::host
