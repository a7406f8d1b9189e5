/*
 * Reads a TXF file front to back, decompressing one page per call and checking everything it
 * reads. Creation parses the header, then next_page reads a page head, picks one of two LZ4
 * layouts and records where the frame lay. The end marker leads to the trailer, where the stored
 * index is compared with those records and the file checksum with the running CRC. The page buffer
 * is reused from call to call, and the first error makes the decoder unusable.
 */
#include "pelto_txf/decode.hpp"

#include <lz4.h>
#include <lz4frame.h>

#include <algorithm>

namespace pelto::txf {

struct Decoder::FrameContext {
  LZ4F_dctx* dctx = nullptr;
  ~FrameContext() {
    if (dctx != nullptr) LZ4F_freeDecompressionContext(dctx);
  }
};

// The header must already be validated, since its page size sets the buffer sizes and the hasher's
// shift constant.
Decoder::Decoder(Reader& reader, const Header& header)
    : in_(reader),
      header_(header),
      hasher_(header.page_size),
      page_(header.page_size),
      compressed_(max_compressed_size(header.page_size)) {}

// These members are defined here because destroying the unique_ptr needs the full definition of
// FrameContext.
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;
Decoder::~Decoder() = default;

Result<Decoder> Decoder::create(Reader& reader) {
  CountingReader in(reader);
  std::array<std::uint8_t, kHeaderSize> bytes;
  TRY(in.read_exact(bytes, true));
  const Header header = TRY(Header::parse(bytes));
  Decoder decoder(reader, header);
  // Replaces the fresh reader made by the constructor, so the position and CRC carry on from the
  // header bytes already read.
  decoder.in_ = in;
  return decoder;
}

std::optional<std::uint64_t> Decoder::post_apply_checksum() const {
  if (!finished_) return std::nullopt;
  return post_apply_checksum_;
}

std::optional<std::uint64_t> Decoder::file_checksum() const {
  if (!finished_) return std::nullopt;
  return file_checksum_;
}

Status Decoder::read_block_page(std::uint32_t page_size) {
  std::uint8_t size_bytes[4];
  TRY(in_.read_exact(size_bytes, true));
  const std::uint32_t size = get_be32(size_bytes);
  // The upper bound equals the size of compressed_, so the read below cannot run past the buffer.
  TRY(require(size >= 1 && size <= max_compressed_size(page_size), "invalid compressed page size"));
  TRY(in_.read_exact({compressed_.data(), size}, false));
  // LZ4 writes at most page_size bytes and returns a negative value on bad input. A block that
  // decodes to fewer bytes is refused by the last check.
  const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(compressed_.data()),
                                    reinterpret_cast<char*>(page_.data()), static_cast<int>(size),
                                    static_cast<int>(page_size));
  TRY(require(n >= 0, "malformed LZ4 block"));
  return require(static_cast<std::uint32_t>(n) == page_size, "incorrect decompressed page size");
}

// An LZ4 frame is decoded by asking it how many input bytes it needs next and
// reading exactly that many, so nothing past the frame's end is consumed.
// Output past one page is refused as soon as it appears.
Status Decoder::read_frame_page(std::uint32_t page_size) {
  if (!frame_) {
    frame_ = std::make_unique<FrameContext>();
    if (LZ4F_isError(LZ4F_createDecompressionContext(&frame_->dctx, LZ4F_VERSION))) {
      // Keeps frame_ set only while it holds a working context, which the reset branch relies on.
      frame_.reset();
      return std::unexpected(Error("cannot create LZ4 frame decoder", ostrel::ErrorKind::resource_exhausted));
    }
  } else {
    LZ4F_resetDecompressionContext(frame_->dctx);
  }
  auto lz4f_error = [](std::size_t code) { return invalid_data(LZ4F_getErrorName(code)); };

  std::size_t produced = 0;
  std::uint8_t spill[64];
  std::size_t src_size = 0;
  std::size_t dst_size = 0;
  // With no input and no output room, this call consumes nothing and returns how many bytes the
  // frame header needs to begin.
  std::size_t hint = LZ4F_decompress(frame_->dctx, page_.data(), &dst_size, nullptr, &src_size, nullptr);
  if (LZ4F_isError(hint)) return std::unexpected(lz4f_error(hint));
  while (hint != 0) {
    // A hint larger than the buffer is met in several reads, as each decompress call returns a new
    // hint.
    const std::size_t want = std::min(hint, compressed_.size());
    TRY(in_.read_exact({compressed_.data(), want}, false));
    std::size_t consumed = 0;
    do {
      // Once the page is full, further output goes to spill, and a single byte there means the
      // frame is too large. With 4096-byte pages, a frame of 4097 bytes fills the page and then
      // puts one byte in spill.
      const bool full = produced >= page_size;
      std::uint8_t* dst = full ? spill : page_.data() + produced;
      dst_size = full ? sizeof(spill) : page_size - produced;
      src_size = want - consumed;
      hint = LZ4F_decompress(frame_->dctx, dst, &dst_size, compressed_.data() + consumed, &src_size, nullptr);
      if (LZ4F_isError(hint)) return std::unexpected(lz4f_error(hint));
      if (full && dst_size != 0) return std::unexpected(invalid_data("oversized LZ4 frame"));
      produced += dst_size;
      consumed += src_size;
      // Output may still be buffered inside the decoder when the page filled
      // up; keep asking until it has nothing more to give for this input.
    } while (hint != 0 && (consumed < want || dst_size != 0));
  }
  if (produced < page_size) return std::unexpected(unexpected_eof());
  return {};
}

Result<std::optional<Page>> Decoder::next_page() {
  if (failed_) return std::unexpected(Error("TXF decoder is unusable after an earlier failure", ostrel::ErrorKind::internal));
  if (finished_) return std::optional<Page>{};
  // Set before any read, so each early return below leaves the decoder failed without its own
  // handling.
  failed_ = true;  // cleared on success below

  // Taken before the page head, so the index offset and length cover the whole frame.
  const std::uint64_t start = in_.position();
  std::uint8_t head[6];
  TRY(in_.read_exact(head, true));
  const std::uint32_t pgno = get_be32(head);
  const std::uint16_t flags = static_cast<std::uint16_t>((head[4] << 8) | head[5]);
  // Page number 0 with flags 0 is the end marker. With flags 1 it goes on to the page check, which
  // refuses it because numbers must rise from 0.
  if (pgno == 0 && flags == 0) {
    TRY(read_trailer());
    failed_ = false;
    finished_ = true;
    return std::optional<Page>{};
  }

  TRY(require(flags < 2, "unknown page flags"));
  TRY(header_.page(last_pgno_, pgno));
  const std::uint32_t page_size = header_.page_size;
  if (flags == 1) {
    TRY(read_block_page(page_size));
  } else {
    TRY(read_frame_page(page_size));
  }
  // The file CRC takes in the page in decompressed form, so this has to wait until page_ is
  // filled.
  const std::uint64_t checksum = hasher_.feed(in_.crc(), pgno, page_);
  if (header_.is_snapshot() && header_.has_checksums())
    database_checksum_ = fold_database_checksum(database_checksum_, checksum);
  index_.push_back({pgno, start, in_.position() - start});
  last_pgno_ = pgno;
  failed_ = false;
  return std::optional<Page>{Page{pgno, page_}};
}

Status Decoder::read_trailer() {
  TRY(header_.complete(last_pgno_));
  const std::uint64_t index_start = in_.position();
  // An index that is too short puts its 0 terminator where a page number is expected and fails the
  // first comparison.
  for (const auto& entry : index_) {
    const std::uint64_t pgno = TRY(in_.read_varint());
    TRY(require(pgno == entry.pgno, "page index number mismatch"));
    const std::uint64_t offset = TRY(in_.read_varint());
    TRY(require(offset == entry.offset, "page index offset mismatch"));
    const std::uint64_t size = TRY(in_.read_varint());
    TRY(require(size == entry.size, "page index length mismatch"));
  }
  const std::uint64_t terminator = TRY(in_.read_varint());
  TRY(require(terminator == 0, "extra page index entry"));

  const std::uint64_t index_end = in_.position();
  std::uint8_t word[8];
  TRY(in_.read_exact(word, true));
  // The stored size counts the entries and the terminator, but not the end marker before them.
  TRY(require(get_be64(word) == index_end - index_start, "page index size mismatch"));
  TRY(in_.read_exact(word, true));
  const std::uint64_t post_apply = get_be64(word);
  // Captured after the post-apply word and before the file checksum is read, because that checksum
  // cannot cover itself.
  const std::uint64_t expected = in_.crc().value() | kChecksumFlag;
  TRY(in_.read_exact(word, false));
  const std::uint64_t file_checksum = get_be64(word);
  TRY(require(file_checksum == expected, "file checksum mismatch"));
  TRY(header_.checksum(post_apply, database_checksum_));

  // Tries to read one more byte; getting none shows that the file ends with the trailer.
  std::uint8_t extra = 0;
  const std::size_t n = TRY(in_.read_some({&extra, 1}));
  TRY(require(n == 0, "trailing bytes after TXF trailer"));
  post_apply_checksum_ = post_apply;
  file_checksum_ = file_checksum;
  // Frees the index at once, as a finished decoder may live on while others in a merge are still
  // reading.
  index_.clear();
  index_.shrink_to_fit();
  return {};
}

}  // namespace pelto::txf
