/*
 * Merges a chain of TXF files by walking their decoders in step. Each round takes the smallest
 * page number held by an input, writes the newest input's copy of it and advances the inputs
 * holding that number. The merged header takes its starting state from the oldest input and its
 * end state from the newest. Header checks run before the merge, checksum checks after it, because
 * a decoder gives its post-apply checksum only once finished.
 */
#include "pelto_txf/compaction.hpp"

#include <limits>
#include <optional>
#include <vector>

#include "pelto_txf/decode.hpp"
#include "pelto_txf/encode.hpp"

namespace pelto::txf {

namespace {

struct Input {
  Decoder decoder;
  std::optional<Page> current;

  Status advance() {
    current = TRY(decoder.next_page());
    return {};
  }
};

Status check_neighbours(const Header& previous, const Header& current) {
  TRY(require(previous.page_size == current.page_size, "mismatched page sizes"));
  TRY(require(previous.flags == current.flags, "mismatched checksum modes"));
  // Ranges may overlap but not leave a gap: after 1-5, a file covering 3-8 passes because 3 <= 6,
  // while 7-8 fails.
  const bool contiguous = previous.max_txid < current.max_txid &&
                          (previous.max_txid == std::numeric_limits<std::uint64_t>::max() ||
                           current.min_txid <= previous.max_txid + 1);
  return require(contiguous, "noncontiguous transaction ranges");
}

}  // namespace

Result<Header> compact_txf(std::span<Reader* const> inputs, Writer& output) {
  TRY(require(!inputs.empty(), "at least one TXF input required"));

  std::vector<Input> chain;
  chain.reserve(inputs.size());
  for (Reader* reader : inputs) {
    chain.push_back(Input{TRY(Decoder::create(*reader)), std::nullopt});
    TRY(chain.back().advance());
  }
  for (std::size_t i = 1; i < chain.size(); ++i)
    TRY(check_neighbours(chain[i - 1].decoder.header(), chain[i].decoder.header()));

  const Header& first = chain.front().decoder.header();
  const Header& last = chain.back().decoder.header();
  Header merged;
  merged.flags = first.flags;
  merged.page_size = first.page_size;
  merged.min_txid = first.min_txid;
  merged.pre_apply_checksum = first.pre_apply_checksum;
  merged.max_txid = last.max_txid;
  merged.timestamp = last.timestamp;
  merged.commit = last.commit;
  Encoder encoder = TRY(Encoder::create(output, merged));

  for (;;) {
    std::optional<std::uint32_t> smallest;
    for (const auto& input : chain)
      if (input.current && (!smallest || input.current->pgno < *smallest)) smallest = input.current->pgno;
    if (!smallest) break;
    const std::uint32_t pgno = *smallest;
    // Pages above the newest commit are dropped, but still read so that their file is verified.
    if (pgno <= merged.commit) {
      for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (it->current && it->current->pgno == pgno) {
          TRY(encoder.write_page(pgno, it->current->data));
          break;
        }
      }
    }
    // This must follow the write, because the page data points into a decoder buffer that the next
    // call overwrites.
    for (auto& input : chain)
      if (input.current && input.current->pgno == pgno) TRY(input.advance());
  }

  for (std::size_t i = 1; i < chain.size(); ++i) {
    const Header& previous = chain[i - 1].decoder.header();
    const Header& current = chain[i].decoder.header();
    // An overlapping input starts partway through its predecessor's range, so only ranges that
    // meet exactly have checksums to compare.
    if (current.has_checksums() && previous.max_txid < std::numeric_limits<std::uint64_t>::max() &&
        current.min_txid == previous.max_txid + 1) {
      TRY(require(chain[i - 1].decoder.post_apply_checksum() == current.pre_apply_checksum,
                  "transaction checksum mismatch"));
    }
  }

  // The merge loop ends once no input has a page left, so the last decoder is finished and its
  // checksum is present.
  TRY(encoder.finish(*chain.back().decoder.post_apply_checksum()));
  return merged;
}

}  // namespace pelto::txf
