// Shared by the snapshot benchmarks: encoded state snapshots of a chosen
// size, continuing a chain, so that only the operation under test is timed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "json/base64.hpp"
#include "payload/spool.hpp"
#include "state_log.hpp"
#include "storage/stream.hpp"
#include "walship/storage.hpp"

namespace ostrel::bench {

// Snapshot `version` of `stream` with one TXF file of `content_bytes` bytes
// (before base64), continuing from `parent` when given.
inline Result<payload::Bytes> snapshot_bytes(const storage::StateStream& stream, std::uint64_t version,
                                             const std::optional<storage::SnapshotRef>& parent,
                                             std::size_t content_bytes) {
  const std::uint64_t first = parent ? version : 1;
  std::string content(content_bytes, static_cast<char>('a' + version % 26));
  walship::TxfFile file{0, first, version, payload::Bytes::copy_of(json::base64_encode(content))};
  state_log::SqliteSnapshot sqlite{version, parent, {std::move(file)}};
  state_log::StateSnapshot made = TRY(state_log::StateSnapshot::make(
      version, stream.owner_epoch, "req-" + std::to_string(version), std::move(sqlite), nlohmann::json{{"v", version}}));
  return made.encode();
}

// The TXF content size that makes a snapshot of about `target` bytes.
inline Result<std::size_t> content_for(const storage::StateStream& stream, std::size_t target) {
  const payload::Bytes small = TRY(snapshot_bytes(
      stream, 2, storage::SnapshotRef{stream.prefix + "1.json", 1, "req-1", std::string(43, 'd')}, 3));
  const std::size_t overhead = small.size() - 4;  // the 4 base64 characters of the 3 content bytes
  return target > overhead + 4 ? (target - overhead) / 4 * 3 : std::size_t{3};
}

// Versions 1 to `versions` of `stream`, each continuing from the one
// before, of about `target` bytes each, with their references.
struct EncodedChain {
  std::vector<payload::Bytes> snapshots;
  std::vector<storage::SnapshotRef> refs;
};

inline Result<EncodedChain> encoded_chain(const storage::StateStream& stream, int versions, std::size_t target) {
  const std::size_t content = TRY(content_for(stream, target));
  EncodedChain chain;
  for (int v = 1; v <= versions; ++v) {
    std::optional<storage::SnapshotRef> parent;
    if (!chain.refs.empty()) parent = chain.refs.back();
    chain.snapshots.push_back(TRY(snapshot_bytes(stream, static_cast<std::uint64_t>(v), parent, content)));
    chain.refs.push_back(TRY(state_log::accept(stream, chain.snapshots.back())));
  }
  return chain;
}

}  // namespace ostrel::bench
