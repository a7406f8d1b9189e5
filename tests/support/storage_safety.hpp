// The event logs of storage harness sessions and the checker of the safety
// invariants over them and the bucket.
//
// Two promises hold through crashes, lost leases, bucket failures and clock
// trouble: no acknowledged state is lost, and no two hosts write one actor at
// once. The scenarios of tests/host/faults/ run harness sessions
// (support/storage_harness.cpp: the production storage, persistence and lease
// maintenance) as real processes on a shared bucket; this checker proves the
// promises from their logs and what the bucket holds.
//
// Each harness session appends one JSON object a line to its own log:
//   {"session", "epoch", "event", "version", "wall_ms", "mono_ns"[, "digest"][, "key"]}
// with event "registered" (version: the acknowledged version it acquired),
// "acked" (version and digest of the snapshot its caller was answered for,
// and in Rapid mode its key),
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
//
// In Rapid mode the checker also reads the processes' own logs and the
// stored objects of the fakes (the two zonal buckets and the archive
// bucket):
//   R1  nothing acknowledged is lost: every acknowledged version is at most
//       the version the next owner acquired (or, after the last session,
//       the version finally recovered), and the snapshot read back under
//       its key has the acknowledged digest;
//   R2  both zones acknowledge: an acknowledged record found in a segment
//       that is not replicated lies at the same offset with the same bytes
//       in both zonal objects (replicas damaged on purpose excepted), and
//       every acknowledged record of a replicated segment lies in the
//       archive;
//   R3  no silent divergence: no "conflicting ..." error, no "divergent log
//       replicas" and no "incomplete replicated segment" in any process
//       log; where a replica was damaged on purpose, "divergent log
//       replicas" or "corrupt log record" (a damaged frame fails its
//       digest) must appear instead: the activation refused to choose;
//   R4  clean end (after a clean finish and one sweep): no zonal object of
//       the actor remains, and every manifest of the actor has "closed",
//       "replicated" with the same bytes, and "cleaned".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "actor/protocol.hpp"
#include "core/error.hpp"
#include "support/fake_control.hpp"

namespace ostrel::testing {

struct SessionEvent {
  std::string session;
  std::uint64_t epoch = 0;
  std::string event;
  std::uint64_t version = 0;
  std::uint64_t wall_ms = 0;
  std::int64_t mono_ns = 0;
  std::string digest;  // acked lines only
  std::string key;     // acked lines of Rapid sessions: the snapshot's key
  std::string origin;  // "<log name>:<line>"
  std::string text;    // the line as written

  // The line's JSON text (without the newline).
  std::string encode() const;
};

// How a log may end. A writer killed (SIGKILL) in the middle of a line's
// write leaves that line cut short, at a page boundary of the file, say.
enum class LogEnd {
  complete,     // every line ends with its newline
  may_be_torn,  // the last line may lack its newline (a killed writer's)
};

// Reads one log's lines; `name` goes into each event's origin. A line that
// does not parse fails the whole log, with its origin in the message, and so
// does a last line without its newline, except in a log that `may_be_torn`:
// there a last line that is whole counts, and one that is only the start of
// a line as the writer writes them ("{\"session\":..." cut short) is left
// out. Nothing else is excused.
Result<std::vector<SessionEvent>> parse_session_log(std::string_view text, const std::string& name,
                                                    LogEnd end = LogEnd::complete);

// The digest of an encoded snapshot: the hash of what a writer chose (its
// request ID, version, transaction ID and result), not of the owner epoch,
// so a snapshot carried over by a recovery keeps its digest.
Result<std::string> snapshot_digest(std::string_view bytes);

// The digest of the snapshot stored at `version` under the highest owner
// epoch that stored it; none when no epoch did.
using StoredDigest = std::function<std::optional<std::string>(std::uint64_t version)>;

struct Violation {
  std::string invariant;  // "I1" .. "I4", "R1" .. "R4"
  std::string message;
  std::vector<std::string> lines;  // the offending lines, with their origins

  std::string to_string() const;
};

struct CheckOptions {
  // How much later than the next registration an acknowledgement may be
  // before I2 counts it (clocks offset between hosts), in nanoseconds.
  std::int64_t overlap_allowance_ns = 0;
  // Rapid persistence: a successor's activation takes the zonal objects
  // over, so a stopped owner may still report, once continued, a version
  // whose appends both zones persisted before the takeover. I2 then counts
  // a later acknowledgement only when it is above the version the
  // registration recovered (a write the successor never saw); R1 checks
  // that the recovered version carries the acknowledged bytes.
  bool late_acks_of_recovered_versions = false;
};

// Checks I1-I4 over the events of every session; empty when all hold.
std::vector<Violation> check_invariants(const std::vector<std::vector<SessionEvent>>& logs, const StoredDigest& stored,
                                        CheckOptions options = {});

// The stored digests of `actor`'s snapshots in the directory bucket at
// `root`, for owner epochs 1 to `max_epoch`.
StoredDigest directory_digests(const std::string& root, const actor::ActorKey& actor, std::uint64_t max_epoch);

// Reads every log file, then checks; a log that cannot be read or parsed is
// one violation. `killed` names the logs of killed writers (see LogEnd).
std::vector<Violation> check_files(const std::vector<std::string>& log_paths, const std::string& bucket_root,
                                   const actor::ActorKey& actor, CheckOptions options = {},
                                   const std::set<std::string>& killed = {});

// The seed of a randomized scenario: OSTREL_SAFETY_SEED when set (to replay
// a failure), else a fresh one; printed either way.
std::uint64_t scenario_seed();
// Rounds of a scenario: OSTREL_SAFETY_ROUNDS for a soak run, else `ci`.
int scenario_rounds(int ci);

// What R1-R4 read beside the session logs.
struct RapidState {
  // The zonal buckets' objects, by bucket resource name
  // ("projects/_/buckets/<name>"), as fake_storage_grpc dumps them.
  FakeObjects zonal;
  // The archive bucket's objects by name.
  std::map<std::string, std::string> archive;
};

// One process's log (its standard error and output), checked by R3.
struct ProcessLog {
  std::string name;
  std::string text;
};

// Reads a snapshot back by key through a fresh store; none when it has no
// such snapshot.
using FetchSnapshot = std::function<Result<std::optional<std::string>>(const std::string& key)>;

struct RapidCheckOptions {
  actor::ActorKey actor;
  // The version the last recovery returned, for acknowledgements that no
  // later registration followed; none skips that half of R1.
  std::optional<std::uint64_t> final_recovered;
  // Zonal replicas damaged on purpose, as "<bucket resource>/<object>".
  std::set<std::string> damaged;
  // R4 applies: the last session finished cleanly and one sweep ran.
  bool clean_end = false;
};

// Checks R1-R4; empty when all hold.
std::vector<Violation> check_rapid(const std::vector<std::vector<SessionEvent>>& logs, const RapidState& state,
                                   const std::vector<ProcessLog>& process_logs, const FetchSnapshot& fetch,
                                   const RapidCheckOptions& options);

// Reads session logs from files (a file that cannot be read or parsed is an
// error); the paths in `killed` are logs of killed writers (see LogEnd).
Result<std::vector<std::vector<SessionEvent>>> read_session_logs(const std::vector<std::string>& log_paths,
                                                                   const std::set<std::string>& killed = {});

}  // namespace ostrel::testing
