// Where an owner's next snapshot goes and how stored snapshots are ordered.
//
// A snapshot object is named "<snapshot directory of the actor><nonce>/<state
// version>.json", the nonce being the owner epoch in 32 hexadecimal digits.
// Its position, read back from that name, is (owner epoch, state version),
// ordered epoch first. An acknowledged head only moves to a strictly later
// position; two different references at one position are refused.
//
// `StateWriteTicket` is the write plan of one snapshot: the owner's state
// stream, the object to write and its state version. The host's commit
// pipeline carries it to the storage runtime, which checks it before and
// after the write; this header is light so that both sides include it.
//
// All functions are pure and thread-safe; callers guard the head they advance.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "payload/spool.hpp"
#include "storage/stream.hpp"

namespace ostrel::state_transport {

// Permission to store one state version of a stream.
struct StateWriteTicket {
  storage::StateStream stream;
  std::string object;  // "<stream prefix><version>.json"
  std::uint64_t version = 0;
  friend bool operator==(const StateWriteTicket&, const StateWriteTicket&) = default;
};

// The plan for `version` in `stream`: "state version must be positive" for 0.
Result<StateWriteTicket> write_plan(storage::StateStream stream, std::uint64_t version);

struct SnapshotPosition {
  std::uint64_t owner_epoch = 0;
  std::uint64_t state_version = 0;
  friend auto operator<=>(const SnapshotPosition&, const SnapshotPosition&) = default;
};

// The position of "<...>/<epoch in hex>/<version in decimal>.json": each
// number may carry a leading '+', must fit in 64 bits, and the hexadecimal
// digits may be of either case (leading zeros allowed). Any other shape
// (no '/', an empty part, another character, an upper-case ".JSON") has none.
std::optional<SnapshotPosition> snapshot_position(std::string_view object);

// A stored snapshot: its reference and its bytes.
struct DecodedSnapshot {
  storage::SnapshotRef ref;
  payload::Bytes bytes;
};

// Decodes `bytes` stored under `object` (decoder errors unchanged) and checks
// that the name's position is the snapshot's own owner epoch and state
// version ("snapshot identity does not match its object").
Result<DecodedSnapshot> decode_snapshot(std::string object, payload::Bytes bytes);

// Moves `head` to `candidate` when the candidate's position is strictly later
// (or the head has none, or there is no head yet). No candidate: nothing
// changes. Two references at one position, or two without a position, must be
// identical; otherwise "conflicting snapshot witnesses" and `head` is left as
// it was. An earlier or equal candidate is dropped.
Status advance(std::optional<storage::SnapshotRef>& head, const std::optional<storage::SnapshotRef>& candidate);

}  // namespace ostrel::state_transport
