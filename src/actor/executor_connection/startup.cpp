/*
 * Brings up an executor process and returns a live connection to it over a Unix socket. A customer
 * process is spawned after the socket is bound and must open with an attach message; a generic one
 * first reports warm, is sent a load message and attaches after that. Both ways end in
 * attach_executor, which checks the protocol version and the actor names before it starts the
 * connection. start_executor chooses between a prewarmed and a new process, and restart_executor
 * between a generic and a customer one. Ordinary failures travel as Result values, while a
 * cancelled accept leaves as an exception.
 */
#include "actor/executor_connection/startup.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "async/runtime.hpp"
#include "async/timeout.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

namespace ostrel::actor::executor_connection {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kStartupLogTarget = "ostrel::actor::executor_connection";

// A path's bytes as text.
std::string display(std::string_view path) { return lossy_utf8(path); }

// Keeps the message text and drops the numeric code; the kind is io whatever the code was.
Error startup_io_error(const boost::system::error_code& ec) {
  Error e(ec.message(), ErrorKind::io);
  return e;
}

// Uses the steady clock, so a change of the wall clock does not distort the figure. Fractions are
// kept: 1,500 microseconds give 1.5.
double elapsed_ms(std::chrono::steady_clock::time_point since) {
  auto elapsed = std::chrono::steady_clock::now() - since;
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

// Clearing the old socket may come first even when the directory is missing, because
// remove_stale_socket counts an absent path as success. The path must be free before bind, which
// fails on an existing file.
Status prepare_socket_path(const std::string& socket_path) {
  TRY(remove_stale_socket(socket_path));
  std::filesystem::path parent = std::filesystem::path(socket_path).parent_path();
  // A bare file name has an empty parent and needs no directory.
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(Error::from_error_code(ec).context("create actor executor directory " + display(parent.string())));
  }
  return {};
}

Result<UnixListener> listen_on(asio::any_io_executor executor, const std::string& socket_path) {
  std::string context = "bind actor executor socket " + display(socket_path);
  boost::system::error_code ec;
  UnixListener listener(executor);
  asio::local::stream_protocol::endpoint endpoint;
  // The endpoint's constructor reports a path too long for a socket address by throwing; the
  // exception is turned into a failure like those of the other steps.
  try {
    endpoint = asio::local::stream_protocol::endpoint(socket_path);
  } catch (const boost::system::system_error& e) {
    return fail(startup_io_error(e.code()).context(context));
  }
  if (listener.open(endpoint.protocol(), ec); ec) return fail(startup_io_error(ec).context(context));
  // bind creates the socket file. A failure after this point closes the listener but leaves the
  // file, which the next prepare_socket_path on the same path clears away.
  if (listener.bind(endpoint, ec); ec) return fail(startup_io_error(ec).context(context));
  // Nobody can connect before listen(): the mode is in place before the
  // first connection can be made.
  if (::chmod(socket_path.c_str(), S_IRUSR | S_IWUSR) != 0) return fail(Error::io(context, errno));
  if (listener.listen(asio::socket_base::max_listen_connections, ec); ec)
    return fail(startup_io_error(ec).context(context));
  return listener;
}

// Takes one connection, with the error delivered as a value by as_tuple instead of thrown.
asio::awaitable<Result<UnixSocket>> accept_one(UnixListener& listener) {
  auto [ec, socket] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
  // Cancellation is thrown on so that it unwinds the calling coroutines as such, and is not
  // mistaken for a failed accept with a Result of its own.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return std::unexpected(startup_io_error(ec));
  co_return std::move(socket);
}

// The listener is borrowed from accept_executor, whose frame stays alive while it awaits this. One
// connection decides the outcome: a refused peer ends the attempt, and no second accept follows.
// The peer check comes before the first byte is read.
asio::awaitable<Result<ActorExecutorConnection>> accept_and_attach(UnixListener& listener, std::string socket_path,
                                                                   ExecutorOptions options) {
  Result<UnixSocket> accepted = co_await accept_one(listener);
  if (!accepted) co_return std::unexpected(std::move(accepted.error()).context("accept actor executor at " + display(socket_path)));
  CO_TRY_VOID(check_executor_peer(*accepted));
  SocketHalves halves = split_socket(std::move(*accepted));
  co_return co_await attach_executor(std::move(halves.reader), std::move(halves.writer), std::move(options));
}

// Borrows the child: it must stay in place until the wait has finished or been cancelled.
asio::awaitable<Result<sys::ExitStatus>> watch_exit(sys::Child* child) { co_return co_await child->wait(); }

}  // namespace

// Uses lstat, so a symbolic link is judged as a link and refused even when it leads to a socket.
// Only a real socket is unlinked; a regular file or directory at a mistyped path survives.
Status remove_stale_socket(const std::string& socket_path) {
  struct stat st{};
  if (::lstat(socket_path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(Error::from_errno(errno));
  }
  if (!S_ISSOCK(st.st_mode)) {
    return fail("refusing to replace non-socket actor executor path " + display(socket_path));
  }
  if (::unlink(socket_path.c_str()) != 0) return fail(Error::from_errno(errno));
  return {};
}

// An absent file is success, since the accepting side and the exit path of start_customer_executor
// may both try to remove it. Unlike remove_stale_socket it does not look at the file's type, so it
// belongs only on a path this host has bound.
Status remove_socket(const std::string& socket_path) {
  if (::unlink(socket_path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return fail(Error::from_errno(errno));
  }
  log::debug(kStartupLogTarget, "actor executor socket removed", {{"socket", display(socket_path)}});
  return {};
}

// Asks the kernel who is at the other end, so the answer does not depend on anything the peer
// sends. The user must match exactly: with the host at uid 1000, a peer with uid 1001 is refused,
// and so is root.
Status check_executor_peer(UnixSocket& socket) {
  struct ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return fail(Error::io("read actor executor peer credentials", errno));
  }
  uid_t own = ::geteuid();
  if (cred.uid != own) {
    return fail("refusing actor executor peer with uid " + std::to_string(cred.uid) + " (host uid " +
                    std::to_string(own) + ")",
                ErrorKind::permission_denied);
  }
  return {};
}

asio::awaitable<Result<UnixListener>> bind_executor_socket(std::string socket_path) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The path is copied into the closure, which runs on another thread. The file work goes to the
  // blocking pool; creating the listener stays on this coroutine's executor.
  auto prepare = [socket_path] { return prepare_socket_path(socket_path); };
  CO_TRY_VOID(co_await async::spawn_blocking(std::move(prepare)));
  co_return listen_on(executor, socket_path);
}

asio::awaitable<Result<ActorExecutorConnection>> attach_executor(BufferedReader reader, SocketWriter writer,
                                                                 ExecutorOptions options) {
  CO_TRY(std::optional<ActorExecutorClientMessage> first, co_await read_message(reader));
  // A stream that ended without a message and a message of another type are treated alike: both
  // leave `attach` null. The pointer leads into `first`, which must therefore stay alive until the
  // names are moved out below.
  const auto* attach = first ? std::get_if<ActorExecutorClientMessage::Attach>(&first->value) : nullptr;
  if (attach == nullptr) co_return fail("customer executor must attach after loading code");
  if (attach->protocol != kProtocolVersion) {
    co_return fail("unsupported executor protocol " + std::to_string(attach->protocol));
  }
  if (attach->actor_names.empty()) co_return fail("customer executor advertised no actor names");
  // The same reader is handed on because it may already have buffered bytes that follow the attach
  // message; a new one on the socket would lose them.
  ActorExecutorConnection connection =
      JsActorExecutor::start(std::move(reader), std::move(writer), std::move(attach->actor_names), std::move(options));
  log::debug(kStartupLogTarget, "JavaScript executor connected",
             {{"actor_names", connection.executor()->actor_names_text()}});
  co_return std::move(connection);
}

asio::awaitable<Result<ActorExecutorConnection>> accept_executor(UnixListener listener, std::string socket_path,
                                                                 ExecutorOptions options) {
  Result<ActorExecutorConnection> attached = co_await accept_and_attach(listener, socket_path, std::move(options));
  // Removal runs before either result is looked at, so the file goes away after a failed attach
  // too. When both fail, the attach error is the one reported.
  auto remove = [socket_path] { return remove_socket(socket_path); };
  Status removed = co_await async::spawn_blocking(std::move(remove));
  listener.close();
  if (!attached) co_return std::unexpected(std::move(attached.error()));
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  co_return std::move(attached);
}

asio::awaitable<Result<ActorExecutorConnection>> load_executor(BufferedReader reader, SocketWriter writer,
                                                               std::string entrypoint,
                                                               std::map<std::string, Secret> environment,
                                                               ExecutorOptions options) {
  // The executor needs the real values, so the secrets are revealed here. Both this map and the
  // encoded line hold them in clear and must stay out of logs and error texts.
  std::map<std::string, std::string> revealed;
  for (const auto& [name, value] : environment) revealed.emplace(name, value.reveal());
  CO_TRY(std::string line, encode_load_message(entrypoint, revealed));
  CO_TRY_VOID(co_await writer.write_all(line));
  // The load line has to be fully written first, as the executor attaches in answer to it and on
  // the same stream.
  co_return co_await attach_executor(std::move(reader), std::move(writer), std::move(options));
}

asio::awaitable<Result<WarmExecutor>> wait_for_warm(UnixListener listener, std::string socket_path) {
  CO_TRY(UnixSocket socket, co_await accept_one(listener));
  // One connection is all a generic executor makes, so the socket is closed and its file removed
  // as soon as it is accepted, even before the peer check.
  listener.close();
  auto remove = [socket_path] { return remove_socket(socket_path); };
  CO_TRY_VOID(co_await async::spawn_blocking(std::move(remove)));
  CO_TRY_VOID(check_executor_peer(socket));
  SocketHalves halves = split_socket(std::move(socket));
  CO_TRY(std::optional<ActorExecutorClientMessage> first, co_await read_message(halves.reader));
  const auto* warm = first ? std::get_if<ActorExecutorClientMessage::Warm>(&first->value) : nullptr;
  // A closed stream, another message and a wrong protocol version all end in the same error.
  if (warm == nullptr || warm->protocol != kProtocolVersion) co_return fail("generic executor did not finish warming");
  co_return WarmExecutor{std::move(halves.reader), std::move(halves.writer)};
}

asio::awaitable<Result<StartedExecutor>> start_customer_executor(std::string socket_path, StartupOptions options) {
  // Binding comes before the spawn so that the child finds a listening socket, however quickly it
  // connects.
  CO_TRY(UnixListener listener, co_await bind_executor_socket(socket_path));
  if (!options.spawn) co_return fail("actor executor launch missing");
  CO_TRY(sys::Child process, options.spawn(false, socket_path));
  double spawned_at = elapsed_ms(options.started);

  using namespace asio::experimental::awaitable_operators;
  // Neither side consumes anything it does not return: a cancelled accept
  // leaves nothing behind, and a cancelled exit wait leaves the child
  // unreaped for its handle to kill.
  auto accept = accept_executor(std::move(listener), socket_path, options.executor);
  auto exited = watch_exit(&process);
  // The first side to return wins and the other is cancelled. A Result holding an error also
  // counts as returned, since the operator treats only exceptions as failure. Index 0 is the
  // accept, index 1 the exit.
  auto raced = co_await (std::move(accept) || std::move(exited));
  // The cancelled accept may not have reached its own removal, so the file is removed here. The
  // outcome of that is dropped in favour of the exit status, which explains more; an exit with
  // status 0 before attaching is a failure as well.
  if (raced.index() == 1) {
    auto remove = [socket_path] { return remove_socket(socket_path); };
    (void)co_await async::spawn_blocking(std::move(remove));
    Result<sys::ExitStatus> status = std::move(std::get<1>(raced));
    if (!status) co_return std::unexpected(std::move(status.error()));
    co_return fail("JavaScript actor executor exited with " + status->to_string());
  }
  Result<ActorExecutorConnection> connection = std::move(std::get<0>(raced));
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  co_return StartedExecutor{std::move(*connection), std::move(process), spawned_at, std::nullopt};
}

// Without a generic entrypoint this is a plain customer start. It does not fetch the configured
// code artifact, which start_executor does.
asio::awaitable<Result<StartedExecutor>> restart_executor(std::optional<std::string> generic_entrypoint,
                                                          ExecutorStartConfig config, StartupOptions options) {
  if (!generic_entrypoint) co_return co_await start_customer_executor(config.socket_path, std::move(options));
  CO_TRY(UnixListener listener, co_await bind_executor_socket(config.socket_path));
  if (!options.spawn) co_return fail("actor executor launch missing");
  CO_TRY(sys::Child process, options.spawn(true, config.socket_path));
  // No exit watch runs beside this wait, so a generic process that dies before connecting is
  // noticed when the time limit passes.
  Result<WarmExecutor> warm =
      co_await async::with_timeout(kWarmTimeLimit, wait_for_warm(std::move(listener), config.socket_path));
  if (!warm) co_return std::unexpected(std::move(warm.error()).context("start generic actor executor"));
  // Calling the coroutine only moves its arguments in; its body starts when with_timeout awaits
  // it, so loading has a limit separate from warming.
  auto load = load_executor(std::move(warm->reader), std::move(warm->writer), std::move(*generic_entrypoint),
                            std::move(config.customer_env), options.executor);
  Result<ActorExecutorConnection> connection = co_await async::with_timeout(options.load_limit, std::move(load));
  if (!connection) co_return std::unexpected(std::move(connection.error()).context("load actor executor"));
  co_return StartedExecutor{std::move(*connection), std::move(process), std::nullopt, std::nullopt};
}

asio::awaitable<Result<StartedExecutor>> start_executor(std::optional<PrewarmedExecutor> prewarmed,
                                                        std::string entrypoint, ExecutorStartConfig config,
                                                        HostStorageArtifacts storage, StartupOptions options) {
  // The fetch completes before any process is told to load or is started. A configured artifact
  // without a client is an error, not a reason to skip the step.
  if (config.code_artifact) {
    if (!storage.artifact_client) co_return fail("GCS artifact client missing");
    auto fetch = storage.artifact_client->fetch(*config.code_artifact, options.code_directory);
    CO_TRY_VOID(co_await std::move(fetch));
  }
  std::optional<StartedExecutor> started;
  if (prewarmed) {
    auto load = load_executor(std::move(prewarmed->reader), std::move(prewarmed->writer), std::move(entrypoint),
                              std::move(config.customer_env), options.executor);
    Result<ActorExecutorConnection> connection = co_await async::with_timeout(options.load_limit, std::move(load));
    if (!connection) {
      prewarmed.reset();  // kills the generic executor
      // A timeout gets one fixed text and keeps its kind, so callers can still recognise it; other
      // errors pass unchanged.
      if (connection.error().is(ErrorKind::timed_out)) co_return fail("deadline has elapsed", ErrorKind::timed_out);
      co_return std::unexpected(std::move(connection.error()));
    }
    // The process handle moves only after a successful load; until then `prewarmed` owns it, which
    // lets the failure path above end it. There is no spawn time to report, as this call did not
    // spawn it.
    started.emplace(StartedExecutor{std::move(*connection), std::move(prewarmed->process), std::nullopt, std::nullopt});
  } else {
    // `options` is copied here because its start time is read again below. The entrypoint plays no
    // part on this path.
    CO_TRY(StartedExecutor customer, co_await start_customer_executor(config.socket_path, options));
    started.emplace(std::move(customer));
  }
  // Set for both paths, measured from the same start as the spawn time.
  started->executor_ready_at_ms = elapsed_ms(options.started);
  co_return std::move(*started);
}

}  // namespace ostrel::actor::executor_connection
