// Source watching of development mode: the project's sources are polled
// every 250 ms and a settled change is rebuilt and registered.
//
//   auto sources = Sources::create(project_dir, data_dir);   // first snapshot
//   ...                                                      // first deployment
//   co_await watch(std::move(*sources), deployment);         // never ends
//
// Every pass takes a snapshot of the watched files (path, modification time
// with nanoseconds, size), read with lstat: symbolic links are never followed
// and a skipped directory is not entered. A change is acted on once two
// consecutive passes saw the same state and it differs from the one last
// applied: a burst of saves yields one redeploy, a file that keeps changing
// postpones it, and an edit undone before the next pass yields none. Each
// redeploy prints "Updated local actors." on standard output or its failure on
// standard error. A failed scan is reported on standard error (once while it
// keeps failing the same way) and the next pass scans again; the first scan
// that succeeds after it prints "Actor source watcher resumed.".
//
// The passes run on the runtime's time source (async/time.hpp) and each scan
// runs as one job on the blocking pool, never two at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "control_plane/local/assembly.hpp"
#include "core/error.hpp"

namespace ostrel::control_plane::local_watch {

inline constexpr std::chrono::milliseconds kPollInterval{250};

inline constexpr std::string_view kScanContext = "scan actor sources";
inline constexpr std::string_view kUpdated = "Updated local actors.";
inline constexpr std::string_view kWatcherFailed = "Actor source watcher failed: ";
inline constexpr std::string_view kScanRetried = ". Scanning again at the next pass.";
inline constexpr std::string_view kWatcherResumed = "Actor source watcher resumed.";
inline constexpr std::string_view kUpdateFailed = "Actor source update failed: ";

// A watched file's modification time (since the Unix epoch) and size.
struct FileStamp {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  std::uint64_t size = 0;

  bool operator==(const FileStamp&) const = default;
};

// Every watched file by its full path, in path order.
using SourceSnapshot = std::map<std::filesystem::path, FileStamp>;

// Whether a file name is watched: the extensions ts, tsx, mts, cts, js, jsx,
// mjs, cjs, py, json, yaml, yml, toml (with case), or exactly "uv.lock",
// "requirements.txt" or "bun.lock".
bool is_watched_file(std::string_view file_name);

// Whether an entry below the root stays out of the scan with everything
// below it, tested in this order: it lies inside `data_dir` (by path
// components); its name is one of ".git", "venv", ".venv", "dist",
// "target", "generated", "__pycache__", ".mypy_cache", ".ruff_cache",
// ".pytest_cache", "node_modules", ".ostrel"; it is a directory (by the
// listing's type) directly holding a regular file "pyvenv.cfg". Blocking
// (the last rule looks into the directory).
bool skip_entry(const std::filesystem::path& path, bool is_directory, const std::filesystem::path& data_dir);

// Called before each directory of a scan is listed; its error ends the scan
// as a listing's would. Tests inject a walk failure through it (they run as
// root, so no directory can be made unreadable).
using WalkProbe = std::function<Status(const std::filesystem::path& directory)>;

// The watched tree and the state last applied.
class Sources {
 public:
  // Canonicalises both directories (each error as it is) and takes the first
  // snapshot, which becomes the applied one. Blocking.
  static Result<Sources> create(const std::filesystem::path& project_dir, const std::filesystem::path& data_dir,
                                WalkProbe probe = {});

  // A new snapshot of the tree under the root; "scan actor sources" over a
  // listing's failure, a metadata error other than a file gone meanwhile
  // (which is left out) as it is. Blocking; changes nothing.
  Result<SourceSnapshot> snapshot() const;

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  // The state the last redeploy was started for (at start-up, the state
  // before the first deployment).
  const SourceSnapshot& applied() const { return applied_; }
  void set_applied(SourceSnapshot snapshot) { applied_ = std::move(snapshot); }

 private:
  Sources(std::filesystem::path root, std::filesystem::path data_dir, WalkProbe probe)
      : root_(std::move(root)), data_dir_(std::move(data_dir)), probe_(std::move(probe)) {}

  std::filesystem::path root_;
  std::filesystem::path data_dir_;
  WalkProbe probe_;
  SourceSnapshot applied_;
};

// Where the watcher's lines go; each call gets one whole line with its line
// feed. standard_output() writes them to standard output and standard error.
struct WatchOutput {
  std::function<void(std::string_view line)> out;
  std::function<void(std::string_view line)> err;
  // Told at the end of every pass, its redeploy included, a failed scan's
  // too (tests: the point to edit files again).
  std::function<void()> passed;
};
WatchOutput standard_output();

// One rebuild and registration of the run's launch configuration through the
// deployment sequence (no admin credential, the compiled contract); prints
// "Updated local actors." on success, whether or not the registry changed.
// The error is returned, not printed.
boost::asio::awaitable<Status> redeploy(local::LocalDeployment deployment, WatchOutput output);
boost::asio::awaitable<Status> redeploy(local::LocalDeployment deployment);

// The polling loop. Without sources it waits forever; with them it polls
// every kPollInterval after the end of the previous pass, redeploys a settled
// change and prints a failed redeploy ("Actor source update failed: " and the
// error chain) and goes on; a failed scan ("Actor source watcher failed: ",
// the chain and kScanRetried, unless the previous pass failed the same way)
// changes nothing and the next pass scans again. It never completes: the
// runtime stops awaiting it.
boost::asio::awaitable<void> watch(std::optional<Sources> sources, local::LocalDeployment deployment,
                                   WatchOutput output);
boost::asio::awaitable<void> watch(std::optional<Sources> sources, local::LocalDeployment deployment);

}  // namespace ostrel::control_plane::local_watch
