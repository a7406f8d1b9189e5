/*
 * Turns the newest snapshot's bytes into one self-contained SQLite history. While the current
 * snapshot has a parent, the walk first looks for a checkpoint covering it; without one it keeps
 * that snapshot's files and moves to the verified parent. The files gather newest first and are
 * turned round at the end. Checkpoint::decode ties a checkpoint to the snapshot reached, by source
 * reference and transaction number, before its files join the chain.
 */
#include "bucket/recovery/recovery.hpp"

#include <limits>
#include <vector>

#include "json/record.hpp"

namespace ostrel::bucket {

using state_log::SqliteSnapshot;
using state_log::StateSnapshot;
using storage::SnapshotRef;
using walship::TxfFile;

namespace {

const json::Record<Checkpoint>& checkpoint_json() {
  static const auto record = json::Record<Checkpoint>("Checkpoint")
                                 .field("source", &Checkpoint::source)
                                 .field("sqlite", &Checkpoint::sqlite)
                                 .ignore_unknown();
  return record;
}

}  // namespace

bool read_json(json::Decoder& d, Checkpoint& out) { return checkpoint_json().read(d, out); }
void write_json(json::Writer& w, const Checkpoint& checkpoint) { checkpoint_json().write(w, checkpoint); }

Result<SqliteSnapshot> Checkpoint::decode(const payload::Bytes& bytes, const SnapshotRef& expected,
                                          std::uint64_t expected_txid) {
  Checkpoint record = TRY(json::read<Checkpoint>(bytes.view()));
  if (record.source != expected) return fail("checkpoint source mismatch", ErrorKind::invalid_data);
  TRY(record.sqlite.validate(record.source.state_version));
  // A checkpoint has to stand alone, so one that still names a parent is refused even when its
  // transaction number matches.
  if (record.sqlite.parent || record.sqlite.txid != expected_txid) {
    return fail("checkpoint transaction mismatch", ErrorKind::invalid_data);
  }
  return std::move(record.sqlite);
}

Result<payload::Bytes> Checkpoint::encode() const { return payload::Spool::from_json(*this); }

asio::awaitable<Result<RestoredHistory>> verify_chain(const SnapshotHistory& history, std::string key,
                                                      payload::Bytes bytes) {
  CO_TRY(StateSnapshot current, StateSnapshot::decode(bytes));
  CO_TRY_VOID(current.validate_object(key));
  const std::uint64_t head_txid = current.sqlite.txid;
  SnapshotRef reference = state_log::reference(std::move(key), current, bytes);
  std::vector<std::vector<TxfFile>> collected;
  RestoredHistory restored;
  for (;;) {
    // A snapshot without a parent is already complete, so no checkpoint is looked up for it.
    if (current.sqlite.parent) {
      CO_TRY(std::optional<payload::Bytes> checkpoint, co_await history.checkpoint(reference.object));
      if (checkpoint) {
        CO_TRY_CTX(SqliteSnapshot compacted, "validate checkpoint for " + reference.object,
                   Checkpoint::decode(*checkpoint, reference, current.sqlite.txid));
        // These files already cover the current snapshot too; adding its own files as well would
        // duplicate them.
        collected.push_back(std::move(compacted.files));
        restored.checkpoint = true;
        break;
      }
    }
    const std::uint64_t first = current.sqlite.files.front().first;
    collected.push_back(std::move(current.sqlite.files));
    if (!current.sqlite.parent) break;
    SnapshotRef parent = std::move(*current.sqlite.parent);
    CO_TRY_CTX(payload::Bytes parent_bytes, "read SQLite dependency " + parent.object,
               co_await history.read(parent.object));
    if (Status verified = parent.verify(parent_bytes); !verified) {
      co_return fail(std::move(verified).error().context("verify SQLite dependency " + parent.object));
    }
    CO_TRY(StateSnapshot decoded, StateSnapshot::decode(parent_bytes));
    CO_TRY_VOID(decoded.validate_object(parent.object));
    if (decoded.state_version != parent.state_version || decoded.request_id != parent.request_id) {
      co_return fail("SQLite dependency identity mismatch", ErrorKind::invalid_data);
    }
    // Transactions must join without a gap: if the child starts at 8, the parent must end at 7.
    // The maximum is ruled out first because adding 1 would wrap to 0.
    if (decoded.sqlite.txid == std::numeric_limits<std::uint64_t>::max() || decoded.sqlite.txid + 1 != first) {
      co_return fail("SQLite dependency transaction gap", ErrorKind::invalid_data);
    }
    current = std::move(decoded);
    reference = std::move(parent);
    ++restored.parents;
  }
  // With files 9, then 7-8, then a checkpoint's 1-6 collected, the reversed walk gives 1-6, 7-8,
  // 9; the order inside each group is kept.
  for (auto it = collected.rbegin(); it != collected.rend(); ++it) {
    for (TxfFile& file : *it) restored.sqlite.files.push_back(std::move(file));
  }
  restored.sqlite.txid = head_txid;
  restored.checkpoint_version = reference.state_version;
  co_return restored;
}

}  // namespace ostrel::bucket
