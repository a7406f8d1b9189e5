// The two kinds of transaction of the PostgreSQL trace persistence.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <utility>

#include "core/error.hpp"
#include "postgres/database.hpp"

namespace ostrel::request_traces::persistence::postgres::internal {

// The parameters of one statement. Built by a function rather than from a
// braced list inside the awaiting expression, whose backing array the
// compiler cannot keep in a coroutine frame.
template <class... P>
::ostrel::postgres::Params params(P&&... values) {
  ::ostrel::postgres::Params out;
  out.reserve(sizeof...(values));
  (out.push_back(std::forward<P>(values)), ...);
  return out;
}

enum class Access { read, write };

// A pooled connection with an open transaction: REPEATABLE READ read only
// for reads, READ COMMITTED read write for writes, both with a 10 s
// statement limit and a 2 s lock limit that end with the transaction. A
// connection given back with its transaction open is rolled back by the pool.
boost::asio::awaitable<Result<::ostrel::postgres::PooledConnection>> begin(
    const ::ostrel::postgres::PostgresDatabase& database, Access access);

}  // namespace ostrel::request_traces::persistence::postgres::internal
