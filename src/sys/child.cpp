/*
 * Starts, signals and reaps processes, and ends ones known only by a saved identity. spawn() turns
 * the options into posix_spawn actions and opens a pidfd, which wait() watches for the exit. A
 * Child, its pending wait() and a reap posted by the destructor share one State, whose `status` is
 * set once, when the process is reaped. From then on the pid may belong to another process, so
 * signalling and reaping check `status` first. end_process() has no such hold on its target and
 * compares boot, pid namespace and start time before it kills.
 */
#include "sys/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>

#include "async/runtime.hpp"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

extern char** environ;

namespace ostrel::sys {

namespace asio = boost::asio;

// An exit code takes precedence over a signal. A signal number without a known abbreviation is
// written as the number alone.
std::string ExitStatus::to_string() const {
  if (code) return "exit status: " + std::to_string(*code);
  if (signal) {
    std::string text = "signal: " + std::to_string(*signal);
    if (const char* name = sigabbrev_np(*signal)) text += std::string(" (SIG") + name + ")";
    if (core_dumped) text += " (core dumped)";
    return text;
  }
  return "unknown exit status";
}

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

// ---- Process identities -------------------------------------------------------

namespace {

Result<std::uint64_t> parse_identity_number(std::string_view text, std::string_view what) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, value);
  // The whole text must be one decimal number: "12x" stops early, "-1" does not parse and a value
  // over 64 bits sets `ec`.
  if (text.empty() || ec != std::errc() || stop != end)
    return fail("invalid " + std::string(what) + " \"" + std::string(text) + "\"", ErrorKind::invalid_data);
  return value;
}

// The boot this process runs in.
Result<std::string> current_boot_id() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  // A failed stream read need not set errno, so EIO stands in for zero.
  if (!std::getline(in, id) || id.empty()) return fail(Error::io("read the boot ID", errno ? errno : EIO));
  return id;
}

// The pid namespace this process sees pids in.
Result<std::uint64_t> current_pid_namespace() {
  struct stat info {};
  // stat() follows the link, so the inode number is that of the namespace itself.
  if (::stat("/proc/self/ns/pid", &info) != 0) return fail(Error::io("read the pid namespace", errno));
  return static_cast<std::uint64_t>(info.st_ino);
}

// The start time of the process now holding `pid` (field 22 of its stat
// line, after the parenthesised command name); none when no process holds it.
Result<std::optional<std::uint64_t>> start_ticks_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) {
    if (errno == ENOENT || errno == ESRCH) return std::optional<std::uint64_t>();
    return fail(Error::io("read the status of process " + std::to_string(pid), errno));
  }
  std::string line;
  std::getline(in, line);
  // The command name may itself contain spaces and ')', so only the last ')' ends it.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::optional<std::uint64_t>();  // ended while read
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  // The first word after the ')' is field 3, so the count starts there and the start time is the
  // twentieth word read.
  for (int index = 3; index <= 22 && fields >> field; ++index) {
    if (index == 22) return std::optional<std::uint64_t>(TRY(parse_identity_number(field, "process start time")));
  }
  return fail("process " + std::to_string(pid) + " has a short status line", ErrorKind::invalid_data);
}

// Whether the process of a pidfd has exited, waiting at most `timeout_ms`
// (-1: no bound).
Result<bool> pidfd_exited(int pidfd, int timeout_ms) {
  struct pollfd p = {pidfd, POLLIN, 0};
  for (;;) {
    // A pidfd becomes readable when its process exits. poll() returns 0 when the time runs out,
    // which reads as "still running"; a timeout of 0 only asks for the state now.
    const int n = ::poll(&p, 1, timeout_ms);
    if (n >= 0) return n > 0;
    if (errno != EINTR) return fail(Error::io("wait for a process to exit", errno));
  }
}

}  // namespace

std::string ProcessIdentity::to_text() const {
  return std::to_string(pid) + " " + std::to_string(start_ticks) + " " + boot_id + " " +
         std::to_string(pid_namespace);
}

Result<ProcessIdentity> ProcessIdentity::from_text(std::string_view text) {
  std::vector<std::string_view> parts;
  while (!text.empty()) {
    const auto space = text.find(' ');
    parts.push_back(text.substr(0, space));
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
  }
  // Two spaces in a row leave an empty part, which fails here as a boot ID or below as a number.
  if (parts.size() != 4 || parts[2].empty())
    return fail("invalid process identity", ErrorKind::invalid_data);
  ProcessIdentity identity;
  const std::uint64_t pid = TRY(parse_identity_number(parts[0], "process ID"));
  // Checked before the narrowing cast, which could otherwise turn a large number into some other
  // pid.
  if (pid == 0 || pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max()))
    return fail("invalid process ID", ErrorKind::invalid_data);
  identity.pid = static_cast<pid_t>(pid);
  identity.start_ticks = TRY(parse_identity_number(parts[1], "process start time"));
  identity.boot_id = std::string(parts[2]);
  identity.pid_namespace = TRY(parse_identity_number(parts[3], "pid namespace"));
  return identity;
}

Result<ProcessIdentity> identify_process(pid_t pid) {
  ProcessIdentity identity;
  identity.pid = pid;
  std::optional<std::uint64_t> start = TRY(start_ticks_of(pid));
  if (!start) return fail("process " + std::to_string(pid) + " is not running", ErrorKind::not_found);
  identity.start_ticks = *start;
  identity.boot_id = TRY(current_boot_id());
  identity.pid_namespace = TRY(current_pid_namespace());
  return identity;
}

Result<ProcessEnd> end_process(const ProcessIdentity& identity, std::chrono::milliseconds bound) {
  const std::string name = "process " + std::to_string(identity.pid);
  // Comes first because start times count from boot: after a restart an unrelated process could
  // have the same pid and the same start ticks.
  if (identity.boot_id != TRY(current_boot_id())) return ProcessEnd::gone;  // every process of that boot ended
  // This is an error rather than `gone`, since the pid means something else here and tells nothing
  // about the process.
  if (identity.pid_namespace != TRY(current_pid_namespace()))
    return fail(name + " belongs to another pid namespace", ErrorKind::unavailable);
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, identity.pid, 0));
  if (fd < 0) {
    if (errno == ESRCH) return ProcessEnd::gone;
    return fail(Error::io("open pidfd of " + name, errno));
  }
  UniqueFd pidfd(fd);
  // The pidfd holds one process from here on. The start time read next is
  // that process's unless it exited in between, which the check after it
  // tells.
  std::optional<std::uint64_t> start = TRY(start_ticks_of(identity.pid));
  if (TRY(pidfd_exited(pidfd.get(), 0))) return ProcessEnd::gone;
  if (!start || *start != identity.start_ticks) return ProcessEnd::gone;  // the pid was taken over
  if (::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) != 0) {
    // The process can still exit between the check above and the signal; that also counts as
    // already ended.
    if (errno == ESRCH) return ProcessEnd::gone;
    return fail(Error::io("kill " + name, errno));
  }
  // Caps the wait at 2^30 ms, about 12 days, so that a larger bound still fits the int that poll()
  // takes.
  const auto timeout = static_cast<int>(std::min<std::chrono::milliseconds::rep>(bound.count(), 1 << 30));
  if (!TRY(pidfd_exited(pidfd.get(), timeout))) {
    return fail(name + " did not exit within " + std::to_string(bound.count()) + " ms of its kill",
                ErrorKind::timed_out);
  }
  return ProcessEnd::ended;
}

// Held through a shared_ptr by the handle, by a pending wait() and by a reap posted from the
// destructor, so it lives until the last of them is done.
struct Child::State {
  pid_t pid = -1;
  std::optional<ExitStatus> status;  // set once reaped
  UniqueFd pidfd;
  // The descriptor a pending wait() watches (it lives in that coroutine's
  // frame, bound to the waiter's io_context), or null.
  asio::posix::stream_descriptor* watcher = nullptr;
  UniqueFd stdin_pipe;
  bool group_leader = false;  // spawned with a process group of its own
};

namespace {

// SIGKILL to the child, or to its whole process group when it leads one.
int kill_child(const Child::State& state) {
  // A negative pid addresses the process group of that number; a leader's group number equals its
  // own pid.
  return ::kill(state.group_leader ? -state.pid : state.pid, SIGKILL);
}

ExitStatus decode_status(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) {
    status.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    status.signal = WTERMSIG(raw);
    status.core_dumped = WCOREDUMP(raw);
  }
  return status;
}

// Reaps the child when it has ended; `block` waits for it.
Result<bool> reap(Child::State& state, bool block) {
  // A second waitpid() would fail or, once the pid is reused by a later child, collect the wrong
  // one.
  if (state.status) return true;
  for (;;) {
    int raw = 0;
    pid_t r = ::waitpid(state.pid, &raw, block ? 0 : WNOHANG);
    if (r == state.pid) {
      state.status = decode_status(raw);
      return true;
    }
    // Zero comes only with WNOHANG and means that the child is still running.
    if (r == 0) return false;
    if (errno == EINTR) continue;
    return fail(Error::io("wait for child process " + std::to_string(state.pid), errno));
  }
}

// Owns the two posix_spawn objects so that each early return in spawn() releases them.
class SpawnActions {
 public:
  SpawnActions() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnActions() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Builds the null-terminated array that exec expects. The pointers borrow from `items`, which must
// stay alive and unchanged until the spawn call returns.
std::vector<char*> pointers(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const std::string& item : items) out.push_back(const_cast<char*>(item.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<Child> Child::spawn(const SpawnOptions& options) {
  if (options.program.empty()) return fail(Error::from_errno(ENOENT));
  auto state = std::make_shared<State>();

  std::vector<std::pair<int, int>> mappings = options.fds;
  UniqueFd pipe_read;
  if (options.stdin_mode == StdinMode::pipe) {
    int ends[2];
    // Close-on-exec keeps both ends out of programs started elsewhere in this process; a stray
    // copy of the write end would keep the child from seeing end of file.
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail(Error::io("create stdin pipe", errno));
    pipe_read = UniqueFd(ends[0]);
    state->stdin_pipe = UniqueFd(ends[1]);
    // Added last, so the pipe wins over an entry of `fds` that also targets 0.
    mappings.emplace_back(ends[0], 0);
  }

  // Every source is first duplicated (close-on-exec) above all targets, so
  // that the dup2 actions below cannot clobber one another and a source equal
  // to its target still loses its close-on-exec flag in the child.
  int highest_target = 2;
  // To swap 3 and 4, the mappings {3, 4} and {4, 3} give a highest target of 4: the copies lie at
  // 5 or above, and neither dup2 overwrites the source of the other.
  for (const auto& [from, to] : mappings) highest_target = std::max(highest_target, to);
  // Keeps the copies open in the parent until the spawn call has returned, then closes them.
  std::vector<UniqueFd> sources;
  SpawnActions spawn;
  if (options.stdin_mode == StdinMode::null) {
    // Actions run in the order they are added, so a mapping onto 0 from `fds` still replaces the
    // null device.
    int rc = posix_spawn_file_actions_addopen(&spawn.actions_, 0, "/dev/null", O_RDONLY, 0);
    if (rc != 0) return fail(Error::io("prepare child standard input", rc));
  }
  for (const auto& [from, to] : mappings) {
    int copy = ::fcntl(from, F_DUPFD_CLOEXEC, highest_target + 1);
    if (copy < 0) return fail(Error::io("duplicate descriptor " + std::to_string(from), errno));
    sources.emplace_back(copy);
    int rc = posix_spawn_file_actions_adddup2(&spawn.actions_, copy, to);
    if (rc != 0) return fail(Error::io("prepare child descriptor " + std::to_string(to), rc));
  }
  // Must follow the dup2 actions, because it also closes the copies they read from.
  int rc = posix_spawn_file_actions_addclosefrom_np(&spawn.actions_, highest_target + 1);
  if (rc != 0) return fail(Error::io("prepare child descriptors", rc));
  if (options.cwd) {
    // The child changes directory before it executes the program, so a relative program path with
    // a '/' is resolved against `cwd`.
    rc = posix_spawn_file_actions_addchdir_np(&spawn.actions_, options.cwd->c_str());
    if (rc != 0) return fail(Error::io("prepare child working directory", rc));
  }

  sigset_t all;
  sigset_t none;
  // Ignored signals and the signal mask survive exec, so both are reset explicitly. The attributes
  // take effect only through the flags set below.
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&spawn.attr_, &all);
  posix_spawnattr_setsigmask(&spawn.attr_, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.new_process_group) {
    // Group 0 means a new group numbered by the child's own pid, which is what kill_child() relies
    // on.
    posix_spawnattr_setpgroup(&spawn.attr_, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&spawn.attr_, flags);

  std::vector<std::string> argv = options.argv;
  if (argv.empty()) argv.push_back(options.program);
  std::vector<char*> argv_ptrs = pointers(argv);
  std::vector<char*> env_ptrs = pointers(options.env);

  pid_t pid = -1;
  rc = posix_spawnp(&pid, options.program.c_str(), &spawn.actions_, &spawn.attr_, argv_ptrs.data(),
                    env_ptrs.data());
  // posix_spawnp() returns the error number itself, so errno is not consulted.
  if (rc != 0) return fail(Error::from_errno(rc));
  // The pid and the group flag are set before the pidfd is opened: if that fails, the destructor
  // of `doomed` needs both to kill the right target.
  state->pid = pid;
  state->group_leader = options.new_process_group;

  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    // Saved first, since the kill and the reaping below can overwrite errno.
    int err = errno;
    Child doomed(std::move(state));  // killed and reaped here
    return fail(Error::io("open pidfd of child process", err));
  }
  state->pidfd = UniqueFd(pidfd);
  return Child(std::move(state));
}

Child::Child(std::shared_ptr<State> state) : state_(std::move(state)) {}
// Moving leaves the source with a null state, which the other methods treat as an empty handle.
Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // Takes the present process out first; `old` is destroyed at the end of the block, which kills
    // and reaps that process if it still needs it.
    Child old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Child::~Child() {
  if (!state_) return;
  // A process already reaped, for instance by try_wait() while a wait() is pending, is not
  // signalled; only the waiter is woken below.
  if (!state_->status && state_->pid > 0) {
    kill_child(*state_);
    if (async::Runtime* runtime = async::Runtime::current(); runtime != nullptr) {
      // Never wait on an io thread. A pending wait() holds the state and
      // reaps the child once its pidfd tells the exit; otherwise the
      // runtime's blocking pool waits for it, and is then the only holder
      // of the state.
      if (state_->watcher != nullptr) return;
      boost::asio::post(runtime->blocking_executor(), [state = state_] { (void)reap(*state, true); });
      return;
    }
    (void)reap(*state_, true);
  }
  // A pending wait() resumes, finds the status and ends; it holds the state.
  if (state_->watcher != nullptr) {
    boost::system::error_code ignored;
    state_->watcher->cancel(ignored);
  }
}

// Still gives the old number after reaping, when it may already name another process.
pid_t Child::pid() const { return state_ ? state_->pid : -1; }

Result<ProcessIdentity> Child::identity() const {
  if (!state_) return fail("child process handle is empty");
  // Refused once reaped, because the lookup could then describe a stranger that took the pid.
  if (state_->status) return fail("child process " + std::to_string(state_->pid) + " has ended", ErrorKind::not_found);
  return identify_process(state_->pid);
}

// Closing the returned end is what gives the child end of file. If it is never taken, it stays
// open in the state, and a child that reads to the end does not finish.
UniqueFd Child::take_stdin() { return state_ ? std::move(state_->stdin_pipe) : UniqueFd(); }

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (!state_) return fail("child process handle is empty");
  bool done = TRY(reap(*state_, false));
  if (!done) return std::optional<ExitStatus>();
  return state_->status;
}

Status Child::kill() {
  if (!state_) return fail("child process handle is empty");
  if (state_->status) return {};
  // ESRCH means that nothing is left to signal, so it counts as success.
  if (kill_child(*state_) != 0 && errno != ESRCH) {
    return fail(Error::io("kill child process " + std::to_string(state_->pid), errno));
  }
  return {};
}

namespace {

// Takes the state by value: the coroutine frame keeps it alive even when the Child is destroyed
// during the wait.
asio::awaitable<Result<ExitStatus>> wait_for(std::shared_ptr<Child::State> state) {
  if (!state) co_return fail("child process handle is empty");
  if (state->status) co_return *state->status;
  if (state->watcher != nullptr) co_return fail("child process is already being waited for");
  // The stream_descriptor closes what it is given, so it gets a duplicate and the pidfd stays
  // usable for a later wait().
  int fd = ::fcntl(state->pidfd.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) co_return fail(Error::io("duplicate pidfd of child process", errno));
  asio::posix::stream_descriptor watcher(co_await asio::this_coro::executor, fd);
  // Clears the pointer on every way out, including destruction of a suspended frame. It is
  // declared after `watcher`, so it runs before the object it points to is destroyed.
  struct Registration {
    Child::State* state;
    ~Registration() { state->watcher = nullptr; }
  } registration{state.get()};
  state->watcher = &watcher;
  for (;;) {
    // Tried before the first suspension, so a child that has already ended is returned at once;
    // after a wake-up the loop comes back here to reap.
    auto done = reap(*state, false);
    if (!done) co_return std::unexpected(std::move(done).error());
    if (*done) co_return *state->status;
    boost::system::error_code ec;
    co_await watcher.async_wait(asio::posix::descriptor_base::wait_read,
                                        asio::redirect_error(asio::use_awaitable, ec));
    // Checked before `ec`: when the destructor has reaped the child and cancelled the watcher, the
    // caller gets the exit status, not a cancellation error.
    if (state->status) co_return *state->status;
    if (ec == asio::error::operation_aborted) co_return fail("wait for child process cancelled", ErrorKind::cancelled);
    if (ec) co_return fail(Error::from_error_code(ec).context("wait for child process"));
  }
}

}  // namespace

asio::awaitable<Result<ExitStatus>> Child::wait() { return wait_for(state_); }

}  // namespace ostrel::sys
