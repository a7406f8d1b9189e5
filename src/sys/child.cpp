#include "sys/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

extern char** environ;

namespace ostrel::sys {

namespace asio = boost::asio;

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
  if (state.status) return true;
  for (;;) {
    int raw = 0;
    pid_t r = ::waitpid(state.pid, &raw, block ? 0 : WNOHANG);
    if (r == state.pid) {
      state.status = decode_status(raw);
      return true;
    }
    if (r == 0) return false;
    if (errno == EINTR) continue;
    return fail(Error::io("wait for child process " + std::to_string(state.pid), errno));
  }
}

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
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail(Error::io("create stdin pipe", errno));
    pipe_read = UniqueFd(ends[0]);
    state->stdin_pipe = UniqueFd(ends[1]);
    mappings.emplace_back(ends[0], 0);
  }

  // Every source is first duplicated (close-on-exec) above all targets, so
  // that the dup2 actions below cannot clobber one another and a source equal
  // to its target still loses its close-on-exec flag in the child.
  int highest_target = 2;
  for (const auto& [from, to] : mappings) highest_target = std::max(highest_target, to);
  std::vector<UniqueFd> sources;
  SpawnActions spawn;
  if (options.stdin_mode == StdinMode::null) {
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
  int rc = posix_spawn_file_actions_addclosefrom_np(&spawn.actions_, highest_target + 1);
  if (rc != 0) return fail(Error::io("prepare child descriptors", rc));
  if (options.cwd) {
    rc = posix_spawn_file_actions_addchdir_np(&spawn.actions_, options.cwd->c_str());
    if (rc != 0) return fail(Error::io("prepare child working directory", rc));
  }

  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&spawn.attr_, &all);
  posix_spawnattr_setsigmask(&spawn.attr_, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.new_process_group) {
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
  if (rc != 0) return fail(Error::from_errno(rc));
  state->pid = pid;
  state->group_leader = options.new_process_group;

  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    int err = errno;
    Child doomed(std::move(state));  // killed and reaped here
    return fail(Error::io("open pidfd of child process", err));
  }
  state->pidfd = UniqueFd(pidfd);
  return Child(std::move(state));
}

Child::Child(std::shared_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Child old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Child::~Child() {
  if (!state_) return;
  if (!state_->status && state_->pid > 0) {
    kill_child(*state_);
    (void)reap(*state_, true);
  }
  // A pending wait() resumes, finds the status and ends; it holds the state.
  if (state_->watcher != nullptr) {
    boost::system::error_code ignored;
    state_->watcher->cancel(ignored);
  }
}

pid_t Child::pid() const { return state_ ? state_->pid : -1; }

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
  if (kill_child(*state_) != 0 && errno != ESRCH) {
    return fail(Error::io("kill child process " + std::to_string(state_->pid), errno));
  }
  return {};
}

namespace {

asio::awaitable<Result<ExitStatus>> wait_for(std::shared_ptr<Child::State> state) {
  if (!state) co_return fail("child process handle is empty");
  if (state->status) co_return *state->status;
  if (state->watcher != nullptr) co_return fail("child process is already being waited for");
  int fd = ::fcntl(state->pidfd.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) co_return fail(Error::io("duplicate pidfd of child process", errno));
  asio::posix::stream_descriptor watcher(co_await asio::this_coro::executor, fd);
  struct Registration {
    Child::State* state;
    ~Registration() { state->watcher = nullptr; }
  } registration{state.get()};
  state->watcher = &watcher;
  for (;;) {
    auto done = reap(*state, false);
    if (!done) co_return std::unexpected(std::move(done).error());
    if (*done) co_return *state->status;
    boost::system::error_code ec;
    co_await watcher.async_wait(asio::posix::descriptor_base::wait_read,
                                        asio::redirect_error(asio::use_awaitable, ec));
    if (state->status) co_return *state->status;
    if (ec == asio::error::operation_aborted) co_return fail("wait for child process cancelled", ErrorKind::cancelled);
    if (ec) co_return fail(Error::from_error_code(ec).context("wait for child process"));
  }
}

}  // namespace

asio::awaitable<Result<ExitStatus>> Child::wait() { return wait_for(state_); }

}  // namespace ostrel::sys
