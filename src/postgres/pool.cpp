#include "postgres/pool.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <list>
#include <mutex>

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace ostrel::postgres {
namespace internal {

// A caller waiting for a connection. The pool grants it either a returned
// connection or the right to open a new one (conn empty), then signals.
struct Waiter {
  explicit Waiter(asio::any_io_executor ex) : signal(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> signal;
  bool granted = false;  // guarded by PoolState::mu
  std::unique_ptr<Connection> conn;
};

struct PoolState {
  PoolState(ConnectionSettings s, PoolOptions o) : settings(std::move(s)), options(o) {}

  const ConnectionSettings settings;
  const PoolOptions options;

  std::mutex mu;
  std::size_t open = 0;  // counts lent, idle and opening connections
  std::deque<std::unique_ptr<Connection>> idle;
  std::list<std::shared_ptr<Waiter>> waiters;

  // Hands the first waiter what it is granted; false when nobody waits.
  // REQUIRES: mu held.
  bool grant_locked(std::unique_ptr<Connection>& conn) {
    if (waiters.empty()) return false;
    auto w = waiters.front();
    waiters.pop_front();
    w->granted = true;
    w->conn = std::move(conn);
    w->signal.try_send(boost::system::error_code{});
    return true;
  }

  // A healthy, idle connection comes back.
  void put_back(std::unique_ptr<Connection> conn) {
    std::lock_guard lock(mu);
    if (!grant_locked(conn)) idle.push_back(std::move(conn));
  }

  // A connection is gone (closed, detached, or never opened).
  void release_slot() {
    std::lock_guard lock(mu);
    --open;
    if (open < options.max_connections && !waiters.empty()) {
      std::unique_ptr<Connection> none;
      ++open;
      grant_locked(none);
    }
  }

};

namespace {

// Rolls back what the previous caller left open, then returns the
// connection; closes it when the rollback fails.
asio::awaitable<void> roll_back_and_return(std::shared_ptr<PoolState> pool, std::unique_ptr<Connection> conn) {
  auto rolled_back = co_await conn->batch("ROLLBACK");
  if (rolled_back && conn->transaction_state() == TransactionState::idle && !conn->is_closed()) {
    pool->put_back(std::move(conn));
  } else {
    conn.reset();
    pool->release_slot();
  }
}

}  // namespace

// Decides what to do with a connection coming back from a caller.
void settle(std::shared_ptr<PoolState> pool, std::unique_ptr<Connection> conn, asio::any_io_executor ex) {
  auto state = conn->transaction_state();
  if (conn->command_in_flight() || state == TransactionState::active || state == TransactionState::unknown ||
      conn->is_closed()) {
    conn.reset();
    pool->release_slot();
    return;
  }
  if (state == TransactionState::in_transaction || state == TransactionState::failed_transaction) {
    // The slot stays taken until the rollback has finished.
    asio::co_spawn(ex, roll_back_and_return(std::move(pool), std::move(conn)), asio::detached);
    return;
  }
  pool->put_back(std::move(conn));
}

}  // namespace internal

using internal::PoolState;
using internal::Waiter;

namespace {

// Keeps a slot of the pool until it is known whether a connection fills it.
class SlotGuard {
 public:
  explicit SlotGuard(std::shared_ptr<PoolState> pool) : pool_(std::move(pool)) {}
  ~SlotGuard() {
    if (pool_) pool_->release_slot();
  }
  void keep() { pool_.reset(); }

 private:
  std::shared_ptr<PoolState> pool_;
};

// Leaves the waiting list when the wait ends by time-out or cancellation; a
// grant that raced with that is given back.
class WaiterGuard {
 public:
  WaiterGuard(std::shared_ptr<PoolState> pool, std::shared_ptr<Waiter> w) : pool_(std::move(pool)), w_(std::move(w)) {}
  ~WaiterGuard() {
    if (!pool_) return;
    std::unique_ptr<Connection> returned;
    bool slot = false;
    {
      std::lock_guard lock(pool_->mu);
      if (!w_->granted) {
        pool_->waiters.remove(w_);
        return;
      }
      returned = std::move(w_->conn);
      slot = !returned;
    }
    if (returned) pool_->put_back(std::move(returned));
    else if (slot) pool_->release_slot();
  }
  // Takes what was granted: true, with the connection or an empty one (the
  // right to open a new one); false when nothing was granted.
  bool take(std::unique_ptr<Connection>& out) {
    std::lock_guard lock(pool_->mu);
    if (!w_->granted) return false;
    out = std::move(w_->conn);
    pool_.reset();
    return true;
  }

 private:
  std::shared_ptr<PoolState> pool_;
  std::shared_ptr<Waiter> w_;
};

asio::awaitable<void> wait_for_grant(std::shared_ptr<Waiter> w, std::chrono::milliseconds timeout) {
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  co_await (w->signal.async_receive(asio::as_tuple(asio::use_awaitable)) ||
            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
}

asio::awaitable<Result<std::unique_ptr<Connection>>> open_in_slot(std::shared_ptr<PoolState> pool) {
  SlotGuard slot(pool);
  auto conn = co_await Connection::open(pool->settings, pool->options.connect_timeout);
  if (conn) slot.keep();
  co_return conn;
}

}  // namespace

PooledConnection::PooledConnection(std::shared_ptr<PoolState> pool, std::unique_ptr<Connection> conn,
                                   asio::any_io_executor executor)
    : pool_(std::move(pool)), conn_(std::move(conn)), executor_(std::move(executor)) {}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    give_back();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    executor_ = std::move(other.executor_);
  }
  return *this;
}

PooledConnection::~PooledConnection() { give_back(); }

void PooledConnection::give_back() {
  if (pool_ && conn_) internal::settle(pool_, std::move(conn_), executor_);
  pool_.reset();
}

std::unique_ptr<Connection> PooledConnection::detach() {
  if (pool_ && conn_) pool_->release_slot();
  pool_.reset();
  return std::move(conn_);
}

Pool::Pool(ConnectionSettings settings, PoolOptions options)
    : state_(std::make_shared<PoolState>(std::move(settings), options)) {}

const ConnectionSettings& Pool::settings() const { return state_->settings; }
const PoolOptions& Pool::options() const { return state_->options; }

Pool::Stats Pool::stats() const {
  std::lock_guard lock(state_->mu);
  return {state_->open, state_->idle.size(), state_->waiters.size()};
}

asio::awaitable<Result<PooledConnection>> Pool::get() const {
  auto ex = co_await asio::this_coro::executor;
  auto state = state_;
  std::shared_ptr<Waiter> waiter;
  {
    std::unique_lock lock(state->mu);
    while (!state->idle.empty()) {
      auto conn = std::move(state->idle.front());
      state->idle.pop_front();
      if (!conn->is_closed()) co_return PooledConnection(state, std::move(conn), ex);
      --state->open;
    }
    if (state->open < state->options.max_connections) {
      ++state->open;
    } else {
      waiter = std::make_shared<Waiter>(ex);
      state->waiters.push_back(waiter);
    }
  }
  if (waiter) {
    WaiterGuard guard(state, waiter);
    co_await asio::co_spawn(asio::make_strand(ex), wait_for_grant(waiter, state->options.wait_timeout),
                            asio::use_awaitable);
    std::unique_ptr<Connection> granted;
    if (!guard.take(granted)) {
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none)
        co_return fail("waiting for a PostgreSQL connection was cancelled", ErrorKind::cancelled);
      co_return fail("no PostgreSQL connection became free within " +
                         std::to_string(state->options.wait_timeout.count()) + " ms",
                     ErrorKind::timed_out);
    }
    if (granted) co_return PooledConnection(state, std::move(granted), ex);
    // Granted the right to open a new connection in a freed slot.
  }
  auto conn = co_await open_in_slot(state);
  if (!conn) co_return fail(std::move(conn).error());
  co_return PooledConnection(state, std::move(*conn), ex);
}

}  // namespace ostrel::postgres
