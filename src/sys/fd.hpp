// The one owner of an operating-system file descriptor.
//
// A UniqueFd closes the descriptor it holds when it is destroyed, reset or
// assigned over; moving it hands the descriptor on. Where the close itself
// can report a lost write-back (a regular file that was written), call
// close() and look at its status instead of letting the destructor drop it.
//
// The positioned I/O calls retry on EINTR and block: run them on the blocking
// pool from async code. A UniqueFd is not synchronised: one owner at a time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>

#include "core/error.hpp"

namespace ostrel::sys {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership; the caller closes the returned descriptor.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor, if any, ignoring the close's result.
  void reset();
  // Closes the descriptor and reports the close's own failure (the operating
  // system's error, without context). An interrupted close counts as closed.
  Status close();

  // Positioned whole-buffer I/O on the descriptor. read_at returns the bytes
  // read, fewer than out.size() only at the end of the file. Errors are the
  // operating system's, without context.
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
  Status write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) const;
  Status truncate(std::uint64_t length) const;
  Status sync_data() const;
  Result<std::uint64_t> size() const;

 private:
  int fd_ = -1;
};

// Opens `path` with `flags` (close-on-exec always added), retrying when
// interrupted. The error is "open <path>: <system text>".
Result<UniqueFd> open_file(const std::filesystem::path& path, int flags, mode_t mode = 0);

// open_file read-only.
Result<UniqueFd> open_read(const std::filesystem::path& path);

}  // namespace ostrel::sys
