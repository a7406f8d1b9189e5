/*
 * Runs each local actor host as a child process with a host task that follows it from reservation
 * to its recorded end. start_host reserves a row and spawns run_host, which starts the child,
 * supervises it, stops it, releases what its actor held and writes the end. Tasks learn of each
 * other through the store: a writer changes a row and calls bump(), and waiters read the row
 * again. Failed releases are kept in memory and tried again, and recover() deals with hosts left
 * by an earlier run.
 */
#include "sandbox/local/runtime.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <nlohmann/json.hpp>

#include "async/runtime.hpp"
#include "async/select.hpp"
#include "async/task.hpp"
#include "async/time.hpp"
#include "core/log.hpp"
#include "json/record.hpp"
#include "json/value.hpp"

namespace ostrel::sandbox::local {

namespace asio = boost::asio;

namespace detail {

// Shared by all copies of a LocalRuntime and by the coroutines that hold one, so it lives until
// the last of them ends. The mutex covers only the two vectors.
struct RuntimeState {
  RuntimeState(asio::any_io_executor ex, local_store::LocalHostStore s, LocalRuntimeOptions o)
      : executor(std::move(ex)),
        store(std::move(s)),
        options(std::move(o)),
        signal(async::watch(std::monostate{}).first) {}

  asio::any_io_executor executor;
  local_store::LocalHostStore store;
  LocalRuntimeOptions options;
  // Carries no value, only the fact that some row may have changed; a waiter must read its own row
  // again to learn what happened.
  async::WatchSender<std::monostate> signal;
  async::CancellationToken cancel;

  std::mutex mu;
  std::vector<async::TaskHandle<void>> host_tasks;  // GUARDED_BY(mu)
  std::vector<EndedHost> unreleased;                 // GUARDED_BY(mu): releases that failed

  void track(async::TaskHandle<void> task) {
    std::lock_guard lock(mu);
    // Finished tasks are dropped whenever a new one is added, so the list does not grow with every
    // host ever started.
    std::erase_if(host_tasks, [](const async::TaskHandle<void>& t) { return t.is_finished(); });
    host_tasks.push_back(std::move(task));
  }
};

}  // namespace detail

namespace {

constexpr std::string_view kEnvPrefix = "OSTREL_";
// The OSTREL_ variables of the runtime's environment its hosts get too:
// the Python interpreter, the invocation time limit and the event loop's
// threads.
constexpr std::array<std::string_view, 3> kPassedVariables{"OSTREL_PYTHON", "OSTREL_INVOCATION_TIMEOUT_MS",
                                                          "OSTREL_IO_THREADS"};

// For messages: 30000 ms gives "30" and 1500 ms gives "1.5".
std::string seconds_text(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  std::ostringstream out;
  out << static_cast<double>(ms) / 1000.0;
  return out.str();
}

// The lease member of a ready file, read by the strict reader so that a
// missing or malformed lease fails with the decoder's own text.
struct ReadyLease {
  host_leases::HostLease lease;
};

// Built once, on first use. Unknown members are ignored because the same file also holds
// ownerEpoch, which read_readiness takes out itself.
const json::Record<ReadyLease>& ready_lease_json() {
  static const auto record =
      json::Record<ReadyLease>("HostReadiness").field("lease", &ReadyLease::lease).ignore_unknown();
  return record;
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Error::io("read " + path.string(), errno));
  std::ostringstream out;
  // An empty file yields an empty string: inserting no characters sets the fail bit of out, not of
  // in, and only in is tested for a read error.
  out << in.rdbuf();
  if (in.bad()) return fail(Error::io("read " + path.string(), errno));
  return out.str();
}

// Hands the child's exit to a oneshot; runs on the host task's strand, which
// keeps every use of the child on one strand.
asio::awaitable<void> forward_exit(asio::awaitable<Result<sys::ExitStatus>> wait,
                                   async::OneshotSender<Result<sys::ExitStatus>> tx) {
  Result<sys::ExitStatus> status = co_await std::move(wait);
  (void)tx.send(std::move(status));  // the receiver may be gone: nobody needs the exit then
}

asio::awaitable<void> start_exit_waiter(LocalHostProcess& process) {
  // May be called more than once: supervise starts the waiter for a ready host and stop_host calls
  // it again. The child's wait() is started only if no waiter exists and no exit has been taken.
  if (process.exit || process.exit_status) co_return;
  auto [tx, rx] = async::oneshot<Result<sys::ExitStatus>>();
  process.exit.emplace(std::move(rx));
  asio::co_spawn(co_await asio::this_coro::executor, forward_exit(process.child.wait(), std::move(tx)),
                 asio::detached);
}

// No value means that the waiter went away without sending one. That is stored as an error, so
// exit_status is set in either case and nobody waits for this child again.
void take_exit(LocalHostProcess& process, std::optional<Result<sys::ExitStatus>> received) {
  if (received) {
    process.exit_status = std::move(*received);
  } else {
    process.exit_status = Result<sys::ExitStatus>(fail("child exit waiter stopped"));
  }
  process.exit.reset();
}

}  // namespace

// ---- HostDirectory -----------------------------------------------------------

Result<HostDirectory> HostDirectory::create(const std::filesystem::path& root) {
  // mkdtemp writes the chosen name into this buffer, which is why the path is built from it
  // afterwards. The four fixed characters plus six drawn ones give the length of 10 that
  // is_host_directory expects.
  std::string pattern = (root / "lqo-XXXXXX").string();
  // mkdtemp draws the six characters from the 62 letters and digits, makes the
  // directory with mode 0700 and draws again when the name exists.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail(Error::io("create local host directory under " + root.string(), errno));
  }
  return HostDirectory(std::filesystem::path(pattern));
}

namespace {

void remove_host_tree(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

}  // namespace

HostDirectory::~HostDirectory() {
  // The path is empty once remove() has taken it, and then nothing is left to do.
  if (path_.empty()) return;
  // Deleting a tree blocks, so inside a runtime it is handed to the blocking executor and not
  // awaited. Without a runtime it happens here.
  if (async::Runtime* runtime = async::Runtime::current(); runtime != nullptr) {
    asio::post(runtime->blocking_executor(), [path = std::move(path_)] { remove_host_tree(path); });
    return;
  }
  remove_host_tree(path_);
}

asio::awaitable<void> HostDirectory::remove(HostDirectory directory) {
  // Emptying the path keeps the destructor of the parameter from deleting the tree a second time.
  // Unlike the destructor, this waits until the removal is over.
  auto job = [path = std::exchange(directory.path_, {})] { remove_host_tree(path); };
  co_await async::spawn_blocking(std::move(job));
}

// Guards a recursive delete: recover_body takes the path from a stored row and removes it only if
// this holds. The parent must equal root as written, and the name must look like "lqo-a1B2c3". The
// length is tested before the range that starts at the fifth character is formed.
bool HostDirectory::is_host_directory(const std::filesystem::path& path, const std::filesystem::path& root) {
  const std::string name = path.filename().string();
  if (path.parent_path() != root || name.size() != 10 || !name.starts_with("lqo-")) return false;
  return std::all_of(name.begin() + 4, name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// ---- Environment -------------------------------------------------------------

std::vector<std::string> filter_parent_environment(std::vector<std::string> environment) {
  std::erase_if(environment, [](const std::string& entry) {
    // The name is the text before the first "="; an entry without one is a name as a whole.
    // "PATH=/bin" and "OSTREL_PYTHON=python3" stay, while "OSTREL_HOST_ID=x" is dropped.
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    return name.starts_with(kEnvPrefix) &&
           std::find(kPassedVariables.begin(), kPassedVariables.end(), name) == kPassedVariables.end();
  });
  return environment;
}

std::vector<std::string> LocalRuntime::host_environment(const ActorHostRequest& request,
                                                        const HostDirectory& directory) const {
  const LocalRuntimeOptions& options = state_->options;
  // Filtered before the host's own variables are added, so a value meant for this process cannot
  // reach the host twice or in place of its own. Optional values that are unset leave their
  // variable out altogether.
  std::vector<std::string> env = filter_parent_environment(
      options.parent_environment ? options.parent_environment() : sys::current_environment());
  auto add = [&env](std::string_view name, std::string_view value) {
    env.push_back(std::string(name) + "=" + std::string(value));
  };
  if (request.actor) add("OSTREL_ACTOR", actor::actor_key_to_json(*request.actor));
  add("OSTREL_ACTOR_IS_NEW", request.actor_is_new ? "true" : "false");
  if (request.owner_hint) add("OSTREL_OWNER_HINT", *request.owner_hint);
  add("OSTREL_PROCESS_ROLE", "host");
  add("OSTREL_LOG_MODE", "development");
  // Goes with the stdin pipe set up in spawn_host, whose closing is the first step of stop_host.
  add("OSTREL_PARENT_LIFETIME_STDIN", "1");
  // Port 0 lets the system choose a free port, so several hosts can run side by side; the route
  // comes back with the lease in the ready file.
  add("OSTREL_HOST_BIND", "127.0.0.1:0");
  add("OSTREL_HOST_ID", request.host_id);
  add("OSTREL_SESSION_ID", request.session_id);
  add("OSTREL_HOST_TOKEN", request.host_token.reveal());
  add("OSTREL_JWT_PUBLIC_KEYS", request.jwt_public_keys);
  add("OSTREL_CONTROL_PLANE_URL", request.control_plane_url);
  add("OSTREL_JWT_ISSUER", request.jwt_issuer);
  add("OSTREL_INVOKE_JWT_AUDIENCE", request.invocation_jwt_audience);
  // The socket and the ready file lie in the host's own directory, so hosts do not collide and
  // both go when the directory is removed.
  add("OSTREL_EXECUTOR_SOCKET", (directory.path() / "executor.sock").string());
  add("OSTREL_HOST_READY_FILE", (directory.path() / "ready").string());
  add("OSTREL_HOST_IDLE_TIMEOUT_MS", std::to_string(request.idle_timeout_ms));
  if (request.runtime_config) add("OSTREL_RUNTIME_CONFIG", *request.runtime_config);
  if (request.actor_entrypoint) add("OSTREL_ENTRYPOINT", *request.actor_entrypoint);
  if (options.sdk_host) add("OSTREL_SDK_HOST", options.sdk_host->string());
  return env;
}

// ---- LocalRuntime -------------------------------------------------------------

LocalRuntime::LocalRuntime(asio::any_io_executor executor, local_store::LocalHostStore store,
                           LocalRuntimeOptions options)
    : state_(std::make_shared<detail::RuntimeState>(std::move(executor), std::move(store),
                                                    std::move(options))) {}

local_store::LocalHostStore LocalRuntime::store() const { return state_->store; }
const async::CancellationToken& LocalRuntime::cancellation_token() const { return state_->cancel; }
void LocalRuntime::cancel() const { state_->cancel.cancel(); }

LocalRuntime::Subscription LocalRuntime::subscribe() const { return state_->signal.subscribe(); }
void LocalRuntime::bump() const { state_->signal.send(std::monostate{}); }

asio::awaitable<Status> LocalRuntime::changed(Subscription& subscription) const {
  return changed_body(*this, subscription);
}

// Like the other static bodies, it takes the runtime by value: the copy lives in the coroutine
// frame and keeps the shared state alive even if the object it was called on is gone. The
// subscription is a reference and must outlive the wait.
asio::awaitable<Status> LocalRuntime::changed_body(LocalRuntime self, Subscription& subscription) {
  auto event = co_await async::select(self.state_->cancel, subscription);
  // Index 0 is the cancellation token. An empty result from the subscription means the signal has
  // no sender any more; both end the caller's loop with an error.
  if (event.index() == 0) co_return fail(std::string(kShuttingDown), ErrorKind::unavailable);
  if (!std::get<1>(event)) co_return fail(std::string(kTrackingStopped), ErrorKind::unavailable);
  co_return Status();
}

ActorHostHandle LocalRuntime::handle(const host_leases::HostLease& lease, std::string region,
                                     std::uint64_t owner_epoch) {
  ActorHostHandle out;
  out.host_id = lease.id;
  out.route = lease.route;
  out.canonical_region = std::move(region);
  out.lease = lease;
  out.owner_epoch = owner_epoch;
  return out;
}

asio::awaitable<void> LocalRuntime::join_hosts() const { return join_hosts_body(*this); }

asio::awaitable<void> LocalRuntime::join_hosts_body(LocalRuntime self) {
  std::vector<async::TaskHandle<void>> tasks;
  {
    // The handles are copied so that the mutex is not held across a co_await. Tasks tracked after
    // this point are not waited for.
    std::lock_guard lock(self.state_->mu);
    tasks = self.state_->host_tasks;
  }
  for (const auto& task : tasks) {
    if (!task.is_finished()) (void)co_await task.join();  // a host task reports nothing; its row does
  }
}

asio::awaitable<Result<std::string>> LocalRuntime::start_host(ActorHostRequest request) const {
  return start_host_body(*this, std::move(request));
}

asio::awaitable<Result<std::string>> LocalRuntime::start_host_body(LocalRuntime self,
                                                                   ActorHostRequest request) {
  if (self.state_->cancel.is_cancelled()) co_return fail(std::string(kShuttingDown), ErrorKind::unavailable);
  CO_TRY(local_store::Reservation reservation, co_await self.state_->store.reserve(request));
  // When the reservation already existed, its token is returned and no second child is started;
  // both callers then follow the same row.
  if (reservation.inserted) {
    // Runs on the runtime's executor and not the caller's, and is tracked so that join_hosts can
    // wait for it.
    self.state_->track(
        async::spawn(self.state_->executor, self.run_host(reservation.token, std::move(request))));
  }
  co_return reservation.token;
}

asio::awaitable<Status> LocalRuntime::watch_host(std::string token) const {
  return watch_host_body(*this, std::move(token));
}

// Ends with success when the host should stop: its row is gone or retiring, the runtime is
// cancelled, or the signal has closed. Only a failing store read gives an error. It subscribes
// before its first read, so a retirement in between is not missed.
asio::awaitable<Status> LocalRuntime::watch_host_body(LocalRuntime self, std::string token) {
  Subscription subscription = self.subscribe();
  for (;;) {
    if (self.state_->cancel.is_cancelled()) co_return Status();
    CO_TRY(std::optional<local_store::LocalHostState> row, co_await self.state_->store.host(token));
    if (!row || row->status == "retiring") co_return Status();
    auto event = co_await async::select(self.state_->cancel, subscription);
    if (event.index() == 0 || !std::get<1>(event)) co_return Status();
  }
}

Result<LocalHostProcess> LocalRuntime::spawn_host(const ActorHostRequest& request) const {
  const LocalRuntimeOptions& options = state_->options;
  // Owned by this function until the child runs: if the spawn fails, the destructor removes the
  // directory.
  HostDirectory directory = TRY(HostDirectory::create(options.temporary_root));
  sys::SpawnOptions spawn;
  spawn.program = options.program.string();
  spawn.argv = {spawn.program};
  spawn.env = host_environment(request, directory);
  spawn.stdin_mode = sys::StdinMode::pipe;
  spawn.cwd = options.working_directory.string();
  auto child = sys::Child::spawn(spawn);
  if (!child) return fail(std::move(child).error().context("start local actor host"));
  return LocalHostProcess{std::move(*child), std::move(directory), std::nullopt, 0,
                          std::nullopt,      std::nullopt};
}

// Gives three answers: no value means not ready yet, an error means the start has failed, and
// success means that the lease and owner epoch of the process are filled in.
std::optional<Status> LocalRuntime::read_readiness(LocalHostProcess& process) const {
  // The exit is checked before the file, so a host that wrote its file and then died is reported
  // as exited, not as ready.
  auto exited = process.child.try_wait();
  if (!exited) return Status(std::unexpected(std::move(exited).error()));
  if (*exited) {
    return Status(fail("local actor host exited with " + (*exited)->to_string() + "; check its logs above"));
  }
  std::error_code ec;
  const std::filesystem::path ready = process.ready_file();
  // An error while looking counts as not there yet, and the next poll tries again. Once the file
  // exists it must be complete, since text that does not parse ends the start.
  if (!std::filesystem::exists(ready, ec) || ec) return std::nullopt;

  auto text = read_whole_file(ready);
  if (!text) return Status(std::unexpected(std::move(text).error()));
  auto document = json::read<json::Value>(*text);
  if (!document) return Status(std::unexpected(std::move(document).error()));

  const json::Value* epoch = nullptr;
  if (document->is_object()) {
    auto it = document->find("ownerEpoch");
    if (it != document->end()) epoch = &*it;
  }
  // Accepts only an unsigned integer: -1, 1.5 or "3" is treated like a missing epoch. Zero is an
  // integer but stands for no ownership and is refused separately below.
  if (epoch == nullptr || !epoch->is_number_unsigned()) {
    return Status(fail("host readiness omitted ownership epoch", ErrorKind::invalid_data));
  }
  process.owner_epoch = epoch->get<std::uint64_t>();
  if (process.owner_epoch == 0) {
    return Status(fail("host readiness returned no ownership epoch", ErrorKind::invalid_data));
  }
  // The same text is read a second time, now by the strict reader for the lease. The lease is
  // stored last, so it is set only if every check passed.
  auto lease = json::read<ReadyLease>(*text, ready_lease_json());
  if (!lease) return Status(std::unexpected(std::move(lease).error()));
  process.lease = std::move(lease->lease);
  return Status();
}

asio::awaitable<void> LocalRuntime::stop_host(LocalHostProcess& process) const {
  return stop_host_body(*this, process);
}

asio::awaitable<void> LocalRuntime::stop_host_body(LocalRuntime self, LocalHostProcess& process) {
  { sys::UniqueFd input = process.child.take_stdin(); }  // closed here: the child sees end of file
  // supervise may already have taken the exit, and then only the input had to be closed.
  if (process.exit_status) co_return;
  co_await start_exit_waiter(process);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The child gets this long to leave by itself after its input has closed; only then is it
  // killed.
  async::Deadline grace(executor, async::now(executor) + self.state_->options.stop_grace);
  auto event = co_await async::select(*process.exit, grace);
  if (event.index() == 0) {
    take_exit(process, std::move(std::get<0>(event)));
    co_return;
  }
  (void)process.child.kill();  // errors ignored: the wait below ends either way
  // The waiter started above is still pending, so the same receiver is used again, this time
  // without a deadline. When this returns, exit_status is set.
  take_exit(process, co_await process.exit->recv());
}

// Readiness, then the running host, until an outcome: success only when the
// host was stopped because it was retired.
asio::awaitable<Status> LocalRuntime::supervise(const std::string& token, LocalHostProcess& process,
                                                async::OwnedTask<Status>& watch) const {
  return supervise_body(*this, token, process, watch);
}

asio::awaitable<Status> LocalRuntime::supervise_body(LocalRuntime self, const std::string& token,
                                                     LocalHostProcess& process,
                                                     async::OwnedTask<Status>& watch) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const LocalRuntimeOptions& options = self.state_->options;
  // Translates the end of the watch. A watch task that broke down or a store error is passed on; a
  // plain end is success for a host that was ready, but a failed start for one that was not.
  auto retirement = [](Result<Status> ended, bool ready) -> Status {
    if (!ended) return std::unexpected(std::move(ended).error());
    if (!*ended) return std::move(*ended);
    if (ready) return Status();
    return fail(std::string(kStartupRetired));
  };

  // One deadline covers the whole start, while the poll timer is set again after each look. The
  // first poll is due at once.
  async::Deadline deadline(executor, async::now(executor) + options.readiness_timeout);
  async::Deadline poll(executor, async::now(executor));
  for (;;) {
    auto event = co_await async::select(watch, poll, deadline);
    if (event.index() == 0) co_return retirement(std::move(std::get<0>(event)), false);
    if (event.index() == 2) {
      co_return fail("local actor host did not become ready within " +
                         seconds_text(options.readiness_timeout) + " seconds",
                     ErrorKind::timed_out);
    }
    if (std::optional<Status> ready = self.read_readiness(process)) {
      if (!*ready) co_return std::move(*ready);
      break;
    }
    // Counted from the end of the check, so a slow check does not cause a burst of polls.
    poll.reset(async::now(executor) + options.readiness_poll);
  }

  // False means the row would not take the readiness, which is treated as a retirement during
  // startup. The signal follows the write, so a woken caller finds the row ready.
  CO_TRY(bool marked, co_await self.state_->store.mark_ready(token, *process.lease, process.owner_epoch));
  if (!marked) co_return fail(std::string(kStartupRetired));
  self.bump();

  // Started only now because read_readiness looked for the exit with try_wait until here; from
  // this point the waiter alone reports it.
  co_await start_exit_waiter(process);
  auto event = co_await async::select(watch, *process.exit);
  if (event.index() == 0) co_return retirement(std::move(std::get<0>(event)), true);
  take_exit(process, std::move(std::get<1>(event)));
  if (!*process.exit_status) co_return std::unexpected(process.exit_status->error());
  // A ready host that leaves on its own is a failure even with exit status 0, since nobody asked
  // it to stop.
  co_return fail("local actor host exited with " + (*process.exit_status)->to_string());
}

asio::awaitable<void> LocalRuntime::run_host(std::string token, ActorHostRequest request) const {
  return run_host_body(*this, std::move(token), std::move(request));
}

// The order matters: the child is stopped before its activation is released, so the next host
// cannot get the actor while this one may still act. The directory goes next, and the end is
// recorded last. A failed spawn skips to that record, so its reservation does not stay in the
// starting state.
asio::awaitable<void> LocalRuntime::run_host_body(LocalRuntime self, std::string token,
                                                  ActorHostRequest request) {
  std::string end_text;
  std::optional<EndedHost> unreleased;
  {
    // What an earlier host of this actor held and could not be released
    // then is released now, before this host asks for the actor.
    if (request.actor) co_await self.release_pending(*request.actor);
    Result<LocalHostProcess> process = self.spawn_host(request);
    if (!process) {
      end_text = process.error().to_string();
    } else {
      // Written before supervision begins, so that recover() in a later run can find the child
      // even if this process dies during startup.
      co_await self.record_process(token, *process);
      // A task of its own, because supervise selects on it in both of its phases, before and after
      // readiness.
      async::OwnedTask<Status> watch = async::spawn_owned(self.state_->executor, self.watch_host(token));
      Status outcome = co_await self.supervise(token, *process, watch);
      // The watch ends before anything else, so that no store call of it is
      // left running once the host task has ended.
      (void)co_await watch.abort_and_join();  // its end, if any, was taken by supervise
      co_await self.stop_host(*process);
      end_text = outcome ? std::string(kHostStopped) : outcome.error().to_string();
      // The child is reaped: nothing of this host can write any more.
      if (request.actor) {
        // Built from the request and not from the lease, so a host that never became ready is
        // released as well.
        EndedHost ended{*request.actor, request.host_id, request.session_id};
        if (!co_await self.release(ended)) unreleased = std::move(ended);
      }
      co_await HostDirectory::remove(std::move(process->directory));
    }
  }  // the process handle goes here
  co_await self.record_end(token, request.host_id, end_text, std::move(unreleased));
}

asio::awaitable<void> LocalRuntime::record_end(std::string token, std::string host_id, std::string end_text,
                                              std::optional<EndedHost> unreleased) const {
  return record_end_body(*this, std::move(token), std::move(host_id), std::move(end_text), std::move(unreleased));
}

asio::awaitable<void> LocalRuntime::record_end_body(LocalRuntime self, std::string token, std::string host_id,
                                                    std::string end_text, std::optional<EndedHost> unreleased) {
  // A row left as it was would hand out a host that has gone, or keep its
  // actor retiring, for good; a lease left in place keeps the actor from
  // its next host until it runs out. What the storage refused (a full disk)
  // is written again every retry interval, the release before the end, so
  // that the next host finds the actor free; until both are written or the
  // runtime stops.
  bool recorded = false;
  auto announce = [&] {
    self.bump();
    log::info(kLogTarget, "local actor host ended", {{"host_id", host_id}, {"end", end_text}});
  };
  for (bool first = true;; first = false) {
    // Skipped on the first pass, since run_host has only just tried this release. If it failed
    // there, the first pass writes the end, pauses, and the second pass tries the release again.
    if (unreleased && !first) {
      const bool released = co_await self.release_again(*unreleased);
      if (released) unreleased.reset();
    }
    if (!recorded) {
      // Only the first failure is logged; the later passes repeat the write quietly. Once it has
      // succeeded it is not repeated, even if the release is still open.
      Status finished = co_await self.state_->store.finish(token, end_text);
      if (finished) {
        recorded = true;
        announce();
      } else if (first) {
        log::warn(kLogTarget, "failed to finish local host reservation",
                  {{"error", finished.error()}, {"host_id", host_id}});
      }
    }
    if (recorded && !unreleased) co_return;
    // Tested after the attempts, so even a cancelled runtime tries to write the end once.
    if (self.state_->cancel.is_cancelled()) break;
    co_await self.retry_pause();
  }
  // Waiters are woken and the end is logged even if the row could not be written, so that both
  // happen exactly once on each way out.
  if (!recorded) announce();
}

asio::awaitable<void> LocalRuntime::retry_pause() const {
  // Uses state_ directly: record_end_body awaits this call and its own copy keeps the state alive.
  // Cancellation cuts the pause short.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  async::Deadline pause(executor, async::now(executor) + state_->options.retry_interval);
  (void)co_await async::select(state_->cancel, pause);
}

// ---- Ended hosts ---------------------------------------------------------------

asio::awaitable<void> LocalRuntime::record_process(const std::string& token, const LocalHostProcess& process) const {
  return record_process_body(*this, token, process.child.pid(), process.directory.path().string());
}

asio::awaitable<void> LocalRuntime::record_process_body(LocalRuntime self, std::string token, pid_t pid,
                                                        std::string directory) {
  // The child is not reaped before the host task waits for it, so the pid
  // names it while its identity is read.
  auto read = [pid] { return sys::identify_process(pid); };
  // Read on a blocking thread. The identity is stored as text, which recover_body parses again to
  // end the process; a failure to read or store it is logged and the host runs on.
  Result<sys::ProcessIdentity> identity =
      co_await async::spawn_blocking_result<sys::ProcessIdentity>(std::move(read), "read a local host's identity");
  Status recorded = identity ? co_await self.state_->store.record_process(token, identity->to_text(), directory)
                             : Status(std::unexpected(std::move(identity).error()));
  if (!recorded) {
    // A later run cannot end this host then; its lease runs out instead.
    log::warn(kLogTarget, "failed to record a local actor host's process", {{"error", recorded.error()}});
  }
}

asio::awaitable<bool> LocalRuntime::release(EndedHost host) const { return release_body(*this, std::move(host), true); }

// True means that nothing is left to release, also when no release callback is set. False means
// the host was put on the unreleased list. The flag first marks the attempt made when the host
// ended: only its failure is logged, and a success is logged only on a later attempt.
asio::awaitable<bool> LocalRuntime::release_body(LocalRuntime self, EndedHost host, bool first) {
  if (!self.state_->options.release_ended) co_return true;
  Status released = co_await self.state_->options.release_ended(host);
  if (released) {
    if (!first) log::info(kLogTarget, "released the activation of an ended local actor host", {{"host_id", host.host_id}});
    co_return true;
  }
  if (first) {
    log::warn(kLogTarget, "failed to release the activation of an ended local actor host",
              {{"host_id", host.host_id}, {"session_id", host.session_id}, {"error", released.error()}});
  }
  // Locked only after the awaited release has finished, so the mutex is not held across a
  // suspension.
  std::lock_guard lock(self.state_->mu);
  self.state_->unreleased.push_back(std::move(host));
  co_return false;
}

// Takes the failed releases that match out of the list.
std::vector<EndedHost> LocalRuntime::take_unreleased(const std::function<bool(const EndedHost&)>& which) const {
  std::lock_guard lock(state_->mu);
  std::vector<EndedHost>& unreleased = state_->unreleased;
  // Moves the matches to the back and keeps the order of both groups: from [a1, b1, a2], asking
  // for actor a leaves [b1] and returns [a1, a2]. The predicate runs under the mutex and must not
  // lock it.
  auto split = std::stable_partition(unreleased.begin(), unreleased.end(),
                                     [&which](const EndedHost& host) { return !which(host); });
  std::vector<EndedHost> taken(std::make_move_iterator(split), std::make_move_iterator(unreleased.end()));
  unreleased.erase(split, unreleased.end());
  return taken;
}

asio::awaitable<void> LocalRuntime::release_pending(actor::ActorKey actor) const {
  return release_pending_body(*this, std::move(actor));
}

asio::awaitable<void> LocalRuntime::release_pending_body(LocalRuntime self, actor::ActorKey actor) {
  // The entries are taken out before the first attempt, so release_again cannot try the same ones
  // at the same time. A failure puts its entry back on the list, not into pending, so the loop
  // ends after one attempt each.
  std::vector<EndedHost> pending =
      self.take_unreleased([&actor](const EndedHost& host) { return host.actor == actor; });
  for (EndedHost& host : pending) (void)co_await release_body(self, std::move(host), false);
}

asio::awaitable<bool> LocalRuntime::release_again(EndedHost host) const {
  // Gone from the list: the next host of the actor has done it meanwhile.
  std::vector<EndedHost> mine = take_unreleased([&host](const EndedHost& h) { return h == host; });
  if (mine.empty()) return done_at_once();
  return release_body(*this, std::move(mine.front()), false);
}

asio::awaitable<bool> LocalRuntime::done_at_once() { co_return true; }

asio::awaitable<void> LocalRuntime::recover(std::vector<local_store::LeftHost> left) const {
  return recover_body(*this, std::move(left));
}

asio::awaitable<void> LocalRuntime::recover_body(LocalRuntime self, std::vector<local_store::LeftHost> left) {
  const LocalRuntimeOptions& options = self.state_->options;
  // Handles the hosts one after another, and a failure with one does not keep the rest from their
  // turn. The steps for each are ending the process, releasing the activation and deleting the
  // directory.
  for (local_store::LeftHost& host : left) {
    if (!host.process) {
      // A failed host that never recorded a process never ran, or was
      // released when it ended. Any other may have started after the last
      // record and may still run (until the end of its input ends it), so
      // what it holds stays.
      if (host.status == "failed") continue;
      log::warn(kLogTarget, "a local actor host of the previous run left no process to end; its lease runs out",
                {{"host_id", host.host_id}, {"actor", host.actor.storage_key()}});
      continue;
    }
    // Text that does not parse as an identity comes back as an error, like a process that could
    // not be ended. Both the text and the bound are captured by value, because the job runs on
    // another thread.
    auto end = [text = *host.process, bound = options.left_host_exit_bound]() -> Result<sys::ProcessEnd> {
      return sys::end_process(TRY(sys::ProcessIdentity::from_text(text)), bound);
    };
    Result<sys::ProcessEnd> ended =
        co_await async::spawn_blocking_result<sys::ProcessEnd>(std::move(end), "end a local actor host");
    // The process may still be running, so its activation is not released and its directory stays.
    if (!ended) {
      log::warn(kLogTarget, "failed to end a local actor host of the previous run; its lease runs out",
                {{"host_id", host.host_id}, {"error", ended.error()}});
      continue;
    }
    log::info(kLogTarget, "ended a local actor host of the previous run",
              {{"host_id", host.host_id},
               {"actor", host.actor.storage_key()},
               {"process", *ended == sys::ProcessEnd::ended ? "killed" : "already gone"}});
    // Moved only after the log line above has used them; the directory is still read below.
    EndedHost gone{std::move(host.actor), std::move(host.host_id), std::move(host.session_id)};
    (void)co_await self.release(std::move(gone));  // a failure is kept for the next host of the actor
    // The path comes from a stored row and the removal is recursive, so it must have the form of a
    // host directory under the current root.
    if (host.directory && HostDirectory::is_host_directory(*host.directory, options.temporary_root)) {
      auto remove = [path = std::filesystem::path(*host.directory)] { remove_host_tree(path); };
      co_await async::spawn_blocking(std::move(remove));
    }
  }
}

asio::awaitable<Result<HostTermination>> LocalRuntime::retire_hosts(std::string host_config_key) const {
  return retire_hosts_body(*this, std::move(host_config_key));
}

asio::awaitable<Result<HostTermination>> LocalRuntime::retire_hosts_body(LocalRuntime self,
                                                                         std::string host_config_key) {
  // Subscribed before the rows are marked, so no host that ends early is missed. The signal sent
  // after the marking wakes the watches of these hosts, and their tasks then stop the children.
  Subscription subscription = self.subscribe();
  CO_TRY(std::vector<local_store::RetiredHost> retired,
         co_await self.state_->store.retire_deployment(host_config_key));
  self.bump();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // One bound for all hosts together, not one for each.
  async::Deadline bound(executor, async::now(executor) + self.state_->options.retirement_bound);
  bool expired = false;
  HostTermination out;
  out.provider = "local";
  for (const local_store::RetiredHost& host : retired) {
    for (;;) {
      CO_TRY(std::optional<local_store::LocalHostState> row, co_await self.state_->store.host(host.token));
      if (!row) break;
      // Tested after the row was read again, so a host that finished just as time ran out still
      // counts. If the bound passes while waiting for the second of three hosts, the second and
      // the third each get one more read: a missing row counts as ended, a remaining one fails the
      // call.
      if (expired) {
        co_return fail("local actor host " + host.host_id + " did not stop within " +
                           seconds_text(self.state_->options.retirement_bound) + " seconds",
                       ErrorKind::timed_out);
      }
      auto event = co_await async::select(subscription, bound);
      if (event.index() == 1) {
        expired = true;
      } else if (!std::get<0>(event)) {
        co_return fail(std::string(kTrackingStopped), ErrorKind::unavailable);
      }
    }
    out.terminated.push_back(host.host_id);
  }
  co_return out;
}

}  // namespace ostrel::sandbox::local
