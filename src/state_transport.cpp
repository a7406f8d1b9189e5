/*
 * Plans where a snapshot is written, reads the owner epoch and version back out of an object name,
 * and orders references by that position. snapshot_position() is the shared step:
 * decode_snapshot() compares its result with the snapshot's contents, and advance() compares the
 * positions of two references.
 */
#include "state_transport.hpp"

#include "bucket/snapshots/snapshot_store.hpp"
#include "core/hex.hpp"
#include "state_log.hpp"

namespace ostrel::state_transport {

Result<StateWriteTicket> write_plan(storage::StateStream stream, std::uint64_t version) {
  if (version == 0) return fail("state version must be positive", ErrorKind::invalid_input);
  // Reads the prefix, so it has to run before stream is moved into the ticket.
  std::string object = stream.prefix + std::to_string(version) + ".json";
  return StateWriteTicket{std::move(stream), std::move(object), version};
}

std::optional<SnapshotPosition> snapshot_position(std::string_view object) {
  const std::size_t last_slash = object.rfind('/');
  if (last_slash == std::string_view::npos || last_slash == 0) return std::nullopt;
  // The version part follows the same rule as the snapshot store's keys.
  const std::optional<std::uint64_t> version = bucket::version(object.substr(last_slash + 1));
  if (!version) return std::nullopt;
  const std::string_view rest = object.substr(0, last_slash);
  const std::size_t epoch_slash = rest.rfind('/');
  // Only the last two path parts count: "a/1f/3.json" gives epoch 31 and version 3. Without an
  // earlier slash, as in "1f/3.json", all of rest is the epoch.
  const std::string_view epoch_text = epoch_slash == std::string_view::npos ? rest : rest.substr(epoch_slash + 1);
  const std::optional<std::uint64_t> epoch = parse_hex_u64(epoch_text);
  if (!epoch) return std::nullopt;
  return SnapshotPosition{*epoch, *version};
}

Result<DecodedSnapshot> decode_snapshot(std::string object, payload::Bytes bytes) {
  const state_log::StateSnapshot snapshot = TRY(state_log::StateSnapshot::decode(bytes));
  const std::optional<SnapshotPosition> position = snapshot_position(object);
  if (!position || position->owner_epoch != snapshot.owner_epoch ||
      position->state_version != snapshot.state_version) {
    return fail("snapshot identity does not match its object", ErrorKind::invalid_data);
  }
  // Needs the bytes, so it comes before they are moved into the result.
  storage::SnapshotRef ref = state_log::reference(std::move(object), snapshot, bytes);
  return DecodedSnapshot{std::move(ref), std::move(bytes)};
}

Status advance(std::optional<storage::SnapshotRef>& head, const std::optional<storage::SnapshotRef>& candidate) {
  if (!candidate) return {};
  if (!head) {
    head = candidate;
    return {};
  }
  const std::optional<SnapshotPosition> at = snapshot_position(head->object);
  const std::optional<SnapshotPosition> to = snapshot_position(candidate->object);
  if (at == to) {  // one position, or neither has one
    if (*head != *candidate) return fail("conflicting snapshot witnesses", ErrorKind::conflict);
    return {};
  }
  // At most one side lacks a position here. The epoch outranks the version, so (4, 1) replaces (3,
  // 9). Dropping a candidate still returns success.
  if (to && (!at || *to > *at)) head = candidate;
  return {};
}

}  // namespace ostrel::state_transport
