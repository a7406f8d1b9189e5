// A child process for process-level tests: exact argv and environment, pipes
// for standard input, output and error, and a bounded wait for its exit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ostrel::testing {

struct SubprocessOptions {
  std::vector<std::string> argv;
  // Added to (or, with clear_env, replacing) the test's own environment.
  std::map<std::string, std::string> env;
  std::vector<std::string> unset_env;
  bool clear_env = false;
  bool stdin_pipe = false;  // otherwise /dev/null
  // Further descriptors the child gets: its number -> the test's descriptor
  // (for example {3, write end of a pipe} for a ready descriptor).
  std::map<int, int> pass_fds;
  // The child leads a process group of its own. For a child the test stops
  // (SIGSTOP): its group then stays tied to the test process, so job control
  // never hangs it up as a stopped member of a group that became orphaned.
  // A child still running at the end is killed with its whole group, so
  // whatever it started (a wrapper's own child, say) goes with it.
  bool own_process_group = false;
};

class Subprocess {
 public:
  explicit Subprocess(const SubprocessOptions& options);
  ~Subprocess();  // kills and reaps a child still running
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig);
  void write_stdin(const std::string& data);
  void close_stdin();

  // Waits for the exit; nullopt on timeout. The exit status, or 128 + signal.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The exit status (as wait() gives it) once the child has ended, without
  // waiting and without draining its pipes; nullopt while it runs.
  std::optional<int> exited();
  // Reads standard output until it contains `needle` or the timeout passes.
  bool wait_for_output(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Reads standard output and error until `done()` holds (checked after each
  // read) or the timeout passes; false on timeout.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  // Reads what standard output and error hold, waiting at most `wait` for
  // something to arrive (so that a child that writes a lot never blocks on a
  // full pipe while nobody waits on it).
  void read_output(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
    pump(static_cast<int>(wait.count()));
  }

  const std::string& out();  // everything read so far (after wait(), all of it)
  const std::string& err();

 private:
  void pump(int timeout_ms);
  pid_t pid_ = -1;
  bool own_process_group_ = false;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<int> status_;
};

// Reads `fd` (a pipe's or FIFO's read end) until its end of file, that is
// until every process holding a write end has closed it or died; false on a
// read error, or when nothing arrives for `stall` (a bound that only keeps a
// broken test from hanging the suite).
bool reaches_end_of_file(int fd, std::chrono::milliseconds stall = std::chrono::seconds(30));
// As reaches_end_of_file, keeping what was read: nullopt on a read error or
// a stall.
std::optional<std::string> read_to_end_of_file(int fd, std::chrono::milliseconds stall = std::chrono::seconds(30));

// A child started with the write end of a new pipe as its descriptor `fd`
// (a launcher's ready descriptor), and what it wrote there before closing
// it. A child that closes it without writing anything, or writes nothing for
// `bound`, is killed and reaped, and the std::runtime_error thrown then
// holds its output.
struct ReadyChild {
  std::unique_ptr<Subprocess> process;
  std::string ready;
};
ReadyChild start_with_ready_descriptor(SubprocessOptions options, int fd, std::chrono::milliseconds bound);

// Runs to completion and returns {status, stdout, stderr}.
struct Completed {
  int status;
  std::string out;
  std::string err;
};
Completed run_to_completion(const SubprocessOptions& options,
                            std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The live child processes of `parent`, read from /proc.
std::set<pid_t> live_children(pid_t parent);
// Every live process below `root` (its children, theirs, and so on), read
// from /proc; zombies count as gone.
std::set<pid_t> live_descendants(pid_t root);
// Whether `pid` names a process that has not ended (a zombie has ended).
bool process_alive(pid_t pid);

}  // namespace ostrel::testing
