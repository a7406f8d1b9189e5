// The TXF page file: header record, validation rules, the lock page and the
// three CRC-64/GO-ISO checksums (page, database, file).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/error.hpp"

namespace pelto::txf {

using ostrel::Error;
using ostrel::Result;
using ostrel::Status;

inline constexpr std::size_t kHeaderSize = 100;
inline constexpr std::array<std::uint8_t, 4> kMagic = {'T', 'X', 'F', '1'};
// The only defined header flag: the file carries no pre/post-apply checksums.
inline constexpr std::uint32_t kNoChecksumFlag = 0x00000002;
// Bit 63 is set on every stored checksum, so 0 always means "none".
inline constexpr std::uint64_t kChecksumFlag = 0x8000000000000000ULL;
// The database checksum of zero pages, and the start of every accumulation.
inline constexpr std::uint64_t kEmptyDatabaseChecksum = kChecksumFlag;
// Size of a page frame header with page flags 1: number, flags, compressed size.
inline constexpr std::size_t kFrameHeaderSize = 10;
inline constexpr std::size_t kEndMarkerSize = 6;

// The invalid-data error carrying `message`.
Error invalid_data(std::string_view message);
// Nothing when `condition` holds, else the invalid-data error with `message`.
Status require(bool condition, std::string_view message);

// SQLite reserves the byte range at 0x40000000 for file locks: the page that
// holds it never appears in a TXF file and is never checksummed.
constexpr std::uint32_t lock_page(std::uint32_t page_size) {
  return static_cast<std::uint32_t>(0x40000000U / page_size + 1);
}

// Largest accepted compressed size of a sized-block page frame.
constexpr std::size_t max_compressed_size(std::uint32_t page_size) {
  return static_cast<std::size_t>(page_size) * 110 / 100 + 20;
}

struct Header {
  std::uint32_t flags = 0;
  std::uint32_t page_size = 0;
  std::uint32_t commit = 0;  // database size in pages after the file is applied
  std::uint64_t min_txid = 0;
  std::uint64_t max_txid = 0;
  std::int64_t timestamp = 0;  // milliseconds since the Unix epoch
  std::uint64_t pre_apply_checksum = 0;
  std::int64_t wal_offset = 0;
  std::int64_t wal_size = 0;
  std::uint32_t wal_salt1 = 0;
  std::uint32_t wal_salt2 = 0;
  std::uint64_t node_id = 0;

  // A snapshot holds every page of the database as of max_txid.
  bool is_snapshot() const { return min_txid == 1; }
  bool has_checksums() const { return (flags & kNoChecksumFlag) == 0; }
  std::uint32_t lock_page() const { return txf::lock_page(page_size); }

  // Checks the header on its own; the first violated rule's message.
  Status validate() const;
  // Reads the 100 header bytes (magic first, then the fields, then validate).
  static Result<Header> parse(std::span<const std::uint8_t, kHeaderSize> bytes);
  // The 100-byte form; does not validate.
  std::array<std::uint8_t, kHeaderSize> bytes() const;
  // Whether page `pgno` may follow page `previous` (0 before the first page).
  Status page(std::uint32_t previous, std::uint32_t pgno) const;
  // Whether a snapshot ending at page `last` (0: no pages) held every page.
  Status complete(std::uint32_t last) const;
  // Checks the trailer's post-apply checksum against this header and the
  // database checksum accumulated over the file's pages.
  Status checksum(std::uint64_t post_apply_checksum, std::uint64_t database_checksum) const;

  bool operator==(const Header&) const = default;
};

// CRC-64/GO-ISO: polynomial 0x1B, reflected, initial value and final XOR all ones.
class Crc64 {
 public:
  void update(std::span<const std::uint8_t> bytes);
  void update(const std::uint8_t* data, std::size_t size);
  std::uint64_t value() const { return ~state_; }
  // The raw register (initial value applied, final XOR not), for resuming.
  std::uint64_t state() const { return state_; }
  void set_state(std::uint64_t state) { state_ = state; }

 private:
  std::uint64_t state_ = ~0ULL;
};

std::uint64_t crc64(std::span<const std::uint8_t> bytes);

// CRC of the page number (4 bytes big-endian) and the page, with bit 63 set.
std::uint64_t page_checksum(std::uint32_t pgno, std::span<const std::uint8_t> page);

// One step of the database checksum accumulation.
constexpr std::uint64_t fold_database_checksum(std::uint64_t accumulated, std::uint64_t page_checksum) {
  return (accumulated ^ page_checksum) | kChecksumFlag;
}

// Feeds one page of fixed length to two CRC registers with a single pass over
// the bytes: the running file checksum and the page's own checksum. Built once
// per page size; cheap to copy.
class PageHasher {
 public:
  explicit PageHasher(std::uint32_t page_size);
  // Advances `file_state` (a Crc64 register) over `page`; returns the page
  // checksum of (pgno, page). `page` must be exactly page_size bytes.
  std::uint64_t feed(Crc64& file_crc, std::uint32_t pgno, std::span<const std::uint8_t> page) const;

 private:
  std::uint32_t page_size_;
  std::uint64_t shift_;  // moves a register across page_size bytes
};

namespace detail {
// Raw register update over bytes (no initial value or final XOR).
std::uint64_t crc64_update(std::uint64_t state, const std::uint8_t* data, std::size_t size);
// The constant that moves a register across `size` bytes (size >= 9).
std::uint64_t crc64_shift_constant(std::size_t size);
// state advanced across `size` zero bytes, given crc64_shift_constant(size).
std::uint64_t crc64_shift(std::uint64_t state, std::uint64_t constant);
// Whether the carry-less-multiply path is in use on this processor.
bool crc64_accelerated();
// The portable paths, for cross-checks.
std::uint64_t crc64_update_table(std::uint64_t state, const std::uint8_t* data, std::size_t size);
std::uint64_t crc64_shift_portable(std::uint64_t state, std::uint64_t constant);
}  // namespace detail

// Big-endian helpers shared by the codec.
inline void put_be32(std::uint8_t* out, std::uint32_t v) {
  out[0] = static_cast<std::uint8_t>(v >> 24);
  out[1] = static_cast<std::uint8_t>(v >> 16);
  out[2] = static_cast<std::uint8_t>(v >> 8);
  out[3] = static_cast<std::uint8_t>(v);
}
inline void put_be64(std::uint8_t* out, std::uint64_t v) {
  put_be32(out, static_cast<std::uint32_t>(v >> 32));
  put_be32(out + 4, static_cast<std::uint32_t>(v));
}
inline std::uint32_t get_be32(const std::uint8_t* in) {
  return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) |
         std::uint32_t{in[3]};
}
inline std::uint64_t get_be64(const std::uint8_t* in) {
  return (std::uint64_t{get_be32(in)} << 32) | get_be32(in + 4);
}

}  // namespace pelto::txf
