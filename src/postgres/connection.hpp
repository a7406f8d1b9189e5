// One libpq connection driven by Asio without blocking a thread.
//
// libpq runs in non-blocking mode; the coroutine waits on the connection's
// socket for readiness (connect, TLS, authentication, query results,
// notifications). Host names are resolved with Asio's resolver and handed to
// libpq as `hostaddr`, keeping the name for TLS verification and SNI.
//
// A Connection is used by one task at a time: at most one operation may be in
// flight. Cancelling an operation (through the awaiting coroutine's
// cancellation slot) stops the wait; a command that was sent and not read to
// the end stays in flight, and `command_in_flight()` then tells the owner
// that the connection can only be closed. Dropping a connection with a
// command in flight also asks the server to cancel that command, so it does
// not run on holding its locks.
//
// A Connection is bound to the io_context it was opened on and must be
// dropped before that context is destroyed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "postgres/settings.hpp"
#include "postgres/types.hpp"

namespace ostrel::postgres {

enum class TransactionState { idle, active, in_transaction, failed_transaction, unknown };

class Connection {
 public:
  // The message of the error that `wait_notifications` returns when the
  // server ended the connection.
  static constexpr std::string_view kClosedByServer = "PostgreSQL connection closed by the server";

  // Opens a connection with the settings: each endpoint in turn, each of its
  // addresses in turn; TLS as the settings' mode says. With a timeout the
  // whole opening must finish within it, else it fails with a timed_out
  // error. Fails with libpq's message for refused connections, TLS and
  // authentication failures.
  static boost::asio::awaitable<Result<std::unique_ptr<Connection>>> open(
      ConnectionSettings settings, std::optional<std::chrono::milliseconds> timeout);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs a statement through this connection's statement cache (prepared on
  // first use of the text) with the bound parameters; returns the number of
  // rows it affected.
  boost::asio::awaitable<Result<std::uint64_t>> execute(std::string sql, Params params);
  // As execute, returning the result rows.
  boost::asio::awaitable<Result<std::vector<Row>>> query(std::string sql, Params params);
  // As query; no row gives nullopt, more than one fails with
  // "query returned an unexpected number of rows".
  boost::asio::awaitable<Result<std::optional<Row>>> query_opt(std::string sql, Params params);
  // As query; anything but exactly one row fails with "query returned an
  // unexpected number of rows".
  boost::asio::awaitable<Result<Row>> query_one(std::string sql, Params params);
  // Runs text of one or more statements in the simple protocol (no
  // parameters, nothing prepared). Stops at the first failing statement.
  boost::asio::awaitable<Status> batch(std::string sql);

  // Waits until at least one notification has arrived and returns how many
  // did (their channel and payload are dropped). Fails with kClosedByServer
  // when the server ended the connection, with libpq's message otherwise.
  boost::asio::awaitable<Result<std::size_t>> wait_notifications();

  // Whether the connection is known to be gone. Sends nothing: looks at
  // libpq's state and peeks at the socket for an end of stream.
  bool is_closed();
  TransactionState transaction_state() const;
  bool command_in_flight() const;
  // The server process serving this connection.
  int backend_pid() const;

  struct Impl;

 private:
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::postgres
