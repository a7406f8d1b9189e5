/*
 * Finds the TXF files of a directory whose ranges end in a given window, using one ordered set of
 * names per directory that inotify events keep current. Index::entries first applies the pending
 * events, then checks that the path still names the watched directory, and then answers from the
 * set or starts a new watch. One mutex guards all of this state. `dirs_` and `by_watch_` must
 * change together, because events carry only a watch number. A directory that cannot be watched is
 * read directly and not remembered.
 */
#include "walship/internal/replica_index.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "sys/fd.hpp"
#include "walship/storage.hpp"

namespace ostrel::walship::internal {

namespace fs = std::filesystem;

namespace {

// Ordered by the end of the range, which is what a window selects on.
using Key = std::tuple<std::uint64_t, std::uint64_t, std::string>;  // last, first, name

// Swaps the parsed pair so that the end sorts first: a name with range 3 to 7 becomes {7, 3,
// name}. Names that do not parse, such as "." and "..", give nothing.
std::optional<Key> key_of(std::string_view name) {
  const auto parsed = range(name);
  if (!parsed) return std::nullopt;
  return Key{parsed->second, parsed->first, std::string(name)};
}

Error read_error(const fs::path& dir, int err) { return Error::from_errno(err).context("read directory " + dir.string()); }

// Hands every entry name of the open directory `fd` to `take`; takes over
// the descriptor.
template <class Take>
Status read_names(const fs::path& dir, sys::UniqueFd fd, Take&& take) {
  DIR* handle = ::fdopendir(fd.get());
  if (handle == nullptr) return fail(read_error(dir, errno));
  // The stream owns the descriptor from here and closedir closes it; keeping it in `fd` too would
  // close it twice. When fdopendir fails, `fd` still closes it.
  fd.release();
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{handle};
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // reset on every turn because `take` may change it.
    errno = 0;
    const struct dirent* entry = ::readdir(handle);
    if (entry == nullptr) {
      if (errno != 0) return fail(read_error(dir, errno));
      return {};
    }
    take(std::string_view(entry->d_name));
  }
}

// The open directory, or nothing when it does not exist.
Result<std::optional<sys::UniqueFd>> open_directory(const fs::path& dir) {
  for (;;) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) return std::optional<sys::UniqueFd>(sys::UniqueFd(fd));
    if (errno == EINTR) continue;
    if (errno == ENOENT) return std::optional<sys::UniqueFd>();
    return fail(read_error(dir, errno));
  }
}

void collect(const std::set<Key>& names, std::uint64_t after, std::uint64_t upto, std::vector<TxfEntry>& out) {
  // `after + 1` would wrap to 0 and select from the start, though no range can end past the
  // maximum.
  if (after == std::numeric_limits<std::uint64_t>::max()) return;
  // The probe is the smallest possible key ending at after + 1. With ends 3, 5, 7 and 9, after 4
  // and upto 7, the walk starts at 5 and stops before 9.
  for (auto it = names.lower_bound(Key{after + 1, 0, {}}); it != names.end() && std::get<0>(*it) <= upto; ++it) {
    out.push_back(TxfEntry{std::get<1>(*it), std::get<0>(*it), std::get<2>(*it)});
  }
}

Result<std::vector<TxfEntry>> read_window(const fs::path& dir, sys::UniqueFd open, std::uint64_t after,
                                          std::uint64_t upto) {
  std::vector<TxfEntry> out;
  TRY(read_names(dir, std::move(open), [&](std::string_view name) {
    if (auto key = key_of(name); key && std::get<0>(*key) > after && std::get<0>(*key) <= upto)
      out.push_back(TxfEntry{std::get<1>(*key), std::get<0>(*key), std::move(std::get<2>(*key))});
  }));
  return out;
}

// Only changes of names matter, so writes to files are not watched. IN_ONLYDIR refuses a path that
// is not a directory.
constexpr std::uint32_t kWatched =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

class Index {
 public:
  // Non-blocking, so that drain() stops at an empty queue instead of waiting. If this fails, `fd_`
  // is empty and entries() reads directories itself.
  Index() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

  Result<std::vector<TxfEntry>> entries(const fs::path& dir, std::uint64_t after, std::uint64_t upto) {
    // Held while a directory is read as well, so callers asking for other directories wait too.
    const std::lock_guard lock(mutex_);
    if (!fd_) return read_txf_entries(dir, after, upto);
    // Must precede the lookup, since applying events can drop directories from the map.
    drain();
    auto found = dirs_.find(dir.string());
    // A directory replaced under the same path, or reached through a moved
    // ancestor, is watched afresh.
    if (found != dirs_.end() && !still_there(dir, found->second)) {
      forget(found);
      found = dirs_.end();
    }
    if (found == dirs_.end()) return watch(dir, after, upto);
    std::vector<TxfEntry> out;
    collect(found->second.names, after, upto, out);
    return out;
  }

  std::uint64_t reads() {
    const std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  struct Watched {
    int wd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    std::set<Key> names;  // the directory as it stands
  };
  using Dirs = std::unordered_map<std::string, Watched>;

  // Compares device and inode, because a directory created anew under the same path has the old
  // name but not the old watch.
  static bool still_there(const fs::path& dir, const Watched& watched) {
    struct stat st {};
    return ::stat(dir.c_str(), &st) == 0 && st.st_dev == watched.device && st.st_ino == watched.inode;
  }

  // Starts watching `dir`, then reads it: whatever changes after the watch
  // began is applied on top of the reading, in order, so the two agree.
  Result<std::vector<TxfEntry>> watch(const fs::path& dir, std::uint64_t after, std::uint64_t upto) {
    // Opened before the watch is added, so the directory being read can be compared with the one
    // the path names afterwards.
    std::optional<sys::UniqueFd> open = TRY(open_directory(dir));
    if (!open) return std::vector<TxfEntry>{};
    struct stat opened {};
    if (::fstat(open->get(), &opened) != 0) return fail(read_error(dir, errno));
    const int wd = ::inotify_add_watch(fd_.get(), dir.c_str(), kWatched);
    struct stat named {};
    // inotify returns the existing watch number for a directory it already watches, so a number
    // found in `by_watch_` means a second path to it. That watch belongs to the first path and
    // must not be removed below.
    const bool same = wd >= 0 && ::stat(dir.c_str(), &named) == 0 && named.st_dev == opened.st_dev &&
                      named.st_ino == opened.st_ino && !by_watch_.contains(wd);
    if (!same) {
      // No watch to be had (the limit, a directory under two paths, one
      // replaced meanwhile): read it as it is, without keeping it.
      if (wd >= 0 && !by_watch_.contains(wd)) (void)::inotify_rm_watch(fd_.get(), wd);
      return read_window(dir, std::move(*open), after, upto);
    }
    const auto it = dirs_.emplace(dir.string(), Watched{wd, opened.st_dev, opened.st_ino, {}}).first;
    by_watch_.emplace(wd, dir.string());
    ++reads_;
    // A file created after the watch began may turn up both here and as an event; inserting it
    // twice changes nothing. One deleted after being read is erased by its event at the next
    // drain.
    if (Status read = read_names(dir, std::move(*open),
                                 [&](std::string_view name) {
                                   if (auto key = key_of(name)) it->second.names.insert(std::move(*key));
                                 });
        !read) {
      // A partly read set would pass for the whole directory later, so it is dropped.
      forget(it);
      return std::unexpected(std::move(read).error());
    }
    std::vector<TxfEntry> out;
    collect(it->second.names, after, upto, out);
    return out;
  }

  void forget(Dirs::iterator it) {
    (void)::inotify_rm_watch(fd_.get(), it->second.wd);  // already gone when the directory was
    // The watch number is read from the entry, so this comes before the entry is erased.
    by_watch_.erase(it->second.wd);
    dirs_.erase(it);
  }

  // Changes were missed: every directory is watched and read afresh when
  // next asked for.
  void lost_track() {
    while (!dirs_.empty()) forget(dirs_.begin());
  }

  void drain() {
    // Aligned because events are used in place, by casting addresses within the buffer.
    alignas(struct inotify_event) char buffer[16384];
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        // EAGAIN means the queue is empty. After another error, events may be missing, so no set
        // can be relied on.
        if (errno != EAGAIN) lost_track();
        return;
      }
      if (n == 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        // Events vary in size: the header is followed by `len` bytes of name, including padding.
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        apply(*event);
      }
    }
  }

  void apply(const struct inotify_event& event) {
    // Tested before the lookup because an overflow event belongs to no watch.
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
      lost_track();
      return;
    }
    const auto path = by_watch_.find(event.wd);
    // Events queued before a watch was removed can still arrive after its entry is gone.
    if (path == by_watch_.end()) return;
    const auto dir = dirs_.find(path->second);
    if (dir == dirs_.end()) return;
    if ((event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) {
      // Invalidates both iterators above, hence the immediate return.
      forget(dir);
      return;
    }
    Watched& watched = dir->second;
    // Without a name, the event concerns the directory itself, not a file in it.
    if (event.len == 0) return;
    // The name is padded with null bytes up to `len`; they must not become part of the key.
    std::optional<Key> key = key_of(std::string_view(event.name, ::strnlen(event.name, event.len)));
    if (!key) return;
    // A rename within the directory arrives as two events, one erasing the old name and one
    // inserting the new.
    if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
      watched.names.insert(std::move(*key));
    } else if ((event.mask & (IN_DELETE | IN_MOVED_FROM)) != 0) {
      watched.names.erase(*key);
    }
  }

  std::mutex mutex_;
  std::uint64_t reads_ = 0;
  sys::UniqueFd fd_;
  Dirs dirs_;
  // The way back from a watch number to its key in `dirs_`.
  std::unordered_map<int, std::string> by_watch_;
};

// Never destroyed: a blocking-pool thread may still ask it while the
// process exits.
Index& index() {
  static Index* const instance = new Index();
  return *instance;
}

}  // namespace

Result<std::vector<TxfEntry>> txf_entries(const fs::path& dir, std::uint64_t after, std::uint64_t upto) {
  return index().entries(dir, after, upto);
}

std::uint64_t txf_directory_reads() { return index().reads(); }

// Index::entries calls this with its mutex held, so it must not call back into the index.
Result<std::vector<TxfEntry>> read_txf_entries(const fs::path& dir, std::uint64_t after, std::uint64_t upto) {
  std::optional<sys::UniqueFd> open = TRY(open_directory(dir));
  if (!open) return std::vector<TxfEntry>{};
  return read_window(dir, std::move(*open), after, upto);
}

}  // namespace ostrel::walship::internal
