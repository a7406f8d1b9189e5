/*
 * Keeps each object as a file with a generation header and maps the asynchronous bucket calls onto
 * blocking functions. A FileBucket method packs its arguments and a copy of the root into a task,
 * and on_blocking_pool runs that task, which calls into file_bucket. Reads take header and content
 * from one descriptor, so both belong to the same file even if a rename replaces the name
 * meanwhile. A write holds the lock from before it reads the current generation until after the
 * rename; without that, two writers could both see generation 4 and both publish 5.
 */
#include "bucket/file/file_bucket.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>

#include "async/runtime.hpp"
#include "core/utf8.hpp"
#include "sys/fd.hpp"
#include "sys/fs.hpp"

namespace ostrel::bucket {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kReadChunk = 65536;

using Fd = sys::UniqueFd;

Error os_error(int err) { return Error::from_errno(err); }

// Returns a bare descriptor that nobody owns yet, so callers wrap it in an Fd at once. EINTR
// restarts the open instead of being reported, and O_CLOEXEC keeps the descriptor out of programs
// started by exec.
Result<int> open_retry(const char* path, int flags, mode_t mode = 0) {
  for (;;) {
    int fd = ::open(path, flags | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EINTR) return fail(os_error(errno));
  }
}

// Reads up to `size` bytes, fewer only at the end of the file.
Result<std::size_t> read_full(int fd, std::byte* out, std::size_t size) {
  std::size_t done = 0;
  // One read may deliver less than asked before the end of the file, so only a return of 0 ends
  // the loop early. Callers can therefore take a short count as the end of the file.
  while (done < size) {
    ssize_t n = ::read(fd, out + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// The object file's header; the error carries "incomplete bucket object".
Result<std::int64_t> read_header(int fd) {
  std::byte header[kHeaderSize];
  Result<std::size_t> n = read_full(fd, header, kHeaderSize);
  if (!n) return fail(std::move(n).error().context("incomplete bucket object"));
  // A file of 5 bytes is refused here, while one of exactly 8 bytes is a valid object with empty
  // content.
  if (*n < kHeaderSize) return fail(Error("failed to fill whole buffer", ErrorKind::invalid_data).context("incomplete bucket object"));
  std::uint64_t value = 0;
  // The first byte is the most significant: a header ending in 01 02, with zeros before it, folds
  // to 1 * 256 + 2 = 258.
  for (std::byte b : header) value = (value << 8) | static_cast<std::uint8_t>(b);
  return static_cast<std::int64_t>(value);
}

// Opens the object for reading; none when it does not exist.
Result<std::optional<Fd>> open_object(const fs::path& path) {
  Result<int> fd = open_retry(path.c_str(), O_RDONLY);
  if (fd) return std::optional<Fd>(Fd(*fd));
  // Only ENOENT counts as absence; other failures, such as a denied permission, stay errors.
  if (fd.error().os_error() == ENOENT) return std::optional<Fd>();
  return fail(std::move(fd).error());
}

// Copies at most `limit` bytes from `fd` into a fresh spool.
Result<Bytes> spool_rest(int fd, std::uint64_t limit) {
  payload::Spool spool;
  const auto buffer = std::make_unique_for_overwrite<std::byte[]>(kReadChunk);  // filled before it is read
  // Copying starts at the descriptor's current position: `get` relies on read_header having
  // consumed the header, `range` on its own lseek. A limit of 100000 is read as 65536 and then
  // 34464 bytes. Reaching the end of the file sooner is no error here, so a caller that needs an
  // exact length must compare the size itself.
  while (limit > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(limit, kReadChunk));
    Result<std::size_t> n = read_full(fd, buffer.get(), want);
    if (!n) return fail(std::move(n).error());
    if (*n > 0) TRY(spool.write(std::span<const std::byte>(buffer.get(), *n)));
    limit -= *n;
    if (*n < want) break;
  }
  return std::move(spool).finish();
}

// Directories that already exist are not an error, so this can run before every write.
Status make_directories(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::from_error_code(ec));
  return {};
}

// The operating system's error alone, as this bucket reports every failure
// of the file system.
Error bare(Error e) {
  if (auto err = e.os_error()) return os_error(*err);
  return e;
}

// Writes header and content to a new temporary file beside `target`
// (".<name>.XXXXXX", with the current object's mode and, where permitted,
// owner) and publishes it durably over `target`. The temporary file is
// removed on any failure before the rename.
Status replace_object(const fs::path& target, const std::optional<struct stat>& current, std::int64_t generation,
                      const Bytes& bytes) {
  const std::string prefix = "." + target.filename().string() + ".";
  Result<sys::TemporaryFile> created = sys::create_temporary_file(target.parent_path(), 0666, prefix);
  if (!created) return fail(bare(std::move(created).error()));
  sys::TemporaryFile temp = std::move(*created);
  // The steps run inside a lambda so that an early return from one of them lands in `written`, and
  // the cleanup below handles them in one place.
  auto written = [&]() -> Status {
    if (current) {
      // st_mode also carries the file type; the mask leaves the permission, set-id and sticky
      // bits.
      if (::fchmod(temp.file.get(), current->st_mode & 07777) != 0) return fail(os_error(errno));
      // Keeping the owner needs privileges most processes lack; best effort.
      [[maybe_unused]] int ignored = ::fchown(temp.file.get(), current->st_uid, current->st_gid);
    }
    std::array<std::uint8_t, kHeaderSize> header;
    auto value = static_cast<std::uint64_t>(generation);
    // The inverse of read_header: i = 0 shifts by 56 and stores the top byte, i = 7 shifts by 0
    // and stores the lowest.
    for (std::size_t i = 0; i < kHeaderSize; ++i) header[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
    TRY(temp.file.write_at(0, header));
    const auto content = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return temp.file.write_at(kHeaderSize, content);
  }();
  if (!written) {
    temp.file.reset();
    ::unlink(temp.path.c_str());
    return written;
  }
  // The temporary file is handed over here, so this function does no cleanup of its own after this
  // call.
  Status published = sys::publish_temporary(std::move(temp), target);
  if (!published) return fail(bare(std::move(published).error()));
  return {};
}

// The exclusive lock on ".<name>.lock", held until the descriptor closes.
Result<Fd> lock_object(const fs::path& object) {
  // The lock sits on a separate file because a write replaces the object by rename: a lock on the
  // old file would not exclude a writer that opens the new one. Making the parent directory here
  // also lets the first write under a new key path succeed.
  if (!object.has_parent_path()) return fail("object parent missing");
  if (!object.has_filename()) return fail("object filename missing");
  fs::path dir = object.parent_path();
  TRY(make_directories(dir));
  fs::path lock_path = dir / ("." + object.filename().string() + ".lock");
  Fd fd(TRY(open_retry(lock_path.c_str(), O_RDWR | O_CREAT, 0666)));
  // flock belongs to the open file description, and each call opens its own, so two threads of one
  // process exclude each other just as two processes do. A signal merely restarts the wait.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(os_error(errno));
  }
  return fd;
}

// Appends matching keys depth first; `relative` is the key path of `dir`, empty at the root. The
// first failure is left in `status` and ends the whole walk, with the keys found so far still in
// `keys`.
void walk(const fs::path& dir, const std::string& relative, std::string_view prefix, std::vector<std::string>& keys,
          Status& status) {
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) {
    status = fail(os_error(errno));
    return;
  }
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{handle};
  ::fcntl(::dirfd(handle), F_SETFD, FD_CLOEXEC);
  for (;;) {
    // readdir returns null both at the end and on failure; clearing errno first is what tells the
    // two apart.
    errno = 0;
    struct dirent* entry = ::readdir(handle);
    if (entry == nullptr) {
      if (errno != 0) status = fail(os_error(errno));
      return;
    }
    std::string_view name = entry->d_name;
    // Skips "." and "..", which would make the recursion endless, as well as lock and temporary
    // files. No object is hidden by this, since object_path refuses components that begin with
    // '.'.
    if (name.empty() || name.front() == '.') continue;
    unsigned char type = entry->d_type;
    // Some file systems do not fill in d_type. DT_LNK stands here for whatever is neither a
    // directory nor a regular file, and such entries are ignored below.
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(handle), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        status = fail(os_error(errno));
        return;
      }
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    std::string key = relative.empty() ? std::string(name) : relative + "/" + std::string(name);
    if (type == DT_DIR) {
      // Subdirectories are entered whatever the prefix, because it is matched against whole keys
      // and may end inside a component: "ab/c" matches "ab/cd".
      walk(dir / entry->d_name, key, prefix, keys, status);
      if (!status) return;
    } else if (type == DT_REG) {
      if (!is_valid_utf8(key)) key = lossy_utf8(key);
      if (std::string_view(key).starts_with(prefix)) keys.push_back(std::move(key));
    }
  }
}

// `fn` runs on another thread, so it must own what it uses. An exception from the task becomes an
// internal error in the same Result type, so callers have one failure path to handle.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_blocking_pool(F fn) {
  using R = std::invoke_result_t<F&>;
  try {
    R result = co_await async::spawn_blocking(std::move(fn));
    co_return result;
  } catch (const std::exception& e) {
    co_return R(std::unexpected(Error(std::string("blocking task failed: ") + e.what(), ErrorKind::internal)));
  }
}

}  // namespace

namespace file_bucket {

// Splits the key at '/' and appends one component at a time: "a/b" gives "a", then "b", while
// "/a", "a/" and "a//b" contain an empty component and are refused. The ban on a leading '.' also
// stops "..", which would climb out of the root, and keeps objects from colliding with lock and
// temporary files.
Result<fs::path> object_path(const fs::path& root, std::string_view key) {
  auto invalid = [] { return fail("invalid bucket object path", ErrorKind::invalid_input); };
  if (key.empty()) return invalid();
  fs::path path = root;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = key.find('/', start);
    std::string_view component = key.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (component.empty() || component.front() == '.' || component.find('\\') != std::string_view::npos ||
        component.find('\0') != std::string_view::npos) {
      return invalid();
    }
    path /= std::string(component);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return path;
}

Result<std::optional<BucketObject>> get(const fs::path& root, std::string_view key) {
  fs::path path = TRY(object_path(root, key));
  std::optional<Fd> fd = TRY(open_object(path));
  if (!fd) return std::optional<BucketObject>();
  std::int64_t generation = TRY(read_header(fd->get()));
  Bytes bytes = TRY(spool_rest(fd->get(), std::numeric_limits<std::uint64_t>::max()));
  return std::optional<BucketObject>(BucketObject{std::move(bytes), generation});
}

Result<std::optional<BucketObject>> range(const fs::path& root, std::string_view key, std::uint64_t offset,
                                          std::uint64_t length) {
  fs::path path = TRY(object_path(root, key));
  std::optional<Fd> fd = TRY(open_object(path));
  if (!fd) return std::optional<BucketObject>();
  std::int64_t generation = TRY(read_header(fd->get()));
  // Adding the 8 header bytes must not wrap: 2^64 - 8 would become position 0, so it is refused,
  // while 2^64 - 9 still passes this check.
  if (offset >= std::numeric_limits<std::uint64_t>::max() - (kHeaderSize - 1)) return fail("range overflow");
  std::uint64_t position = offset + kHeaderSize;
  if (position > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return fail(os_error(EINVAL));
  // Seeking past the end succeeds; the shortage only shows in the size check below. A length of 0
  // therefore yields empty content at such an offset too.
  if (::lseek(fd->get(), static_cast<off_t>(position), SEEK_SET) < 0) return fail(os_error(errno));
  Bytes bytes = TRY(spool_rest(fd->get(), length));
  if (bytes.size() < length) return fail("incomplete object range", ErrorKind::invalid_input);
  return std::optional<BucketObject>(BucketObject{std::move(bytes), generation});
}

Result<bool> compare_and_swap(const fs::path& root, std::string_view key, std::optional<std::int64_t> expected,
                              const Bytes& bytes) {
  fs::path path = TRY(object_path(root, key));
  // Must precede the read of the current generation, so that the comparison still holds when the
  // file is replaced.
  Fd lock = TRY(lock_object(path));
  std::optional<std::int64_t> current;
  std::optional<struct stat> current_stat;
  {
    std::optional<Fd> fd = TRY(open_object(path));
    if (fd) {
      current = TRY(read_header(fd->get()));
      struct stat st;
      if (::fstat(fd->get(), &st) != 0) return fail(os_error(errno));
      current_stat = st;
    }
  }
  // With no expectation and no object the write creates generation 1; expecting 4 and finding 4
  // writes 5. Expecting none but finding 4, expecting 4 but finding none, or expecting 3 and
  // finding 4 returns false and leaves the object untouched.
  std::int64_t generation = 1;
  if (!expected && !current) {
    generation = 1;
  } else if (expected && current && *expected == *current) {
    if (*current == std::numeric_limits<std::int64_t>::max()) return fail("bucket generation overflow");
    generation = *current + 1;
  } else {
    return false;
  }
  TRY(replace_object(path, current_stat, generation, bytes));
  // Closed explicitly so that a failing close is reported. The object is already replaced by then,
  // so this error does not mean that nothing was written.
  TRY(lock.close());
  return true;
}

Result<std::vector<std::string>> list(const fs::path& root, std::string_view prefix) {
  std::vector<std::string> keys;
  Status status;
  walk(root, "", prefix, keys, status);
  if (!status) return fail(std::move(status).error());
  // readdir gives no useful order; sorting makes the result independent of it.
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace file_bucket

Result<std::shared_ptr<FileBucket>> FileBucket::create(const fs::path& directory) {
  TRY(make_directories(directory));
  std::error_code ec;
  // canonical needs an existing path, hence the creation first. The absolute result keeps the
  // bucket in place if the process changes its working directory.
  fs::path root = fs::canonical(directory, ec);
  if (ec) return fail(Error::from_error_code(ec));
  return std::make_shared<FileBucket>(std::move(root));
}

// The blocking tasks, as plain callables held in named locals: g++ 12
// mishandles lambda captures and temporaries inside coroutines.
namespace {

// Like the tasks below, holds its own copies of root and arguments, so nothing refers back to the
// bucket or the caller while it runs on the pool.
struct GetTask {
  fs::path root;
  std::string key;
  Result<std::optional<BucketObject>> operator()() const { return file_bucket::get(root, key); }
};
struct RangeTask {
  fs::path root;
  std::string key;
  std::uint64_t offset;
  std::uint64_t length;
  Result<std::optional<BucketObject>> operator()() const { return file_bucket::range(root, key, offset, length); }
};
struct WriteTask {
  fs::path root;
  std::string key;
  std::optional<std::int64_t> expected;
  Bytes bytes;
  Result<bool> operator()() const { return file_bucket::compare_and_swap(root, key, expected, bytes); }
};
struct ReadThenWriteTask {
  fs::path root;
  std::string read;
  Bucket::Judge judge;
  std::string key;
  std::optional<std::int64_t> expected;
  Bytes bytes;
  Result<bool> operator()() const {
    // An absent object is no error: the judge receives none and decides. The lock taken later
    // covers `key` only, so the judge's view of `read` is a snapshot.
    const std::optional<BucketObject> found = TRY(file_bucket::get(root, read));
    TRY(judge(found));
    return file_bucket::compare_and_swap(root, key, expected, bytes);
  }
};
struct ListTask {
  fs::path root;
  std::string prefix;
  Result<std::vector<std::string>> operator()() const { return file_bucket::list(root, prefix); }
};

}  // namespace

asio::awaitable<Result<std::optional<BucketObject>>> FileBucket::get(std::string key) const {
  GetTask task{root_, std::move(key)};
  co_return co_await on_blocking_pool(std::move(task));
}

asio::awaitable<Result<std::optional<BucketObject>>> FileBucket::range(std::string key, std::uint64_t offset,
                                                                       std::uint64_t length) const {
  RangeTask task{root_, std::move(key), offset, length};
  co_return co_await on_blocking_pool(std::move(task));
}

asio::awaitable<Result<bool>> FileBucket::compare_and_swap(std::string key, std::optional<std::int64_t> expected,
                                                           Bytes bytes) const {
  WriteTask task{root_, std::move(key), expected, std::move(bytes)};
  co_return co_await on_blocking_pool(std::move(task));
}

asio::awaitable<Result<bool>> FileBucket::read_then_compare_and_swap(std::string read, Judge judge,
                                                                     std::string key,
                                                                     std::optional<std::int64_t> expected,
                                                                     Bytes bytes) const {
  ReadThenWriteTask task{root_, std::move(read), std::move(judge), std::move(key), expected, std::move(bytes)};
  co_return co_await on_blocking_pool(std::move(task));
}

asio::awaitable<Result<std::vector<std::string>>> FileBucket::list(std::string prefix) const {
  ListTask task{root_, std::move(prefix)};
  co_return co_await on_blocking_pool(std::move(task));
}

}  // namespace ostrel::bucket
