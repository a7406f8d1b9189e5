/*
 * Gates every database operation behind a single successful migration run per handle and its
 * copies. execute and query_opt go through client, client goes through pool, and pool either
 * returns at once, queues behind a running attempt, or runs migrate itself. The state behind this
 * lives in Shared, whose mutex covers the flags and the waiter list and is never held across a
 * co_await. An attempt that ends wakes every queued caller, and each of them then checks the state
 * afresh.
 */
#include "postgres/database.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <list>
#include <mutex>

#include "core/log.hpp"

namespace asio = boost::asio;

namespace ostrel::postgres {

namespace {
constexpr std::string_view kLogTarget = "ostrel::postgres";
// A session-level lock: PostgreSQL holds it until it is unlocked or the session ends, not until a
// transaction ends.
constexpr const char* kMigrationLock = "SELECT pg_advisory_lock(hashtext('ostrel'), hashtext('schema-migrations'))";
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
}  // namespace

// The pool and the migration list are const and read without the mutex; the two flags and waiters
// change only under mu.
struct PostgresDatabase::Shared {
  Shared(Pool p, std::vector<Migration> m) : pool(std::move(p)), migrations(std::move(m)) {}
  const Pool pool;
  const std::vector<Migration> migrations;

  std::mutex mu;
  bool migrated = false;  // guarded by mu
  bool running = false;   // an attempt holds the initialisation slot
  std::list<std::shared_ptr<Signal>> waiters;
};

namespace {

// Frees the initialisation slot when an attempt ends in any way (success,
// failure, cancellation) and wakes the callers waiting for it.
class SlotRelease {
 public:
  explicit SlotRelease(PostgresDatabase::Shared& s) : s_(s) {}
  ~SlotRelease() {
    // The list is emptied under the mutex but signalled after it is released, so a woken caller
    // doesn't run into a lock still held here.
    std::list<std::shared_ptr<Signal>> waiters;
    {
      std::lock_guard lock(s_.mu);
      s_.running = false;
      waiters.swap(s_.waiters);
    }
    for (auto& w : waiters) w->try_send(boost::system::error_code{});
  }

 private:
  PostgresDatabase::Shared& s_;
};

asio::awaitable<Status> migrate(std::shared_ptr<PostgresDatabase::Shared> s) {
  std::unique_ptr<Connection> conn;
  {
    auto taken = co_await s->pool.get();
    if (!taken) co_return fail(std::move(taken).error().context("connect to PostgreSQL"));
    // The migration connection never counts against the pool; dropping it
    // closes it and so releases the advisory lock.
    conn = taken->detach();
  }
  auto locked = co_await conn->query(kMigrationLock, {});
  // A wrong row count is turned into an error here so that it leaves through the same return as a
  // failed query.
  if (locked && locked->size() != 1) locked = fail("query returned an unexpected number of rows");
  if (!locked) co_return fail(std::move(locked).error().context("lock ostrel PostgreSQL migrations"));
  // This must run on the connection that took the lock, since the lock belongs to that session.
  auto report = co_await run_migrations(*conn, s->migrations);
  if (!report) co_return fail(std::move(report).error().context("run ostrel PostgreSQL migrations"));
  if (!report->applied.empty())
    log::info(kLogTarget, "applied PostgreSQL migrations",
              {{"count", report->applied.size()}, {"latest", report->applied.back()}});
  co_return Status{};
}

}  // namespace

Result<PostgresDatabase> PostgresDatabase::lazy(std::string_view url, DatabaseOptions options) {
  auto settings = ConnectionSettings::parse(url);
  if (!settings) return fail(std::move(settings).error().context("parse PostgreSQL connection URL"));
  // The trust store is loaded only to check that it can be; the result is dropped, and a failure
  // surfaces here rather than at the first connect.
  if (settings->tls() != TlsMode::disable) {
    auto trust = system_trust_store();
    if (!trust) return fail(std::move(trust).error().context("build PostgreSQL TLS connector"));
  }
  return PostgresDatabase(
      std::make_shared<Shared>(Pool(std::move(*settings), options.pool), std::move(options.migrations)));
}

const ConnectionSettings& PostgresDatabase::settings() const { return shared_->pool.settings(); }

bool PostgresDatabase::migrated() const {
  std::lock_guard lock(shared_->mu);
  return shared_->migrated;
}

std::size_t PostgresDatabase::initialisation_waiters() const {
  std::lock_guard lock(shared_->mu);
  return shared_->waiters.size();
}

asio::awaitable<Result<Pool>> PostgresDatabase::pool() const {
  // This copy keeps the state alive while the coroutine is suspended, even if the handle is
  // destroyed meanwhile.
  auto s = shared_;
  auto ex = co_await asio::this_coro::executor;
  while (true) {
    std::shared_ptr<Signal> signal;
    {
      std::lock_guard lock(s->mu);
      if (s->migrated) co_return s->pool;
      if (s->running) {
        // Capacity 1 stores a signal sent after the mutex is released but before async_receive
        // starts, so that wake-up isn't lost.
        signal = std::make_shared<Signal>(ex, 1);
        s->waiters.push_back(signal);
      } else {
        s->running = true;
      }
    }
    if (signal) {
      auto [ec] = co_await signal->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        std::lock_guard lock(s->mu);
        // If the finishing attempt has already taken the list, this removes nothing.
        s->waiters.remove(signal);
        co_return fail("waiting for PostgreSQL migrations was cancelled", ErrorKind::cancelled);
      }
      // Being woken doesn't mean success. If A fails while B and C wait, the first to get the
      // mutex becomes the next runner and the other queues again.
      continue;
    }
    SlotRelease release(*s);
    CO_TRY_VOID(co_await migrate(s));
    // Declared after release, so the mutex is unlocked before release's destructor locks it again.
    // The flag is set before the waiters wake, so they find migrated true.
    std::lock_guard lock(s->mu);
    s->migrated = true;
    co_return s->pool;
  }
}

asio::awaitable<Result<PooledConnection>> PostgresDatabase::client() const {
  CO_TRY(auto pool, co_await this->pool());
  auto conn = co_await pool.get();
  if (!conn) co_return fail(std::move(conn).error().context("acquire PostgreSQL connection"));
  co_return std::move(*conn);
}

asio::awaitable<Result<std::uint64_t>> PostgresDatabase::execute(std::string sql, Params params) const {
  // conn stays in this coroutine's frame until the statement has finished, and only then goes back
  // to the pool.
  CO_TRY(auto conn, co_await client());
  co_return co_await conn->execute(std::move(sql), std::move(params));
}

asio::awaitable<Result<std::optional<Row>>> PostgresDatabase::query_opt(std::string sql, Params params) const {
  CO_TRY(auto conn, co_await client());
  co_return co_await conn->query_opt(std::move(sql), std::move(params));
}

}  // namespace ostrel::postgres

