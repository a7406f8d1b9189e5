// Payload spools: bytes assembled in memory up to 64 KiB and in a temporary
// file beyond that (up to 2 GiB), finished into one shared read-only sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace ostrel::payload {

// An immutable, reference-counted byte sequence; slices share the storage.
// Backed by a memory buffer or by a read-only map of a temporary file, which
// is unmapped and deleted when the last holder lets go.
class Bytes {
 public:
  Bytes() = default;
  static Bytes from_vector(std::vector<std::byte> bytes);
  static Bytes copy_of(std::string_view text);

  const std::byte* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::byte> span() const { return {data_, size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }

  // The bytes [offset, offset + length), sharing this storage; clamped to the end.
  Bytes slice(std::size_t offset, std::size_t length) const;

  // The temporary file behind the bytes, when they are file-backed.
  const std::string* file_path() const;

 public:
  // What keeps the bytes alive (a buffer, or a file map).
  struct Storage;

 private:
  Bytes(std::shared_ptr<const Storage> owner, const std::byte* data, std::size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}
  friend class Spool;

  std::shared_ptr<const Storage> owner_;
  const std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

class Spool {
 public:
  static constexpr std::uint64_t kMemoryLimit = 65536;
  static constexpr std::uint64_t kSizeLimit = std::uint64_t{1} << 31;  // inclusive

  Spool() = default;
  Spool(Spool&& other) noexcept;
  Spool& operator=(Spool&& other) noexcept;
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  ~Spool();  // deletes the temporary file of an unfinished spool

  // Accepts all of `bytes` and returns their length, or fails leaving the spool
  // unchanged ("temporary storage object exceeds 2 GiB" past the size limit).
  Result<std::size_t> write(std::span<const std::byte> bytes);
  Result<std::size_t> write(std::string_view text) {
    return write(std::as_bytes(std::span<const char>(text.data(), text.size())));
  }
  // Appends `count` zero bytes under the same rules; on file the zeros are a
  // hole, so padding costs no writes.
  Result<std::uint64_t> write_zeros(std::uint64_t count);

  // Consumes the spool: the memory buffer itself, or a read-only map of the
  // temporary file.
  Result<Bytes> finish() &&;

  // Encodes `value` as compact JSON (its default writer) into a new spool
  // and finishes it; the 2 GiB limit applies.
  template <class T>
  static Result<Bytes> from_json(const T& value) {
    const std::string text = json::to_json(value);
    Spool spool;
    TRY(spool.write(std::string_view(text)));
    return std::move(spool).finish();
  }

  std::uint64_t written() const { return written_; }
  bool spilled() const { return fd_ >= 0; }
  const std::string& temp_path() const { return path_; }

 private:
  Status spill();
  Status check_total(std::uint64_t add, std::uint64_t& total) const;
  void drop_file();

  std::vector<std::byte> memory_;
  int fd_ = -1;
  std::string path_;
  std::uint64_t written_ = 0;
};

// Copies an asynchronous stream of chunks into a spool, crossing to the
// blocking pool once per 256 KiB staged rather than once per chunk.
class SpoolWriter {
 public:
  static constexpr std::size_t kStagingSize = 262144;

  SpoolWriter() = default;
  SpoolWriter(SpoolWriter&&) noexcept = default;
  SpoolWriter& operator=(SpoolWriter&&) noexcept = default;

  // Consumes the state, stages `chunk` (writing every full 256 KiB of
  // staging into the spool on the blocking pool) and hands the state back.
  static boost::asio::awaitable<Result<SpoolWriter>> push(SpoolWriter self, Bytes chunk);
  // Writes what is staged and finishes the spool: on the calling thread when
  // everything fits in memory (finishes_in_memory), else on the blocking pool.
  static boost::asio::awaitable<Result<Bytes>> finish(SpoolWriter self);

  std::uint64_t written() const { return spool_.written() + staging_.size(); }
  // Whether finish would touch no file: nothing spilled, and the whole
  // stream within the spool's memory limit.
  bool finishes_in_memory() const { return !spool_.spilled() && written() <= Spool::kMemoryLimit; }
  // How many times the writer crossed to the blocking pool.
  std::size_t blocking_writes() const { return blocking_writes_; }
  std::size_t staging_capacity() const { return staging_.capacity(); }

 private:
  Spool spool_;
  std::vector<std::byte> staging_;
  std::size_t blocking_writes_ = 0;
};

// Serves finished bytes as a seekable upload source in 256 KiB slices.
class UploadSource {
 public:
  static constexpr std::size_t kChunkSize = 262144;

  explicit UploadSource(Bytes bytes) : bytes_(std::move(bytes)) {}

  // The next slice, or none at the end of the stream.
  std::optional<Bytes> next_chunk();
  // The total length, whatever the offset.
  std::uint64_t size() const { return bytes_.size(); }
  // "upload seek exceeds object" past the end; the end itself is valid.
  Status seek(std::uint64_t position);
  std::uint64_t offset() const { return offset_; }

 private:
  Bytes bytes_;
  std::uint64_t offset_ = 0;
};

// Text held as shared bytes whose UTF-8 validity was checked when it was made.
class ValidatedText {
 public:
  static Result<ValidatedText> from_bytes(Bytes bytes);
  static Result<ValidatedText> from_string(std::string_view text);

  // The text; a failure here is a programming error ("validated text").
  std::string_view as_str() const;
  const Bytes& bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }

  static std::uint64_t total_length(std::span<const ValidatedText> values);

  ValidatedText() = default;

  friend bool operator==(const ValidatedText& a, const ValidatedText& b) {
    return a.bytes_.view() == b.bytes_.view();
  }

 private:
  explicit ValidatedText(Bytes bytes) : bytes_(std::move(bytes)) {}
  Bytes bytes_;
};

// Written as a JSON string; read from one (checked again as UTF-8).
void write_json(json::Writer& w, const ValidatedText& text);
bool read_json(json::Decoder& d, ValidatedText& out);

}  // namespace ostrel::payload
