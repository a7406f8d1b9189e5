// Single-pass TXF writer: header, one sized-LZ4-block frame per page, then the
// end marker, page index and trailer. Holds one compressed page at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "pelto_txf/format.hpp"
#include "pelto_txf/stream.hpp"

namespace pelto::txf {

class Encoder {
 public:
  // Validates the header and writes its 100 bytes. The writer stays owned by
  // the caller and must outlive the encoder; after any failure its contents
  // are unspecified and the caller discards them.
  static Result<Encoder> create(Writer& writer, const Header& header);

  Encoder(Encoder&&) noexcept;
  Encoder& operator=(Encoder&&) noexcept;
  ~Encoder();

  // Writes page `pgno`; `page` must be exactly page_size bytes. A page that
  // breaks the order rules is refused before anything is written.
  Status write_page(std::uint32_t pgno, std::span<const std::uint8_t> page);
  // Checks completeness and the post-apply checksum (nothing is written when
  // either fails), then writes the end marker, index and trailer.
  Status finish(std::uint64_t post_apply_checksum);

  const Header& header() const { return header_; }
  std::uint64_t position() const { return out_.position(); }
  std::uint32_t last_page() const { return last_pgno_; }
  // The database checksum over the pages written (snapshots with checksums).
  std::uint64_t database_checksum() const { return database_checksum_; }

 private:
  struct Lz4State;
  Encoder(Writer& writer, const Header& header);

  CountingWriter out_;
  Header header_;
  PageHasher hasher_;
  std::vector<PageIndexEntry> index_;
  std::vector<std::uint8_t> frame_;  // frame header plus compressed bytes
  std::unique_ptr<Lz4State> lz4_;
  std::uint64_t database_checksum_ = kEmptyDatabaseChecksum;
  std::uint32_t last_pgno_ = 0;
  bool failed_ = false;
  bool finished_ = false;
};

}  // namespace pelto::txf
