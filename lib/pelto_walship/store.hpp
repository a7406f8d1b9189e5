// The replica file store: TXF files identified by level and transaction
// range, published atomically and durably under <root>/txf/<level>/.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pelto_txf/stream.hpp"
#include "sys/fd.hpp"

namespace pelto::walship {

using ostrel::Error;
using ostrel::Result;
using ostrel::Status;

// Descriptors and temporary files are the system layer's.
using ostrel::sys::UniqueFd;

// Makes sure `path` is a directory, creating missing ancestors (mode 0777
// before the umask) and syncing each parent after a creation.
Status create_directory(const std::filesystem::path& path);

// The identity of one TXF file: level 0 (incremental) to 9 (snapshots) and
// the closed range [min_txid, max_txid].
struct SegmentKey {
  std::uint8_t level = 0;
  std::uint64_t min_txid = 0;
  std::uint64_t max_txid = 0;

  // "invalid TXF segment" or "snapshot must start at transaction one".
  Status validate() const;
  auto operator<=>(const SegmentKey&) const = default;
};

std::string to_string(const SegmentKey& key);

// A byte writer whose content becomes visible only on commit. Dropping it
// uncommitted publishes nothing and leaves nothing behind.
class SegmentWriter : public txf::Writer {
 public:
  virtual Status flush() = 0;
  // Publishes what was written; the writer is spent afterwards.
  virtual Status commit() = 0;
};

class ReplicaStore {
 public:
  virtual ~ReplicaStore() = default;
  // The valid keys of `level`, sorted.
  virtual Result<std::vector<SegmentKey>> list(std::uint8_t level) const = 0;
  virtual Result<std::unique_ptr<txf::Reader>> open(const SegmentKey& key) const = 0;
  virtual Result<std::unique_ptr<SegmentWriter>> create(const SegmentKey& key) const = 0;
  virtual Status remove(const SegmentKey& key) const = 0;
};

// A ReplicaStore over a directory: root/txf/<level>/<min>-<max>.txf with
// 16 lower-case hexadecimal digits per bound.
class FileStore final : public ReplicaStore {
 public:
  explicit FileStore(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path path(const SegmentKey& key) const;

  Result<std::vector<SegmentKey>> list(std::uint8_t level) const override;
  Result<std::unique_ptr<txf::Reader>> open(const SegmentKey& key) const override;
  Result<std::unique_ptr<SegmentWriter>> create(const SegmentKey& key) const override;
  Status remove(const SegmentKey& key) const override;

 private:
  std::filesystem::path root_;
};

// Parses a file name of the layout; none when it is not one.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_segment_name(std::string_view name);

}  // namespace pelto::walship
