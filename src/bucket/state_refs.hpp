// The state records that snapshot restores read: TXF file records, SQLite
// snapshots, state snapshots, snapshot references and state streams, with
// their JSON forms and checks, and the snapshot-key layout they need.
//
// Only what the snapshot store and the recovery chain walk use is here; the
// state-records module will own these records when it lands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actor/protocol.hpp"
#include "core/error.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "payload/spool.hpp"

namespace ostrel::bucket {

// One TXF file of a commit; `data` is the file as standard base64 text.
struct TxfFile {
  std::uint8_t level = 0;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  payload::Bytes data;

  // "invalid TXF level", "invalid TXF transaction range", "invalid TXF
  // snapshot", a base64 error, "empty TXF file".
  Status validate() const;
};

struct StateStream;
struct StateSnapshot;

// A stored snapshot, pinned by the digest of its bytes.
struct SnapshotRef {
  std::string object;
  std::uint64_t state_version = 0;
  std::string request_id;
  std::string digest;  // base64url (no padding) SHA-256 of the stored bytes

  static SnapshotRef make(std::string object, const StateSnapshot& snapshot, const payload::Bytes& bytes);
  // "snapshot checksum mismatch" unless `bytes` has this digest.
  Status verify(const payload::Bytes& bytes) const;
  friend bool operator==(const SnapshotRef&, const SnapshotRef&) = default;
};

struct SqliteSnapshot {
  std::uint64_t txid = 0;
  std::optional<SnapshotRef> parent;
  std::vector<TxfFile> files;

  // The chain rules, first violation wins, against the carrying state's version.
  Status validate(std::uint64_t state_version) const;
};

struct StateAttribution {
  std::string operation;
  std::optional<std::string> connection_id;
  std::uint64_t committed_at_ms = 0;
  bool interleaved = false;
};

struct StateSnapshot {
  std::optional<StateAttribution> attribution;
  std::uint64_t state_version = 0;
  std::uint64_t owner_epoch = 0;
  std::string request_id;
  SqliteSnapshot sqlite;
  std::string result = "null";  // the result value as JSON text

  Status validate() const;
  // Decodes (context "decode actor SQLite commit" on a reader error) and validates.
  static Result<StateSnapshot> decode(const payload::Bytes& bytes);
  // Validates, then writes the compact JSON form.
  Result<payload::Bytes> encode() const;
  // A snapshot stored under `object` may only name a parent of the same
  // actor: "SQLite dependency belongs to another actor".
  Status validate_object(std::string_view object) const;
};

// The writing context of one owner of an actor.
struct StateStream {
  std::string session;
  std::string prefix;
  std::uint64_t owner_epoch = 0;
  std::uint64_t base_version = 0;
};

bool read_json(json::Decoder& d, TxfFile& out);
void write_json(json::Writer& w, const TxfFile& file);
bool read_json(json::Decoder& d, SnapshotRef& out);
void write_json(json::Writer& w, const SnapshotRef& ref);
bool read_json(json::Decoder& d, SqliteSnapshot& out);
void write_json(json::Writer& w, const SqliteSnapshot& snapshot);
bool read_json(json::Decoder& d, StateAttribution& out);
void write_json(json::Writer& w, const StateAttribution& attribution);
bool read_json(json::Decoder& d, StateSnapshot& out);
void write_json(json::Writer& w, const StateSnapshot& snapshot);
bool read_json(json::Decoder& d, StateStream& out);
void write_json(json::Writer& w, const StateStream& stream);

// base64url without padding of the SHA-256 of `bytes` (43 characters).
std::string sha256_base64url(std::string_view bytes);

namespace storage_paths {

// shard "/" b64url(project) "/" b64url(name) "/" b64url(id); not validated.
std::string actor_segment(const actor::ActorKey& key);
// "ostrel/v3/snapshots/" + segment + "/", after validating the key.
Result<std::string> snapshots(const actor::ActorKey& key);
// The actor of a snapshot object name: "invalid snapshot root", "invalid
// snapshot path", a decoding error, the key's own error, "snapshot shard mismatch".
Result<actor::ActorKey> actor_from_snapshot(std::string_view object);

}  // namespace storage_paths

}  // namespace ostrel::bucket
