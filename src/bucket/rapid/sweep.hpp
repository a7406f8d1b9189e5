// The segment sweep and the cleanup loop of an active log stream.
//
// An archive worker finishes its segment only while its process lives and
// its handle is held. What it leaves behind (a crashed process, a dropped
// handle, a batch that kept failing, a failed cleanup) is a segment with a
// "closed" marker and no "cleaned" one. The sweep lists the actor's objects
// in the archive bucket and finishes every such segment: it archives the
// rest from the zones, writes "replicated" and runs the cleanup. Each active
// stream runs one cleanup loop that sweeps at once and then 60 s after each
// sweep ended.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "async/cancel.hpp"
#include "bucket/rapid/storage.hpp"
#include "bucket/rapid/store.hpp"
#include "core/error.hpp"

namespace ostrel::bucket::rapid {

inline constexpr std::string_view kCleanupLoopTarget = "ostrel::bucket::rapid";
// The pause between the end of one sweep and the start of the next.
inline constexpr std::chrono::seconds kSweepSpacing{60};

// Finishes every segment under the listing `prefix` (the flat name of the
// actor's snapshot prefix, ending in '~') that has a "closed" marker and no
// "cleaned" one. A segment that fails logs the WARN "Rapid segment cleanup
// deferred" {error, key} and is left to the next sweep; only the listing's
// error fails the sweep.
boost::asio::awaitable<Status> sweep(std::shared_ptr<const LogStorage> log, std::string prefix);

// Sweeps `prefix` at once and then kSweepSpacing after each sweep ended,
// until the store's session slot is gone or `cancel` is cancelled (a sweep in
// progress is then dropped). A failed sweep is the WARN "Rapid cleanup
// deferred" {error}.
// Its form is the store's `CleanupLoop`.
boost::asio::awaitable<void> cleanup_loop(std::shared_ptr<const LogStorage> log, std::weak_ptr<SessionSlot> session,
                                          async::CancellationToken cancel, std::string prefix);

}  // namespace ostrel::bucket::rapid
