#include "pelto_walship/store.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelto::walship {

namespace fs = std::filesystem;

namespace {

Error path_error(std::string_view what, const fs::path& path, int err) {
  return Error::io(std::string(what) + " " + path.string(), err);
}

std::string random_suffix() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
  std::string out(6, '0');
  for (char& c : out) c = kAlphabet[pick(rng)];
  return out;
}

bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// Reads a TXF file of the store through a descriptor it owns.
class OwnedFileReader final : public txf::Reader {
 public:
  explicit OwnedFileReader(File file) : file_(std::move(file)), inner_(file_.fd()) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override { return inner_.read(out); }

 private:
  File file_;
  txf::FdReader inner_;
};

class FileWriter final : public SegmentWriter {
 public:
  FileWriter(fs::path target, TempFile temp)
      : target_(std::move(target)), temp_(std::move(temp)), out_(temp_.file.fd()) {}
  ~FileWriter() override { discard(); }

  Status write(std::span<const std::uint8_t> bytes) override {
    if (!temp_.file.is_open()) return ostrel::fail("TXF segment writer already committed");
    return out_.write(bytes);
  }
  Status flush() override { return {}; }

  Status commit() override {
    if (!temp_.file.is_open()) return ostrel::fail("TXF segment writer already committed");
    if (auto synced = temp_.file.sync_data(); !synced) {
      discard();
      return synced;
    }
    if (::rename(temp_.path.c_str(), target_.c_str()) != 0) {
      const int err = errno;
      discard();
      return std::unexpected(Error::from_errno(err).context("publish " + target_.string()));
    }
    temp_.file.close();
    temp_.path.clear();
    if (!target_.has_parent_path()) return ostrel::fail("TXF parent missing");
    return sync_directory(target_.parent_path());
  }

 private:
  void discard() {
    temp_.file.close();
    if (!temp_.path.empty()) {
      ::unlink(temp_.path.c_str());
      temp_.path.clear();
    }
  }

  fs::path target_;
  TempFile temp_;
  txf::FdWriter out_;
};

bool parse_hex(std::string_view text, std::uint64_t& out) {
  if (text.size() != 16) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void File::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Result<File> File::open_read(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(path_error("open", path, errno));
  return File(fd);
}

Result<std::size_t> File::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::from_errno(errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Status File::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) const {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::from_errno(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Status File::truncate(std::uint64_t length) const {
  while (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return std::unexpected(Error::from_errno(errno));
  }
  return {};
}

Status File::sync_data() const {
  while (::fdatasync(fd_) != 0) {
    if (errno != EINTR) return std::unexpected(Error::from_errno(errno));
  }
  return {};
}

Result<std::uint64_t> File::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(Error::from_errno(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

Result<TempFile> create_temp_file(const fs::path& directory, unsigned mode) {
  for (int attempt = 0;; ++attempt) {
    fs::path path = directory / (".tmp" + random_suffix());
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return TempFile{File(fd), std::move(path)};
    if (errno != EEXIST || attempt >= 100) return std::unexpected(path_error("create", path, errno));
  }
}

Status sync_directory(const fs::path& directory) {
  const fs::path path = directory.empty() ? fs::path(".") : directory;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(path_error("open directory", path, errno));
  File dir(fd);
  while (::fsync(dir.fd()) != 0) {
    if (errno != EINTR) return std::unexpected(path_error("sync directory", path, errno));
  }
  return {};
}

Status create_directory(const fs::path& path) {
  if (path.empty() || is_dir(path)) return {};
  if (!path.has_filename() && !path.has_parent_path()) return ostrel::fail("directory parent missing");
  const fs::path parent = path.parent_path();
  if (parent == path) return ostrel::fail("directory parent missing");
  TRY(walship::create_directory(parent));
  if (::mkdir(path.c_str(), 0777) != 0) {
    const int err = errno;
    if (err == EEXIST && is_dir(path)) return {};
    return std::unexpected(path_error("create directory", path, err));
  }
  return sync_directory(parent);
}

Status SegmentKey::validate() const {
  if (level > 9 || min_txid < 1 || min_txid > max_txid) return std::unexpected(txf::invalid_data("invalid TXF segment"));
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
  if (name.size() != 37 || name[16] != '-' || name.substr(33) != ".txf") return std::nullopt;
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
  if (!parse_hex(name.substr(0, 16), lo) || !parse_hex(name.substr(17, 16), hi)) return std::nullopt;
  return std::pair{lo, hi};
}

fs::path FileStore::path(const SegmentKey& key) const {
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
    if (ec == std::errc::no_such_file_or_directory) return keys;
    return std::unexpected(Error::from_error_code(ec).context("list " + dir.string()));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return std::unexpected(Error::from_error_code(ec).context("list " + dir.string()));
    if (!fs::is_regular_file(st)) continue;
    const auto range = parse_segment_name(it->path().filename().string());
    if (!range) continue;
    const SegmentKey key{level, range->first, range->second};
    if (key.validate()) keys.push_back(key);
  }
  if (ec) return std::unexpected(Error::from_error_code(ec).context("list " + dir.string()));
  std::sort(keys.begin(), keys.end());
  return keys;
}

Result<std::unique_ptr<txf::Reader>> FileStore::open(const SegmentKey& key) const {
  TRY(key.validate());
  File file = TRY(File::open_read(path(key)));
  return std::make_unique<OwnedFileReader>(std::move(file));
}

Result<std::unique_ptr<SegmentWriter>> FileStore::create(const SegmentKey& key) const {
  TRY(key.validate());
  fs::path target = path(key);
  if (!target.has_parent_path()) return ostrel::fail("TXF parent missing");
  const fs::path dir = target.parent_path();
  TRY(walship::create_directory(dir));
  TempFile temp = TRY(create_temp_file(dir, 0666));
  return std::make_unique<FileWriter>(std::move(target), std::move(temp));
}

Status FileStore::remove(const SegmentKey& key) const {
  TRY(key.validate());
  const fs::path target = path(key);
  if (::unlink(target.c_str()) != 0) return std::unexpected(path_error("remove", target, errno));
  if (!target.has_parent_path()) return ostrel::fail("TXF parent missing");
  return sync_directory(target.parent_path());
}

}  // namespace pelto::walship
