// Single-pass TXF reader: hands out pages one at a time and verifies the page
// index and trailer when the pages end. Holds one page at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "pelto_txf/format.hpp"
#include "pelto_txf/stream.hpp"

namespace pelto::txf {

// A decoded page; `data` stays valid until the decoder's next call.
struct Page {
  std::uint32_t pgno = 0;
  std::span<const std::uint8_t> data;
};

class Decoder {
 public:
  // Reads and validates the header. The reader must outlive the decoder.
  static Result<Decoder> create(Reader& reader);

  Decoder(Decoder&&) noexcept;
  Decoder& operator=(Decoder&&) noexcept;
  ~Decoder();

  // The next page, or no page once the file has been read to its end and
  // verified. After an error the decoder refuses further use.
  Result<std::optional<Page>> next_page();

  const Header& header() const { return header_; }
  bool finished() const { return finished_; }
  // The trailer's checksums, once finished.
  std::optional<std::uint64_t> post_apply_checksum() const;
  std::optional<std::uint64_t> file_checksum() const;
  std::uint64_t position() const { return in_.position(); }

 private:
  struct FrameContext;
  Decoder(Reader& reader, const Header& header);
  Status read_block_page(std::uint32_t page_size);
  Status read_frame_page(std::uint32_t page_size);
  Status read_trailer();

  CountingReader in_;
  Header header_;
  PageHasher hasher_;
  std::vector<PageIndexEntry> index_;
  std::vector<std::uint8_t> page_;
  std::vector<std::uint8_t> compressed_;
  std::unique_ptr<FrameContext> frame_;  // made on the first LZ4-frame page
  std::uint64_t database_checksum_ = kEmptyDatabaseChecksum;
  std::uint64_t post_apply_checksum_ = 0;
  std::uint64_t file_checksum_ = 0;
  std::uint32_t last_pgno_ = 0;
  bool finished_ = false;
  bool failed_ = false;
};

}  // namespace pelto::txf
