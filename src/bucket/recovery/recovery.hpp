// Recovery checkpoints and the dependency-chain walk that rebuilds an
// actor's complete SQLite history from its newest snapshot.
//
// A snapshot holds only its own commit's TXF files and names its parent by
// reference; the walk reads parents one at a time, newest to oldest,
// verifying each against the digest its child recorded, until a snapshot
// without a parent or one with a recovery checkpoint ("<key>.checkpoint", a
// self-contained history up to that snapshot) ends it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "payload/spool.hpp"
#include "state_log.hpp"
#include "storage/stream.hpp"

namespace ostrel::bucket {

namespace asio = boost::asio;

// The verified, self-contained history of one snapshot.
struct RestoredHistory {
  state_log::SqliteSnapshot sqlite;      // files oldest first, no parent, txid of the newest snapshot
  std::uint64_t checkpoint_version = 0;  // state version where the walk ended
  std::uint64_t parents = 0;             // parent snapshots read and verified
  bool checkpoint = false;               // a recovery checkpoint ended the walk
};

// The recovery checkpoint record, written {"source":...,"sqlite":...}.
struct Checkpoint {
  storage::SnapshotRef source;
  state_log::SqliteSnapshot sqlite;

  // Decodes and checks a checkpoint against the snapshot it must stand for:
  // a reader error unchanged, "checkpoint source mismatch", a chain-rule
  // error, "checkpoint transaction mismatch". Returns its SQLite history.
  static Result<state_log::SqliteSnapshot> decode(const payload::Bytes& bytes,
                                                  const storage::SnapshotRef& expected,
                                                  std::uint64_t expected_txid);
  Result<payload::Bytes> encode() const;
};

bool read_json(json::Decoder& d, Checkpoint& out);
void write_json(json::Writer& w, const Checkpoint& checkpoint);

// The key of the recovery checkpoint of a snapshot key.
inline std::string checkpoint_key(std::string_view snapshot_key) { return std::string(snapshot_key) + ".checkpoint"; }

// Where the chain walk reads dependencies and checkpoints.
class SnapshotHistory {
 public:
  virtual ~SnapshotHistory() = default;
  // A dependency's bytes; one that does not exist is an error.
  virtual asio::awaitable<Result<payload::Bytes>> read(std::string key) const = 0;
  // The recovery checkpoint recorded for a snapshot, or none.
  virtual asio::awaitable<Result<std::optional<payload::Bytes>>> checkpoint(std::string key) const = 0;
};

// Walks from the snapshot `bytes` stored under `key` back to its first
// snapshot or the newest checkpoint; nothing partial on failure.
// REQUIRES: `history` outlives the walk.
asio::awaitable<Result<RestoredHistory>> verify_chain(const SnapshotHistory& history, std::string key,
                                                      payload::Bytes bytes);

}  // namespace ostrel::bucket
