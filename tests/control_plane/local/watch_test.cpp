// The source watcher over a real project tree on simulated time: what a
// snapshot holds, and which edits settle into a redeploy (real builds with
// the SDK stand-in, registered in the local control plane).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "async/channel.hpp"
#include "async/time.hpp"
#include "control_plane/admin_service.hpp"
#include "control_plane/local/assembly_fixture.hpp"
#include "control_plane/local/watch.hpp"

namespace ostrel::control_plane::local_watch {
namespace {
namespace local_watch_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}
void append(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::app) << text;
}
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
struct timespec mtime_of(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::lstat(file.c_str(), &st), 0) << file;
  return st.st_mtim;
}
void set_mtime(const fs::path& file, struct timespec when) {
  const struct timespec times[2] = {when, when};
  EXPECT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << file;
}

// A tree with every kind of entry the scan must keep or leave out, and the
// data directory inside the project (as ".ostrel" is by default).
class WatchedTreeFixture : public local::testing::LocalProjectFixture {
 protected:
  void SetUp() override {
    LocalProjectFixture::SetUp();
    data_ = project_ / "local-data";
    fs::create_directories(data_);
    write(project_ / "requirements.txt", "ostrel\n");
    write(project_ / "README.md", "# project\n");
    write(project_ / "env" / "pyvenv.cfg", "home = /usr\n");
    write(project_ / "env" / "lib" / "site.py", "x = 1\n");
    for (const char* skipped : {"node_modules/pkg/index.js", ".venv/lib.py", "dist/out.js", ".git/hooks.json",
                                "src/__pycache__/actors.py", "target/gen.ts", ".ostrel/x.ts"}) {
      write(project_ / skipped, "skipped\n");
    }
    write(data_ / "notes.ts", "inside the data directory\n");
  }
};

using SnapshotTest = WatchedTreeFixture;

TEST_F(SnapshotTest, OnlyWatchedRegularFilesOutsideTheSkippedEntries) {
  for (const char* name : {"a.ts", "b.tsx", "c.mts", "d.cts", "e.js", "f.jsx", "g.mjs", "h.cjs", "i.json",
                           "j.yaml", "k.yml", "l.toml", "uv.lock", "bun.lock"}) {
    write(project_ / "cfg" / name, "1");
  }
  for (const char* name : {"upper.PY", "style.css", "noext", "trailing.", "actors.py.bak"}) {
    write(project_ / "cfg" / name, "1");
  }
  // Links are never followed nor watched: neither one to a watched file nor
  // one to a directory of them.
  fs::create_symlink(project_ / "src" / "actors.py", project_ / "link.py");
  fs::create_directory_symlink(project_ / "src", project_ / "linked-src");
  // A folder holding pyvenv.cfg is skipped whatever its name; one holding a
  // directory of that name is not.
  fs::create_directories(project_ / "odd" / "pyvenv.cfg");
  write(project_ / "odd" / "kept.py", "1");

  const struct timespec stamp = {1'700'000'000, 123'456'789};
  set_mtime(project_ / "src" / "greeting.py", stamp);

  Result<Sources> sources = Sources::create(project_, data_);
  ASSERT_TRUE(sources) << sources.error().to_string();
  EXPECT_EQ(sources->root(), project_);
  EXPECT_EQ(sources->data_dir(), data_);
  std::vector<std::string> paths;
  for (const auto& [path, file_stamp] : sources->applied()) paths.push_back(path.lexically_relative(project_).string());
  const std::vector<std::string> expected = {
      "cfg/a.ts",   "cfg/b.tsx",  "cfg/bun.lock", "cfg/c.mts",   "cfg/d.cts",        "cfg/e.js",
      "cfg/f.jsx",  "cfg/g.mjs",  "cfg/h.cjs",    "cfg/i.json",  "cfg/j.yaml",       "cfg/k.yml",
      "cfg/l.toml", "cfg/uv.lock", "odd/kept.py", "requirements.txt", "src/actors.py", "src/greeting.py"};
  EXPECT_EQ(paths, expected);

  // Stamps with nanoseconds and size, read without following links.
  const FileStamp greeting = sources->applied().at(project_ / "src" / "greeting.py");
  EXPECT_EQ(greeting, (FileStamp{1'700'000'000, 123'456'789, fs::file_size(project_ / "src" / "greeting.py")}));

  // A snapshot changes nothing and sees the same tree again.
  Result<SourceSnapshot> again = sources->snapshot();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, sources->applied());
}

TEST_F(SnapshotTest, SkipEntryRules) {
  EXPECT_TRUE(skip_entry(data_, true, data_));
  EXPECT_TRUE(skip_entry(data_ / "code" / "x.ts", false, data_));
  EXPECT_FALSE(skip_entry(project_ / "local-database", true, data_));  // a sibling sharing a prefix
  EXPECT_TRUE(skip_entry(project_ / "node_modules", false, data_));     // a name skips files too
  EXPECT_TRUE(skip_entry(project_ / "env", true, data_));
  EXPECT_FALSE(skip_entry(project_ / "env", false, data_));              // pyvenv.cfg counts in directories
  EXPECT_FALSE(skip_entry(project_ / "src", true, data_));
}

// Runs the watcher beside the test on one simulated-time context.
class WatchTest : public WatchedTreeFixture {
 protected:
  WatchTest() : time_(async::ManualTime::attach(io_)) {}

  void TearDown() override {
    if (watching_) {
      stop_.emit(asio::cancellation_type::terminal);
      run_until([this] { return !watching_; });
    }
    if (parts_) {
      parts_->provider->runtime().cancel();
      run(parts_->provider->runtime().join_hosts());
    }
    run_token_.cancel();
    io_.restart();
    (void)io_.poll();
  }

  // Runs `task` on the context until it ends.
  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> value;
    std::exception_ptr failure;
    bool done = false;
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e, T v) {
      failure = e;
      if (!e) value.emplace(std::move(v));
      done = true;
    });
    run_until([&] { return done; });
    if (failure) std::rethrow_exception(failure);
    return std::move(*value);
  }
  void run(asio::awaitable<void> task) {
    std::exception_ptr failure;
    bool done = false;
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e) {
      failure = e;
      done = true;
    });
    run_until([&] { return done; });
    if (failure) std::rethrow_exception(failure);
  }
  void run_until(const std::function<bool()>& done) {
    io_.restart();
    while (!done()) io_.run_one();
  }

  // Assembles the local control plane and starts watching with `probe` in
  // the walk.
  void start(bool with_sources = true) {
    auto sources = Sources::create(project_, data_, [this](const fs::path& dir) -> Status {
      ++listed_;
      if (fail_walk_ && dir == project_ / "src") return fail(Error::from_errno(EACCES));
      return Status{};
    });
    ASSERT_TRUE(sources) << sources.error().to_string();
    auto assembled = run(local::testing::assemble_local(options(), project_, data_, run_token_, &parts_));
    ASSERT_TRUE(assembled) << assembled.error().to_string();
    plane_.emplace(std::move(*assembled));
    deployment_ = plane_->deployment;

    auto [tx, rx] = async::channel<int>(1024);
    passes_.emplace(std::move(rx));
    WatchOutput output{[this](std::string_view line) { out_.emplace_back(line); },
                       [this](std::string_view line) { err_.emplace_back(line); },
                       [tx] { (void)tx.try_send(1); }};
    std::optional<Sources> watched;
    if (with_sources) watched.emplace(std::move(*sources));
    next_ = time_.now() + kPollInterval;
    watching_ = true;
    asio::co_spawn(io_, watch(std::move(watched), *deployment_, std::move(output)),
                   asio::bind_cancellation_slot(stop_.slot(), [this](std::exception_ptr) { watching_ = false; }));
  }

  // Lets simulated time reach the next pass and waits until it has ended,
  // its redeploy included.
  void pass() { run(next_pass()); }
  asio::awaitable<void> next_pass() {
    co_await time_.advance(next_ - time_.now());
    (void)co_await passes_->recv();
    next_ = time_.now() + kPollInterval;
  }
  void passes(int n) {
    for (int i = 0; i < n; ++i) pass();
  }
  // Moves simulated time within the current pause.
  void advance(std::chrono::milliseconds d) {
    ASSERT_LT(time_.now() + d, next_);
    run(time_.advance(d));
  }

  // The lines written since the last call.
  std::vector<std::string> take_out() { return std::exchange(out_, {}); }
  std::vector<std::string> take_err() { return std::exchange(err_, {}); }

  std::vector<std::string> updated(std::size_t n) const {
    return std::vector<std::string>(n, std::string(kUpdated) + "\n");
  }

  asio::io_context io_;
  async::ManualTime& time_;
  async::CancellationToken run_token_;
  std::optional<local::testing::LocalParts> parts_;
  std::optional<local::LocalControlPlane> plane_;
  std::optional<local::LocalDeployment> deployment_;
  std::optional<async::Receiver<int>> passes_;
  asio::cancellation_signal stop_;
  bool watching_ = false;
  async::SteadyClock::time_point next_{};
  std::vector<std::string> out_, err_;
  std::atomic<int> listed_{0};
  std::atomic<bool> fail_walk_{false};
};

TEST_F(WatchTest, EditsThatSettleRedeployOnceAndTheOthersNever) {
  start();
  ASSERT_FALSE(HasFailure());
  const fs::path actors = project_ / "src" / "actors.py";

  struct Case {
    std::string name;
    std::function<void()> edit;
    std::size_t redeploys;
  };
  const std::vector<Case> cases = {
      {"one edit", [&] { append(actors, "# edited\n"); }, 1},
      {"three saves within 100 ms",
       [&] {
         append(actors, "# one\n");
         advance(40ms);
         append(actors, "# two\n");
         advance(40ms);
         append(actors, "# three\n");
       },
       1},
      {"a Markdown file", [&] { append(project_ / "README.md", "more\n"); }, 0},
      {"files in skipped folders",
       [&] {
         for (const char* skipped : {"node_modules/pkg/index.js", ".venv/lib.py", "dist/out.js", ".git/hooks.json",
                                     ".ostrel/x.ts", "env/lib/site.py"}) {
           append(project_ / skipped, "changed\n");
         }
         write(project_ / "env" / "new.py", "new\n");
       },
       0},
      {"the data directory", [&] { append(data_ / "notes.ts", "changed\n"); write(data_ / "new.py", "1\n"); }, 0},
      {"a new file", [&] { write(project_ / "src" / "extra.py", "EXTRA = 1\n"); }, 1},
      {"a deleted file", [&] { fs::remove(project_ / "src" / "extra.py"); }, 1},
      {"a touched file",
       [&] {
         const fs::path requirements = project_ / "requirements.txt";
         fs::last_write_time(requirements, fs::last_write_time(requirements) + 1s);
       },
       1},
      {"a change undone before the next pass",
       [&] {
         const fs::path greeting = project_ / "src" / "greeting.py";
         const std::string before = read(greeting);
         const struct timespec stamp = mtime_of(greeting);
         append(greeting, "# changed\n");
         write(greeting, before);
         set_mtime(greeting, stamp);
       },
       0},
  };
  for (const Case& c : cases) {
    c.edit();
    passes(4);
    EXPECT_EQ(take_out(), updated(c.redeploys)) << c.name;
    EXPECT_EQ(take_err(), std::vector<std::string>{}) << c.name;
  }

  // A file that keeps changing postpones the redeploy until it is quiet.
  for (int i = 0; i < 3; ++i) {
    append(actors, "# again\n");
    pass();
  }
  EXPECT_EQ(take_out(), std::vector<std::string>{});
  passes(3);
  EXPECT_EQ(take_out(), updated(1));

  // Each redeploy registered a new build of the run's own launch
  // configuration; only the last build is kept.
  auto registered = run(deployment_->admin->launch_spec("local"));
  ASSERT_TRUE(registered && *registered);
  EXPECT_EQ((*registered)->working_directory, project_.string());
  EXPECT_TRUE(fs::is_regular_file(*(*registered)->actor_entrypoint));
  EXPECT_EQ(builds(), 1u);
}

TEST_F(WatchTest, AFailedBuildIsReportedAndTheFixRedeploys) {
  start();
  ASSERT_FALSE(HasFailure());
  const fs::path actors = project_ / "src" / "actors.py";
  const std::string good = read(actors);
  auto before = run(deployment_->admin->launch_spec("local"));
  ASSERT_TRUE(before && *before);

  append(actors, "def broken(:\n");
  passes(3);
  EXPECT_EQ(take_out(), std::vector<std::string>{});
  std::vector<std::string> errors = take_err();
  ASSERT_EQ(errors.size(), 1u);
  // The tool's message names the project's file and the line of the error.
  const auto broken_line = std::count(good.begin(), good.end(), '\n') + 1;
  const std::string prefix = std::string(kUpdateFailed) + "local actor build failed: ostrel build: src/actors.py:" +
                             std::to_string(broken_line) + ": SyntaxError";
  EXPECT_TRUE(errors[0].starts_with(prefix)) << errors[0];
  EXPECT_TRUE(errors[0].ends_with("\n"));
  // The previous deployment stays; the failure is not retried unchanged.
  auto kept = run(deployment_->admin->launch_spec("local"));
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(**kept, **before);
  passes(2);
  EXPECT_EQ(take_err(), std::vector<std::string>{});

  write(actors, good);
  passes(3);
  EXPECT_EQ(take_out(), updated(1));
  EXPECT_EQ(take_err(), std::vector<std::string>{});
}

TEST_F(WatchTest, AFailedScanIsReportedOnceAndTheNextPassesScanAgain) {
  start();
  ASSERT_FALSE(HasFailure());
  fail_walk_ = true;
  pass();
  EXPECT_EQ(take_err(), std::vector<std::string>{std::string(kWatcherFailed) + "scan actor sources: " +
                                                 Error::from_errno(EACCES).to_string() +
                                                 std::string(kScanRetried) + "\n"});
  // Scans go on, failing the same way, and say so only once.
  const int listed = listed_;
  passes(2);
  EXPECT_GT(listed_, listed);
  EXPECT_EQ(take_err(), std::vector<std::string>{});
  // Once the tree can be read again, a change made meanwhile is redeployed.
  append(project_ / "src" / "actors.py", "# edited\n");
  fail_walk_ = false;
  passes(3);
  EXPECT_EQ(take_err(), std::vector<std::string>{std::string(kWatcherResumed) + "\n"});
  EXPECT_EQ(take_out(), updated(1));
  auto registered = run(deployment_->admin->launch_spec("local"));
  EXPECT_TRUE(registered && *registered);
}

TEST_F(WatchTest, WithoutSourcesNothingIsScanned) {
  start(/*with_sources=*/false);
  ASSERT_FALSE(HasFailure());
  const int listed = listed_;  // the first snapshot of Sources::create
  append(project_ / "src" / "actors.py", "# edited\n");
  run(time_.advance(5s));
  EXPECT_EQ(listed_, listed);
  EXPECT_TRUE(watching_);  // it never ends by itself
  EXPECT_EQ(take_out(), std::vector<std::string>{});
  EXPECT_EQ(take_err(), std::vector<std::string>{});
}

}  // namespace local_watch_test
}  // namespace
}  // namespace ostrel::control_plane::local_watch
