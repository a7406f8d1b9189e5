// PostgresDatabase: the control plane's one shared handle on its database.
//
// Building the handle parses the connection string and performs no I/O.
// The first operation brings the schema up to date once per process: on a
// connection detached from the pool it takes the cluster-wide advisory lock
// (waiting as long as another replica migrates), runs the migrations, and
// closes that connection, which releases the lock. Until that has succeeded
// every operation waits for it or runs its own attempt; a failed or
// cancelled attempt leaves nothing behind and the next call tries again.
//
// A PostgresDatabase is a cheap clonable value; clones share the pool and
// the initialisation state, and may be used from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "postgres/migrations.hpp"
#include "postgres/pool.hpp"
#include "postgres/types.hpp"

namespace ostrel::postgres {

struct DatabaseOptions {
  PoolOptions pool;
  // The migrations to bring the schema to; tests substitute their own.
  std::vector<Migration> migrations = embedded_migrations();
};

class PostgresDatabase {
 public:
  // Parses the connection string ("parse PostgreSQL connection URL") and
  // checks the TLS trust store when TLS may be used ("build PostgreSQL TLS
  // connector"). Opens nothing.
  static Result<PostgresDatabase> lazy(std::string_view url, DatabaseOptions options = {});

  // The pool, once the schema is up to date in this process. Errors carry
  // "connect to PostgreSQL", "lock ostrel PostgreSQL migrations" or "run
  // ostrel PostgreSQL migrations".
  boost::asio::awaitable<Result<Pool>> pool() const;
  // One pooled connection, for transactions and multi-row queries; goes back
  // to the pool when dropped. Taking it fails under "acquire PostgreSQL
  // connection".
  boost::asio::awaitable<Result<PooledConnection>> client() const;
  // Runs a statement (prepared once per connection) and returns the number
  // of rows it affected. Statement errors come back unchanged.
  boost::asio::awaitable<Result<std::uint64_t>> execute(std::string sql, Params params) const;
  // Without parameters. (A plain overload, not a defaulted argument: g++ 12
  // destroys a coroutine's defaulted class-type argument twice.)
  boost::asio::awaitable<Result<std::uint64_t>> execute(std::string sql) const {
    return execute(std::move(sql), Params{});
  }
  // Runs a query and returns its only row, nothing for no row, or fails with
  // "query returned an unexpected number of rows".
  boost::asio::awaitable<Result<std::optional<Row>>> query_opt(std::string sql, Params params) const;
  boost::asio::awaitable<Result<std::optional<Row>>> query_opt(std::string sql) const {
    return query_opt(std::move(sql), Params{});
  }

  const ConnectionSettings& settings() const;
  // Whether the schema has been brought up to date in this process.
  bool migrated() const;
  // How many callers are waiting for an initialisation attempt that another
  // caller of this handle is running.
  std::size_t initialisation_waiters() const;

  struct Shared;

 private:
  explicit PostgresDatabase(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace ostrel::postgres
