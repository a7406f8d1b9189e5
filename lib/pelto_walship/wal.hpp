// Reader of SQLite's write-ahead log: header, frame checksum chain, resume
// after a captured commit frame, and the forward scan of committed frames.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "pelto_walship/store.hpp"

namespace pelto::walship {

inline constexpr std::uint32_t kWalMagicLittle = 0x377F0682;
inline constexpr std::uint32_t kWalMagicBig = 0x377F0683;
inline constexpr std::uint32_t kWalVersion = 3007000;
inline constexpr std::uint64_t kWalHeaderSize = 32;
inline constexpr std::uint64_t kWalFrameHeaderSize = 24;

struct WalScan {
  // Page number -> log offset of its newest committed frame (pages not above
  // page_count only).
  std::map<std::uint32_t, std::uint64_t> pages;
  std::vector<std::uint8_t> commit_frame;  // last commit frame read, or empty
  std::uint64_t end_offset = 0;            // just after it; 0 when none
  std::uint32_t page_count = 0;            // database size after it; 0 when none
  bool more = false;                       // stopped at the byte limit
};

// The checksum of SQLite's log over `data` (a multiple of 8 bytes), continuing
// from (s0, s1).
struct WalChecksum {
  std::uint32_t s0 = 0;
  std::uint32_t s1 = 0;
  bool operator==(const WalChecksum&) const = default;
};
WalChecksum wal_checksum(bool big_endian, WalChecksum start, std::span<const std::uint8_t> data);

// Reads exactly one frame into `frame` at `offset`: false when the file ends
// before the frame is complete.
Result<bool> read_frame(const UniqueFd& file, std::uint64_t offset, std::span<std::uint8_t> frame);

// The frames a scan reads with one call.
inline constexpr std::size_t kWalScanChunkFrames = 64;

class WalReader {
 public:
  // Reads and checks the header of an open log; the reader borrows `file`.
  static Result<WalReader> open(const UniqueFd& file);

  // Positions the reader after the frame that ends at `offset`, if that frame
  // still equals `commit_frame`; false when it cannot resume.
  Result<bool> resume_at(std::uint64_t offset, std::span<const std::uint8_t> commit_frame);

  // Scans forward; `byte_limit` 0 means none.
  Result<WalScan> read_transactions(std::uint64_t byte_limit);

  std::uint32_t page_size() const { return page_size_; }
  std::uint32_t salt1() const { return salt1_; }
  std::uint32_t salt2() const { return salt2_; }
  std::uint32_t checkpoint_sequence() const { return checkpoint_sequence_; }
  bool big_endian() const { return big_endian_; }
  std::uint64_t position() const { return position_; }
  std::uint64_t frame_size() const { return kWalFrameHeaderSize + page_size_; }

 private:
  explicit WalReader(const UniqueFd& file) : file_(&file) {}

  const UniqueFd* file_;
  std::uint32_t page_size_ = 0;
  bool big_endian_ = false;
  std::uint32_t salt1_ = 0;
  std::uint32_t salt2_ = 0;
  std::uint32_t checkpoint_sequence_ = 0;
  WalChecksum checksum_;
  std::uint64_t position_ = kWalHeaderSize;
  std::vector<std::uint8_t> frame_;
};

}  // namespace pelto::walship
