/*
 * Runs child programs for tests over pipes, collects what they print and inspects live processes
 * through /proc. A Subprocess starts its child in the constructor. Its waiting methods then
 * alternate between testing their condition and pumping both output pipes into memory, so a
 * talkative child does not block on a full pipe while a test waits. The exit status is stored once
 * when the child is reaped, and later calls and the destructor rely on it. The free functions
 * build on this to run a program to its end or to start one that reports readiness on an extra
 * descriptor.
 */
#include "support/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace ostrel::testing {
namespace {

// Close-on-exec on both ends keeps them out of other children. A stray copy of a write end would
// hold back end of file on that stream until its holder exited.
void make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
}

}  // namespace

Subprocess::Subprocess(const SubprocessOptions& options) {
  std::map<std::string, std::string> env;
  if (!options.clear_env) {
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  // Removals come before additions, so a name in both unset_env and env ends up set to the value
  // from env.
  for (const auto& name : options.unset_env) env.erase(name);
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers refer into env_strings, which must not grow or change from here until the spawn
  // has returned.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = options.argv;
  std::vector<char*> argv;
  for (auto& a : argv_copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in[2] = {-1, -1}, out[2], err[2];
  if (options.stdin_pipe) make_pipe(in);
  make_pipe(out);
  make_pipe(err);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (options.stdin_pipe) {
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // dup2 onto another number clears close-on-exec; the same number is
  // cleared by posix_spawn itself (glibc 2.29 and later).
  for (const auto& [child, parent] : options.pass_fds) posix_spawn_file_actions_adddup2(&fa, parent, child);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A child inherits the blocked signals and the ignored ones of its parent. Starting with an
  // empty mask and default actions makes its reaction to signals independent of the test process.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.own_process_group) {
    // Group 0 means a new group numbered by the child's own pid, which is what lets the destructor
    // signal the whole group through -pid_.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);
  // posix_spawnp returns the error number instead of setting errno, so rc is what the message
  // below decodes.
  int rc = ::posix_spawnp(&pid_, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The child's ends are closed here whether or not the spawn worked. While the parent held a
  // write end, its own reads would never see end of file.
  if (options.stdin_pipe) ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    if (options.stdin_pipe) ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("spawn " + options.argv.at(0) + ": " + std::strerror(rc));
  }
  own_process_group_ = options.own_process_group;
  stdin_fd_ = options.stdin_pipe ? in[1] : -1;
  stdout_fd_ = out[0];
  stderr_fd_ = err[0];
}

// Kills and reaps a child that has not been reaped yet. Once status_ is set the pid may belong to
// another process, so no signal is sent.
Subprocess::~Subprocess() {
  if (!status_ && pid_ > 0) {
    ::kill(own_process_group_ ? -pid_ : pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  for (int fd : {stdin_fd_, stdout_fd_, stderr_fd_})
    if (fd >= 0) ::close(fd);
}

// Reaches the child alone, even when it leads its own group.
void Subprocess::signal(int sig) { ::kill(pid_, sig); }

void Subprocess::write_stdin(const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(stdin_fd_, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("write stdin");
    off += static_cast<std::size_t>(n);
  }
}

// Gives the child end of file on its input. The -1 makes a second call harmless and keeps the
// destructor from closing the number again.
void Subprocess::close_stdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

// Does one poll and at most one read per stream, so callers loop. A stream at end of file is
// closed and set to -1, which is how the waiting methods learn that no more output can come.
void Subprocess::pump(int timeout_ms) {
  pollfd fds[2];
  int n = 0;
  if (stdout_fd_ >= 0) fds[n++] = {stdout_fd_, POLLIN, 0};
  if (stderr_fd_ >= 0) fds[n++] = {stderr_fd_, POLLIN, 0};
  if (n == 0) return;
  if (::poll(fds, n, timeout_ms) <= 0) return;
  for (int i = 0; i < n; ++i) {
    // A pipe that is empty and has lost its writers may report POLLHUP without POLLIN; the read is
    // still needed to find the end of file.
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buf[65536];
    ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
    bool is_out = fds[i].fd == stdout_fd_;
    if (r > 0) {
      (is_out ? out_ : err_).append(buf, static_cast<std::size_t>(r));
    } else if (r == 0) {
      ::close(fds[i].fd);
      (is_out ? stdout_fd_ : stderr_fd_) = -1;
    }
  }
}

// Returns nothing on a timeout and leaves the child running, so it can be called again. The status
// is tested before the deadline, so a zero timeout still notices a child that has already exited.
std::optional<int> Subprocess::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int st;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Death by a signal is reported as a shell does: exit code 3 gives 3, while SIGKILL (9)
      // gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    pump(20);
  }
  // Drain what is left in the pipes (grandchildren may hold them; bound it).
  auto drain_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while ((stdout_fd_ >= 0 || stderr_fd_ >= 0) && std::chrono::steady_clock::now() < drain_deadline) pump(50);
  return status_;
}

// Never blocks and reads no output; a later wait() finds the stored status and goes straight to
// draining the pipes.
std::optional<int> Subprocess::exited() {
  if (!status_) {
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  return status_;
}

// Searches all standard output collected so far, so text printed before the call matches at once.
// Standard error is collected but not searched.
bool Subprocess::wait_for_output(const std::string& needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out_.find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (stdout_fd_ < 0 && stderr_fd_ < 0) return false;
    pump(20);
  }
  return true;
}

bool Subprocess::wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // With both streams closed there is nothing left to pump, so the condition gets one last test.
    if (stdout_fd_ < 0 && stderr_fd_ < 0) return done();
    pump(20);
  }
  return true;
}

const std::string& Subprocess::out() { return out_; }
const std::string& Subprocess::err() { return err_; }

bool reaches_end_of_file(int fd, std::chrono::milliseconds stall) {
  return read_to_end_of_file(fd, stall).has_value();
}

// The stall limit applies to each poll, not to the whole read: a writer that sends something
// within every interval keeps it going. Immediate end of file gives an empty string, while a stall
// or an error gives nothing.
std::optional<std::string> read_to_end_of_file(int fd, std::chrono::milliseconds stall) {
  struct pollfd p = {fd, POLLIN, 0};
  char buffer[256];
  std::string read;
  for (;;) {
    int ready = ::poll(&p, 1, static_cast<int>(stall.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return read;
    if (n > 0) read.append(buffer, static_cast<std::size_t>(n));
    if (n < 0 && errno != EINTR) return std::nullopt;
  }
}

// The child receives the write end as descriptor `fd` and must write some text and then close it.
// The parent's copy is closed before reading, since end of file is the signal awaited. Empty text
// counts as failure, as when the child exits without writing.
ReadyChild start_with_ready_descriptor(SubprocessOptions options, int fd, std::chrono::milliseconds bound) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  options.pass_fds[fd] = ends[1];
  ReadyChild child{std::make_unique<Subprocess>(options), {}};
  ::close(ends[1]);
  std::optional<std::string> text = read_to_end_of_file(ends[0], bound);
  ::close(ends[0]);
  if (!text || text->empty()) {
    child.process->signal(SIGKILL);
    // Besides reaping the child, this drains its output for the message below.
    child.process->wait(bound);
    throw std::runtime_error("no ready descriptor; stdout:\n" + child.process->out() + "\nstderr:\n" +
                             child.process->err());
  }
  child.ready = std::move(*text);
  return child;
}

// On a timeout the exception destroys p, whose destructor kills the child.
Completed run_to_completion(const SubprocessOptions& options, std::chrono::milliseconds timeout) {
  Subprocess p(options);
  auto st = p.wait(timeout);
  if (!st) throw std::runtime_error("process did not exit in time: " + options.argv.at(0));
  return {*st, p.out(), p.err()};
}

namespace {

// "pid (comm) state ppid ...": the command may hold spaces and parentheses,
// so the fields are read after the last ')'. False when `pid` is gone.
bool read_process_stat(const std::filesystem::path& stat_file, char& state, pid_t& ppid) {
  std::ifstream in(stat_file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const std::string stat = text.str();
  const auto close = stat.rfind(')');
  // For "7 (a b) S 1" the last ')' is at 6 and the state at 8, so the text must reach at least
  // index 9. A file that could not be opened gives empty text and fails here too.
  if (close == std::string::npos || close + 4 > stat.size()) return false;
  std::istringstream fields(stat.substr(close + 2));
  fields >> state >> ppid;
  return static_cast<bool>(fields);
}

// The parent of every live process.
std::map<pid_t, pid_t> live_process_parents() {
  std::map<pid_t, pid_t> parent;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    char state = 0;
    pid_t ppid = 0;
    // Zombies are left out, and so is a process that vanished after the directory was listed.
    if (read_process_stat(it->path() / "stat", state, ppid) && state != 'Z') parent[std::stoi(name)] = ppid;
  }
  return parent;
}

}  // namespace

std::set<pid_t> live_children(pid_t parent_pid) {
  std::set<pid_t> found;
  for (const auto& [pid, ppid] : live_process_parents())
    if (ppid == parent_pid) found.insert(pid);
  return found;
}

std::set<pid_t> live_descendants(pid_t root) {
  const std::map<pid_t, pid_t> parent = live_process_parents();
  std::set<pid_t> found;
  // Repeats until a pass adds nothing, because a parent can have a higher pid than its child. With
  // root 100, 300 under 100 and 200 under 300, the first pass adds 300, the second 200, and the
  // third ends the loop. The root itself is not included.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parent)
      if ((ppid == root || found.contains(ppid)) && found.insert(pid).second) grew = true;
  }
  return found;
}

// An exited process that its parent has not reaped counts as dead here, although its pid still
// exists.
bool process_alive(pid_t pid) {
  char state = 0;
  pid_t ppid = 0;
  return read_process_stat("/proc/" + std::to_string(pid) + "/stat", state, ppid) && state != 'Z';
}

}  // namespace ostrel::testing
