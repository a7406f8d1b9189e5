/*
 * Collects bytes of unknown total length and hands them on as one shared immutable sequence, so
 * readers never learn whether memory or a mapped file lies beneath. A Spool owns its temporary
 * file through its descriptor until finish passes the file to the storage behind a Bytes.
 * SpoolWriter puts a staging buffer in front of a Spool and moves both into each blocking task and
 * back out, so no two threads touch them at once. UploadSource and ValidatedText then read from
 * the finished Bytes without copying it.
 */
#include "payload/spool.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <bit>
#include <filesystem>

#include "async/runtime.hpp"
#include "core/utf8.hpp"

namespace ostrel::payload {

// Each Bytes holds this through a shared pointer, and the subclass destructor frees the memory or
// the mapping. The default path is null, which is how file_path tells memory-backed bytes from
// file-backed ones.
struct Bytes::Storage {
  virtual ~Storage() = default;
  virtual const std::string* path() const { return nullptr; }
};

namespace {

struct MemoryStorage final : Bytes::Storage {
  explicit MemoryStorage(std::vector<std::byte> b) : bytes(std::move(b)) {}
  std::vector<std::byte> bytes;
};

// A read-only map of a spilled spool's file; the last holder unmaps the file
// and deletes it.
struct MappedStorage final : Bytes::Storage {
  MappedStorage(void* a, std::size_t l, std::string p) : addr(a), length(l), file(std::move(p)) {}
  ~MappedStorage() override {
    // An empty file is never mapped, so its address stays null and only the unlink applies.
    if (addr != nullptr) ::munmap(addr, length);
    ::unlink(file.c_str());
  }
  const std::string* path() const override { return &file; }
  void* addr;
  std::size_t length;
  std::string file;
};

std::string temp_directory() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  // The error-code overload reports an unusable directory without throwing; such a setting falls
  // back to /tmp.
  if (ec || dir.empty()) return "/tmp";
  return dir.string();
}

// Writes all of `bytes` at `offset`, retrying short writes and interruptions.
Status write_all_at(int fd, const std::string& path, std::span<const std::byte> bytes,
                    std::uint64_t offset) {
  while (!bytes.empty()) {
    // pwrite takes its offset explicitly and ignores the descriptor's file position, so callers
    // alone decide where bytes land.
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::io("write " + path, errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace

Bytes Bytes::from_vector(std::vector<std::byte> bytes) {
  auto storage = std::make_shared<const MemoryStorage>(std::move(bytes));
  // The pointer and size are read before the storage is moved: inside one argument list the move
  // could run first.
  const auto* data = storage->bytes.data();
  const auto size = storage->bytes.size();
  return Bytes(std::move(storage), data, size);
}

Bytes Bytes::copy_of(std::string_view text) {
  std::vector<std::byte> bytes(text.size());
  // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!text.empty()) std::memcpy(bytes.data(), text.data(), text.size());
  return from_vector(std::move(bytes));
}

Bytes Bytes::slice(std::size_t offset, std::size_t length) const {
  if (offset > size_) offset = size_;
  // Comparing with what is left, not with offset + length, avoids overflow, and the clamp above
  // keeps the subtraction from wrapping. Of 10 bytes, slice(8, 5) gives 2 and slice(12, 5) gives
  // none. Even a tiny slice keeps the whole storage alive.
  if (length > size_ - offset) length = size_ - offset;
  return Bytes(owner_, data_ + offset, length);
}

const std::string* Bytes::file_path() const { return owner_ ? owner_->path() : nullptr; }

Spool::Spool(Spool&& other) noexcept
    : memory_(std::move(other.memory_)),
      fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      written_(std::exchange(other.written_, 0)) {
  other.path_.clear();
}

Spool& Spool::operator=(Spool&& other) noexcept {
  if (this != &other) {
    // The file this spool already owns must go first, or its descriptor and path would be
    // overwritten and leak.
    drop_file();
    memory_ = std::move(other.memory_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    other.path_.clear();
    written_ = std::exchange(other.written_, 0);
  }
  return *this;
}

Spool::~Spool() { drop_file(); }

void Spool::drop_file() {
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(path_.c_str());
    fd_ = -1;
    path_.clear();
  }
}

Status Spool::check_total(std::uint64_t add, std::uint64_t& total) const {
  // Testing `add` alone first keeps the sum from wrapping. With 2^31 - 1 bytes written, adding 1
  // is accepted and adding 2 is refused.
  if (add > kSizeLimit || written_ + add > kSizeLimit)
    return fail("temporary storage object exceeds 2 GiB", ErrorKind::other);
  total = written_ + add;
  return {};
}

Status Spool::spill() {
  std::string name = temp_directory() + "/.tmpXXXXXX";
  // mkostemp replaces the X characters in place, so `name` holds the real path afterwards.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::io("create temporary file in " + temp_directory(), errno));
  auto written = write_all_at(fd, name, memory_, 0);
  if (!written) {
    ::close(fd);
    ::unlink(name.c_str());
    return written;
  }
  // The members change only after the whole copy succeeded; on failure the spool still holds its
  // bytes in memory.
  fd_ = fd;
  path_ = std::move(name);
  // Swapping with an empty vector releases the buffer, where clear() would keep its capacity.
  std::vector<std::byte>().swap(memory_);
  return {};
}

Result<std::size_t> Spool::write(std::span<const std::byte> bytes) {
  std::uint64_t total = 0;
  TRY(check_total(bytes.size(), total));
  // The new total decides, before anything is appended: 65536 bytes stay in memory, 65537 spill.
  // The earlier bytes go to the file first, then the new ones follow at written_.
  if (fd_ < 0 && total > kMemoryLimit) TRY(spill());
  if (fd_ < 0) {
    memory_.insert(memory_.end(), bytes.begin(), bytes.end());
  } else {
    TRY(write_all_at(fd_, path_, bytes, written_));
  }
  written_ = total;
  return bytes.size();
}

Result<std::uint64_t> Spool::write_zeros(std::uint64_t count) {
  std::uint64_t total = 0;
  TRY(check_total(count, total));
  if (fd_ < 0 && total > kMemoryLimit) TRY(spill());
  if (fd_ < 0) {
    memory_.resize(static_cast<std::size_t>(total));
  } else if (::ftruncate(fd_, static_cast<off_t>(total)) != 0) {
    return std::unexpected(Error::io("extend " + path_, errno));
  }
  // The next write starts at this offset, so it lands right after the hole.
  written_ = total;
  return count;
}

Result<Bytes> Spool::finish() && {
  if (fd_ < 0) {
    Bytes bytes = Bytes::from_vector(std::move(memory_));
    written_ = 0;
    return bytes;
  }
  ::close(std::exchange(fd_, -1));
  std::string path = std::move(path_);
  path_.clear();
  // The spool has given up the file by now and no mapping owns it yet, so each failure from here
  // on must delete it.
  auto failed = [&](std::string what, int err) -> Result<Bytes> {
    ::unlink(path.c_str());
    return std::unexpected(Error::io(std::move(what) + " " + path, err));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed("reopen", errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return failed("stat", err);
  }
  const auto length = static_cast<std::size_t>(st.st_size);
  void* addr = nullptr;
  // mmap rejects a zero length, so an empty file keeps a null address.
  if (length > 0) {
    addr = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED) {
      const int err = errno;
      ::close(fd);
      return failed("map", err);
    }
  }
  ::close(fd);
  // The mapping outlives the closed descriptor. From here the storage owns both the mapping and
  // the file's deletion.
  auto storage = std::make_shared<const MappedStorage>(addr, length, std::move(path));
  const auto* data = static_cast<const std::byte*>(storage->addr);
  return Bytes(std::move(storage), data, length);
}

std::optional<Bytes> UploadSource::next_chunk() {
  if (offset_ >= bytes_.size()) return std::nullopt;
  // 600000 bytes come out as 262144, 262144 and 75712.
  const auto length = std::min<std::uint64_t>(kChunkSize, bytes_.size() - offset_);
  Bytes chunk = bytes_.slice(static_cast<std::size_t>(offset_), static_cast<std::size_t>(length));
  offset_ += length;
  return chunk;
}

Status UploadSource::seek(std::uint64_t position) {
  // A refused seek leaves the offset where it was.
  if (position > bytes_.size()) return fail("upload seek exceeds object", ErrorKind::other);
  offset_ = position;
  return {};
}

Result<ValidatedText> ValidatedText::from_bytes(Bytes bytes) {
  const auto valid = valid_utf8_prefix(bytes.view());
  if (valid != bytes.size())
    return fail("invalid UTF-8 at byte " + std::to_string(valid), ErrorKind::invalid_data);
  return ValidatedText(std::move(bytes));
}

Result<ValidatedText> ValidatedText::from_string(std::string_view text) {
  return from_bytes(Bytes::copy_of(text));
}

std::string_view ValidatedText::as_str() const {
  // The whole text is scanned on each call, so the cost grows with its length.
  if (!is_valid_utf8(bytes_.view())) {
    // Checked when the text was made; reaching this is a programming error.
    std::fprintf(stderr, "validated text\n");
    std::abort();
  }
  return bytes_.view();
}

std::uint64_t ValidatedText::total_length(std::span<const ValidatedText> values) {
  std::uint64_t total = 0;
  for (const auto& v : values) total += v.size();
  return total;
}

void write_json(json::Writer& w, const ValidatedText& text) { w.string(text.as_str()); }

bool read_json(json::Decoder& d, ValidatedText& out) {
  std::string text;
  if (!d.read_string(text)) return false;
  // The reader hands out valid UTF-8 only.
  out = std::move(ValidatedText::from_string(text)).value();
  return true;
}

namespace {

// What a blocking write hands back: the spool and staging, and the outcome.
struct Staged {
  Spool spool;
  std::vector<std::byte> staging;
  Status status;
};

Staged write_staged(Spool spool, std::vector<std::byte> staging) {
  Staged out{std::move(spool), std::move(staging), {}};
  auto written = out.spool.write(out.staging);
  if (!written) out.status = std::unexpected(std::move(written).error());
  // push takes this buffer back and fills it again without a new allocation.
  out.staging.clear();  // keeps its storage
  return out;
}

Error task_failure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return Error(std::string("spool write task failed: ") + e.what(), ErrorKind::internal);
  } catch (...) {
    return Error("spool write task failed", ErrorKind::internal);
  }
}

}  // namespace

boost::asio::awaitable<Result<SpoolWriter>> SpoolWriter::push(SpoolWriter self, Bytes chunk) {
  // The span points into `chunk`, which the coroutine owns by value, so it stays valid across the
  // suspension below.
  std::span<const std::byte> rest = chunk.span();
  while (!rest.empty()) {
    // Never zero here, since a full buffer is flushed before the loop comes round. With 200000
    // bytes staged, a chunk of 100000 fills the remaining 62144, is flushed, and leaves 37856
    // staged.
    const std::size_t room = kStagingSize - self.staging_.size();
    const std::size_t n = std::min(room, rest.size());
    const std::size_t needed = self.staging_.size() + n;
    // Capacity grows by powers of two, so small streams stay small and many tiny chunks do not
    // reallocate each time: 5000 bytes needed reserves 8192.
    if (self.staging_.capacity() < needed) self.staging_.reserve(std::min(std::bit_ceil(needed), kStagingSize));
    self.staging_.insert(self.staging_.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
    rest = rest.subspan(n);
    if (self.staging_.size() < kStagingSize) continue;
    ++self.blocking_writes_;
    // A named task, not a temporary inside the co_await expression (g++ 12
    // may destroy such temporaries twice).
    auto task = [spool = std::move(self.spool_), staging = std::move(self.staging_)]() mutable {
      return write_staged(std::move(spool), std::move(staging));
    };
    std::optional<Staged> staged;
    try {
      staged.emplace(co_await async::spawn_blocking(std::move(task)));
    } catch (...) {
      co_return std::unexpected(task_failure(std::current_exception()));
    }
    // The state is not handed back on failure; the spool dies with `staged` and deletes its file.
    if (!staged->status) co_return std::unexpected(std::move(staged->status).error());
    self.spool_ = std::move(staged->spool);
    self.staging_ = std::move(staged->staging);
  }
  co_return std::move(self);
}

boost::asio::awaitable<Result<Bytes>> SpoolWriter::finish(SpoolWriter self) {
  // A small body (most requests and replies) is a copy in memory: handing it
  // to the blocking pool would cost two thread hand-offs for no file work.
  if (self.finishes_in_memory()) {
    Staged staged = write_staged(std::move(self.spool_), std::move(self.staging_));
    if (!staged.status) co_return std::unexpected(std::move(staged.status).error());
    co_return std::move(staged.spool).finish();
  }
  ++self.blocking_writes_;
  // Writing the rest, reopening and mapping share one task, so the file path crosses to the pool
  // just once here.
  auto task = [spool = std::move(self.spool_), staging = std::move(self.staging_)]() mutable -> Result<Bytes> {
    Staged staged = write_staged(std::move(spool), std::move(staging));
    if (!staged.status) return std::unexpected(std::move(staged.status).error());
    return std::move(staged.spool).finish();
  };
  std::optional<Result<Bytes>> finished;
  try {
    finished.emplace(co_await async::spawn_blocking(std::move(task)));
  } catch (...) {
    co_return std::unexpected(task_failure(std::current_exception()));
  }
  co_return std::move(*finished);
}

}  // namespace ostrel::payload
