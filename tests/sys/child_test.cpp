/*
 * Starts real child processes and checks what they inherit, how they end and what remains of them.
 * Most commands are shell scripts built by shell(); run() starts one, collects its stdout in a
 * file and waits, while tests that need the child alive keep the Child and call wait() later. The
 * tests that drop, cancel or trace a child depend on the order of their steps: the child, its
 * helper or the waiting coroutine must be in the wanted state before the child is ended.
 */
#include "sys/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "async/runtime.hpp"
#include "support/subprocess.hpp"

namespace ostrel::sys {
namespace {

namespace asio = boost::asio;

// Each test gets a directory named from the process id and the test name, so tests running in
// separate processes at once do not share output files.
class ChildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("ostrel-child-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs `options` to its end with stdout redirected into a file; returns
  // the output and the status.
  std::pair<std::string, ExitStatus> run(SpawnOptions options) {
    std::filesystem::path out = dir_ / "out";
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    options.fds.emplace_back(fd, 1);
    auto child = Child::spawn(options);
    ::close(fd);
    EXPECT_TRUE(child) << child.error().to_string();
    auto status = wait(*child);
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    return {text.str(), status};
  }

  static ExitStatus wait(Child& child) {
    asio::io_context io;
    // Stays empty unless the completion handler runs, which tells a wait that never finished from
    // one that finished with an error.
    std::optional<Result<ExitStatus>> result;
    asio::co_spawn(io, child.wait(), [&](std::exception_ptr, Result<ExitStatus> r) { result = std::move(r); });
    io.run();
    EXPECT_TRUE(result && *result) << (result && !*result ? result->error().to_string() : "no result");
    return result && *result ? **result : ExitStatus{};
  }

  static SpawnOptions shell(std::string script, std::vector<std::string> env = {"PATH=/usr/bin:/bin"}) {
    SpawnOptions options;
    options.program = "/bin/sh";
    options.argv = {"sh", "-c", std::move(script)};
    options.env = std::move(env);
    return options;
  }

  std::filesystem::path dir_;
};

TEST_F(ChildTest, ReportsExitCodesAndSignals) {
  EXPECT_EQ(run(shell("exit 3")).second.to_string(), "exit status: 3");
  EXPECT_TRUE(run(shell("exit 0")).second.success());
  // $$ is the shell's own pid, so the child itself dies by the signal and the status carries a
  // signal instead of an exit code.
  ExitStatus killed = run(shell("kill -9 $$")).second;
  EXPECT_EQ(killed.signal, 9);
  EXPECT_EQ(killed.to_string(), "signal: 9 (SIGKILL)");
}

TEST_F(ChildTest, PassesExactArgvAndEnvironment) {
  SpawnOptions options;
  options.program = "/usr/bin/env";
  options.argv = {"env"};
  options.env = {"B=2", "A=one two", "EMPTY="};
  EXPECT_EQ(run(options).first, "B=2\nA=one two\nEMPTY=\n");

  auto [out, status] = run(shell("printf '%s|' \"$0\" \"$@\"; printf '%s' \"$FOO\"", {"FOO=bar"}));
  // argv[0] of the script is the word after -c's script; none given here.
  EXPECT_EQ(out, "sh|bar");
  // With -c the first word after the script becomes $0, so zero is missing from $@. The other
  // three print as a b, nothing and a literal star, each followed by a bar: arguments reach the
  // child without being split or expanded.
  SpawnOptions args = shell("printf '%s|' \"$@\"");
  args.argv.insert(args.argv.end(), {"zero", "a b", "", "*"});
  EXPECT_EQ(run(args).first, "a b||*|");
}

TEST_F(ChildTest, ResetsSignalDispositionsAndMask) {
  // An ignored signal and a blocked one both survive exec, so unless spawn resets them the child
  // would start with SIGPIPE ignored and SIGUSR1 blocked.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  auto [out, status] = run(shell("grep -E '^(SigIgn|SigBlk)' /proc/self/status"));

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  // Signals 1 to 31; the realtime signals above are glibc's own.
  std::istringstream lines(out);
  std::string line;
  int seen = 0;
  while (std::getline(lines, line)) {
    // The value after the tab is a hexadecimal mask in which signal n is bit n-1. An ignored
    // SIGPIPE, 13, would show as 0x1000 and a blocked SIGUSR1, 10, as 0x200; both lie inside
    // 0x7fffffff.
    std::uint64_t mask = std::stoull(line.substr(line.find('\t') + 1), nullptr, 16);
    EXPECT_EQ(mask & 0x7fffffffu, 0u) << line;
    ++seen;
  }
  // Without this count, empty output would pass, since the loop would check nothing.
  EXPECT_EQ(seen, 2) << out;
}

TEST_F(ChildTest, ClosesEveryDescriptorButTheMappedOnes) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 0);
  // dup2 leaves close-on-exec off, so descriptor 50 would stay open across exec unless spawn
  // closes it. The fixed number lets the script look for it by name.
  ASSERT_EQ(::dup2(leaked, 50), 50);
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);

  SpawnOptions options = shell("test -e /proc/self/fd/50 && echo leaked; echo mapped >&7");
  options.fds.emplace_back(pipe_fds[1], 7);
  auto [out, status] = run(options);
  ::close(pipe_fds[1]);
  char buffer[64] = {};
  ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
  ::close(pipe_fds[0]);
  ::close(leaked);
  ::close(50);
  EXPECT_EQ(out, "");
  EXPECT_EQ(std::string(buffer, n > 0 ? n : 0), "mapped\n");
  EXPECT_TRUE(status.success());
}

TEST_F(ChildTest, FeedsStandardInputThroughAPipe) {
  SpawnOptions options = shell("cat");
  options.stdin_mode = StdinMode::pipe;
  std::filesystem::path out = dir_ / "out";
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  options.fds.emplace_back(fd, 1);
  auto child = Child::spawn(options);
  ::close(fd);
  ASSERT_TRUE(child) << child.error().to_string();
  UniqueFd input = child->take_stdin();
  ASSERT_TRUE(input);
  EXPECT_EQ(::write(input.get(), "abc", 3), 3);
  // Closing the write end is what gives cat its end of file; if it stayed open, the wait below
  // would not return.
  input.reset();
  EXPECT_TRUE(wait(*child).success());
  std::ifstream in(out);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "abc");

  // The null device is the default: cat ends at once.
  EXPECT_EQ(run(shell("cat; echo done")).first, "done\n");
}

TEST_F(ChildTest, KillsAndReapsWhenDropped) {
  pid_t pid = -1;
  {
    auto child = Child::spawn(shell("exec sleep 30"));
    ASSERT_TRUE(child) << child.error().to_string();
    pid = child->pid();
    // Signal 0 delivers nothing and tests only whether the pid exists. It succeeds for a zombie
    // too, so ESRCH after the drop proves that the child was reaped as well as killed.
    EXPECT_EQ(::kill(pid, 0), 0);
  }
  // Reaped: not even a zombie remains.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// Spins until the shell has written its helper's pid (before it waits).
void helper_started(const std::filesystem::path& pid_file) {
  for (;;) {
    std::ifstream in(pid_file);
    std::string text;
    if (std::getline(in, text) && !text.empty()) return;
    std::this_thread::yield();
  }
}

TEST_F(ChildTest, ProcessGroupIsKilledWithAnUnreapedLeader) {
  // The test holds the read end of a pipe whose write end only the helper
  // (the child's own child) keeps open: end of file means the helper is gone.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  // The shell writes the helper's pid to descriptor 4, then closes its own copy of 3, which leaves
  // the background sleep holding the pipe. It then waits, so parent and helper are both alive when
  // the Child is dropped.
  SpawnOptions options = shell("sleep 30 & echo $! >&4; exec 3>&-; wait");
  options.fds.emplace_back(ends[1], 3);
  std::filesystem::path out = dir_ / "helper";
  int helper_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  options.fds.emplace_back(helper_fd, 4);
  options.new_process_group = true;
  {
    auto child = Child::spawn(options);
    ::close(ends[1]);
    ::close(helper_fd);
    ASSERT_TRUE(child) << child.error().to_string();
    EXPECT_EQ(::getpgid(child->pid()), child->pid());
    // Dropping sooner could kill the shell before it has started the helper, and the end of file
    // would then prove nothing about the group.
    helper_started(out);
  }
  EXPECT_TRUE(testing::reaches_end_of_file(ends[0]));
  ::close(ends[0]);

  // Without a group of its own, only the child itself is killed.
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  // O_TRUNC also removes the pid of the first round; otherwise helper_started could return on that
  // old number.
  helper_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  options.fds = {{ends[1], 3}, {helper_fd, 4}};
  options.new_process_group = false;
  {
    auto child = Child::spawn(options);
    ::close(ends[1]);
    ::close(helper_fd);
    ASSERT_TRUE(child) << child.error().to_string();
    EXPECT_EQ(::getpgid(child->pid()), ::getpgrp());
    helper_started(out);
  }
  std::ifstream in(out);
  pid_t helper = 0;
  in >> helper;
  // kill with pid 0 would signal the test's own process group, so a pid that could not be read
  // stops the test here.
  ASSERT_GT(helper, 0);
  // A timeout of 0 only looks. poll reports a hang-up even when it is not asked for, so a result
  // of 0 means no data and a write end still open.
  struct pollfd p = {ends[0], POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the helper should outlive its parent, holding the pipe";
  ::kill(helper, SIGKILL);
  EXPECT_TRUE(testing::reaches_end_of_file(ends[0]));
  ::close(ends[0]);
}

TEST_F(ChildTest, DroppingWhileWaitingEndsTheWait) {
  asio::io_context io;
  std::optional<Child> child;
  auto spawned = Child::spawn(shell("exec sleep 30"));
  ASSERT_TRUE(spawned);
  child.emplace(std::move(*spawned));
  std::optional<Result<ExitStatus>> result;
  asio::co_spawn(io, child->wait(), [&](std::exception_ptr, Result<ExitStatus> r) { result = std::move(r); });
  // Queued after the wait was spawned, so the wait is under way when this handler destroys the
  // Child it came from. The wait still has to complete, with the status of the kill, or run()
  // would not return.
  asio::post(io, [&] { child.reset(); });
  io.run();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->signal, SIGKILL);
}

TEST_F(ChildTest, CancelledWaitLeavesTheChildRunning) {
  asio::io_context io;
  auto child = Child::spawn(shell("exec sleep 30"));
  ASSERT_TRUE(child);
  asio::cancellation_signal cancel;
  std::optional<Result<ExitStatus>> result;
  asio::co_spawn(io, child->wait(),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, Result<ExitStatus> r) {
                   result = std::move(r);
                 }));
  asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
  io.run();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().is(ErrorKind::cancelled));
  auto now = child->try_wait();
  ASSERT_TRUE(now);
  EXPECT_FALSE(now->has_value());
  ASSERT_TRUE(child->kill());
  EXPECT_EQ(wait(*child).signal, SIGKILL);
  // A finished child answers at once, again and again.
  EXPECT_EQ(wait(*child).signal, SIGKILL);
}

TEST_F(ChildTest, AProcessIdentityEndsThatProcessAndNoOther) {
  auto child = Child::spawn(shell("exec sleep 30"));
  ASSERT_TRUE(child) << child.error().to_string();
  auto identity = child->identity();
  ASSERT_TRUE(identity) << identity.error().to_string();
  EXPECT_EQ(identity->pid, child->pid());
  auto parsed = ProcessIdentity::from_text(identity->to_text());
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  EXPECT_EQ(*parsed, *identity);

  // Identities that are not this process's: it is never signalled.
  const std::vector<std::pair<std::string, std::function<void(ProcessIdentity&)>>> others = {
      {"another start", [](ProcessIdentity& id) { id.start_ticks += 1; }},
      {"another boot", [](ProcessIdentity& id) { id.boot_id = "00000000-0000-0000-0000-000000000000"; }},
  };
  for (const auto& [name, change] : others) {
    SCOPED_TRACE(name);
    ProcessIdentity other = *identity;
    change(other);
    // A pid whose start or boot does not match counts as gone, so the call succeeds although the
    // pid is in use. That the child was left alone is checked by try_wait further down.
    auto ended = end_process(other, std::chrono::seconds(30));
    ASSERT_TRUE(ended) << ended.error().to_string();
    EXPECT_EQ(*ended, ProcessEnd::gone);
  }
  ProcessIdentity elsewhere = *identity;
  elsewhere.pid_namespace += 1;
  // Another pid namespace is an error instead of gone: the same number there can name a different
  // process, so nothing can be said about it from here.
  auto refused = end_process(elsewhere, std::chrono::seconds(30));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("belongs to another pid namespace"), std::string::npos);
  auto still = child->try_wait();
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->has_value());

  auto ended = end_process(*identity, std::chrono::seconds(30));
  ASSERT_TRUE(ended) << ended.error().to_string();
  EXPECT_EQ(*ended, ProcessEnd::ended);
  EXPECT_EQ(wait(*child).signal, SIGKILL);
  // Reaped: its pid names nothing (or another process) now.
  ended = end_process(*identity, std::chrono::seconds(30));
  ASSERT_TRUE(ended) << ended.error().to_string();
  EXPECT_EQ(*ended, ProcessEnd::gone);
  EXPECT_FALSE(child->identity());

  for (const char* text : {"", "12 34 boot", "x 34 boot 5", "0 34 boot 5", "12 34  5", "12 34 boot 5 6"}) {
    EXPECT_FALSE(ProcessIdentity::from_text(text)) << text;
  }
}

// A process that traces another (PTRACE_SEIZE, which does not stop it)
// until it is released: while it does, the tracee's exit is reported to it
// alone, so that the tracee's parent cannot reap the tracee, however long it
// waits.
class Tracer {
 public:
  explicit Tracer(pid_t tracee) {
    // One pipe carries the result of ptrace back to the test, the other holds the tracer until its
    // write end is closed.
    int attached[2], release[2];
    if (::pipe2(attached, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(attached[0]);
      ::close(release[1]);
      const int error = ::ptrace(PTRACE_SEIZE, tracee, nullptr, nullptr) == 0 ? 0 : errno;
      (void)!::write(attached[1], &error, sizeof error);
      char c;
      (void)!::read(release[0], &c, 1);  // until the test releases it (or dies)
      ::_exit(0);                         // detaches: the tracee's parent may reap it now
    }
    ::close(attached[1]);
    ::close(release[0]);
    release_ = release[1];
    // Blocks until the tracer has reported, so that attached() is settled when the constructor
    // returns. A short read, as when the tracer dies first, becomes EIO.
    if (pid_ > 0 && ::read(attached[0], &error_, sizeof error_) != sizeof error_) error_ = EIO;
    ::close(attached[0]);
  }
  ~Tracer() { release(); }

  bool attached() const { return pid_ > 0 && error_ == 0; }
  int error() const { return error_; }
  void release() {
    // Closing must come before waitpid, since the tracer exits only when its read ends. The
    // exchanges make a second call do nothing, which matters because the destructor calls this
    // again after an explicit release.
    if (release_ >= 0) ::close(std::exchange(release_, -1));
    if (pid_ > 0) ::waitpid(std::exchange(pid_, -1), nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  int error_ = EIO;
};

TEST_F(ChildTest, DroppedOnAnIoThreadItIsReapedWithoutHoldingThatThread) {
  // With a single io thread, a drop that waited for the exit there would hold up block_on as well.
  async::Runtime runtime(async::RuntimeOptions{.io_threads = 1, .blocking_threads = 1});
  auto child = Child::spawn(shell("exec sleep 30"));
  ASSERT_TRUE(child) << child.error().to_string();
  const pid_t pid = child->pid();
  Tracer tracer(pid);
  // The system may forbid tracing a process that is no descendant of the tracer; the test then
  // cannot set up its case.
  if (!tracer.attached()) GTEST_SKIP() << "cannot trace a process here: " << std::strerror(tracer.error());

  // Only a bound that keeps a broken build from hanging: it releases the
  // tracer, and so a wait for the child on the io thread, if the drop has
  // not returned by then.
  std::mutex mu;
  std::condition_variable cv;
  bool returned = false;
  bool released_by_bound = false;
  std::thread bound([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return returned; })) {
      released_by_bound = true;
      tracer.release();
    }
  });
  std::optional<Child> held(std::move(*child));
  auto drop = [](std::optional<Child>* held) -> asio::awaitable<void> {
    held->reset();  // killed here; its exit can be reaped only once the tracer lets go
    co_return;
  };
  runtime.block_on(drop(&held));
  {
    std::lock_guard lock(mu);
    returned = true;
  }
  cv.notify_all();
  bound.join();
  EXPECT_FALSE(released_by_bound) << "the io thread waited for the killed child";

  // Once the tracer lets go, the blocking pool reaps the child: no zombie.
  tracer.release();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The pid answers as a zombie until another thread has reaped it, hence the polling, with a
  // limit so that a failure is reported instead of a hang.
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(ChildTest, StartFailureIsTheOperatingSystemError) {
  SpawnOptions options;
  options.program = "/nonexistent/ostrel-no-such-program";
  auto child = Child::spawn(options);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().to_string(), "No such file or directory (os error 2)");
  EXPECT_EQ(child.error().os_error(), ENOENT);

  options.program = "ostrel-no-such-program-on-path";
  EXPECT_FALSE(Child::spawn(options));
}

TEST_F(ChildTest, RunsInTheGivenWorkingDirectory) {
  SpawnOptions options = shell("pwd");
  options.cwd = dir_.string();
  // The temporary directory may be reached through a symbolic link, while pwd, with no PWD in its
  // environment, prints the resolved path.
  EXPECT_EQ(run(options).first, std::filesystem::canonical(dir_).string() + "\n");
}

}  // namespace
}  // namespace ostrel::sys
