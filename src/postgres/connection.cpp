/*
 * Opens PostgreSQL connections through libpq and runs statements on them as coroutines that wait
 * on the socket instead of blocking. Opening walks the endpoints and their addresses until one
 * attempt yields an Impl, which owns the libpq connection. Statements go through the
 * prepared-statement cache, or straight from batch, into run, which sends, flushes and reads until
 * libpq reports the end; outcome then picks the error or the last result. The Asio socket only
 * borrows libpq's descriptor, so it is realigned after libpq calls that may change it.
 */
#include "postgres/connection.hpp"

#include <libpq-fe.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <thread>
#include <unordered_map>

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace ostrel::postgres {
namespace {

// Completion errors come back as the first tuple element instead of being thrown, so callers can
// turn them into a Result.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A path that never exists, so libpq offers no client certificate from the
// user's ~/.postgresql directory.
constexpr const char* kNoClientFile = "/nonexistent/ostrel-offers-no-client-certificate";

// libpq ends its messages with a newline, which would otherwise land in the middle of a longer
// error text.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// A null connection means libpq could not allocate one, so there is no message to ask for. The
// text is copied, so the error outlives the connection.
Error connection_error(PGconn* conn) {
  std::string message = conn ? trimmed(PQerrorMessage(conn)) : std::string("out of memory");
  if (message.empty()) message = "PostgreSQL connection failed";
  return Error(std::move(message), ErrorKind::unavailable);
}

// Order matters: 23505 (unique violation) must be tested before the general "23" class, or it
// would come out as a conflict. So 23505 gives already_exists while 23503 gives conflict, and
// 57014 gives cancelled while 57P01 gives unavailable.
ErrorKind kind_of_sqlstate(const char* state) {
  if (!state) return ErrorKind::other;
  std::string_view s(state);
  if (s == "23505") return ErrorKind::already_exists;
  if (s == "40001" || s == "40P01" || s.starts_with("23")) return ErrorKind::conflict;
  if (s == "57014") return ErrorKind::cancelled;
  if (s.starts_with("08") || s.starts_with("57P")) return ErrorKind::unavailable;
  if (s.starts_with("28")) return ErrorKind::unauthenticated;
  if (s == "42501") return ErrorKind::permission_denied;
  return ErrorKind::other;
}

Error result_error(const PGresult* res) {
  // The primary field holds the bare message without the severity prefix; the full text is used
  // only when the server's report lacks that field.
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  std::string message = primary ? primary : trimmed(PQresultErrorMessage(res));
  if (message.empty()) message = "PostgreSQL statement failed";
  return Error(std::move(message), kind_of_sqlstate(PQresultErrorField(res, PG_DIAG_SQLSTATE)));
}


struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

struct Connection::Impl {
  // Takes ownership of the connection. The socket stays empty until the first sync_socket call, so
  // that call must come before any wait.
  Impl(asio::any_io_executor ex, PGconn* c) : conn(c), socket(ex) {}
  ~Impl() { close(); }

  void close() {
    // The order is fixed: the descriptor is let go before PQfinish closes it, and the cancel
    // request is built while the connection still exists.
    release_socket();
    if (conn && in_flight && PQstatus(conn) == CONNECTION_OK) cancel_in_background();
    if (conn) PQfinish(conn);
    conn = nullptr;
  }

  // A command abandoned in flight would run on in the server (holding its
  // locks and transaction) until it notices the closed socket; ask the
  // server to cancel it. libpq's cancel request blocks, so it runs on a
  // thread of its own.
  void cancel_in_background() {
    // The cancel object carries its own copy of what the request needs, so the detached thread can
    // go on after PQfinish and frees the object itself.
    PGcancel* cancel = PQgetCancel(conn);
    if (!cancel) return;
    std::thread([cancel] {
      char buf[256];
      (void)PQcancel(cancel, buf, sizeof buf);
      PQfreeCancel(cancel);
    }).detach();
  }

  // libpq may replace or close its socket inside any call; the descriptor
  // follows it and never closes a number libpq owns.
  void sync_socket() {
    int fd = conn ? PQsocket(conn) : -1;
    if (fd == fd_) return;
    release_socket();
    if (fd >= 0) {
      boost::system::error_code ec;
      // If the assignment fails, fd_ stays -1 and the next wait reports that there is no socket.
      socket.assign(fd, ec);
      if (!ec) fd_ = fd;
    }
  }

  void release_socket() {
    if (fd_ >= 0) {
      boost::system::error_code ec;
      // Pending waits are ended first, then release gives up the number without closing it.
      // Destroying an assigned descriptor would close a socket that libpq closes as well.
      socket.cancel(ec);
      (void)socket.release();
    }
    fd_ = -1;
  }

  // Whether TLS holds decrypted input that libpq has not read yet; the
  // socket would not report it readable.
  bool tls_input_pending() const {
    if (!conn || !PQsslInUse(conn)) return false;
    auto* ssl = static_cast<SSL*>(PQsslStruct(conn, "OpenSSL"));
    return ssl && SSL_pending(ssl) > 0;
  }

  // Waits until there is input for libpq to read.
  asio::awaitable<Status> wait_input() {
    if (tls_input_pending()) co_return Status{};
    co_return co_await wait(asio::posix::descriptor_base::wait_read);
  }

  asio::awaitable<Status> wait(asio::posix::descriptor_base::wait_type type) {
    // Cancellation gets its own error kind, so a caller can tell a wait that was stopped from a
    // connection that broke.
    if (fd_ < 0) co_return fail("PostgreSQL connection has no socket", ErrorKind::unavailable);
    auto [ec] = co_await socket.async_wait(type, kTuple);
    if (ec == asio::error::operation_aborted) co_return fail("PostgreSQL operation cancelled", ErrorKind::cancelled);
    if (ec) co_return fail(Error::from_error_code(ec).context("wait for PostgreSQL socket"));
    co_return Status{};
  }

  // Sends a command with `send`, then reads all of its results.
  template <class Send>
  asio::awaitable<Result<std::vector<ResultPtr>>> run(Send send) {
    // A second command cannot start until the results of the first are read to the end; libpq
    // would refuse it too.
    if (in_flight) co_return fail("PostgreSQL connection is busy", ErrorKind::internal);
    // Set before sending and cleared only at the end of the results. Each early return below,
    // cancellation included, leaves it set, so later commands get the busy error and close may ask
    // the server to cancel.
    in_flight = true;
    if (!send()) {
      sync_socket();
      co_return fail(connection_error(conn));
    }
    while (true) {
      // PQflush returns 0 once everything is sent, 1 while output remains and -1 on failure. A
      // large parameter may take several rounds, with a wait for the socket to accept more between
      // them.
      int f = PQflush(conn);
      if (f == 0) break;
      if (f < 0) {
        sync_socket();
        co_return fail(connection_error(conn));
      }
      CO_TRY_VOID(co_await wait(asio::posix::descriptor_base::wait_write));
      // Input is taken in between flushes as well, so that replies the server already sends do not
      // pile up while output is still going out.
      if (!PQconsumeInput(conn)) {
        sync_socket();
        co_return fail(connection_error(conn));
      }
    }
    std::vector<ResultPtr> results;
    while (true) {
      // PQgetResult blocks when a result is incomplete, so it is called only while PQisBusy says
      // no. One read may complete several results, and the inner loop takes them all before
      // waiting again.
      while (!PQisBusy(conn)) {
        PGresult* r = PQgetResult(conn);
        // Null marks the end of the command, and libpq accepts a new one only after it has been
        // seen. An SQL error is an ordinary result before this point, so the connection stays
        // usable after it.
        if (!r) {
          in_flight = false;
          co_return results;
        }
        results.emplace_back(r);
      }
      CO_TRY_VOID(co_await wait_input());
      if (!PQconsumeInput(conn)) {
        sync_socket();
        co_return fail(connection_error(conn));
      }
      sync_socket();
    }
  }

  // The first failure among a command's results, or the last result.
  static Result<PGresult*> outcome(const std::vector<ResultPtr>& results) {
    PGresult* last = nullptr;
    for (const auto& r : results) {
      switch (PQresultStatus(r.get())) {
        case PGRES_COMMAND_OK:
        case PGRES_TUPLES_OK:
        case PGRES_EMPTY_QUERY:
        case PGRES_SINGLE_TUPLE:
          last = r.get();
          break;
        case PGRES_FATAL_ERROR:
        case PGRES_NONFATAL_ERROR:
          return fail(result_error(r.get()));
        default:
          return fail("unsupported PostgreSQL result status " +
                          std::string(PQresStatus(PQresultStatus(r.get()))),
                      ErrorKind::internal);
      }
    }
    // Reached only for an empty vector, since each listed status either sets last or returns.
    if (!last) return fail("PostgreSQL returned no result", ErrorKind::internal);
    return last;
  }

  // Runs a statement through the statement cache; returns its last result.
  asio::awaitable<Result<std::vector<ResultPtr>>> prepared(std::string sql, Params params) {
    // The exact SQL text is the key, so two spellings of one query are prepared separately.
    // Parameter types are fixed when a text is first prepared; later calls with it must pass
    // matching types.
    auto it = statements.find(sql);
    if (it == statements.end()) {
      // With two statements cached the next is named ostrel_3. Entries are not removed here, so a
      // name in use is not handed out twice.
      std::string name = "ostrel_" + std::to_string(statements.size() + 1);
      std::vector<Oid> types;
      for (const auto& p : params) types.push_back(p.type());
      auto prepared = co_await run([&] {
        return PQsendPrepare(conn, name.c_str(), sql.c_str(), static_cast<int>(types.size()),
                             types.empty() ? nullptr : reinterpret_cast<const ::Oid*>(types.data()));
      });
      if (!prepared) co_return fail(std::move(prepared).error());
      if (auto r = outcome(*prepared); !r) co_return fail(std::move(r).error());
      // Cached only after the server accepted the statement; a failed prepare leaves no entry, and
      // the next call with this text prepares it again.
      it = statements.emplace(sql, std::move(name)).first;
    }
    // These arrays point into params, which lives in this coroutine's frame until the command is
    // done. A null pointer is how libpq is told of an SQL NULL; an empty value has a pointer and
    // length 0.
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    for (const auto& p : params) {
      values.push_back(p.value() ? p.value()->data() : nullptr);
      lengths.push_back(p.value() ? static_cast<int>(p.value()->size()) : 0);
      formats.push_back(p.binary() ? 1 : 0);
    }
    const std::string& name = it->second;
    // The final 0 asks for results in text format, which rows_of relies on when it decodes bytea.
    co_return co_await run([&] {
      return PQsendQueryPrepared(conn, name.c_str(), static_cast<int>(values.size()),
                                 values.empty() ? nullptr : values.data(),
                                 lengths.empty() ? nullptr : lengths.data(),
                                 formats.empty() ? nullptr : formats.data(), 0);
    });
  }

  // Owned; null once close has run.
  PGconn* conn;
  asio::posix::stream_descriptor socket;
  // The descriptor number currently lent to socket, or -1 when there is none.
  int fd_ = -1;
  bool in_flight = false;
  // The server said it is ending this session (a FATAL or PANIC report
  // arriving while idle, as when its backend is terminated). The socket
  // may stay open a moment longer, but the connection is gone.
  bool server_ending = false;
  // Maps SQL text to the prepared statement's name. The names exist only in this server session,
  // so the map lives and dies with the connection.
  std::unordered_map<std::string, std::string> statements;
};

namespace {

// libpq hands notices, and error reports that arrive while no command is
// out, to the notice receiver; only the session's end is kept.
void note_server_notice(void* arg, const PGresult* res) {
  // The non-localized severity is preferred because the comparison below needs the English words,
  // while the other field may be translated.
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (!severity) severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
  if (!severity) return;
  const std::string_view s(severity);
  if (s == "FATAL" || s == "PANIC") static_cast<Connection::Impl*>(arg)->server_ending = true;
}

}  // namespace

namespace {

std::vector<Row> rows_of(PGresult* res) {
  int n_cols = PQnfields(res);
  // The column descriptions are built once and shared by the rows, so a row stays valid after the
  // result is cleared.
  auto columns = std::make_shared<std::vector<Row::Column>>();
  for (int c = 0; c < n_cols; ++c) columns->push_back({PQfname(res, c), PQftype(res, c)});
  std::vector<Row> rows;
  int n_rows = PQntuples(res);
  rows.reserve(n_rows);
  for (int r = 0; r < n_rows; ++r) {
    std::vector<std::optional<std::string>> values;
    values.reserve(n_cols);
    for (int c = 0; c < n_cols; ++c) {
      if (PQgetisnull(res, r, c)) {
        // An SQL NULL becomes an empty optional, distinct from an empty string.
        values.emplace_back();
        continue;
      }
      const char* v = PQgetvalue(res, r, c);
      // Text results carry bytea escaped: \x4142 is six characters and becomes the two bytes "AB".
      // The explicit length keeps zero bytes inside the value.
      if ((*columns)[c].type == kByteaOid) {
        std::size_t len = 0;
        unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(v), &len);
        values.emplace_back(std::string(reinterpret_cast<char*>(raw), len));
        // The buffer was allocated by libpq and must be returned through its own free function,
        // after the copy above.
        PQfreemem(raw);
      } else {
        values.emplace_back(std::string(v, PQgetlength(res, r, c)));
      }
    }
    rows.emplace_back(columns, std::move(values));
  }
  return rows;
}

struct ConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};

// Asks the server at a TCP address whether it speaks TLS, by the protocol's
// own SSLRequest: 'S' yes, 'N' no.
asio::awaitable<Result<bool>> server_declines_tls(std::string addr, std::string port) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(addr, ec);
  if (ec) co_return fail("invalid address " + addr);
  unsigned short port_number = 5432;
  if (!port.empty()) std::from_chars(port.data(), port.data() + port.size(), port_number);
  // This is a connection of its own, separate from libpq's failed one, and it closes on return. It
  // sets no deadline; only the caller's timeout bounds it.
  asio::ip::tcp::socket sock(ex);
  auto [cec] = co_await sock.async_connect({address, port_number}, kTuple);
  if (cec) co_return fail(Error::from_error_code(cec));
  // Big-endian: the message length 8, counting itself, then the request code 80877103, written as
  // 1234 and 5679 in two bytes each.
  const unsigned char request[8] = {0, 0, 0, 8, 0x04, 0xd2, 0x16, 0x2f};
  auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(request), kTuple);
  if (wec) co_return fail(Error::from_error_code(wec));
  char answer = 0;
  auto [rec, rn] = co_await asio::async_read(sock, asio::buffer(&answer, 1), kTuple);
  if (rec) co_return fail(Error::from_error_code(rec));
  // Only an explicit 'N' counts as declining; a different byte gives false and so no plain
  // attempt.
  co_return answer == 'N';
}

// One connection attempt to one address with one libpq sslmode.
asio::awaitable<Result<std::unique_ptr<Connection::Impl>>> attempt(const ConnectionSettings& settings,
                                                                    const Endpoint& endpoint,
                                                                    const std::string& hostaddr,
                                                                    const char* sslmode,
                                                                    const std::string& trust_store) {
  // libpq uses the last non-empty value of a repeated keyword, so the entries appended below win
  // over the same keys among the options.
  std::vector<std::pair<std::string, std::string>> kv = settings.options();
  if (!endpoint.host.empty()) kv.emplace_back("host", endpoint.host);
  if (!hostaddr.empty()) kv.emplace_back("hostaddr", hostaddr);
  if (!endpoint.port.empty()) kv.emplace_back("port", endpoint.port);
  kv.emplace_back("sslmode", sslmode);
  kv.emplace_back("gssencmode", "disable");
  if (!trust_store.empty()) {
    kv.emplace_back("sslrootcert", trust_store);
    kv.emplace_back("sslsni", "1");
    kv.emplace_back("ssl_min_protocol_version", "TLSv1.2");
  }
  kv.emplace_back("sslcert", kNoClientFile);
  kv.emplace_back("sslkey", kNoClientFile);
  // The pointers refer to strings inside kv, so kv must not change from here until libpq has read
  // them.
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : kv) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  // libpq finds the end of both arrays by a null keyword.
  keys.push_back(nullptr);
  values.push_back(nullptr);

  std::unique_ptr<PGconn, ConnDeleter> raw(PQconnectStartParams(keys.data(), values.data(), 0));
  // Null means out of memory; a bad status means the parameters were rejected or the start failed.
  // The message is read before raw frees the connection.
  if (!raw || PQstatus(raw.get()) == CONNECTION_BAD) co_return fail(connection_error(raw.get()));
  auto impl = std::make_unique<Connection::Impl>(co_await asio::this_coro::executor, raw.release());
  // The receiver keeps the raw Impl pointer. It stays valid because moving the unique_ptr does not
  // move the object.
  PQsetNoticeReceiver(impl->conn, note_server_notice, impl.get());
  impl->sync_socket();
  // libpq's rule for the first step: act as if the last poll had asked for writing, and wait for
  // that before calling PQconnectPoll.
  auto status = PGRES_POLLING_WRITING;
  while (true) {
    if (status == PGRES_POLLING_OK) break;
    if (status == PGRES_POLLING_FAILED) co_return fail(connection_error(impl->conn));
    CO_TRY_VOID(co_await impl->wait(status == PGRES_POLLING_READING ? asio::posix::descriptor_base::wait_read
                                                                    : asio::posix::descriptor_base::wait_write));
    status = PQconnectPoll(impl->conn);
    // Polling may drop one socket and open another, so the descriptor is matched again before the
    // next wait.
    impl->sync_socket();
  }
  // Needed for run: in blocking mode the send calls and PQflush could hold the thread until the
  // server reads.
  if (PQsetnonblocking(impl->conn, 1) != 0) co_return fail(connection_error(impl->conn));
  co_return impl;
}

asio::awaitable<Result<std::vector<std::string>>> addresses_of(const Endpoint& e) {
  if (!e.hostaddr.empty()) co_return std::vector<std::string>{e.hostaddr};
  // No host, a socket directory or an abstract socket: libpq goes there itself.
  if (e.host.empty() || e.host.front() == '/' || e.host.front() == '@') co_return std::vector<std::string>{""};
  if (is_ip_literal(e.host)) co_return std::vector<std::string>{e.host};
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  std::string port = e.port.empty() ? std::string("5432") : e.port;
  auto [ec, found] = co_await resolver.async_resolve(e.host, port, kTuple);
  if (ec) co_return fail(Error::from_error_code(ec).with_kind(ErrorKind::unavailable).context("resolve " + e.host));
  std::vector<std::string> out;
  for (const auto& entry : found) {
    auto a = entry.endpoint().address().to_string();
    // A resolver can list one address more than once; repeats are dropped so it is not tried
    // twice, and the resolver's order is kept.
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  if (out.empty()) co_return fail("resolve " + e.host + ": no addresses", ErrorKind::unavailable);
  co_return out;
}

asio::awaitable<Result<std::unique_ptr<Connection::Impl>>> open_any(ConnectionSettings settings) {
  std::string trust_store;
  if (settings.tls() != TlsMode::disable) {
    CO_TRY(trust_store, system_trust_store());
  }
  // Only the latest failure is kept. If the first address refuses and the second fails
  // authentication, the caller sees the authentication error.
  std::optional<Error> last;
  for (const auto& endpoint : settings.endpoints()) {
    auto addrs = co_await addresses_of(endpoint);
    if (!addrs) {
      last = std::move(addrs).error();
      // A name that does not resolve costs only this endpoint; the next one is still tried.
      continue;
    }
    for (const auto& addr : *addrs) {
      if (settings.tls() == TlsMode::disable) {
        auto r = co_await attempt(settings, endpoint, addr, "disable", "");
        if (r) co_return r;
        last = std::move(r).error();
        continue;
      }
      auto r = co_await attempt(settings, endpoint, addr, "verify-full", trust_store);
      if (r) co_return r;
      last = std::move(r).error();
      // "prefer" goes plain only when the server itself declines TLS; a
      // failed handshake or verification is final. Over a Unix socket libpq
      // never starts TLS, so there is nothing to fall back from.
      if (settings.tls() == TlsMode::prefer && !addr.empty()) {
        auto declines = co_await server_declines_tls(addr, endpoint.port);
        // If the probe itself fails, the error of the TLS attempt stays as the one to report.
        if (declines && *declines) {
          auto plain = co_await attempt(settings, endpoint, addr, "disable", "");
          if (plain) co_return plain;
          last = std::move(plain).error();
        }
      }
    }
  }
  // Reached without an error only when the settings list no endpoint.
  if (!last) last = Error("no PostgreSQL host to connect to", ErrorKind::invalid_input);
  co_return fail(std::move(*last));
}

asio::awaitable<Result<std::unique_ptr<Connection::Impl>>> open_before(ConnectionSettings settings,
                                                                        std::chrono::milliseconds timeout) {
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  // The first to finish cancels the other. An error returned by open_any also counts as finishing,
  // so a refused connection is reported at once instead of after the timeout.
  auto r = co_await (open_any(std::move(settings)) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return fail("opening a PostgreSQL connection timed out after " + std::to_string(timeout.count()) + " ms",
                 ErrorKind::timed_out);
}

}  // namespace

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

asio::awaitable<Result<std::unique_ptr<Connection>>> Connection::open(ConnectionSettings settings,
                                                                      std::optional<std::chrono::milliseconds> timeout) {
  Result<std::unique_ptr<Impl>> impl;
  if (timeout) {
    // The race of the deadline against the opening runs on a strand of its own.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    impl = co_await asio::co_spawn(strand, open_before(std::move(settings), *timeout), asio::use_awaitable);
  } else {
    impl = co_await open_any(std::move(settings));
  }
  if (!impl) co_return fail(std::move(impl).error());
  // The constructor is private, so make_unique cannot reach it.
  co_return std::unique_ptr<Connection>(new Connection(std::move(*impl)));
}

asio::awaitable<Result<std::uint64_t>> Connection::execute(std::string sql, Params params) {
  CO_TRY(auto results, co_await impl_->prepared(std::move(sql), std::move(params)));
  CO_TRY(PGresult * res, Impl::outcome(results));
  // libpq gives the count as text: "3" for an UPDATE of three rows, and an empty string for
  // commands such as CREATE TABLE, which leaves count at 0.
  std::string_view tuples = PQcmdTuples(res);
  std::uint64_t count = 0;
  std::from_chars(tuples.data(), tuples.data() + tuples.size(), count);
  co_return count;
}

asio::awaitable<Result<std::vector<Row>>> Connection::query(std::string sql, Params params) {
  CO_TRY(auto results, co_await impl_->prepared(std::move(sql), std::move(params)));
  CO_TRY(PGresult * res, Impl::outcome(results));
  // The values are copied out, since results and the pointer into it end with this coroutine.
  co_return rows_of(res);
}

asio::awaitable<Result<std::optional<Row>>> Connection::query_opt(std::string sql, Params params) {
  CO_TRY(auto rows, co_await query(std::move(sql), std::move(params)));
  if (rows.empty()) co_return std::optional<Row>();
  // The check comes after the statement has run, so this error does not undo its effects; that
  // takes a rollback by the caller.
  if (rows.size() > 1) co_return fail("query returned an unexpected number of rows", ErrorKind::invalid_data);
  co_return std::optional<Row>(std::move(rows.front()));
}

asio::awaitable<Result<Row>> Connection::query_one(std::string sql, Params params) {
  CO_TRY(auto rows, co_await query(std::move(sql), std::move(params)));
  if (rows.size() != 1) co_return fail("query returned an unexpected number of rows", ErrorKind::invalid_data);
  co_return std::move(rows.front());
}

asio::awaitable<Status> Connection::batch(std::string sql) {
  PGconn* conn = impl_->conn;
  // One text can yield several results, one per statement, and run collects them all before
  // outcome looks for a failure.
  CO_TRY(auto results, co_await impl_->run([&] { return PQsendQuery(conn, sql.c_str()); }));
  CO_TRY_VOID(Impl::outcome(results));
  co_return Status{};
}

asio::awaitable<Result<std::size_t>> Connection::wait_notifications() {
  while (true) {
    std::size_t count = 0;
    // The queue is drained before waiting, because notifications may have been read along with an
    // earlier command's results; waiting first could sleep on them. Three queued ones return 3 at
    // once.
    while (PGnotify* n = PQnotifies(impl_->conn)) {
      PQfreemem(n);
      ++count;
    }
    if (count) co_return count;
    if (PQstatus(impl_->conn) == CONNECTION_BAD) co_return fail(std::string(kClosedByServer), ErrorKind::unavailable);
    // Must be noted before the wait. With decrypted bytes still held by TLS, an end of stream on
    // the raw socket is not yet the end of the data, so the probe below is skipped and libpq reads
    // those bytes first.
    bool buffered = impl_->tls_input_pending();
    CO_TRY_VOID(co_await impl_->wait_input());
    char probe;
    // A peek returning 0 means the peer closed the stream. Peeking leaves the bytes for libpq, and
    // a result of -1 falls through to PQconsumeInput.
    if (!buffered && ::recv(impl_->fd_, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0)
      co_return fail(std::string(kClosedByServer), ErrorKind::unavailable);
    if (!PQconsumeInput(impl_->conn)) {
      Error error = connection_error(impl_->conn);
      impl_->sync_socket();
      // libpq read the end of the stream itself (the server's last words
      // arrived together with it).
      if (error.message().starts_with("server closed the connection"))
        co_return fail(std::string(kClosedByServer), ErrorKind::unavailable);
      co_return fail(std::move(error));
    }
    // What was read may be something other than a notification, so the loop goes back to count
    // before it returns.
    impl_->sync_socket();
  }
}

bool Connection::is_closed() {
  // The null test comes first because close clears conn, and recv below needs a valid descriptor.
  if (!impl_->conn || PQstatus(impl_->conn) == CONNECTION_BAD || impl_->fd_ < 0 || impl_->server_ending) return true;
  char probe;
  ssize_t n = ::recv(impl_->fd_, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  // No data and an interrupted call both mean the socket is still open, so they return false;
  // other errors count as closed.
  if (n < 0) return !(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
  // Something arrived on an idle connection (a termination notice, say).
  if (!PQconsumeInput(impl_->conn)) return true;
  // Parse what arrived, so a report of the session's end reaches the notice
  // receiver.
  (void)PQisBusy(impl_->conn);
  impl_->sync_socket();
  if (PQstatus(impl_->conn) == CONNECTION_BAD || impl_->server_ending) return true;
  // The server's last report and the end of stream can arrive together. The first peek then saw
  // only the bytes; with those consumed, this one can see the end.
  return ::recv(impl_->fd_, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Reads the state libpq tracks from server replies, without asking the server. A broken connection
// falls to the default case.
TransactionState Connection::transaction_state() const {
  switch (PQtransactionStatus(impl_->conn)) {
    case PQTRANS_IDLE: return TransactionState::idle;
    case PQTRANS_ACTIVE: return TransactionState::active;
    case PQTRANS_INTRANS: return TransactionState::in_transaction;
    case PQTRANS_INERROR: return TransactionState::failed_transaction;
    default: return TransactionState::unknown;
  }
}

// Stays true after a command was cut short, not only while one is running; such a connection takes
// no further commands.
bool Connection::command_in_flight() const { return impl_->in_flight; }

int Connection::backend_pid() const { return PQbackendPID(impl_->conn); }

}  // namespace ostrel::postgres
