// A bucket over a local directory, shared safely by several processes.
//
// Each object is one regular file at <root>/<key>: an 8-byte big-endian
// signed generation (1, 2, 3, ... per key) followed by the content. A write
// takes an exclusive flock on ".<name>.lock" beside the object (created on
// the first write, never removed), checks the generation, writes a
// temporary file ".<name>.XXXXXX", flushes it, renames it over the object
// and flushes the directory. Readers take no lock: they see the old or the
// new file, never a mixture. A process killed mid-write leaves the object
// as it was (at worst a stray temporary file, which `list` skips), and the
// kernel drops its lock with its descriptors.
//
// Keys are '/'-separated; every component must be non-empty, must not begin
// with '.', and must contain neither a backslash nor a NUL byte; else
// "invalid bucket object path".
//
// All file work runs on the runtime's blocking pool; a writer waiting for
// another's lock holds one blocking-pool thread meanwhile.
#pragma once

#include <filesystem>
#include <memory>

#include "bucket/bucket.hpp"

namespace ostrel::bucket {

class FileBucket final : public Bucket {
 public:
  // Creates the directory (and missing ancestors) and keeps its canonical
  // absolute path; file-system errors are returned without context.
  static Result<std::shared_ptr<FileBucket>> create(const std::filesystem::path& directory);

  const std::filesystem::path& root() const { return root_; }

  asio::awaitable<Result<std::optional<BucketObject>>> get(std::string key) const override;
  asio::awaitable<Result<std::optional<BucketObject>>> range(std::string key, std::uint64_t offset,
                                                             std::uint64_t length) const override;
  asio::awaitable<Result<bool>> compare_and_swap(std::string key, std::optional<std::int64_t> expected,
                                                 Bytes bytes) const override;
  asio::awaitable<Result<std::vector<std::string>>> list(std::string prefix) const override;
  // The read, the judge and the write as one blocking task.
  asio::awaitable<Result<bool>> read_then_compare_and_swap(std::string read, Judge judge, std::string key,
                                                           std::optional<std::int64_t> expected,
                                                           Bytes bytes) const override;

  explicit FileBucket(std::filesystem::path root) : root_(std::move(root)) {}

 private:
  std::filesystem::path root_;
};

namespace file_bucket {

// The blocking operations behind FileBucket, for callers already on a
// blocking thread (and for tests).
Result<std::filesystem::path> object_path(const std::filesystem::path& root, std::string_view key);
Result<std::optional<BucketObject>> get(const std::filesystem::path& root, std::string_view key);
Result<std::optional<BucketObject>> range(const std::filesystem::path& root, std::string_view key,
                                          std::uint64_t offset, std::uint64_t length);
Result<bool> compare_and_swap(const std::filesystem::path& root, std::string_view key,
                              std::optional<std::int64_t> expected, const Bytes& bytes);
Result<std::vector<std::string>> list(const std::filesystem::path& root, std::string_view prefix);

}  // namespace file_bucket

}  // namespace ostrel::bucket
