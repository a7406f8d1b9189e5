/*
 * Builds test data for the append log: each snapshot of a version range is encoded, wrapped in a
 * record frame, and the frames are joined into one segment. A failed step is recorded as a gtest
 * expectation.
 */
#include "support/log_frames.hpp"

#include <gtest/gtest.h>

namespace ostrel::testing {

payload::Bytes join_frames(const std::vector<payload::Bytes>& frames) {
  payload::Spool spool;
  for (const auto& frame : frames) EXPECT_TRUE(spool.write(frame.span()));
  auto bytes = std::move(spool).finish();
  EXPECT_TRUE(bytes) << bytes.error().to_string();
  return bytes ? std::move(*bytes) : payload::Bytes();
}

LogFrames log_frames(const SnapshotChain& chain, std::uint64_t first, std::uint64_t last) {
  LogFrames out;
  out.stream = chain.stream();
  out.stream.base_version = first - 1;
  std::optional<storage::SnapshotRef> parent;
  for (std::uint64_t version = first; version <= last; ++version) {
    // The first snapshot has no parent, so its range starts at 1; each later one covers just its
    // own version. For first 3 and last 5 the ranges are 1-3, 4-4 and 5-5.
    const std::uint64_t from = parent ? version : 1;
    auto bytes = chain.snapshot(version, {SnapshotChain::txf(from, version)}, parent).encode();
    EXPECT_TRUE(bytes) << bytes.error().to_string();
    if (!bytes) return out;
    parent = storage::SnapshotRef::make(chain.key(version), version, "req-" + std::to_string(version), bytes->view());
    auto frame = bucket::rapid::frame::Record{*bytes, version}.encode();
    EXPECT_TRUE(frame) << frame.error().to_string();
    if (!frame) return out;
    out.snapshots.push_back(std::move(*bytes));
    out.frames.push_back(std::move(*frame));
  }
  out.segment = join_frames(out.frames);
  return out;
}

}  // namespace ostrel::testing
