// Actor directories under the bucket's object root: building them from
// actor keys and parsing them back.
//
// Every actor's objects live under "ostrel/v3/" in a directory named by its
// actor segment: "<shard>/<project>/<name>/<id>", where the shard is the
// first byte of the SHA-256 of the actor's storage key in two lower-case
// hexadecimal digits and each key part is written in base64url without "=".
// For project demo, actor counter, ID a1 the segment is
// "ec/ZGVtbw/Y291bnRlcg/YTE".
//
// All functions are pure.
#pragma once

#include <string>
#include <string_view>

#include "actor/protocol.hpp"
#include "core/error.hpp"

namespace ostrel::storage_paths {

inline constexpr std::string_view kRoot = "ostrel/v3/";

// The actor segment; the key is not validated.
std::string actor_segment(const actor::ActorKey& key);

// Parses "object.v4.<project>:<name>:<id>": "invalid actor key" without the
// prefix, "invalid actor identity" unless exactly three parts, then the key
// rules.
Result<actor::ActorKey> actor_from_key(std::string_view storage_key);

// "ostrel/v3/owners/<segment>.json" of a storage key (errors of
// actor_from_key).
Result<std::string> owner(std::string_view storage_key);

// Whether `object` is an ownership record of an actor of `project_id`.
// Only the root, "owners/" and the project part are examined.
bool owner_in_project(std::string_view object, std::string_view project_id);

// "ostrel/v3/snapshots/<segment>/" of a valid key.
Result<std::string> snapshots(const actor::ActorKey& key);

// Strict base64url without "=", then the bytes as UTF-8.
Result<std::string> decode_part(std::string_view part);

// The actor of a snapshot object name "ostrel/v3/snapshots/<segment>/<x>/<y>"
// ("invalid snapshot root", "invalid snapshot path", decoding errors, the key
// rules, "snapshot shard mismatch"). The last two parts are not examined.
Result<actor::ActorKey> actor_from_snapshot(std::string_view object);

}  // namespace ostrel::storage_paths
