// Flat object names of the append log.
//
// Snapshot keys are hierarchical ("ostrel/v3/snapshots/<shard>/<project>/
// <name>/<id>/<rest>"); the append log keeps its objects under flat names
// without '/':
//
//   "ostrel-v3-snapshots-" + D + "~" + rest with every '/' as '~'
//
// where D is the SHA-256 of the four actor segments joined by '/', in
// base64url without padding (43 characters). Every flat name of one actor
// therefore begins with the same "ostrel-v3-snapshots-" + D + "~", and a
// listing by that prefix never reaches another actor. The actor's log
// segments live under its log prefix "ostrel-v3-logs-" + D + "~".
#pragma once

#include <string>
#include <string_view>

#include "actor/protocol.hpp"
#include "core/error.hpp"

namespace ostrel::bucket::rapid {

inline constexpr std::string_view kSnapshotNamePrefix = "ostrel-v3-snapshots-";
inline constexpr std::string_view kLogPrefix = "ostrel-v3-logs-";

// The flat name of a snapshot key or key prefix: "invalid snapshot root"
// outside "ostrel/v3/snapshots/", "invalid snapshot actor prefix" without
// four non-empty actor segments each followed by '/'.
Result<std::string> object_name(std::string_view key);

// A flat snapshot name with its first "snapshots-" turned into "logs-".
std::string log_name(std::string flat_name);

// The log prefix of an actor: the flat name of its snapshot prefix as a log
// name. Errors of the key rules and of object_name.
Result<std::string> log_prefix(const actor::ActorKey& actor);

}  // namespace ostrel::bucket::rapid
