// Byte streams for the TXF codec: reader and writer interfaces, memory and
// file-descriptor implementations, and the counting streams that track the
// position and the running file checksum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pelto_txf/format.hpp"

namespace pelto::txf {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to out.size() bytes; 0 only at the end of the stream.
  virtual Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `bytes` or fails.
  virtual Status write(std::span<const std::uint8_t> bytes) = 0;
};

// The end-of-file error of whole-buffer reads.
Error unexpected_eof();

// Fills `out` entirely; a stream that ends first gives unexpected_eof().
Status read_exact(Reader& reader, std::span<std::uint8_t> out);

class MemoryReader final : public Reader {
 public:
  explicit MemoryReader(std::span<const std::uint8_t> data) : data_(data) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override;
  std::size_t position() const { return pos_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

class VectorWriter final : public Writer {
 public:
  Status write(std::span<const std::uint8_t> bytes) override;
  std::vector<std::uint8_t>& bytes() { return bytes_; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// A file descriptor the caller owns; interrupted calls are retried.
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override;

 private:
  int fd_;
};

class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Status write(std::span<const std::uint8_t> bytes) override;

 private:
  int fd_;
};

// Wraps a writer: counts bytes written and keeps a CRC fed explicitly.
class CountingWriter {
 public:
  explicit CountingWriter(Writer& inner) : inner_(&inner) {}
  // Writes bytes, feeding them to the CRC when `feed` is set.
  Status write(std::span<const std::uint8_t> bytes, bool feed);
  void feed(std::span<const std::uint8_t> bytes) { crc_.update(bytes); }
  Status write_varint(std::uint64_t value);  // always fed
  std::uint64_t position() const { return position_; }
  Crc64& crc() { return crc_; }
  Writer& inner() { return *inner_; }

 private:
  Writer* inner_;
  std::uint64_t position_ = 0;
  Crc64 crc_;
};

class CountingReader {
 public:
  explicit CountingReader(Reader& inner) : inner_(&inner) {}
  Status read_exact(std::span<std::uint8_t> out, bool feed);
  // One read call of at most out.size() bytes; 0 at end of stream. Not fed.
  Result<std::size_t> read_some(std::span<std::uint8_t> out);
  void feed(std::span<const std::uint8_t> bytes) { crc_.update(bytes); }
  Result<std::uint64_t> read_varint();  // always fed
  std::uint64_t position() const { return position_; }
  Crc64& crc() { return crc_; }

 private:
  Reader* inner_;
  std::uint64_t position_ = 0;
  Crc64 crc_;
};

// One page index entry, as both sides of the codec keep it.
struct PageIndexEntry {
  std::uint32_t pgno = 0;
  std::uint64_t offset = 0;  // position of the frame's first byte
  std::uint64_t size = 0;    // the frame's byte count
  bool operator==(const PageIndexEntry&) const = default;
};

// Unsigned LEB128 of at most 10 bytes; returns the byte count written to out.
std::size_t encode_varint(std::uint64_t value, std::uint8_t out[10]);

}  // namespace pelto::txf
