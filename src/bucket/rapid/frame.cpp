/*
 * Turns state versions into checksummed log frames and back. Encoding builds the header in a fixed
 * array, digests its leading bytes with the payload, and spools both out as one run of bytes.
 * Decoding walks a buffer frame by frame, checks each one and returns slices of the buffer as
 * payloads. Both directions share the little-endian helpers and the digest order, so a change to
 * one side has to be made to the other.
 */
#include "bucket/rapid/frame.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/sha256.hpp"

namespace ostrel::bucket::rapid::frame {

namespace {

std::string_view frame_chars(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Writes the low `width` bytes, lowest first: 0x0102 with width 4 becomes 02 01 00 00. Higher
// bytes are dropped without notice, so the caller checks the range.
void put_le(std::byte* out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out[i] = static_cast<std::byte>((value >> (8 * i)) & 0xff);
}

std::uint64_t get_le(const std::byte* in, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value |= std::uint64_t(std::to_integer<std::uint8_t>(in[i])) << (8 * i);
  return value;
}

}  // namespace

namespace {

// finish() ends the computation, so a caller that keeps `sha` must reset it before the next frame,
// as decode() does.
std::array<std::uint8_t, 32> digest_with(Sha256& sha, std::span<const std::byte> header,
                                         std::span<const std::byte> payload) {
  sha.update(frame_chars(header));
  sha.update(frame_chars(payload));
  return sha.finish();
}

}  // namespace

std::array<std::uint8_t, 32> digest(std::span<const std::byte> header, std::span<const std::byte> payload) {
  Sha256 sha;
  return digest_with(sha, header, payload);
}

Result<payload::Bytes> Record::encode() const {
  if (version == 0) return fail("invalid state version", ErrorKind::invalid_input);
  // The length field has four bytes; a larger size would be cut by put_le and the frame would no
  // longer match its payload.
  if (payload.size() > std::numeric_limits<std::uint32_t>::max())
    return fail("record length overflow", ErrorKind::invalid_input);

  std::array<std::byte, kHeaderSize> header{};
  std::memcpy(header.data(), kMagic.data(), kMagic.size());
  put_le(header.data() + 4, payload.size(), 4);
  put_le(header.data() + 8, version, 8);
  const auto sum = digest(std::span<const std::byte>(header.data(), kDigestedHeaderSize), payload.span());
  std::memcpy(header.data() + kDigestedHeaderSize, sum.data(), sum.size());

  payload::Spool spool;
  TRY(spool.write(std::span<const std::byte>(header)));
  TRY(spool.write(payload.span()));
  return std::move(spool).finish();
}

Result<std::vector<Record>> decode(const payload::Bytes& bytes) {
  std::vector<Record> records;
  const std::byte* data = bytes.data();
  const std::uint64_t size = bytes.size();
  std::uint64_t offset = 0;
  Sha256 sha;  // one context for the whole run
  // The difference cannot wrap: `offset` only moves to an `end` that was found to be at most
  // `size`.
  while (size - offset >= kHeaderSize) {
    const std::byte* head = data + offset;
    if (std::memcmp(head, kMagic.data(), kMagic.size()) != 0)
      return fail("invalid record header", ErrorKind::invalid_data);
    const std::uint64_t length = get_le(head + 4, 4);
    if (offset > std::numeric_limits<std::uint64_t>::max() - kHeaderSize - length)
      return fail("record offset overflow", ErrorKind::invalid_data);
    const std::uint64_t end = offset + kHeaderSize + length;
    if (end > size) break;  // a frame not written completely yet
    const std::uint64_t version = get_le(head + 8, 8);
    if (version == 0) return fail("invalid state version", ErrorKind::invalid_data);
    if (!records.empty() && version != records.back().version + 1)
      return fail("nonconsecutive state versions", ErrorKind::invalid_data);
    const std::span<const std::byte> body(head + kHeaderSize, length);
    // Runs are mostly of similar frames; the guess is capped against a small first one.
    if (records.empty()) records.reserve(std::min<std::uint64_t>(size / (kHeaderSize + length), 65536));
    const auto sum = digest_with(sha, std::span<const std::byte>(head, kDigestedHeaderSize), body);
    sha.reset();
    if (std::memcmp(sum.data(), head + kDigestedHeaderSize, sum.size()) != 0)
      return fail("corrupt log record", ErrorKind::invalid_data);
    records.push_back(Record{bytes.slice(offset + kHeaderSize, length), version});
    offset = end;
  }
  return records;
}

}  // namespace ostrel::bucket::rapid::frame
