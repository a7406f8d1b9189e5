// The host's trace observers: one recorder per traced operation.
#pragma once

#include <string_view>

#include "host/actor_host.hpp"
#include "request_traces/sender/sender.hpp"

namespace ostrel::host {

// The observer source ActorHost::with_traces takes: an invocation is traced
// as "method" under its method name; a socket event as "websocket" under
// its handler's name ("onConnect", "onMessage", "onDisconnect") with its
// connection, and for onConnect the connection's metadata; an activation is
// not traced.
//
// The trace record has no room for the stages of an invocation's commit
// path, so while DEBUG is enabled for kStagesTarget each traced invocation
// also writes the DEBUG event "request trace stages" as it is recorded, with
// `request_id`, `operation`, `outcome`, `duration_ms` and, each where the
// invocation reached it (milliseconds): `queue_wait_ms`; `prepare_ms` (from
// the queue to the executor call: the cached state checked or loaded, a
// pending commit settled); `executor_call_ms` (the call to the executor,
// its commit report included); `commit_report_ms` (that report as the host
// served it, from reading it to writing the answer), `wal_capture_ms` and
// `txf_publication_ms` (within the report: the capture of the write-ahead
// log and the durable publication of its TXF files); `commit_ms` (from the
// executor's reply to the state published), `snapshot_publication_ms`
// (within it: the snapshot's write); `answer_ms` (from the state published
// to the trace's end).
inline constexpr std::string_view kStagesTarget = "ostrel::host::traces";
ObserverFactory trace_observers(request_traces::TraceSender sender);

}  // namespace ostrel::host
