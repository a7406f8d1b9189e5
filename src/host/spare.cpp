/*
 * Turns a process that has no actor into the host of one. The run coroutine opens the assignment
 * server and the host port, starts a generic executor, warms everything up, writes the ready file
 * and then waits for an assignment, the server's end, the executor's exit or shutdown. Only an
 * assignment leads on, through checks of its configuration, entrypoint and runtime, to a
 * SpareHandover. The SpareServices object holds the warm connections between those two phases,
 * while this code holds the sockets, the child process and the ready file.
 */
#include "host/spare.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/oneshot.hpp"
#include "async/select.hpp"
#include "async/task.hpp"
#include "async/timeout.hpp"
#include "core/utf8.hpp"

namespace ostrel::host::spare {

namespace asio = boost::asio;

// The arguments are taken by value because this runs as a spawned task: they live in its own
// frame, whatever the caller does with its locals.
asio::awaitable<Status> serve(ostrel::http::TcpListener listener, std::string spare_token,
                              assignment::AssignmentSender assignment, async::CancellationToken token) {
  auto executor = co_await asio::this_coro::executor;
  ostrel::http::Server server(executor, assignment::router(std::move(spare_token), std::move(assignment)));
  co_return co_await server.serve_until(std::move(listener), token.cancelled());
}

Result<Secret> spare_token_from(const char* value) {
  if (value == nullptr || !is_valid_utf8(value))
    return fail(Error("environment variable not found").context("spare token missing"));
  std::string token(value);
  // The size counts bytes, not characters: 31 bytes are refused and 32 accepted. A variable that
  // is set but empty therefore counts as too short, not as missing.
  if (token.size() < 32) return fail("spare token is too short");
  return Secret(std::move(token));
}

Status check_customer_entrypoint(std::string_view entrypoint) {
  auto refuse = [] { return fail("customer entrypoint must be a compiled module under /customer"); };
  if (entrypoint.size() < 10 || !entrypoint.starts_with("/customer/")) return refuse();
  if (!entrypoint.ends_with(".mjs") && !entrypoint.ends_with(".pyz")) return refuse();
  std::string_view rest = entrypoint;
  // Compares whole path components, so "/customer/../x.mjs" is refused at its third component
  // while "/customer/a..b.mjs" passes. The leading slash yields an empty first component, which is
  // harmless. For the last component slash is npos, and substr then takes all that remains.
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    if (rest.substr(0, slash) == "..") return refuse();
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return {};
}

Status prepare_executor_socket_path(const std::filesystem::path& path) {
  struct stat st {};
  // lstat looks at the path itself, so a symbolic link is refused even when it points to a socket.
  // A missing path is the normal first start and goes straight on to the directories.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode))
      return fail("refusing to replace non-socket actor executor path " + path.string());
    // ENOENT here means the socket vanished after the lstat, which is the wanted state anyway.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(Error::from_errno(errno));
  } else if (errno != ENOENT) {
    return fail(Error::from_errno(errno));
  }
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec)
      return fail(Error::from_error_code(ec).context("create actor executor directory " +
                                                     path.parent_path().string()));
  }
  return {};
}

asio::awaitable<Result<ostrel::http::TcpListener>> bind_tcp_listener(std::string address) {
  auto numeric = ostrel::http::TcpListener::bind(address);
  // Only invalid_input, an address that did not parse as numeric, leads to name resolution. A
  // numeric address that parsed but could not be bound returns its own error at once.
  if (numeric || numeric.error().kind() != ErrorKind::invalid_input) co_return numeric;
  // A host name and a port: resolve the name and take the first address that binds.
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 || address.front() == '[') co_return numeric;
  const std::string host = address.substr(0, colon);
  const std::string port_text = address.substr(colon + 1);
  unsigned port = 0;
  const auto [end, parsed] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The port must be all digits and at most 65535, so "localhost:7102" goes on while "localhost:",
  // "localhost:71x" and "localhost:70000" return the error of the numeric attempt.
  if (parsed != std::errc() || end != port_text.data() + port_text.size() || port > 65535) co_return numeric;
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  auto endpoints = co_await resolver.async_resolve(host, port_text, asio::ip::resolver_base::numeric_service,
                                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(Error::from_error_code(ec));
  std::optional<Error> last;
  for (const auto& entry : endpoints) {
    const asio::ip::address ip = entry.endpoint().address();
    // An IPv6 address needs brackets so that its own colons stay apart from the port: ::1 with
    // port 7102 becomes "[::1]:7102".
    const std::string literal = ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
    auto bound = ostrel::http::TcpListener::bind(literal + ":" + port_text);
    if (bound) co_return bound;
    last = std::move(bound.error());
  }
  if (last) co_return fail(std::move(*last));
  co_return fail("could not resolve to any addresses", ErrorKind::invalid_input);
}

Error server_stopped_error(const Result<Status>& outcome) {
  // The outer level is how the task ended and the inner one what the server returned, so *outcome
  // may be read only once the outer level is known to hold a value.
  const std::string text = !outcome   ? "Err(" + outcome.error().to_string() + ")"
                           : *outcome ? std::string("Ok(Ok(()))")
                                      : "Ok(Err(" + outcome->error().to_string() + "))";
  return Error("spare assignment server stopped: " + text);
}

Status write_ready_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(Error::from_errno(errno));
  static constexpr std::string_view text = "ready\n";
  const ssize_t written = ::write(fd, text.data(), text.size());
  // Saved before the close, which may overwrite errno. A short write sets no errno, so it is
  // reported as EIO.
  const int write_errno = errno;
  ::close(fd);
  if (written != static_cast<ssize_t>(text.size()))
    return fail(Error::from_errno(written < 0 ? write_errno : EIO));
  return {};
}

}  // namespace ostrel::host::spare

// ---- run ----------------------------------------------------------------------

namespace ostrel::host::spare {

namespace {

constexpr std::string_view kDefaultExecutorSocket = "/tmp/ostrel-executor.sock";
constexpr std::string_view kDefaultSpareBind = "0.0.0.0:7102";
constexpr std::string_view kDefaultReadyFile = "/tmp/ostrel-spare-ready";
constexpr std::string_view kDefaultHostBind = "0.0.0.0:7101";

std::optional<std::string> process_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Sole owner of a listening Unix descriptor, with -1 for none. A move leaves -1 behind so that the
// descriptor is closed once. Closing does not remove the socket file; prepare_executor_socket_path
// clears it at the next start.
class UnixListener {
 public:
  UnixListener() = default;
  UnixListener(UnixListener&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UnixListener& operator=(UnixListener&&) = delete;
  ~UnixListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  static Result<UnixListener> bind(const std::filesystem::path& path) {
    UnixListener l;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path and its terminating null must both fit: with a sun_path of 108 bytes, the longest
    // path accepted is 107. From here on an early return closes the socket through the destructor
    // of l.
    if (path.native().size() >= sizeof addr.sun_path) return fail(Error::from_errno(ENAMETOOLONG));
    std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
    l.fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (l.fd_ < 0) return fail(Error::from_errno(errno));
    if (::bind(l.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(Error::from_errno(errno));
    // Owner only, before anyone can connect: the executor that connects is
    // sent the customer's environment with its secrets.
    if (::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0 || ::listen(l.fd_, 16) != 0)
      return fail(Error::from_errno(errno));
    return l;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Any exit is a failure here, even with status zero, because the spare is of no use without its
// executor. The shared pointer keeps the child alive while the task waits.
asio::awaitable<Status> wait_executor_exit(std::shared_ptr<sys::Child> child) {
  CO_TRY(auto status, co_await child->wait());
  co_return fail("generic actor executor exited: " + status.to_string());
}

asio::awaitable<Status> keep_warm_task(std::shared_ptr<SpareServices> services) {
  co_await services->keep_warm();
  co_return Status{};
}

asio::awaitable<Status> timed_wait_warm(std::shared_ptr<SpareServices> services, int fd, std::string path,
                                        std::chrono::steady_clock::duration limit) {
  co_return co_await async::with_timeout(limit, services->wait_warm(fd, std::move(path)));
}

asio::awaitable<Status> warm_storage_task(std::shared_ptr<SpareServices> services) {
  co_return co_await services->warm_storage();
}

asio::awaitable<Status> prewarm_control_plane(std::shared_ptr<SpareServices> services,
                                              std::optional<std::string> url) {
  if (!url) co_return fail("spare control-plane URL required");
  co_return co_await services->prewarm_control_plane(std::move(*url));
}

// Branch A stops at the first failure of either task; branch B runs beside
// it. The executor and storage failure is reported first.
asio::awaitable<Status> warm_up(std::shared_ptr<SpareServices> services, int listener_fd,
                                std::string socket_path, std::optional<std::string> control_plane_url,
                                std::chrono::steady_clock::duration warm_limit) {
  auto executor = co_await asio::this_coro::executor;
  // The three steps run side by side. The control plane is branch B; the executor's warm message
  // and the storage clients make up branch A.
  auto control_plane = async::spawn(executor, prewarm_control_plane(services, std::move(control_plane_url)));
  auto warm =
      async::spawn(executor, timed_wait_warm(services, listener_fd, std::move(socket_path), warm_limit));
  auto storage = async::spawn(executor, warm_storage_task(services));
  Status branch_a;
  auto first = co_await async::select(warm, storage);
  Result<Status> first_result =
      first.index() == 0 ? std::get<0>(std::move(first)) : std::get<1>(std::move(first));
  // Moving the element out of the variant leaves its index unchanged, so it still tells which task
  // finished first.
  auto& other = first.index() == 0 ? storage : warm;
  branch_a =
      first_result ? std::move(*first_result) : Status(std::unexpected(std::move(first_result.error())));
  if (!branch_a) {
    // The abort is followed by a join so that the loser has ended before this coroutine goes on.
    // Its own outcome is dropped in favour of the first failure.
    other.abort();
    (void)co_await other.join();
  } else {
    Result<Status> rest = co_await other.join();
    branch_a = rest ? std::move(*rest) : Status(std::unexpected(std::move(rest.error())));
  }
  // Joined even when branch A has failed, so the prewarm task is finished before the caller gets
  // the error. If both branches fail, the error of branch A is returned.
  Result<Status> branch_b = co_await control_plane.join();
  if (!branch_a) co_return branch_a;
  if (!branch_b) co_return std::unexpected(std::move(branch_b.error()));
  co_return std::move(*branch_b);
}

}  // namespace

asio::awaitable<Status> run(async::CancellationToken shutdown, std::shared_ptr<SpareServices> services,
                            SpareOptions options) {
  auto env = options.env ? options.env : process_env;
  // A value that is not UTF-8 reads as unset, so a setting with a default falls back to it and a
  // bad token is reported as missing.
  auto read = [&env](const std::string& name) -> std::optional<std::string> {
    auto value = env(name);
    if (value && !is_valid_utf8(*value)) return std::nullopt;
    return value;
  };
  auto executor = co_await asio::this_coro::executor;

  CO_TRY_VOID(services->create_replication());
  const std::filesystem::path socket_path =
      read("OSTREL_EXECUTOR_SOCKET").value_or(std::string(kDefaultExecutorSocket));
  const std::optional<std::string> token_text = read("OSTREL_SPARE_TOKEN");
  // Checked before the assignment port is opened, so the server never starts without a usable
  // token.
  CO_TRY(Secret token, spare_token_from(token_text ? token_text->c_str() : nullptr));
  CO_TRY(auto spare_listener,
         co_await bind_tcp_listener(read("OSTREL_SPARE_BIND").value_or(std::string(kDefaultSpareBind))));

  auto [slot_sender, slot] = async::oneshot<assignment::AssignmentBox>();
  async::CancellationToken server_token;
  // Cancels the server's token whenever run ends, on every return path. Until then the server
  // keeps running, also during the hand-over, so the caller that sent the assignment can still
  // receive its reply.
  async::DropGuard server_guard(server_token);
  auto server = async::spawn(
      executor, serve(std::move(spare_listener), token.reveal(), std::move(slot_sender), server_token));

  const std::filesystem::path ready_file =
      read("OSTREL_SPARE_READY_FILE").value_or(std::string(kDefaultReadyFile));
  CO_TRY(auto host_listener,
         co_await bind_tcp_listener(read("OSTREL_HOST_BIND").value_or(std::string(kDefaultHostBind))));
  // Must come before the bind, which fails with EADDRINUSE if a socket file from an earlier run is
  // still there.
  CO_TRY_VOID(prepare_executor_socket_path(socket_path));
  auto bound = UnixListener::bind(socket_path);
  if (!bound)
    co_return fail(std::move(bound.error()).context("bind actor executor socket " + socket_path.string()));
  UnixListener executor_listener = std::move(*bound);
  const std::optional<std::string> runtime_text = read("OSTREL_EXECUTOR_RUNTIME");
  CO_TRY(auto runtime,
         process::executor_runtime(
             std::nullopt, runtime_text ? std::optional<std::string_view>(*runtime_text) : std::nullopt));
  auto spawn = options.spawn_executor ? options.spawn_executor
                                      : [](std::string_view path, process::ExecutorRuntime r) {
                                          return process::spawn_executor_process(true, path, r);
                                        };
  // Started only once the socket is listening, so the executor can connect straight away; its
  // connection waits in the backlog until wait_warm accepts it.
  CO_TRY(auto child, spawn(socket_path.native(), runtime));
  auto executor_process = std::make_shared<sys::Child>(std::move(child));
  const std::optional<std::string> control_plane_url = read("OSTREL_CONTROL_PLANE_URL");

  CO_TRY_VOID(co_await warm_up(services, executor_listener.fd(), socket_path.native(), control_plane_url,
                               options.warm_limit));
  // Written only after every warm-up step has succeeded, so the file's presence means a warm
  // spare.
  CO_TRY_VOID(write_ready_file(ready_file));

  auto executor_exit = async::spawn(executor, wait_executor_exit(executor_process));
  auto keep_warm = async::spawn(executor, keep_warm_task(services));
  auto event = co_await async::select(slot, server, executor_exit, shutdown);
  // Both helpers are stopped before the outcome is examined, so this holds for every case. Only
  // the hand-over also waits for them to end.
  keep_warm.abort();
  executor_exit.abort();
  assignment::AssignmentBox assigned;
  switch (event.index()) {
    case 0: {
      std::optional<assignment::AssignmentBox> delivered = std::get<0>(std::move(event));
      // Covers both a sender dropped without a value and a delivered box that is null, since the
      // code below dereferences the box.
      if (!delivered || !*delivered) co_return fail("spare assignment channel closed");
      assigned = std::move(*delivered);
      break;
    }
    case 1: {
      co_return fail(server_stopped_error(std::get<1>(event)));
    }
    case 2: {
      Result<Status> outcome = std::get<2>(std::move(event));
      if (!outcome) co_return std::unexpected(std::move(outcome.error()));
      co_return std::move(*outcome);
    }
    default:
      co_return Status{};  // shut down before an assignment; the ready file stays
  }

  // Hand-over. The warm-up loop and the exit wait end first: the host takes
  // over the storage clients and the executor process they use.
  (void)co_await keep_warm.join();
  (void)co_await executor_exit.join();
  std::error_code removed;
  // remove returns false without an error when the file was already gone; that is turned into
  // ENOENT and also ends the hand-over.
  if (!std::filesystem::remove(ready_file, removed) || removed)
    co_return fail(removed ? Error::from_error_code(removed) : Error::from_errno(ENOENT));
  // The configuration comes from the environment carried by the assignment, not from this
  // process's own variables.
  CO_TRY(auto config, process::ActorHostConfig::from_environment(assigned->environment));
  if (!config.actor) co_return fail("spare assignment must name exactly one actor");
  auto entrypoint = assigned->environment.find("OSTREL_ENTRYPOINT");
  if (entrypoint == assigned->environment.end()) co_return fail("missing customer entrypoint");
  CO_TRY_VOID(check_customer_entrypoint(entrypoint->second));
  CO_TRY(process::ExecutorRuntime assigned_runtime, process::ExecutorRuntime::from_entrypoint(entrypoint->second));
  // The executor was started for one runtime before the actor was known and cannot change it, so
  // an artifact for another runtime is refused.
  if (assigned_runtime != runtime)
    co_return fail("actor artifact does not match the prewarmed executor runtime");
  // Copied while the assignment is still held here, because the box moves into the handover, which
  // carries the entrypoint as a string of its own.
  std::string entrypoint_text = entrypoint->second;
  // A named record: g++ 12 mishandles braced temporaries inside co_await.
  SpareHandover handover{std::move(assigned),        std::move(host_listener), executor_process,
                         std::move(entrypoint_text), std::move(config),        shutdown};
  co_return co_await services->serve_assigned_host(std::move(handover));
}

}  // namespace ostrel::host::spare
