// The ownership record of an actor and the hint that carries a copy of it.
//
// Every actor has one `Ownership` record, the whole content of its owner
// object "ostrel/v3/owners/<actor segment>.json". It names the host session
// that may write the actor's state (its lease), the owner epoch, the
// persistence backend, the region, the acknowledged snapshot the state
// continues from (`base`) and the owner's activation inventory. Writers
// replace it only by compare-and-swap on the object's generation.
//
// Written form: one compact object, all nine members, always in this order:
//   {"persistence":{"type":"local"},"sealed":false,
//    "inventory":{"resident":null,"waiting":null},
//    "lease":{"id":..,"session_id":..,"route":..,"expires_at_ms":..},
//    "mutation":"<uuid v4>","actor":{"project_id":..,"actor_name":..,"actor_id":..},
//    "epoch":1,"region":"..","base":null}
// Reading takes the members in any order and drops undeclared ones (the
// actor key inside still refuses them); "sealed" defaults to false and
// "base" to none; the array form holds the nine values in order. Every
// reading error ends with " at line L column C".
//
// `OwnershipHint` is a record together with the object generation it was
// read at; the control plane hands it to a host it provisions
// (OSTREL_OWNER_HINT): {"generation":<signed 64-bit>,"record":{...}}.
//
// Records and hints are plain values; nothing here takes a lock or touches
// anything but its own output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "actor/protocol.hpp"
#include "bucket/persistence.hpp"
#include "core/error.hpp"
#include "host_leases/records.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "payload/spool.hpp"
#include "placement/placement.hpp"
#include "storage/stream.hpp"

namespace ostrel::bucket::runtime {

using placement::ObjectPlacement;

struct Ownership {
  PersistenceConfig persistence;
  bool sealed = false;  // written by an orderly release that had the drain outcome
  host_leases::ActivationInventory inventory;
  host_leases::HostLease lease;  // expires_at_ms 0: released
  std::string mutation;          // a fresh UUID v4 per write
  actor::ActorKey actor;
  std::uint64_t epoch = 0;  // the owner epoch
  std::string region;
  std::optional<storage::SnapshotRef> base;  // the acknowledged snapshot

  // The owner's state stream: the lease's session, the snapshot directory of
  // this epoch ("<snapshots of the actor><32 hex digits>/"), the epoch, and
  // the base's state version (0 without one). Errors of snapshot_object_name.
  Result<storage::StateStream> stream() const;
  // The placement view: the lease, the storage key, the holder, the region,
  // the epoch and the base's object, request ID and version. Never fails.
  ObjectPlacement placement() const;

  friend bool operator==(const Ownership&, const Ownership&) = default;
};

struct OwnershipHint {
  std::int64_t generation = 0;  // as the bucket reported it
  Ownership record;
  friend bool operator==(const OwnershipHint&, const OwnershipHint&) = default;
};

// The owner object's name for a storage key ("object.v4.<p>:<n>:<i>");
// the errors of storage_paths::owner.
Result<std::string> ownership_key(std::string_view storage_key);

bool read_json(json::Decoder& d, Ownership& out);
void write_json(json::Writer& w, const Ownership& record);
bool read_json(json::Decoder& d, OwnershipHint& out);
void write_json(json::Writer& w, const OwnershipHint& hint);

// The record's JSON text in a finished spool; the spool's error unchanged.
Result<payload::Bytes> encode_ownership(const Ownership& record);
// A whole owner object's content; the JSON reader's error unchanged.
Result<Ownership> decode_ownership(std::string_view text);
inline Result<Ownership> decode_ownership(const payload::Bytes& bytes) { return decode_ownership(bytes.view()); }

// The hint's JSON text, and back.
std::string to_json(const OwnershipHint& hint);
Result<OwnershipHint> ownership_hint_from_json(std::string_view text);

}  // namespace ostrel::bucket::runtime
