// State snapshots: the persistent record of one committed actor state.
//
// Written form, one compact object with the keys in this order:
//   {"attribution":{"operation":"increment","connectionId":null,
//                   "committedAtMs":1700000000000,"interleaved":false},
//    "stateVersion":3,"ownerEpoch":7,"requestId":"r-3",
//    "sqlite":{"txid":12,"parent":{...SnapshotRef...},"files":[{...TxfFile...}]},
//    "result":...}
// "attribution" and "parent" are left out when absent; "connectionId" is
// written as null when absent. Readers take the keys in any order, skip
// undeclared ones and read null optional keys as absent. Decoding the bytes
// that encode() wrote and encoding again gives the same bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "payload/spool.hpp"
#include "storage/stream.hpp"
#include "walship/storage.hpp"

namespace ostrel::state_log {

struct StateAttribution {
  std::string operation;
  std::optional<std::string> connection_id;
  std::uint64_t committed_at_ms = 0;
  bool interleaved = false;

  // The four keys as a JSON object ("connectionId" null when absent).
  nlohmann::json to_json() const;

  friend bool operator==(const StateAttribution&, const StateAttribution&) = default;
};

bool read_json(json::Decoder& d, StateAttribution& out);
void write_json(json::Writer& w, const StateAttribution& attribution);

struct SqliteSnapshot {
  std::uint64_t txid = 0;
  std::optional<storage::SnapshotRef> parent;
  std::vector<walship::TxfFile> files;

  // The chain rules for a state of `state_version`: "SQLite transaction must
  // be positive", "SQLite commit has no replication files", "SQLite
  // dependency mismatch", "SQLite dependency must precede its commit", the
  // files' own validation, "SQLite transaction gap", "SQLite transaction
  // overflow", "SQLite transaction mismatch".
  Status validate(std::uint64_t state_version) const;
};

bool read_json(json::Decoder& d, SqliteSnapshot& out);
void write_json(json::Writer& w, const SqliteSnapshot& sqlite);

struct StateSnapshot {
  std::optional<StateAttribution> attribution;  // set by the commit pipeline
  std::uint64_t state_version = 0;
  std::uint64_t owner_epoch = 0;
  std::string request_id;
  SqliteSnapshot sqlite;
  nlohmann::json result;

  // Builds and validates a snapshot (attribution absent).
  static Result<StateSnapshot> make(std::uint64_t state_version, std::uint64_t owner_epoch, std::string request_id,
                                    SqliteSnapshot sqlite, nlohmann::json result);

  // Validates, then writes the compact form into a spool; the TXF data goes
  // straight from the files' shared bytes into the spool.
  Result<payload::Bytes> encode() const;
  // Parses (errors under "decode actor SQLite commit"), then validates.
  static Result<StateSnapshot> decode(std::string_view bytes);
  static Result<StateSnapshot> decode(const payload::Bytes& bytes) { return decode(bytes.view()); }

  // "actor state version must be positive", "owner epoch must be positive",
  // "actor state request ID is invalid" (1 to 255 bytes), then the chain.
  Status validate() const;
  // With a parent, the object name and the parent's must name the same
  // actor ("SQLite dependency belongs to another actor", or their parsing
  // errors). Without one, any name passes.
  Status validate_object(std::string_view object) const;
};

bool read_json(json::Decoder& d, StateSnapshot& out);
void write_json(json::Writer& w, const StateSnapshot& snapshot);

// The reference to `snapshot` stored as `bytes` (its exact encoding) under
// `object`. Cannot fail.
storage::SnapshotRef reference(std::string object, const StateSnapshot& snapshot, std::string_view bytes);
inline storage::SnapshotRef reference(std::string object, const StateSnapshot& snapshot, const payload::Bytes& bytes) {
  return reference(std::move(object), snapshot, bytes.view());
}

// Accepts the encoded bytes of one snapshot into `stream`: decodes them
// (errors unchanged), names the object "<prefix><stateVersion>.json",
// checks the parent with validate_object, then requires the stream's owner
// epoch and a state version above its base ("snapshot belongs to another
// stream").
Result<storage::SnapshotRef> accept(const storage::StateStream& stream, const payload::Bytes& bytes);
// The same for a snapshot already decoded from `bytes`, for callers that
// also need its contents.
Result<storage::SnapshotRef> accept(const storage::StateStream& stream, const StateSnapshot& decoded,
                                    const payload::Bytes& bytes);

}  // namespace ostrel::state_log
