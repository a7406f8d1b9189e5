// Record frames and segment bytes of one log stream built from a valid
// snapshot chain, for the append log's tests.
#pragma once

#include <cstdint>
#include <vector>

#include "bucket/rapid/frame.hpp"
#include "payload/spool.hpp"
#include "storage/stream.hpp"
#include "support/snapshot_chain.hpp"

namespace ostrel::testing {

struct LogFrames {
  storage::StateStream stream;          // the chain's stream, base version first - 1
  std::vector<payload::Bytes> snapshots;  // the encoded snapshots, first to last
  std::vector<payload::Bytes> frames;     // their frames
  payload::Bytes segment;                 // the frames back to back
};

// The snapshots `first` to `last` of `chain`, each after the first naming
// its predecessor as its SQLite parent. REQUIRES: 0 < first <= last.
LogFrames log_frames(const SnapshotChain& chain, std::uint64_t first, std::uint64_t last);

// The frames back to back.
payload::Bytes join_frames(const std::vector<payload::Bytes>& frames);

}  // namespace ostrel::testing
