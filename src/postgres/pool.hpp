// The project's own small PostgreSQL connection pool.
//
// Connections open on demand, up to a size limit; a caller finding every
// connection lent out waits (first come, first served) for one to come back,
// for a limited time. A connection idle longest is reused first, and is
// tested on the way out only by looking at its socket (nothing is sent).
//
// A connection comes back when its PooledConnection is dropped. It keeps its
// session state (settings, prepared statements, session locks), except that a
// transaction left open is rolled back before the connection is lent again,
// and a connection with a command still in flight is closed instead.
//
// Thread-safe: a Pool is a cheap handle to shared state guarded by a mutex
// that is never held across a suspension.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

#include "core/error.hpp"
#include "postgres/connection.hpp"
#include "postgres/settings.hpp"

namespace ostrel::postgres {

struct PoolOptions {
  std::size_t max_connections = 8;
  // How long a caller waits for a connection to come back when all are lent.
  std::chrono::milliseconds wait_timeout{5000};
  // How long opening a new connection (connect, TLS, authentication) may take.
  std::chrono::milliseconds connect_timeout{5000};
};

namespace internal {
struct PoolState;
}

// A connection lent by the pool; goes back when dropped. Move-only.
class PooledConnection {
 public:
  PooledConnection(std::shared_ptr<internal::PoolState> pool, std::unique_ptr<Connection> conn,
                   boost::asio::any_io_executor executor);
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  ~PooledConnection();

  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_.get(); }

  // Takes the connection out of the pool for good: it no longer counts
  // against the limit and is closed when the returned pointer is dropped.
  std::unique_ptr<Connection> detach();

 private:
  void give_back();
  std::shared_ptr<internal::PoolState> pool_;
  std::unique_ptr<Connection> conn_;
  boost::asio::any_io_executor executor_;
};

class Pool {
 public:
  Pool(ConnectionSettings settings, PoolOptions options);

  // Lends a connection: an idle one that is still open, else a new one while
  // under the limit, else the next one returned. Fails with a timed_out
  // error when none came back within wait_timeout or opening a new one took
  // longer than connect_timeout, with the server's error when opening fails,
  // and with a cancelled error when the caller is cancelled while waiting.
  boost::asio::awaitable<Result<PooledConnection>> get() const;

  struct Stats {
    std::size_t open = 0;     // lent, idle and being opened
    std::size_t idle = 0;
    std::size_t waiting = 0;  // callers waiting for a connection
  };
  Stats stats() const;

  const ConnectionSettings& settings() const;
  const PoolOptions& options() const;

 private:
  std::shared_ptr<internal::PoolState> state_;
};

}  // namespace ostrel::postgres
