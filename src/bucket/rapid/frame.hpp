// Record frames of the append log.
//
// Every state version kept in a log segment (and in an archive batch) is one
// frame: a 48-byte header and the payload, frames back to back with no
// padding. All integers are little-endian:
//
//   offset  width  content
//        0      4  magic "RLG1"
//        4      4  payload length, unsigned 32-bit
//        8      8  state version, unsigned 64-bit, never 0
//       16     32  SHA-256 over header bytes 0..15 followed by the payload
//       48      n  the payload
//
// Within one run of frames the versions are consecutive. A run may end in a
// tail that is not written yet — fewer than 48 bytes, or a header with the
// magic whose payload is incomplete — which the decoder ignores; 48 or more
// bytes without the magic are damage.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "payload/spool.hpp"

namespace ostrel::bucket::rapid::frame {

inline constexpr std::string_view kMagic = "RLG1";
inline constexpr std::size_t kHeaderSize = 48;
// The header bytes the digest covers before the payload.
inline constexpr std::size_t kDigestedHeaderSize = 16;

// One state version of one log stream. A decoded record's payload is a
// slice of the bytes it was decoded from and keeps them alive.
struct Record {
  payload::Bytes payload;
  std::uint64_t version = 0;

  // The whole frame (header, then payload), written through a payload spool:
  // a frame over 64 KiB lands in a temporary file, not in a second memory
  // buffer. "invalid state version" for version 0 (checked first), "record
  // length overflow" past the 32-bit length, or the spool's error.
  Result<payload::Bytes> encode() const;
};

// SHA-256 of the 16 leading header bytes followed by the payload, fed into
// one computation without joining them first.
std::array<std::uint8_t, 32> digest(std::span<const std::byte> header, std::span<const std::byte> payload);

// The records of every complete frame of `bytes`, in order, each checked
// ("invalid record header", "record offset overflow", "invalid state
// version", "nonconsecutive state versions", "corrupt log record"). On any
// failure nothing is returned. Payloads share `bytes`; nothing is copied.
Result<std::vector<Record>> decode(const payload::Bytes& bytes);

}  // namespace ostrel::bucket::rapid::frame
