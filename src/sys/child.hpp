// Child processes: a small posix_spawn wrapper.
//
//   sys::SpawnOptions options;
//   options.program = "bun";                       // looked up on PATH when it has no '/'
//   options.argv = {"bun", "--version"};           // exact argv, argv[0] included
//   options.env = {"PATH=/usr/bin", "HOME=/root"}; // exact environment, nothing inherited
//   options.stdin_mode = sys::StdinMode::null;
//   TRY(sys::Child child, sys::Child::spawn(options));
//   Result<sys::ExitStatus> status = co_await child.wait();
//
// What the child gets:
// - exactly `argv` and `env`;
// - every signal disposition reset to its default and an empty signal mask
//   (the parent ignores SIGPIPE and blocks signals for its runtime; the child
//   must not inherit that);
// - descriptors 0, 1 and 2 as configured (stdin: the null device, a pipe whose
//   write end the parent holds, or inherited; stdout and stderr inherited
//   unless `fds` maps something onto them), plus the descriptors listed in
//   `fds`; every other descriptor is closed in the child, close-on-exec or not;
// - the parent's working directory unless `cwd` is set.
//
// - with `new_process_group`, a process group of its own (the child leads
//   it), so that helpers it starts can be killed with it.
//
// The exit is awaited asynchronously through a pidfd (no SIGCHLD handler).
// Destroying a Child whose process has not been reaped kills it with SIGKILL
// (its whole process group when it leads one) and reaps it, so no child
// outlives its handle and no zombie is left behind. On a thread of an async
// Runtime the reaping wait goes to the runtime's blocking pool, so an io
// thread never waits for a dying process; elsewhere it waits in place.
//
// A process is named across runs by its ProcessIdentity (pid, start time,
// boot and pid namespace), so that a later run can end a process an earlier
// one started without ever signalling another process that took its pid.
//
// A Child is not thread-safe: wait(), kill() and the destructor must run on
// one strand (or one thread). At most one wait() may be pending at a time.
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "sys/fd.hpp"

namespace ostrel::sys {

// How a child ended.
struct ExitStatus {
  std::optional<int> code;    // exited normally with this status
  std::optional<int> signal;  // killed by this signal
  bool core_dumped = false;

  bool success() const { return code == 0; }
  // "exit status: 1", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
  std::string to_string() const;

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

enum class StdinMode {
  null,     // the null device
  pipe,     // a pipe; the parent's write end is Child::take_stdin()
  inherit,  // the parent's own standard input
};

struct SpawnOptions {
  std::string program;            // a path, or a name looked up on this process's PATH
  std::vector<std::string> argv;  // argv[0] included; empty: {program}
  std::vector<std::string> env;   // "NAME=value" entries, exactly these
  StdinMode stdin_mode = StdinMode::null;
  // Descriptors of this process made available to the child: {parent fd,
  // child fd}. A mapping onto 1 or 2 redirects stdout or stderr.
  std::vector<std::pair<int, int>> fds;
  std::optional<std::string> cwd;  // working directory of the child
  bool new_process_group = false;  // the child leads a process group of its own
};

// The current process's environment as "NAME=value" entries, in order.
std::vector<std::string> current_environment();

// One process for as long as it lives, whatever reuses its pid afterwards:
// the pid, the process's start time (clock ticks after boot), the boot it
// started in and the pid namespace its pid belongs to.
struct ProcessIdentity {
  pid_t pid = -1;
  std::uint64_t start_ticks = 0;
  std::string boot_id;
  std::uint64_t pid_namespace = 0;

  // "<pid> <start ticks> <boot id> <pid namespace>", and back; from_text
  // fails on anything else.
  std::string to_text() const;
  static Result<ProcessIdentity> from_text(std::string_view text);

  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

// The identity of a process that runs now. For a child not reaped yet it is
// exactly that child's. Blocking (reads /proc).
Result<ProcessIdentity> identify_process(pid_t pid);

// How end_process found the process.
enum class ProcessEnd {
  gone,   // it had already ended (its pid is free or taken by another process)
  ended,  // it ran and has exited after the kill
};

// Ends the process the identity names, if it still runs: SIGKILL through a
// pidfd checked against the identity (so the signal can reach no other
// process), then a wait of at most `bound` for its exit. Fails when the
// identity belongs to another pid namespace (its process cannot be looked
// at from here) or the process has not exited within the bound. Works for
// any process this one may signal, its own children or not. Blocking.
Result<ProcessEnd> end_process(const ProcessIdentity& identity, std::chrono::milliseconds bound);

class Child {
 public:
  // Starts the process. Fails with the operating-system error of the start
  // ("No such file or directory" for a program that is not found, and so on).
  static Result<Child> spawn(const SpawnOptions& options);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  // Kills (SIGKILL) and reaps a process that has not been reaped yet.
  ~Child();

  pid_t pid() const;
  // The identity of the process while it has not been reaped.
  Result<ProcessIdentity> identity() const;

  // The write end of the stdin pipe (StdinMode::pipe), once; else empty.
  UniqueFd take_stdin();

  // Waits for the process to end and reaps it; later calls return the same
  // status at once. Cancellation (the awaiting coroutine's cancellation
  // slot) abandons the wait without reaping.
  boost::asio::awaitable<Result<ExitStatus>> wait();

  // The status when the process has already ended (and reaps it), else none.
  Result<std::optional<ExitStatus>> try_wait();

  // Sends SIGKILL (nothing when already reaped), to the whole process group
  // when the child leads one; does not wait.
  Status kill();

  struct State;

 private:
  explicit Child(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace ostrel::sys
