/*
 * Moves TXF bytes between the codec and memory or a file descriptor. Readers may return less than
 * asked, which read_exact joins up, while writers take the whole span. The counting streams sit on
 * top: their position covers what was moved, their CRC only what was fed, so feeding must follow
 * file order.
 */
#include "pelto_txf/stream.hpp"

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace pelto::txf {

Error unexpected_eof() { return Error("failed to fill whole buffer", ostrel::ErrorKind::io); }

// Asks again for the rest after a short read: 100 bytes may arrive as 60 and then 40. An empty
// span succeeds without a read.
Status read_exact(Reader& reader, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const std::size_t n = TRY(reader.read(out));
    if (n == 0) return std::unexpected(unexpected_eof());
    out = out.subspan(n);
  }
  return {};
}

Result<std::size_t> MemoryReader::read(std::span<std::uint8_t> out) {
  // pos_ stays within the data size, so the subtraction cannot wrap. At the end n is 0 and memcpy
  // is skipped, since an empty span may hold a null pointer.
  const std::size_t n = std::min(out.size(), data_.size() - pos_);
  if (n != 0) std::memcpy(out.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Status VectorWriter::write(std::span<const std::uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return {};
}

Result<std::size_t> FdReader::read(std::span<std::uint8_t> out) {
  for (;;) {
    const ssize_t n = ::read(fd_, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(Error::from_errno(errno));
  }
}

Status FdWriter::write(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::from_errno(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::size_t encode_varint(std::uint64_t value, std::uint8_t out[10]) {
  std::size_t n = 0;
  while (value >= 0x80) {
    // 300 goes out as 0xAC 0x02: the low seven bits first, with bit 7 set while more follow.
    out[n++] = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  out[n++] = static_cast<std::uint8_t>(value);
  return n;
}

Status CountingWriter::write(std::span<const std::uint8_t> bytes, bool feed) {
  if (feed) crc_.update(bytes);
  TRY(inner_->write(bytes));
  position_ += bytes.size();
  return {};
}

Status CountingWriter::write_varint(std::uint64_t value) {
  std::uint8_t buf[10];
  return write({buf, encode_varint(value, buf)}, true);
}

Status CountingReader::read_exact(std::span<std::uint8_t> out, bool feed) {
  TRY(txf::read_exact(*inner_, out));
  position_ += out.size();
  if (feed) crc_.update(out);
  return {};
}

Result<std::size_t> CountingReader::read_some(std::span<std::uint8_t> out) {
  const std::size_t n = TRY(inner_->read(out));
  position_ += n;
  return n;
}

Result<std::uint64_t> CountingReader::read_varint() {
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    std::uint8_t byte = 0;
    TRY(read_exact({&byte, 1}, true));
    // Nine bytes carry 63 bits, so the tenth may add only bit 63; a value above 1 would overflow
    // or ask for an eleventh byte.
    if (i == 9 && byte > 1) return std::unexpected(invalid_data("page index varint overflow"));
    value |= std::uint64_t{byte & 0x7Fu} << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  return std::unexpected(invalid_data("page index varint overflow"));
}

}  // namespace pelto::txf
