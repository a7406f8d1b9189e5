// Development mode's supervisor of local actor hosts: every host is a child
// process of the running executable, started in the host role with an exact
// environment, watched through its ready file and its exit, and stopped when
// it is retired (standard input closed, a grace period, then killed).
//
//   LocalRuntime runtime(executor, store, {.program = self, .working_directory = project});
//   std::string token = (co_await runtime.start_host(request)).value();
//   ...                                   // the store row of `token` tells the rest
//   co_await runtime.retire_hosts("cfg");  // returns once those hosts have gone
//
// Each reserved host row is driven by one host task of its own (run_host):
// it spawns the child, waits for readiness, marks the row ready, watches the
// child until it exits or the row is retired, stops it and records the end
// in the store. Apart from the runtime's cancellation token, the store row is
// the only channel between a host task and everybody else; the change signal
// (a watch channel without payload) tells waiters that some row changed:
// writers bump it after writing, waiters subscribe before their first read
// and read the store again after each wake-up.
//
// A host whose process has ended holds nothing any more: the host task
// hands its actor and session to `release_ended` (development mode releases
// the activation in the ownership record), so that the next host of the
// actor takes it over at once instead of waiting out the dead host's lease.
// Only a process known to have ended is released: its child was reaped, or
// a host of an earlier run was killed through its recorded identity and
// seen to exit (recover). A release that fails is tried again before the
// next host of that actor starts, and by its host task, every retry
// interval, until it is done. A host's end that the store refuses (a full
// disk) is written again every retry interval as well: a row left as it was
// would hand out a host that has gone.
//
// Thread safety: a LocalRuntime is a shared handle; every operation may run
// from any task. Store work, reading process identities and removing
// directories run on the blocking pool; a host task keeps its child process
// on its own strand.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/cancel.hpp"
#include "async/oneshot.hpp"
#include "async/task.hpp"
#include "async/watch.hpp"
#include "core/error.hpp"
#include "host_leases/records.hpp"
#include "sandbox/local_store/store.hpp"
#include "sandbox/records.hpp"
#include "sys/child.hpp"

namespace ostrel::sandbox::local {

inline constexpr std::string_view kLogTarget = "ostrel::sandbox::local";

// Failures of waits on the change signal.
inline constexpr std::string_view kShuttingDown = local_store::kShuttingDown;
inline constexpr std::string_view kTrackingStopped = "local host tracking stopped";
// The end text of a host stopped because it was retired.
inline constexpr std::string_view kHostStopped = "local actor host stopped";
inline constexpr std::string_view kStartupRetired = "local actor startup was retired";

// A host that has ended: the actor it served and its session.
struct EndedHost {
  actor::ActorKey actor;
  std::string host_id;
  std::string session_id;

  friend bool operator==(const EndedHost&, const EndedHost&) = default;
};

struct LocalRuntimeOptions {
  std::filesystem::path program;                  // started for every host, with no arguments
  std::filesystem::path working_directory;        // of every host
  std::optional<std::filesystem::path> sdk_host;  // passed as OSTREL_SDK_HOST
  // Where the hosts' temporary directories are made.
  std::filesystem::path temporary_root = "/tmp";
  // The environment the children's is filtered from; empty: this process's.
  std::function<std::vector<std::string>()> parent_environment;
  // Bounds, on the runtime's monotonic time source.
  std::chrono::milliseconds readiness_timeout{30000};
  std::chrono::milliseconds readiness_poll{20};
  std::chrono::milliseconds stop_grace{7000};
  // How long retire_hosts waits for its rows to go, from its wake-up of
  // their host tasks: the grace, the kill and a margin.
  std::chrono::milliseconds retirement_bound{15000};
  // Releases what an ended host held (its actor's activation); empty: its
  // lease runs out by itself. Called only once the host's process has
  // ended; a failure is logged and the release tried again before the next
  // host of the actor starts.
  std::function<boost::asio::awaitable<Status>(EndedHost)> release_ended;
  // How long a host of an earlier run may take to exit once killed (real
  // time: the wait is on the blocking pool).
  std::chrono::milliseconds left_host_exit_bound{10000};
  // How soon an end the store refused, or a release the storage refused,
  // is tried again (a disk that was full and has room again).
  std::chrono::milliseconds retry_interval{200};
};

// A host's private directory, "lqo-" and six letters or digits under the
// temporary root (mode 0700); removed with everything in it when dropped.
class HostDirectory {
 public:
  static Result<HostDirectory> create(const std::filesystem::path& root);
  HostDirectory(HostDirectory&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  HostDirectory& operator=(HostDirectory&&) = delete;
  // On a thread of an async Runtime the removal goes to its blocking pool.
  ~HostDirectory();

  const std::filesystem::path& path() const { return path_; }
  // Removes the directory on the blocking pool and waits for it.
  static boost::asio::awaitable<void> remove(HostDirectory directory);
  // Whether `path` has the form of a host directory under `root`.
  static bool is_host_directory(const std::filesystem::path& path, const std::filesystem::path& root);

 private:
  explicit HostDirectory(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// A running host as its host task holds it. Dropping it kills a child that
// still runs and removes the directory.
struct LocalHostProcess {
  sys::Child child;
  HostDirectory directory;
  std::optional<host_leases::HostLease> lease;  // empty until readiness
  std::uint64_t owner_epoch = 0;                // 0 until readiness
  // The child's exit as a waiter reports it, once one was started.
  std::optional<async::OneshotReceiver<Result<sys::ExitStatus>>> exit;
  std::optional<Result<sys::ExitStatus>> exit_status;  // once received

  std::filesystem::path ready_file() const { return directory.path() / "ready"; }
  std::filesystem::path executor_socket() const { return directory.path() / "executor.sock"; }
};

// The parent's environment less every "OSTREL_" variable but OSTREL_PYTHON,
// in order. Entries are passed on as they are, whatever bytes they hold.
std::vector<std::string> filter_parent_environment(std::vector<std::string> environment);

namespace detail {
struct RuntimeState;
}  // namespace detail

class LocalRuntime {
 public:
  using Subscription = async::WatchReceiver<std::monostate>;

  LocalRuntime(boost::asio::any_io_executor executor, local_store::LocalHostStore store,
               LocalRuntimeOptions options);

  local_store::LocalHostStore store() const;
  const async::CancellationToken& cancellation_token() const;
  // Cancels the token: waits on the change signal fail with kShuttingDown,
  // host tasks stop their hosts, start_host refuses.
  void cancel() const;

  // Reserves a host for the request and, for a new row only, starts its host
  // task; returns the row's token.
  boost::asio::awaitable<Result<std::string>> start_host(ActorHostRequest request) const;
  // Retires every host of the configuration and returns once their rows are
  // gone (or fails after the retirement bound, naming a host still there).
  boost::asio::awaitable<Result<HostTermination>> retire_hosts(std::string host_config_key) const;
  // Ends when the token's row is gone or retiring, or the runtime is
  // cancelled; fails only when the store does.
  boost::asio::awaitable<Status> watch_host(std::string token) const;

  Subscription subscribe() const;
  void bump() const;
  // Waits for the next change: kShuttingDown when cancelled first,
  // kTrackingStopped when the signal has closed.
  boost::asio::awaitable<Status> changed(Subscription& subscription) const;

  // The handle of a ready host.
  static ActorHostHandle handle(const host_leases::HostLease& lease, std::string region,
                                std::uint64_t owner_epoch);

  // Waits until every host task started so far has ended.
  boost::asio::awaitable<void> join_hosts() const;

  // Ends the hosts an earlier run left (those it recorded a process for and
  // that still run: killed by their identity and awaited), releases what
  // each of them held once its process is known to have ended, and removes
  // their directories. A host without a recorded process may still run and
  // keeps its lease. Always completes; what fails is logged. Development
  // mode runs it once, holding its data directory's lock and before any
  // host starts.
  boost::asio::awaitable<void> recover(std::vector<local_store::LeftHost> left) const;

  // ---- The host task's steps, public for tests ------------------------------
  boost::asio::awaitable<void> run_host(std::string token, ActorHostRequest request) const;
  Result<LocalHostProcess> spawn_host(const ActorHostRequest& request) const;
  // The environment of a host started for the request.
  std::vector<std::string> host_environment(const ActorHostRequest& request,
                                            const HostDirectory& directory) const;
  // One look at the ready file: none while the host is not ready yet; the
  // failure when it exited or its ready file is unusable. On success the
  // lease and epoch are stored in the process.
  std::optional<Status> read_readiness(LocalHostProcess& process) const;
  // Closes the child's standard input, waits the grace for it to exit, then
  // kills it and waits. Always completes.
  boost::asio::awaitable<void> stop_host(LocalHostProcess& process) const;

 private:
  // The bodies of the coroutines above: each holds a copy of the handle, so
  // that a task outlives the handle it was started from.
  static boost::asio::awaitable<Status> changed_body(LocalRuntime self, Subscription& subscription);
  static boost::asio::awaitable<void> join_hosts_body(LocalRuntime self);
  static boost::asio::awaitable<Result<std::string>> start_host_body(LocalRuntime self,
                                                                     ActorHostRequest request);
  static boost::asio::awaitable<Status> watch_host_body(LocalRuntime self, std::string token);
  static boost::asio::awaitable<void> stop_host_body(LocalRuntime self, LocalHostProcess& process);
  static boost::asio::awaitable<Status> supervise_body(LocalRuntime self, const std::string& token,
                                                       LocalHostProcess& process,
                                                       async::OwnedTask<Status>& watch);
  static boost::asio::awaitable<void> run_host_body(LocalRuntime self, std::string token,
                                                    ActorHostRequest request);
  static boost::asio::awaitable<Result<HostTermination>> retire_hosts_body(LocalRuntime self,
                                                                           std::string host_config_key);
  static boost::asio::awaitable<void> recover_body(LocalRuntime self, std::vector<local_store::LeftHost> left);
  static boost::asio::awaitable<bool> release_body(LocalRuntime self, EndedHost host, bool first);
  static boost::asio::awaitable<void> release_pending_body(LocalRuntime self, actor::ActorKey actor);
  static boost::asio::awaitable<void> record_end_body(LocalRuntime self, std::string token, std::string host_id,
                                                      std::string end_text, std::optional<EndedHost> unreleased);
  static boost::asio::awaitable<bool> done_at_once();
  static boost::asio::awaitable<void> record_process_body(LocalRuntime self, std::string token, pid_t pid,
                                                          std::string directory);

  // Hands an ended host to release_ended once; false when that failed
  // (the host is then kept for later attempts).
  boost::asio::awaitable<bool> release(EndedHost host) const;
  // Tries again the releases of the actor that failed before.
  boost::asio::awaitable<void> release_pending(actor::ActorKey actor) const;
  // Tries a failed release once more, unless release_pending has done it.
  boost::asio::awaitable<bool> release_again(EndedHost host) const;
  std::vector<EndedHost> take_unreleased(const std::function<bool(const EndedHost&)>& which) const;
  // Writes the host's end in its row (finish) and, when `unreleased`, the
  // release that failed, again a retry interval apart while refused, until
  // both are written or the runtime is cancelled; bumps and logs "local
  // actor host ended" once the end is written.
  boost::asio::awaitable<void> record_end(std::string token, std::string host_id, std::string end_text,
                                          std::optional<EndedHost> unreleased) const;
  // Waits the retry interval, or less when the runtime is cancelled.
  boost::asio::awaitable<void> retry_pause() const;
  // Records the started process in the token's row (best effort).
  boost::asio::awaitable<void> record_process(const std::string& token, const LocalHostProcess& process) const;

  // Readiness, then the running host, until an outcome; `watch` is the
  // host's watch_host task.
  boost::asio::awaitable<Status> supervise(const std::string& token, LocalHostProcess& process,
                                           async::OwnedTask<Status>& watch) const;

  std::shared_ptr<detail::RuntimeState> state_;
};

}  // namespace ostrel::sandbox::local
