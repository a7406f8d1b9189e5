// Restore plans over a replica store, and the application of TXF files to a
// database file with the checks that join consecutive files.
#pragma once

#include <optional>
#include <vector>

#include "pelto_txf/decode.hpp"
#include "pelto_walship/store.hpp"

namespace pelto::walship {

// What one apply_segment hands to the next.
struct AppliedSegment {
  txf::Header header;
  std::uint64_t post_apply_checksum = 0;
};
using RestoreState = std::optional<AppliedSegment>;

// Keys of levels 0 to 9 in this order, each level sorted; an invalid key is
// an error here.
Result<std::vector<SegmentKey>> list_segments(const ReplicaStore& store);

// The chain of keys from transaction 1 to `target` (or to the newest TXID).
Result<std::vector<SegmentKey>> restore_plan(const ReplicaStore& store, std::optional<std::uint64_t> target);

// The key with the greatest max_txid, then level; none for an empty store.
Result<std::optional<SegmentKey>> latest_segment(const ReplicaStore& store);

// A decoder over a store's file, with its reader kept alive beside it.
class SegmentDecoder {
 public:
  SegmentDecoder(std::unique_ptr<txf::Reader> reader, txf::Decoder decoder)
      : reader_(std::move(reader)), decoder_(std::move(decoder)) {}
  txf::Decoder& operator*() { return decoder_; }
  txf::Decoder* operator->() { return &decoder_; }

 private:
  std::unique_ptr<txf::Reader> reader_;
  txf::Decoder decoder_;
};

// The decoder of `key`'s file; its header's range must equal the key's.
Result<SegmentDecoder> open_segment(const ReplicaStore& store, const SegmentKey& key);
// Reads the whole file, verifying its index and trailer; its header.
Result<txf::Header> validate_segment(const ReplicaStore& store, const SegmentKey& key);

// Writes the pages of `key`'s file into `output` and sets its length.
Status apply_segment(const ReplicaStore& store, const SegmentKey& key, const UniqueFd& output, RestoreState& state);

// Checks the rebuilt file against the last file's post-apply checksum.
Status verify_database_checksum(const UniqueFd& output, const txf::Header& header, std::uint64_t post_apply_checksum);

}  // namespace pelto::walship
