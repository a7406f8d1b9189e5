// Durable publication of small files that other processes read.
//
// A file is published by writing its bytes to a temporary file in the
// target's own directory (so the rename cannot cross file systems), flushing
// it to disk, renaming it onto the target in one step and flushing the
// directory. A reader sees the old complete file or the new complete file,
// never a partial one; after a crash the target is one of the two, and at
// worst a temporary file is left beside it.
//
// These calls block: run them on the blocking pool from async code.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "sys/fd.hpp"

namespace ostrel::sys {

// Writes all of `bytes` at the descriptor's position; `path` names it in
// errors: "write <path>: …", and "write <path>: failed to write whole
// buffer" when the kernel accepts nothing.
Status write_all(int fd, std::string_view bytes, const std::filesystem::path& path);

// Writes `bytes` to `path` (created if missing, truncated if present,
// permissions 0666 less the umask, close-on-exec) and flushes it to disk.
Status write_file_synced(const std::filesystem::path& path, std::string_view bytes);

// The whole content of a file (close-on-exec descriptor); fails with
// "read <path>: …" carrying the errno (ENOENT for a missing file).
Result<std::string> read_file(const std::filesystem::path& path);

// Flushes a directory (the current one for an empty path) to stable storage,
// so that a rename or a creation in it survives a crash. Fails with
// "open directory <dir>: …" or "flush directory <dir>: …".
Status sync_directory(const std::filesystem::path& directory);

// A new file created exclusively (O_EXCL) in `directory`, opened read-write,
// named `prefix` (".tmp" unless given) followed by six random letters and
// digits, with permissions `mode` less the umask. A name that is taken draws
// another; fails with "create <path>: …".
struct TemporaryFile {
  UniqueFd file;
  std::filesystem::path path;
};
Result<TemporaryFile> create_temporary_file(const std::filesystem::path& directory, mode_t mode,
                                            std::string_view prefix = ".tmp");

// A new directory created in `directory`, named `prefix` followed by six
// random letters and digits, with permissions `mode` less the umask. A name
// that is taken draws another; fails with "create <path>: …".
Result<std::filesystem::path> create_temporary_directory(const std::filesystem::path& directory,
                                                        std::string_view prefix, mode_t mode = 0777);

// A temporary file (as create_temporary_file makes it) that is removed when
// dropped, on every early return and when a coroutine holding it is torn
// down, unless it was persisted onto its target first.
class OwnedTemporaryFile {
 public:
  static Result<OwnedTemporaryFile> create(const std::filesystem::path& directory, mode_t mode,
                                           std::string_view prefix = ".tmp");
  OwnedTemporaryFile(OwnedTemporaryFile&& other) noexcept;
  OwnedTemporaryFile& operator=(OwnedTemporaryFile&& other) noexcept;
  OwnedTemporaryFile(const OwnedTemporaryFile&) = delete;
  OwnedTemporaryFile& operator=(const OwnedTemporaryFile&) = delete;
  ~OwnedTemporaryFile();

  int fd() const { return temp_.file.get(); }
  const std::filesystem::path& path() const { return temp_.path; }

  // Renames the file onto `target` (replacing a file of that name; nothing
  // is flushed to disk), after which it is no longer removed. Fails with
  // "failed to persist temporary file: <os error>", the file still owned.
  Status persist(const std::filesystem::path& target);

 private:
  explicit OwnedTemporaryFile(TemporaryFile temp) : temp_(std::move(temp)), owned_(true) {}
  void remove();

  TemporaryFile temp_;
  bool owned_ = false;
};

// Renames `from` onto `to` (replacing it) and flushes the directory of `to`.
Status rename_synced(const std::filesystem::path& from, const std::filesystem::path& to);

// Publishes a temporary file that the caller has written onto `target`
// (which should be in the same directory): flushes the file to disk, closes
// it, renames it onto `target` and flushes the directory. When a step before
// the rename fails the temporary file is removed. Fails with "flush <temp>:
// …", "close <temp>: …", "rename <temp> to <target>: …", or as
// sync_directory.
Status publish_temporary(TemporaryFile temp, const std::filesystem::path& target);

// write_file_synced to `temp`, then rename_synced onto `target`. On failure
// the temporary file is removed when it exists.
Status publish_file(const std::filesystem::path& target, std::string_view bytes,
                    const std::filesystem::path& temp);

// `target` with its extension replaced by ".<unique>.tmp" ("host.json" ->
// "host.<unique>.tmp"); a name without an extension, or with only a leading
// dot (".hidden"), gets ".<unique>.tmp" appended.
std::filesystem::path unique_temporary_path(const std::filesystem::path& target, std::string_view unique);

// `target` with its extension replaced by ".tmp" ("ready.json" ->
// "ready.tmp"); a name that already ends in ".tmp" gets ".tmp" appended
// instead, so the temporary file never is the target itself.
std::filesystem::path temporary_path(const std::filesystem::path& target);

}  // namespace ostrel::sys
