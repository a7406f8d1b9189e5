// Builders of valid state snapshots for storage tests.
//
// `SnapshotChain` names and builds the snapshots of one actor under one
// owner epoch (by default actor demo/counter/a1, epoch 7): object names,
// TXF file records with small valid contents, and snapshot records.
// `snapshot_bytes` makes the smallest valid snapshot of a stream and state
// version, with or without a parent.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "actor/protocol.hpp"
#include "json/base64.hpp"
#include "payload/spool.hpp"
#include "state_log.hpp"
#include "storage/names.hpp"
#include "storage/stream.hpp"
#include "storage_paths.hpp"
#include "walship/storage.hpp"

namespace ostrel::testing {

struct SnapshotChain {
  actor::ActorKey actor{"demo", "counter", "a1"};
  std::uint64_t owner_epoch = 7;

  // The directory of this owner's snapshots, ending in "/".
  std::string prefix() const;
  std::string key(std::uint64_t version) const;
  // A stream of this chain's owner (base version 0).
  storage::StateStream stream(std::string session = "session-1") const;

  // A level-0 file for transactions [first, last] with a short valid body.
  static walship::TxfFile txf(std::uint64_t first, std::uint64_t last, std::uint8_t level = 0);
  // A snapshot of this chain's owner; the request ID is "req-<version>"
  // unless given.
  state_log::StateSnapshot snapshot(std::uint64_t version, std::vector<walship::TxfFile> files,
                                    std::optional<storage::SnapshotRef> parent, std::string request = {}) const;
  // The encoded bytes (a test failure, and "", when the record is invalid).
  static std::string encode(const state_log::StateSnapshot& s);
};

// The smallest valid snapshot of `stream` at `version`: its owner epoch,
// request ID "req-<version>", transaction ID `version`, one TXF file from
// 1 (no parent) or from `version` (with a parent, whose version must be
// lower).
payload::Bytes snapshot_bytes(const storage::StateStream& stream, std::uint64_t version,
                              std::optional<storage::SnapshotRef> parent = std::nullopt);

inline std::string SnapshotChain::prefix() const {
  return storage_paths::snapshots(actor).value() + storage::owner_nonce(owner_epoch) + "/";
}

inline std::string SnapshotChain::key(std::uint64_t version) const {
  return prefix() + std::to_string(version) + ".json";
}

inline storage::StateStream SnapshotChain::stream(std::string session) const {
  return storage::StateStream{std::move(session), prefix(), owner_epoch, 0};
}

inline walship::TxfFile SnapshotChain::txf(std::uint64_t first, std::uint64_t last, std::uint8_t level) {
  std::string content = "txf " + std::to_string(first) + "-" + std::to_string(last);
  return walship::TxfFile{level, first, last, payload::Bytes::copy_of(json::base64_encode(content))};
}

inline state_log::StateSnapshot SnapshotChain::snapshot(std::uint64_t version, std::vector<walship::TxfFile> files,
                                                 std::optional<storage::SnapshotRef> parent,
                                                 std::string request) const {
  state_log::StateSnapshot s;
  s.state_version = version;
  s.owner_epoch = owner_epoch;
  s.request_id = request.empty() ? "req-" + std::to_string(version) : request;
  s.sqlite.txid = files.empty() ? 0 : files.back().last;
  s.sqlite.parent = std::move(parent);
  s.sqlite.files = std::move(files);
  s.result = nlohmann::json{{"v", version}};
  return s;
}

inline std::string SnapshotChain::encode(const state_log::StateSnapshot& s) {
  auto bytes = s.encode();
  EXPECT_TRUE(bytes) << bytes.error().to_string();
  return std::string(bytes ? bytes->view() : "");
}

inline payload::Bytes snapshot_bytes(const storage::StateStream& stream, std::uint64_t version,
                              std::optional<storage::SnapshotRef> parent) {
  const std::uint64_t first = parent ? version : 1;
  SnapshotChain chain;
  chain.owner_epoch = stream.owner_epoch;
  auto bytes = chain.snapshot(version, {SnapshotChain::txf(first, version)}, std::move(parent)).encode();
  EXPECT_TRUE(bytes) << bytes.error().to_string();
  return bytes ? std::move(*bytes) : payload::Bytes();
}

}  // namespace ostrel::testing
