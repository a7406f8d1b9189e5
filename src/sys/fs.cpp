/*
 * Builds durable file replacement from small steps: write the bytes, fsync, close, rename, then
 * fsync the directory. publish_file starts from bytes in memory and publish_temporary from a file
 * the caller has filled. The order matters: renaming before the file's fsync could leave the
 * target name on incomplete data after a crash, and without the directory's fsync the rename
 * itself could be lost. Temporary names are either random and created exclusively, or derived from
 * the target by the two path functions at the end.
 */
#include "sys/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <utility>

namespace ostrel::sys {

namespace {

// Takes the descriptor by value, so a failed fsync still closes it through the destructor. On the
// normal path the close is explicit, because its error would otherwise be dropped.
Status sync_and_close(UniqueFd fd, const std::string& what) {
  while (::fsync(fd.get()) != 0) {
    if (errno != EINTR) return fail(Error::io("flush " + what, errno));
  }
  Status closed = fd.close();
  if (!closed) return fail(std::move(closed).error().context("close " + what));
  return {};
}

Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return fail(Error::io("rename " + from.string() + " to " + to.string(), errno));
  }
  return {};
}

// Six random letters and digits for a temporary file's name.
std::string random_suffix() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // One generator per thread, seeded once, so no lock is needed. Uniqueness does not rest on it:
  // the callers create exclusively and draw again when a name is taken.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // The bounds are inclusive and sizeof counts the terminating NUL: 62 characters give a size of
  // 63, so the last index is 61, the '9'.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
  std::string out(6, '0');
  for (char& c : out) c = kAlphabet[pick(rng)];
  return out;
}

}  // namespace

Status write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::io("write " + path.string(), errno));
    }
    // A zero return makes no progress, so looping on it could spin forever.
    if (n == 0) return fail(Error("write " + path.string() + ": failed to write whole buffer", ErrorKind::io));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status write_file_synced(const std::filesystem::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return fail(Error::io("open " + path.string(), errno));
  // An early return here closes the descriptor but leaves a partly written file at the path;
  // publish_file removes it for its own temporary.
  TRY(write_all(fd.get(), bytes, path));
  return sync_and_close(std::move(fd), path.string());
}

Result<std::string> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(Error::io("read " + path.string(), errno));
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::io("read " + path.string(), errno));
    }
    // The end is found by reading until zero, not by asking for the size first, so a file that
    // grows meanwhile is read on to its current end.
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

Status sync_directory(const std::filesystem::path& directory) {
  // parent_path() of a bare name such as "ready.json" is empty, and opening an empty path fails,
  // so it is mapped to the current directory.
  const std::filesystem::path dir = directory.empty() ? std::filesystem::path(".") : directory;
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(Error::io("open directory " + dir.string(), errno));
  return sync_and_close(std::move(fd), "directory " + dir.string());
}

Result<TemporaryFile> create_temporary_file(const std::filesystem::path& directory, mode_t mode,
                                            std::string_view prefix) {
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path path = directory / (std::string(prefix) + random_suffix());
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return TemporaryFile{UniqueFd(fd), std::move(path)};
    // Only a taken name is worth another draw; other errors return at once. Attempts run from 0 to
    // 100, so after 101 collisions the EEXIST itself is reported.
    if (errno != EEXIST || attempt >= 100) return fail(Error::io("create " + path.string(), errno));
  }
}

Result<std::filesystem::path> create_temporary_directory(const std::filesystem::path& directory,
                                                        std::string_view prefix, mode_t mode) {
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path path = directory / (std::string(prefix) + random_suffix());
    // mkdir fails with EEXIST on an existing name, which gives the exclusivity that O_EXCL gives
    // for files.
    if (::mkdir(path.c_str(), mode) == 0) return path;
    if (errno != EEXIST || attempt >= 100) return fail(Error::io("create " + path.string(), errno));
  }
}

Result<OwnedTemporaryFile> OwnedTemporaryFile::create(const std::filesystem::path& directory, mode_t mode,
                                                      std::string_view prefix) {
  return OwnedTemporaryFile(TRY(create_temporary_file(directory, mode, prefix)));
}

// The source loses owned_, so its destructor unlinks nothing.
OwnedTemporaryFile::OwnedTemporaryFile(OwnedTemporaryFile&& other) noexcept
    : temp_(std::move(other.temp_)), owned_(std::exchange(other.owned_, false)) {}

OwnedTemporaryFile& OwnedTemporaryFile::operator=(OwnedTemporaryFile&& other) noexcept {
  if (this != &other) {
    // The file held until now is closed and unlinked first, since its path is about to be
    // overwritten.
    remove();
    temp_ = std::move(other.temp_);
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

OwnedTemporaryFile::~OwnedTemporaryFile() { remove(); }

void OwnedTemporaryFile::remove() {
  temp_.file.reset();
  // Clearing owned_ in the same step makes a repeated call harmless.
  if (std::exchange(owned_, false)) (void)::unlink(temp_.path.c_str());  // best effort: nothing to report to
}

Status OwnedTemporaryFile::persist(const std::filesystem::path& target) {
  if (::rename(temp_.path.c_str(), target.c_str()) != 0)
    return fail(Error::io("failed to persist temporary file", errno));
  // Cleared only once the rename has succeeded; left set, the destructor would later unlink
  // whatever then bore the old name. The descriptor stays open and now refers to the file under
  // its target name.
  owned_ = false;
  return {};
}

Status rename_synced(const std::filesystem::path& from, const std::filesystem::path& to) {
  TRY(rename_file(from, to));
  return sync_directory(to.parent_path());
}

Status publish_temporary(TemporaryFile temp, const std::filesystem::path& target) {
  Status written = sync_and_close(std::move(temp.file), temp.path.string());
  if (written) written = rename_file(temp.path, target);
  // Covers failures up to and including the rename. An error from the directory flush below is
  // returned with the target already replaced.
  if (!written) {
    std::error_code ignored;
    std::filesystem::remove(temp.path, ignored);
    return written;
  }
  return sync_directory(target.parent_path());
}

Status publish_file(const std::filesystem::path& target, std::string_view bytes,
                    const std::filesystem::path& temp) {
  Status status = write_file_synced(temp, bytes);
  if (status) status = rename_synced(temp, target);
  if (!status) {
    std::error_code ignored;
    // If only the directory flush failed, the rename has already taken the temporary name away and
    // this finds nothing. The error_code overload keeps a failed removal from throwing over the
    // status being returned.
    std::filesystem::remove(temp, ignored);
  }
  return status;
}

std::filesystem::path unique_temporary_path(const std::filesystem::path& target, std::string_view unique) {
  std::filesystem::path out = target;
  std::string suffix = std::string(".") + std::string(unique) + ".tmp";
  // Only the last extension is replaced: "archive.tar.gz" with unique "7" becomes
  // "archive.tar.7.tmp".
  if (target.filename().has_extension()) {
    out.replace_extension(suffix);
  } else {
    out += suffix;
  }
  return out;
}

std::filesystem::path temporary_path(const std::filesystem::path& target) {
  std::filesystem::path out = target;
  // Replacing the extension of "a.tmp" would give "a.tmp" again, hence the appending. A file named
  // just ".tmp" has no extension by the library's rules, so it takes the other branch and still
  // becomes ".tmp.tmp".
  if (target.filename().extension() == ".tmp") {
    out += ".tmp";
  } else {
    out.replace_extension(".tmp");
  }
  return out;
}

}  // namespace ostrel::sys
