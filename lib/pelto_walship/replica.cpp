/*
 * Plans a restore from the keys in a store and rebuilds a database file from the chosen TXF files.
 * restore_plan picks a chain of keys; apply_segment is then run on them in plan order, with one
 * RestoreState passed along so that each file can be checked against the one before.
 * verify_database_checksum comes last, since it reads back the finished output and compares it
 * with the checksum of the last file applied. File content is reached through open_segment, which
 * ties a decoder to the key it was asked for.
 */
#include "pelto_walship/replica.hpp"

#include <limits>

namespace pelto::walship {

namespace {

constexpr std::uint64_t kMaxTxid = std::numeric_limits<std::uint64_t>::max();

// Greatest max_txid, then level; ties go to the key listed last.
bool reaches_at_least(const SegmentKey& candidate, const SegmentKey& best) {
  if (candidate.max_txid != best.max_txid) return candidate.max_txid > best.max_txid;
  // With >= a later key wins a full tie. Within one sorted level, that is the key with the greater
  // min_txid, so the shorter range.
  return candidate.level >= best.level;
}

Error gap_error() { return Error("replica has a transaction gap or target is unavailable", ostrel::ErrorKind::not_found); }

}  // namespace

Result<std::vector<SegmentKey>> list_segments(const ReplicaStore& store) {
  std::vector<SegmentKey> all;
  for (std::uint8_t level = 0; level <= 9; ++level) {
    for (const SegmentKey& key : TRY(store.list(level))) {
      TRY(key.validate());
      all.push_back(key);
    }
  }
  return all;
}

// Greedy cover: from `position`, the last transaction covered, take the usable key that reaches
// furthest, until the goal is met. With keys 0/1-1, 0/2-2, 0/3-3 and 1/1-2 and no target, the goal
// is 3; 1/1-2 wins at position 0, then 0/3-3 at position 2.
Result<std::vector<SegmentKey>> restore_plan(const ReplicaStore& store, std::optional<std::uint64_t> target) {
  if (target && *target == 0) return ostrel::fail("restore target must be positive", ostrel::ErrorKind::invalid_input);
  const std::vector<SegmentKey> keys = TRY(list_segments(store));
  std::uint64_t goal = 0;
  if (target) {
    goal = *target;
  } else {
    if (keys.empty()) return ostrel::fail("no replica files", ostrel::ErrorKind::not_found);
    for (const SegmentKey& key : keys) goal = std::max(goal, key.max_txid);
  }
  std::vector<SegmentKey> plan;
  std::uint64_t position = 0;
  while (position < goal) {
    const SegmentKey* best = nullptr;
    for (const SegmentKey& key : keys) {
      // A key may begin before position + 1, as overlap is allowed, but it must add something and
      // must not pass the goal. A target of 5 therefore cannot use a file 4-6, and ends in the gap
      // error if no other key reaches 5.
      if (key.min_txid > position + 1 || key.max_txid <= position || key.max_txid > goal) continue;
      if (best == nullptr || reaches_at_least(key, *best)) best = &key;
    }
    if (best == nullptr) return std::unexpected(gap_error());
    plan.push_back(*best);
    position = best->max_txid;
  }
  return plan;
}

Result<std::optional<SegmentKey>> latest_segment(const ReplicaStore& store) {
  const std::vector<SegmentKey> keys = TRY(list_segments(store));
  std::optional<SegmentKey> best;
  for (const SegmentKey& key : keys) {
    if (!best || reaches_at_least(key, *best)) best = key;
  }
  return best;
}

Result<SegmentDecoder> open_segment(const ReplicaStore& store, const SegmentKey& key) {
  std::unique_ptr<txf::Reader> reader = TRY(store.open(key));
  txf::Decoder decoder = TRY(txf::Decoder::create(*reader));
  if (decoder.header().min_txid != key.min_txid || decoder.header().max_txid != key.max_txid)
    return std::unexpected(txf::invalid_data("TXF filename and header disagree"));
  // Moving the unique_ptr leaves the Reader at its address, so the decoder created from it can
  // move along with it.
  return SegmentDecoder(std::move(reader), std::move(decoder));
}

Result<txf::Header> validate_segment(const ReplicaStore& store, const SegmentKey& key) {
  SegmentDecoder decoder = TRY(open_segment(store, key));
  // The pages are dropped; decoding through to the end is what makes the decoder run its checks,
  // and TRY returns the first failure.
  while (TRY(decoder->next_page())) {
  }
  return decoder->header();
}

Status apply_segment(const ReplicaStore& store, const SegmentKey& key, const UniqueFd& output, RestoreState& state) {
  SegmentDecoder decoder = TRY(open_segment(store, key));
  const txf::Header& header = decoder->header();
  // An empty state marks the first file of a chain, which has no predecessor to agree with.
  if (state) {
    const txf::Header& previous = state->header;
    if (header.page_size != previous.page_size || header.flags != previous.flags)
      return std::unexpected(txf::invalid_data("TXF format changed within restore chain"));
    // The checksums are comparable only when this file starts right after the previous one: after
    // 1-7, a file 8-9 is checked, while an overlapping 5-9 is not, as its starting point is an
    // older database. The kMaxTxid test keeps the + 1 from wrapping to 0.
    if (header.has_checksums() && previous.max_txid < kMaxTxid && header.min_txid == previous.max_txid + 1 &&
        header.pre_apply_checksum != state->post_apply_checksum)
      return std::unexpected(txf::invalid_data("TXF transaction checksum mismatch"));
  }
  while (const auto page = TRY(decoder->next_page())) {
    // Page numbers start at 1: with 4096-byte pages, page 3 goes to offset 8192. Widening to 64
    // bits first keeps large offsets from overflowing.
    TRY(output.write_at(std::uint64_t{page->pgno - 1} * header.page_size, page->data));
  }
  // Cuts off pages that an earlier file wrote beyond this file's database size.
  TRY(output.truncate(std::uint64_t{header.commit} * header.page_size));
  const auto post_apply = decoder->post_apply_checksum();
  if (!decoder->finished() || !post_apply) return std::unexpected(txf::invalid_data("missing TXF trailer"));
  // Set last, so that after a failure the state still describes the previous file, even though
  // `output` may already hold some of this one's pages.
  state = AppliedSegment{header, *post_apply};
  return {};
}

Status verify_database_checksum(const UniqueFd& output, const txf::Header& header, std::uint64_t post_apply_checksum) {
  if (!header.has_checksums()) return {};
  std::uint64_t checksum = txf::kEmptyDatabaseChecksum;
  std::vector<std::uint8_t> page(header.page_size);
  const std::uint32_t lock = header.lock_page();
  // If commit is the greatest 32-bit value, ++pgno wraps to 0; the second condition ends the loop
  // there.
  for (std::uint32_t pgno = 1; pgno <= header.commit && pgno != 0; ++pgno) {
    // The lock page is left out of the checksum.
    if (pgno == lock) continue;
    const std::size_t n = TRY(output.read_at(std::uint64_t{pgno - 1} * header.page_size, page));
    if (n != page.size()) return std::unexpected(txf::unexpected_eof());
    checksum = txf::fold_database_checksum(checksum, txf::page_checksum(pgno, page));
  }
  if (checksum != post_apply_checksum)
    return std::unexpected(txf::invalid_data("restored database checksum mismatch"));
  return {};
}

}  // namespace pelto::walship
