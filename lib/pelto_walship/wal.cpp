/*
 * Reads a SQLite write-ahead log and reports which frames hold the newest committed version of
 * each page. WalReader::open checks the header and takes from it the salts, the page size and the
 * checksum that starts the chain. The reader then stands at the first frame, or resume_at moves it
 * behind a frame captured earlier, and read_transactions walks on from there. position_ and
 * checksum_ move together, since each frame's checksum continues that of the frame before it.
 */
#include "pelto_walship/wal.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

namespace pelto::walship {

using txf::get_be32;

namespace {

Error wal_error(std::string_view message) { return txf::invalid_data(message); }

std::uint32_t word(const std::uint8_t* p, bool big_endian) {
  if (big_endian) return get_be32(p);
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

}  // namespace

// Each 8 bytes give two words, and each sum feeds the other, modulo 2^32. From (0, 0), the words
// 1, 2, 3, 4 give s0 = 1, s1 = 3, then s0 = 7, s1 = 14. Trailing bytes short of 8 are ignored.
WalChecksum wal_checksum(bool big_endian, WalChecksum start, std::span<const std::uint8_t> data) {
  std::uint32_t s0 = start.s0;
  std::uint32_t s1 = start.s1;
  const std::uint8_t* p = data.data();
  const std::uint8_t* end = p + (data.size() & ~std::size_t{7});
  for (; p < end; p += 8) {
    s0 += word(p, big_endian) + s1;
    s1 += word(p + 4, big_endian) + s0;
  }
  return {s0, s1};
}

Result<bool> read_frame(const UniqueFd& file, std::uint64_t offset, std::span<std::uint8_t> frame) {
  const std::size_t n = TRY(file.read_at(offset, frame));
  return n == frame.size();
}

Result<WalReader> WalReader::open(const UniqueFd& file) {
  std::uint8_t h[kWalHeaderSize];
  const std::size_t n = TRY(file.read_at(0, h));
  if (n != sizeof h) return std::unexpected(txf::unexpected_eof());
  WalReader reader(file);
  const std::uint32_t magic = get_be32(h);
  if (magic != kWalMagicLittle && magic != kWalMagicBig) return std::unexpected(wal_error("invalid WAL magic"));
  // The magic number decides the byte order of the words being summed; header fields and stored
  // checksums are big-endian either way.
  reader.big_endian_ = magic == kWalMagicBig;
  const WalChecksum computed = wal_checksum(reader.big_endian_, {}, {h, 24});
  if (computed != WalChecksum{get_be32(h + 24), get_be32(h + 28)})
    return std::unexpected(wal_error("invalid WAL header checksum"));
  if (get_be32(h + 4) != kWalVersion) return std::unexpected(wal_error("unsupported WAL version"));
  const std::uint32_t page_size = get_be32(h + 8);
  if (page_size < 512 || page_size > 65536 || !std::has_single_bit(page_size))
    return std::unexpected(wal_error("invalid WAL page size"));
  reader.page_size_ = page_size;
  reader.checkpoint_sequence_ = get_be32(h + 12);
  reader.salt1_ = get_be32(h + 16);
  reader.salt2_ = get_be32(h + 20);
  // The first frame's checksum continues from the header's.
  reader.checksum_ = computed;
  reader.frame_.resize(reader.frame_size());
  return reader;
}

Result<bool> WalReader::resume_at(std::uint64_t offset, std::span<const std::uint8_t> commit_frame) {
  const std::uint64_t fsize = frame_size();
  // The least offset is the end of the first frame: 32 + 24 + page size. For 4096-byte pages, 4152
  // and 8272 are accepted. Testing the minimum first keeps the subtraction from wrapping.
  if (offset < page_size_ + 56ULL || (offset - kWalHeaderSize) % fsize != 0)
    return std::unexpected(wal_error("unaligned WAL offset"));
  if (commit_frame.size() != fsize) return false;
  if (!TRY(read_frame(*file_, offset - fsize, frame_))) return false;
  if (std::memcmp(frame_.data(), commit_frame.data(), fsize) != 0) return false;
  // The bytes can match while the header already carries new salts, in which case the frame
  // belongs to an earlier run of the log.
  if (get_be32(&frame_[8]) != salt1_ || get_be32(&frame_[12]) != salt2_) return false;
  // The frame stores the running checksum up to itself, so the chain continues without rereading
  // what came before. The false returns above leave position and checksum as they were.
  checksum_ = {get_be32(&frame_[16]), get_be32(&frame_[20])};
  position_ = offset;
  return true;
}

// Pages gather in `pending` and move to the result when a commit frame arrives, so an unfinished
// transaction at the end of the log adds nothing to the scan.
Result<WalScan> WalReader::read_transactions(std::uint64_t byte_limit) {
  const std::uint64_t start = position_;
  const std::uint64_t fsize = frame_size();
  std::map<std::uint32_t, std::uint64_t> pending;
  WalScan scan;
  // Frames are read many at a time, a few at first and more as the log goes
  // on; a frame the file does not hold whole ends the scan, as a single read
  // of it would. (The buffer is left uninitialised: reads fill what is used.)
  const std::size_t chunk_capacity = kWalScanChunkFrames * fsize;
  const std::unique_ptr<std::uint8_t[]> chunk(new std::uint8_t[chunk_capacity]);
  std::size_t chunk_frames = 2;
  std::uint64_t chunk_start = 0;
  std::size_t chunk_size = 0;
  for (;;) {
    // Refills when the next frame is not wholly in the buffer, starting again at that frame. With
    // 4120-byte frames and 10000 bytes read, two frames are used and the third is read anew from
    // its own start.
    if (position_ < chunk_start || position_ + fsize > chunk_start + chunk_size) {
      chunk_start = position_;
      chunk_size = TRY(file_->read_at(position_, {chunk.get(), chunk_frames * fsize}));
      chunk_frames = std::min<std::size_t>(chunk_frames * 2, kWalScanChunkFrames);
      if (chunk_size < fsize) break;
    }
    const std::uint8_t* f = chunk.get() + (position_ - chunk_start);
    // Other salts mark frames left over from before the log was restarted. They end the scan
    // normally, as does a checksum mismatch.
    if (get_be32(f + 8) != salt1_ || get_be32(f + 12) != salt2_) break;
    // The sum covers the page number and database size, then the page; the salts and the stored
    // checksum are skipped.
    WalChecksum sum = wal_checksum(big_endian_, checksum_, {f, 8});
    sum = wal_checksum(big_endian_, sum, {f + kWalFrameHeaderSize, page_size_});
    if (sum != WalChecksum{get_be32(f + 16), get_be32(f + 20)}) break;
    const std::uint32_t pgno = get_be32(f);
    if (pgno == 0) return std::unexpected(wal_error("invalid WAL page number"));
    pending[pgno] = position_;
    position_ += fsize;
    checksum_ = sum;
    const std::uint32_t db_size = get_be32(f + 4);
    // A nonzero size marks a commit frame and gives the database size in pages after it.
    if (db_size == 0) continue;
    for (const auto& [page, offset] : pending) scan.pages[page] = offset;
    pending.clear();
    scan.page_count = db_size;
    scan.end_offset = position_;
    scan.commit_frame.assign(f, f + fsize);
    // Tested after a commit, so a transaction is not split and the scan may exceed the limit. With
    // `more` set, position_ equals end_offset and another call carries on from there.
    if (byte_limit != 0 && position_ - start >= byte_limit) {
      scan.more = true;
      break;
    }
  }
  // The database may have shrunk: after commits of 10 and then 6 pages, entries for pages 7 to 10
  // are removed.
  scan.pages.erase(scan.pages.upper_bound(scan.page_count), scan.pages.end());
  return scan;
}

}  // namespace pelto::walship
