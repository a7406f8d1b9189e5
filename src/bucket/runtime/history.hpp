// An actor's persisted states as operators look at them, without activating
// the actor: pages of history records and the fields of one state version.
//
// The history of an actor is the list of its snapshot objects, highest
// position (owner epoch, then state version) first, keeping for each state
// version only the snapshot of the highest owner epoch. Each entry's record
// (`StateRecord`) is read from its metadata cache object, the snapshot's
// object name followed by ".metadata", or else from the snapshot itself,
// after which the cache object is created. A cache object that exists is
// trusted as it is.
//
// `StateRecord` JSON, written compact in this order:
//   {"stateVersion":3,"ownerEpoch":7,"requestId":"r-3","attribution":{...}|null}
// Read as an object (members in any order, undeclared ones skipped,
// "attribution" missing or null meaning none) or as an array of the four
// values in that order.
//
// `StateInspection` JSON (what the observe API shows): one object with its
// members in ascending key order,
//   {"attribution":...,"ownerEpoch":7,"requestId":"r-3","state":{...},"stateVersion":3}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "actor/protocol.hpp"
#include "core/error.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "state_log.hpp"

namespace ostrel::bucket::runtime {

// The history record of one snapshot: who wrote which state version, for
// which request. The snapshot's SQLite part and result are not kept.
struct StateRecord {
  std::uint64_t state_version = 0;
  std::uint64_t owner_epoch = 0;
  std::string request_id;
  std::optional<state_log::StateAttribution> attribution;

  friend bool operator==(const StateRecord&, const StateRecord&) = default;
};

bool read_json(json::Decoder& d, StateRecord& out);
void write_json(json::Writer& w, const StateRecord& record);

// One page of an actor's history: records in history order, and the
// `before` of the next page when more entries follow.
struct ActorStateHistory {
  std::vector<StateRecord> records;
  std::optional<std::uint64_t> next_before;

  friend bool operator==(const ActorStateHistory&, const ActorStateHistory&) = default;
};

// One state version with the actor's field values (a JSON object as text).
struct StateInspection {
  StateRecord record;
  std::string state;

  friend bool operator==(const StateInspection&, const StateInspection&) = default;
};

// The JSON value of an inspection, members in ascending key order.
void write_json(json::Writer& w, const StateInspection& inspection);
std::string to_json(const StateInspection& inspection);

namespace history {
// The record of a decoded snapshot.
StateRecord record(const state_log::StateSnapshot& snapshot);
}  // namespace history

class ActorStateReader {
 public:
  virtual ~ActorStateReader() = default;

  // The fields of the snapshot of `version` (of its highest owner epoch), or
  // of the newest snapshot without a version; none when there is no such
  // snapshot. The state is rebuilt in a private temporary directory, which is
  // gone again when the call ends, however it ends.
  virtual boost::asio::awaitable<Result<std::optional<StateInspection>>> inspect_state(
      actor::ActorKey actor, std::optional<std::uint64_t> version) = 0;
  // Up to `limit` records of state versions below `before` (all without
  // it), newest first. The numbers are not validated; a limit of 0 gives an
  // empty page.
  virtual boost::asio::awaitable<Result<ActorStateHistory>> state_history(actor::ActorKey actor,
                                                                          std::optional<std::uint64_t> before,
                                                                          std::uint64_t limit) = 0;
};

}  // namespace ostrel::bucket::runtime
