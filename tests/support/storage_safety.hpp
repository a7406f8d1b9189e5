// The event logs of storage harness sessions and the checker of the safety
// invariants over them and the bucket.
//
// Each harness session appends one JSON object a line to its own log:
//   {"session", "epoch", "event", "version", "wall_ms", "mono_ns"[, "digest"]}
// with event "registered" (version: the acknowledged version it acquired),
// "acked" (version and digest of the snapshot its caller was answered for),
// "refused" (a registration that lost) or "fenced" (a write refused or
// failed; the session stops writing). mono_ns is CLOCK_MONOTONIC, one time
// line for every process of the machine.
//
// The invariants:
//   I1  the successful registrations, in time order, have epochs that are
//       each the previous plus 1;
//   I2  no acknowledgement of an epoch lower than e is later than the
//       successful registration of e (writers never overlap);
//   I3  every registration acquired at least the highest version
//       acknowledged before it;
//   I4  a session's acknowledged versions strictly increase, and the
//       snapshot stored at each acknowledged version (the highest epoch's)
//       has the acknowledged digest.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actor/protocol.hpp"
#include "core/error.hpp"

namespace ostrel::testing {

struct SessionEvent {
  std::string session;
  std::uint64_t epoch = 0;
  std::string event;
  std::uint64_t version = 0;
  std::uint64_t wall_ms = 0;
  std::int64_t mono_ns = 0;
  std::string digest;  // acked lines only
  std::string origin;  // "<log name>:<line>"
  std::string text;    // the line as written

  // The line's JSON text (without the newline).
  std::string encode() const;
};

// Reads one log's lines; `name` goes into each event's origin. A line that
// does not parse fails the whole log, with its origin in the message.
Result<std::vector<SessionEvent>> parse_session_log(std::string_view text, const std::string& name);

// The digest of an encoded snapshot: the hash of what a writer chose (its
// request ID, version, transaction ID and result), not of the owner epoch,
// so a snapshot carried over by a recovery keeps its digest.
Result<std::string> snapshot_digest(std::string_view bytes);

// The digest of the snapshot stored at `version` under the highest owner
// epoch that stored it; none when no epoch did.
using StoredDigest = std::function<std::optional<std::string>(std::uint64_t version)>;

struct Violation {
  std::string invariant;  // "I1" .. "I4"
  std::string message;
  std::vector<std::string> lines;  // the offending lines, with their origins

  std::string to_string() const;
};

struct CheckOptions {
  // How much later than the next registration an acknowledgement may be
  // before I2 counts it (clocks offset between hosts), in nanoseconds.
  std::int64_t overlap_allowance_ns = 0;
};

// Checks I1-I4 over the events of every session; empty when all hold.
std::vector<Violation> check_invariants(const std::vector<std::vector<SessionEvent>>& logs, const StoredDigest& stored,
                                        CheckOptions options = {});

// The stored digests of `actor`'s snapshots in the directory bucket at
// `root`, for owner epochs 1 to `max_epoch`.
StoredDigest directory_digests(const std::string& root, const actor::ActorKey& actor, std::uint64_t max_epoch);

// Reads every log file, then checks; a log that cannot be read or parsed is
// one violation.
std::vector<Violation> check_files(const std::vector<std::string>& log_paths, const std::string& bucket_root,
                                   const actor::ActorKey& actor, CheckOptions options = {});

}  // namespace ostrel::testing
