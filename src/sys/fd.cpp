/*
 * Implements ownership and positioned I/O for one descriptor, where a negative fd_ means that
 * nothing is held. Closing stores -1 as well, so the same number is not closed a second time. The
 * transfer loops count their own progress and pass absolute offsets to the kernel, so the
 * descriptor's file position is neither used nor moved.
 */
#include "sys/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ostrel::sys {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this check a self-move would close the descriptor in reset() and lose it.
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status UniqueFd::close() {
  // Cleared before the close because Linux frees the number even when close fails; trying again
  // could close a descriptor that another thread has just opened.
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return fail(Error::from_errno(errno));
  return {};
}

Result<std::size_t> UniqueFd::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    // A read may stop short: if 100 bytes are wanted at offset 4096 and 60 arrive, the next round
    // asks for 40 at 4156.
    const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Status UniqueFd::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) const {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Status UniqueFd::truncate(std::uint64_t length) const {
  while (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return fail(Error::from_errno(errno));
  }
  return {};
}

Status UniqueFd::sync_data() const {
  while (::fdatasync(fd_) != 0) {
    if (errno != EINTR) return fail(Error::from_errno(errno));
  }
  return {};
}

Result<std::uint64_t> UniqueFd::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(Error::from_errno(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

Result<UniqueFd> open_file(const std::filesystem::path& path, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return fail(Error::io("open " + path.string(), errno));
  }
}

Result<UniqueFd> open_read(const std::filesystem::path& path) { return open_file(path, O_RDONLY); }

}  // namespace ostrel::sys
