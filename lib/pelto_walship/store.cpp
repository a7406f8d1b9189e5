/*
 * Stores TXF files in a directory tree in which a new file gets its final name at commit.
 * FileStore::create makes the level's directory and a temporary file inside it, then hands both to
 * a FileWriter, whose commit flushes, syncs, renames and syncs the directory, in that order. The
 * key is the sole link between a caller and a file: path formats it into a name, and list parses
 * names back into sorted keys, passing over entries that do not fit the layout. open, create and
 * remove validate the key before they touch the disk.
 */
#include "pelto_walship/store.hpp"

#include "sys/fs.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelto::walship {

namespace fs = std::filesystem;

namespace {

Error path_error(std::string_view what, const fs::path& path, int err) {
  return Error::io(std::string(what) + " " + path.string(), err);
}

// A failed lookup counts as "not a directory", so callers go on to mkdir and report its error.
bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// Reads a TXF file of the store through a descriptor it owns.
class OwnedFileReader final : public txf::Reader {
 public:
  // inner_ borrows the descriptor, so file_ must be declared before it: members are initialised in
  // declaration order, and file_ has to hold the descriptor by then.
  explicit OwnedFileReader(UniqueFd file) : file_(std::move(file)), inner_(file_.get()) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override { return inner_.read(out); }

 private:
  UniqueFd file_;
  txf::FdReader inner_;
};

// Gathers the encoder's many small writes (one per page frame) into large
// ones: the bytes reach the temporary file in order, at the latest on flush
// or commit.
class FileWriter final : public SegmentWriter {
 public:
  static constexpr std::size_t kBufferBytes = 256 * 1024;

  // out_ takes its descriptor from temp_, not from the moved-from parameter; this relies on temp_
  // being declared before out_.
  FileWriter(fs::path target, ostrel::sys::TemporaryFile temp)
      : target_(std::move(target)), temp_(std::move(temp)), out_(temp_.file.get()) {}
  ~FileWriter() override { discard(); }

  Status write(std::span<const std::uint8_t> bytes) override {
    if (!temp_.file) return ostrel::fail("TXF segment writer already committed");
    // Flushing before the buffer would overflow also keeps the order: with 200 KiB held, a 100 KiB
    // write sends the 200 first and then buffers the 100. A write of 256 KiB or more finds the
    // buffer empty by now and can bypass it.
    if (buffer_.size() + bytes.size() > kBufferBytes) TRY(flush());
    if (bytes.size() >= kBufferBytes) return out_.write(bytes);
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }
  Status flush() override {
    if (!temp_.file) return ostrel::fail("TXF segment writer already committed");
    if (buffer_.empty()) return {};
    Status written = out_.write(buffer_);
    buffer_.clear();
    return written;
  }

  Status commit() override {
    if (!temp_.file) return ostrel::fail("TXF segment writer already committed");
    if (auto flushed = flush(); !flushed) {
      discard();
      return flushed;
    }
    // The data must be on disk before the rename, or a crash could leave the final name on a file
    // with missing content.
    if (auto synced = temp_.file.sync_data(); !synced) {
      discard();
      return synced;
    }
    if (::rename(temp_.path.c_str(), target_.c_str()) != 0) {
      // Saved first, because the close and unlink in discard may change errno.
      const int err = errno;
      discard();
      return std::unexpected(Error::from_errno(err).context("publish " + target_.string()));
    }
    // From here on the file is published. The reset descriptor makes further calls fail as already
    // committed, and the cleared path keeps the destructor from unlinking anything.
    temp_.file.reset();
    temp_.path.clear();
    if (!target_.has_parent_path()) return ostrel::fail("TXF parent missing");
    // Makes the new directory entry itself durable. An error here is returned although the file
    // already bears its final name.
    return ostrel::sys::sync_directory(target_.parent_path());
  }

 private:
  // May run repeatedly, as after a failed commit and again in the destructor: the second run finds
  // no path to unlink.
  void discard() {
    temp_.file.reset();
    if (!temp_.path.empty()) {
      ::unlink(temp_.path.c_str());
      temp_.path.clear();
    }
  }

  fs::path target_;
  ostrel::sys::TemporaryFile temp_;
  txf::FdWriter out_;
  std::vector<std::uint8_t> buffer_;
};

// Sixteen hex digits fill 64 bits exactly, so the value cannot overflow. Comparing `end` rejects
// text that merely starts with digits.
bool parse_hex(std::string_view text, std::uint64_t& out) {
  if (text.size() != 16) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

// Works from the top down by recursion: for a/b/c with only a present, it makes a/b and syncs a,
// then makes c and syncs a/b.
Status create_directory(const fs::path& path) {
  if (path.empty() || is_dir(path)) return {};
  if (!path.has_filename() && !path.has_parent_path()) return ostrel::fail("directory parent missing");
  const fs::path parent = path.parent_path();
  // A root is its own parent; without this test the recursion would not end.
  if (parent == path) return ostrel::fail("directory parent missing");
  TRY(walship::create_directory(parent));
  if (::mkdir(path.c_str(), 0777) != 0) {
    const int err = errno;
    // Another process may have made the directory since the is_dir test. A path with a trailing
    // slash also lands here: the parent of "a/b/" is "a/b", which the recursion has just made.
    if (err == EEXIST && is_dir(path)) return {};
    return std::unexpected(path_error("create directory", path, err));
  }
  return ostrel::sys::sync_directory(parent);
}

Status SegmentKey::validate() const {
  if (level > 9 || min_txid < 1 || min_txid > max_txid) return std::unexpected(txf::invalid_data("invalid TXF segment"));
  // A snapshot stands for the whole history: 9/1-40 is valid, 9/2-40 is not.
  if (level == 9 && min_txid != 1) return std::unexpected(txf::invalid_data("snapshot must start at transaction one"));
  return {};
}

std::string to_string(const SegmentKey& key) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%u/%016llx-%016llx", unsigned{key.level},
                static_cast<unsigned long long>(key.min_txid), static_cast<unsigned long long>(key.max_txid));
  return buf;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_segment_name(std::string_view name) {
  // 16 digits, a dash, 16 digits and ".txf" make 37 characters.
  // 0000000000000001-000000000000000a.txf yields {1, 10}.
  if (name.size() != 37 || name[16] != '-' || name.substr(33) != ".txf") return std::nullopt;
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
  if (!parse_hex(name.substr(0, 16), lo) || !parse_hex(name.substr(17, 16), hi)) return std::nullopt;
  return std::pair{lo, hi};
}

fs::path FileStore::path(const SegmentKey& key) const {
  // Holds the 37 characters of a name and its terminating zero.
  char name[40];
  std::snprintf(name, sizeof name, "%016llx-%016llx.txf", static_cast<unsigned long long>(key.min_txid),
                static_cast<unsigned long long>(key.max_txid));
  return root_ / "txf" / std::to_string(unsigned{key.level}) / name;
}

Result<std::vector<SegmentKey>> FileStore::list(std::uint8_t level) const {
  if (level > 9) return ostrel::fail("invalid TXF level", ostrel::ErrorKind::invalid_input);
  const fs::path dir = root_ / "txf" / std::to_string(unsigned{level});
  std::vector<SegmentKey> keys;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // A level's directory first appears when a file is created in it, so a missing one is an empty
    // level.
    if (ec == std::errc::no_such_file_or_directory) return keys;
    return std::unexpected(Error::from_error_code(ec).context("list " + dir.string()));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Does not follow links, so a symbolic link is skipped even if it points to a regular file.
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return std::unexpected(Error::from_error_code(ec).context("list " + dir.string()));
    if (!fs::is_regular_file(st)) continue;
    const auto range = parse_segment_name(it->path().filename().string());
    if (!range) continue;
    const SegmentKey key{level, range->first, range->second};
    // Names that parse but break the key rules, such as a range 5-3, are dropped without an error.
    if (key.validate()) keys.push_back(key);
  }
  // A failed increment turns the iterator into the end iterator, so the loop can finish without
  // reaching its own test of ec; the error is caught here.
  if (ec) return std::unexpected(Error::from_error_code(ec).context("list " + dir.string()));
  std::sort(keys.begin(), keys.end());
  return keys;
}

Result<std::unique_ptr<txf::Reader>> FileStore::open(const SegmentKey& key) const {
  TRY(key.validate());
  UniqueFd file = TRY(ostrel::sys::open_read(path(key)));
  return std::make_unique<OwnedFileReader>(std::move(file));
}

Result<std::unique_ptr<SegmentWriter>> FileStore::create(const SegmentKey& key) const {
  TRY(key.validate());
  fs::path target = path(key);
  if (!target.has_parent_path()) return ostrel::fail("TXF parent missing");
  const fs::path dir = target.parent_path();
  TRY(walship::create_directory(dir));
  // The temporary file shares the target's directory, hence its file system, which rename needs to
  // replace the name in one step.
  ostrel::sys::TemporaryFile temp = TRY(ostrel::sys::create_temporary_file(dir, 0666));
  return std::make_unique<FileWriter>(std::move(target), std::move(temp));
}

Status FileStore::remove(const SegmentKey& key) const {
  TRY(key.validate());
  const fs::path target = path(key);
  if (::unlink(target.c_str()) != 0) return std::unexpected(path_error("remove", target, errno));
  if (!target.has_parent_path()) return ostrel::fail("TXF parent missing");
  // Without the sync, a crash could bring the removed name back.
  return ostrel::sys::sync_directory(target.parent_path());
}

}  // namespace pelto::walship
