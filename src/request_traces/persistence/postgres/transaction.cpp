/*
 * Takes a connection from the pool and opens a transaction on it: a read-only repeatable-read
 * snapshot or a read-committed write. The caller receives both and has to end the transaction.
 */
#include "request_traces/persistence/postgres/internal/transaction.hpp"

#include <string>
#include <utility>

namespace ostrel::request_traces::persistence::postgres::internal {

namespace asio = boost::asio;
namespace pg = ::ostrel::postgres;

// SET LOCAL ties both timeouts to this transaction, so they end with it and do not stay on the
// pooled connection.
asio::awaitable<Result<pg::PooledConnection>> begin(const pg::PostgresDatabase& database, Access access) {
  CO_TRY(pg::PooledConnection client, co_await database.client());
  // One round trip: the batch stops at the first failing statement.
  CO_TRY_VOID(co_await client->batch(std::string(access == Access::read
                                                     ? "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"
                                                     : "BEGIN ISOLATION LEVEL READ COMMITTED READ WRITE") +
                                     "; SET LOCAL statement_timeout = '10s'; SET LOCAL lock_timeout = '2s'"));
  co_return std::move(client);
}

}  // namespace ostrel::request_traces::persistence::postgres::internal
