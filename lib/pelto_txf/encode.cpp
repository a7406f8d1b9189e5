/*
 * Writes a TXF file in one pass: the header on creation, one LZ4 block per page, then the tail.
 * For each page it compresses into a reused buffer, writes the frame, updates the file CRC with
 * the uncompressed page and notes the frame's place for the index. Pages must come in rising
 * order, and finish must come last. A refused argument leaves the encoder usable, but a failed
 * compression or write does not.
 */
#include "pelto_txf/encode.hpp"

#include <lz4.h>

namespace pelto::txf {

// One LZ4 compression state reused for every page; each block is compressed
// on its own.
struct Encoder::Lz4State {
  LZ4_stream_t stream;
};

// The buffer has room for the worst case LZ4 can produce, so a page that does not compress still
// fits.
Encoder::Encoder(Writer& writer, const Header& header)
    : out_(writer),
      header_(header),
      hasher_(header.page_size),
      frame_(kFrameHeaderSize + static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(header.page_size)))),
      lz4_(std::make_unique<Lz4State>()) {}

Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;
Encoder::~Encoder() = default;

Result<Encoder> Encoder::create(Writer& writer, const Header& header) {
  // Validation comes first because the constructor sizes its buffers from page_size.
  TRY(header.validate());
  Encoder encoder(writer, header);
  const auto bytes = header.bytes();
  TRY(encoder.out_.write(bytes, true));
  return encoder;
}

namespace {
Error encoder_unusable() { return Error("TXF encoder is unusable after an earlier failure", ostrel::ErrorKind::internal); }
}  // namespace

Status Encoder::write_page(std::uint32_t pgno, std::span<const std::uint8_t> page) {
  if (failed_ || finished_) return std::unexpected(encoder_unusable());
  TRY(header_.page(last_pgno_, pgno));
  TRY(require(page.size() == header_.page_size, "incorrect page size"));

  const int capacity = static_cast<int>(frame_.size() - kFrameHeaderSize);
  const int compressed =
      LZ4_compress_fast_extState(&lz4_->stream, reinterpret_cast<const char*>(page.data()),
                                 reinterpret_cast<char*>(frame_.data() + kFrameHeaderSize),
                                 static_cast<int>(page.size()), capacity, 1);
  // Holds the block to the same limit that the decoder applies when it reads the size.
  if (compressed <= 0 || static_cast<std::size_t>(compressed) > max_compressed_size(header_.page_size)) {
    failed_ = true;
    return std::unexpected(Error("LZ4 block compression failed", ostrel::ErrorKind::internal));
  }

  const std::uint64_t offset = out_.position();
  // The frame header is the page number in bytes 0-3, flags in 4-5 and the compressed size in 6-9,
  // big-endian. The bytes 0 and 1 give flags 1, which the decoder takes as a sized block.
  put_be32(&frame_[0], pgno);
  frame_[4] = 0;
  frame_[5] = 1;
  put_be32(&frame_[6], static_cast<std::uint32_t>(compressed));
  const std::size_t frame_size = kFrameHeaderSize + static_cast<std::size_t>(compressed);
  // Only the frame header is fed here; the CRC gets the page itself from the hasher below,
  // uncompressed.
  out_.feed({frame_.data(), kFrameHeaderSize});
  if (auto written = out_.write({frame_.data(), frame_size}, false); !written) {
    failed_ = true;
    return written;
  }
  const std::uint64_t checksum = hasher_.feed(out_.crc(), pgno, page);
  if (header_.is_snapshot() && header_.has_checksums())
    database_checksum_ = fold_database_checksum(database_checksum_, checksum);
  index_.push_back({pgno, offset, frame_size});
  last_pgno_ = pgno;
  return {};
}

Status Encoder::finish(std::uint64_t post_apply_checksum) {
  if (failed_ || finished_) return std::unexpected(encoder_unusable());
  TRY(header_.complete(last_pgno_));
  TRY(header_.checksum(post_apply_checksum, database_checksum_));
  // Set after the checks, so a caller whose checksum was refused may still call finish again.
  failed_ = true;  // cleared on success below

  // The end marker, index and trailer are assembled in memory and written at once.
  std::vector<std::uint8_t> tail(kEndMarkerSize, 0);
  // The 12 bytes per page are an estimate; the vector grows if the entries need more.
  tail.reserve(kEndMarkerSize + index_.size() * 12 + 1 + 24);
  std::uint8_t varint[10];
  auto push_varint = [&](std::uint64_t v) {
    const std::size_t n = encode_varint(v, varint);
    tail.insert(tail.end(), varint, varint + n);
  };
  for (const auto& entry : index_) {
    push_varint(entry.pgno);
    push_varint(entry.offset);
    push_varint(entry.size);
  }
  // Page numbers start at 1, so a 0 cannot be taken for another entry.
  push_varint(0);
  const std::uint64_t index_size = tail.size() - kEndMarkerSize;
  std::uint8_t word[8];
  put_be64(word, index_size);
  tail.insert(tail.end(), word, word + 8);
  put_be64(word, post_apply_checksum);
  tail.insert(tail.end(), word, word + 8);
  // This write has to come before the CRC is read, so that the file checksum covers the index and
  // the post-apply checksum.
  TRY(out_.write(tail, true));
  put_be64(word, out_.crc().value() | kChecksumFlag);
  TRY(out_.write({word, 8}, false));
  failed_ = false;
  finished_ = true;
  return {};
}

}  // namespace pelto::txf
