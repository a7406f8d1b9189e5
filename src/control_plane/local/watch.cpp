/*
 * Polls a project tree for source edits and redeploys once a change has settled. A scan walks the
 * tree recursively, filters entries by name, type and place, and records a stamp for each watched
 * file; comparing two such maps is the whole change test. The loop keeps the sources between
 * passes and lends them to the blocking pool for each scan, so the executor is not held up by file
 * access. After the first snapshot, scan and deployment failures become printed lines and the loop
 * goes on.
 */
#include "control_plane/local/watch.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

#include "async/runtime.hpp"
#include "async/time.hpp"

namespace ostrel::control_plane::local_watch {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Written without the dot, as the lookup compares what follows it. The count must match the list:
// surplus elements would be empty views, and a name ending in a dot would then be watched.
constexpr std::array<std::string_view, 13> kWatchedExtensions = {
    "ts", "tsx", "mts", "cts", "js", "jsx", "mjs", "cjs", "py", "json", "yaml", "yml", "toml"};
constexpr std::array<std::string_view, 3> kWatchedNames = {"uv.lock", "requirements.txt", "bun.lock"};
// These apply to files as well as directories, so a regular file called "dist" is left out too.
constexpr std::array<std::string_view, 12> kSkippedNames = {
    ".git",   "venv",          ".venv",       "dist",        "target",        "generated",
    "__pycache__", ".mypy_cache", ".ruff_cache", ".pytest_cache", "node_modules", ".ostrel"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::string_view candidate : names) {
    if (candidate == name) return true;
  }
  return false;
}

// Whether `path` is `dir` or lies below it, component by component.
bool inside(const fs::path& path, const fs::path& dir) {
  // Whole components are compared, not characters: with dir "/p/.ostrel", "/p/.ostrel/objects" is
  // inside but "/p/.ostrel-old" is not.
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;  // a trailing separator
    // A path that runs out first is an ancestor of dir, so "/p" is not inside "/p/.ostrel" and is
    // still walked.
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

Error scan_failure(const std::error_code& ec) {
  return Error::from_error_code(ec).context(std::string(kScanContext));
}

// Depth first below `dir`, every watched file recorded in `out`.
Status walk(const fs::path& dir, const fs::path& data_dir, const WalkProbe& probe, SourceSnapshot& out) {
  if (probe) {
    if (Status probed = probe(dir); !probed) return fail(std::move(probed).error().context(std::string(kScanContext)));
  }
  std::error_code ec;
  fs::directory_iterator entries(dir, ec);
  if (ec) return fail(scan_failure(ec));
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    if (ec) return fail(scan_failure(ec));
    const fs::directory_entry& entry = *entries;
    // The listing's own type (lstat when the listing gives none): links are
    // never followed.
    std::error_code type_ec;
    const fs::file_type type = entry.symlink_status(type_ec).type();
    if (type_ec) {
      if (type_ec == std::errc::no_such_file_or_directory) continue;  // gone meanwhile
      return fail(scan_failure(type_ec));
    }
    const bool is_directory = type == fs::file_type::directory;
    // Tested before descending, so an excluded directory is never listed.
    if (skip_entry(entry.path(), is_directory, data_dir)) continue;
    if (is_directory) {
      TRY(walk(entry.path(), data_dir, probe, out));
      continue;
    }
    // A symbolic link has its own type here and is dropped, so linked directories cannot lead the
    // walk into a cycle.
    if (type != fs::file_type::regular || !is_watched_file(entry.path().filename().string())) continue;

    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) {
      const int err = errno;
      if (err == ENOENT) continue;  // removed since the listing
      return fail(Error::io("read metadata of " + entry.path().string(), err));
    }
    // Contents are not read: snapshots differ when a path appears or goes, or when a time or size
    // changes.
    out[entry.path()] = FileStamp{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                  static_cast<std::int64_t>(st.st_mtim.tv_nsec), static_cast<std::uint64_t>(st.st_size)};
  }
  // A failed increment turns the iterator into the end one, so the loop stops and the error is
  // seen here. Without this check a partial listing would pass for deleted files.
  if (ec) return fail(scan_failure(ec));
  return Status{};
}

void write_all(std::FILE* stream, std::string_view line) {
  // A closed stream (a launcher that went away) is not the watcher's failure.
  (void)std::fwrite(line.data(), 1, line.size(), stream);
  (void)std::fflush(stream);
}

// Never completes; ends only by cancellation.
asio::awaitable<void> wait_forever() {
  for (;;) co_await async::sleep_for(std::chrono::hours(24));
}

}  // namespace

bool is_watched_file(std::string_view file_name) {
  if (one_of(kWatchedNames, file_name)) return true;
  // The last dot counts: "a.test.ts" gives "ts", ".json" gives "json", and "Makefile" has none.
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return false;
  return one_of(kWatchedExtensions, file_name.substr(dot + 1));
}

bool skip_entry(const fs::path& path, bool is_directory, const fs::path& data_dir) {
  if (inside(path, data_dir)) return true;
  if (one_of(kSkippedNames, path.filename().string())) return true;
  if (is_directory) {
    std::error_code ec;
    // The error code is ignored on purpose of the type test: a missing or unreadable marker is not
    // a regular file, so the directory is scanned.
    if (fs::symlink_status(path / "pyvenv.cfg", ec).type() == fs::file_type::regular) return true;
  }
  return false;
}

Result<Sources> Sources::create(const fs::path& project_dir, const fs::path& data_dir, WalkProbe probe) {
  std::error_code ec;
  // Entry paths are built from this root and compared with the data directory by component, so
  // both must be canonical. Both must also exist already.
  fs::path root = fs::canonical(project_dir, ec);
  if (ec) return fail(Error::from_error_code(ec).context("find actor project directory " + project_dir.string()));
  fs::path data = fs::canonical(data_dir, ec);
  if (ec) return fail(Error::from_error_code(ec).context("find local data directory " + data_dir.string()));
  Sources sources(std::move(root), std::move(data), std::move(probe));
  // An edit made during the first deployment differs from this snapshot and is picked up by the
  // loop.
  sources.applied_ = TRY(sources.snapshot());
  return sources;
}

Result<SourceSnapshot> Sources::snapshot() const {
  SourceSnapshot out;
  TRY(walk(root_, data_dir_, probe_, out));
  return out;
}

WatchOutput standard_output() {
  return WatchOutput{[](std::string_view line) { write_all(stdout, line); },
                     [](std::string_view line) { write_all(stderr, line); }};
}

asio::awaitable<Status> redeploy(local::LocalDeployment deployment, WatchOutput output) {
  // A failure returns here, so the success line is printed only after a completed deployment.
  CO_TRY_VOID(co_await local::deploy(std::move(deployment)));
  output.out(std::string(kUpdated) + "\n");
  co_return Status{};
}

asio::awaitable<Status> redeploy(local::LocalDeployment deployment) {
  WatchOutput output = standard_output();
  co_return co_await redeploy(std::move(deployment), std::move(output));
}

asio::awaitable<void> watch(std::optional<Sources> sources, local::LocalDeployment deployment, WatchOutput output) {
  // This await never returns, so the sources hold a value from here on.
  if (!sources) co_await wait_forever();
  SourceSnapshot last_scan = sources->applied();
  std::optional<std::string> failing;  // the failure reported last, while scans fail
  for (;;) {
    co_await async::sleep_for(kPollInterval);

    // The scan owns the sources while it runs on the blocking pool and hands
    // them back with its result.
    auto job = [owned = std::move(*sources)]() mutable {
      Result<SourceSnapshot> scanned = owned.snapshot();
      return std::pair<Sources, Result<SourceSnapshot>>(std::move(owned), std::move(scanned));
    };
    sources.reset();
    auto [back, scanned] = co_await async::spawn_blocking(std::move(job));
    sources.emplace(std::move(back));
    if (!scanned) {
      // Often passing (descriptors running out, a folder being replaced):
      // the next pass tries again.
      std::string why = scanned.error().to_string();
      // An empty optional differs from every string, so the first failure is printed, and so is
      // one whose text changes.
      if (why != failing) output.err(std::string(kWatcherFailed) + why + std::string(kScanRetried) + "\n");
      failing = std::move(why);
      if (output.passed) output.passed();
      continue;
    }
    if (std::exchange(failing, std::nullopt)) output.err(std::string(kWatcherResumed) + "\n");

    // With A applied, a first pass seeing B only remembers it; a second pass seeing B again
    // redeploys. Failed scans leave the remembered state alone.
    if (*scanned == last_scan && *scanned != sources->applied()) {
      // Set before the attempt, so a failed redeploy is not repeated every pass but waits for
      // another change.
      sources->set_applied(*scanned);
      if (Status done = co_await redeploy(deployment, output); !done) {
        output.err(std::string(kUpdateFailed) + done.error().to_string() + "\n");
      }
    }
    // This is the state scanned before the redeploy; edits made while it ran show up as new in the
    // next pass.
    last_scan = std::move(*scanned);
    if (output.passed) output.passed();
  }
}

asio::awaitable<void> watch(std::optional<Sources> sources, local::LocalDeployment deployment) {
  WatchOutput output = standard_output();
  co_await watch(std::move(sources), std::move(deployment), std::move(output));
}

}  // namespace ostrel::control_plane::local_watch
