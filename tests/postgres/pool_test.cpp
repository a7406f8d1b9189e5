#include "postgres/pool.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "postgres/async_test.hpp"
#include "postgres/database.hpp"
#include "postgres/test_db.hpp"

namespace ostrel::postgres {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using test::database_of;
using test::eventually;
using test::PostgresCluster;
using test::run;
using test::scalar;

// A migrated database and a handle on it with the given pool options.
struct Migrated {
  explicit Migrated(PoolOptions options = {}) {
    url = PostgresCluster::shared().create_database();
    database = database_of(url);
    DatabaseOptions o;
    o.pool = options;
    db.emplace(PostgresDatabase::lazy(url, o).value());
    auto migrated = run(db->execute("CREATE TABLE items (id int PRIMARY KEY, note text)"));
    EXPECT_TRUE(migrated) << migrated.error().to_string();
    EXPECT_TRUE(run(db->execute("INSERT INTO items VALUES (1, 'a'), (2, 'b')")));
  }
  std::string url, database;
  std::optional<PostgresDatabase> db;
};

// A listening TCP socket on a free loopback port.
int listen_on_loopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 16);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// A loopback port that accepts TCP connections and never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = listen_on_loopback(&port_);
  }
  ~SilentServer() { ::close(fd_); }
  std::string url() const { return "postgresql://postgres@127.0.0.1:" + std::to_string(port_) + "/x?sslmode=disable"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback server that speaks just enough of the wire protocol to let a
// client connect: every session is accepted as is and numbered 1, 2, ...
// (the backend process ID it reports). `end_session` sends a session the
// report a terminated backend sends, and keeps its socket open, as a
// backend does for a moment while it exits.
class StartupOnlyServer {
 public:
  StartupOnlyServer() {
    fd_ = listen_on_loopback(&port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~StartupOnlyServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (int fd : sessions_) ::close(fd);
  }
  std::string url() const { return "postgresql://postgres@127.0.0.1:" + std::to_string(port_) + "/x?sslmode=disable"; }

  // Blocks until session `n` (1-based) has been answered, then sends it a
  // FATAL report. On loopback the bytes are in the client's receive queue
  // once the write returns.
  void end_session(std::size_t n) {
    int fd;
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return sessions_.size() >= n; });
      fd = sessions_[n - 1];
    }
    std::string fields;
    for (auto [code, text] : {std::pair{'S', "FATAL"}, {'V', "FATAL"}, {'C', "57P01"},
                              {'M', "terminating connection due to administrator command"}}) {
      fields += code;
      fields += text;
      fields += '\0';
    }
    fields += '\0';
    send_all(fd, message('E', fields));
  }

 private:
  static std::string int32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  }
  static std::string message(char type, const std::string& body) {
    return std::string(1, type) + int32(static_cast<std::uint32_t>(body.size() + 4)) + body;
  }
  static bool read_exactly(int fd, char* out, std::size_t n) {
    while (n > 0) {
      ssize_t got = ::recv(fd, out, n, 0);
      if (got <= 0) return false;
      out += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  static void send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  void serve() {
    for (;;) {
      int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      // The startup message: its length, then the rest; its content is not
      // looked at.
      char head[4];
      if (!read_exactly(fd, head, 4)) {
        ::close(fd);
        continue;
      }
      std::uint32_t length = (std::uint32_t(std::uint8_t(head[0])) << 24) | (std::uint32_t(std::uint8_t(head[1])) << 16) |
                             (std::uint32_t(std::uint8_t(head[2])) << 8) | std::uint32_t(std::uint8_t(head[3]));
      std::string rest(length >= 4 ? length - 4 : 0, '\0');
      if (!read_exactly(fd, rest.data(), rest.size())) {
        ::close(fd);
        continue;
      }
      std::lock_guard lock(mu_);
      const auto pid = static_cast<std::uint32_t>(sessions_.size() + 1);
      send_all(fd, message('R', int32(0)) + message('K', int32(pid) + int32(0)) + message('Z', "I"));
      sessions_.push_back(fd);
      changed_.notify_all();
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<int> sessions_;
  std::thread thread_;
};

// Holds `n` connections from `client`, then asks for one more.
boost::asio::awaitable<Result<PooledConnection>> one_more_than(PostgresDatabase db, int n) {
  std::vector<PooledConnection> held;
  for (int i = 0; i < n; ++i) {
    auto c = co_await db.client();
    if (!c) co_return fail(std::move(c).error().context("holding connection " + std::to_string(i)));
    held.push_back(std::move(*c));
  }
  co_return co_await db.client();
}

TEST(PostgresPool, NinthCallerWaitsAndFailsWhenNoConnectionComesBack) {
  PoolOptions options;
  options.wait_timeout = 200ms;  // the real wait is 5 s
  Migrated m(options);
  auto ninth = run(one_more_than(*m.db, 8));
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error().to_string(),
            "acquire PostgreSQL connection: no PostgreSQL connection became free within 200 ms");
  EXPECT_TRUE(ninth.error().is(ErrorKind::timed_out));
  // All eight came back and can be lent again.
  auto pool = run(m.db->pool()).value();
  EXPECT_EQ(pool.stats().open, 8u);
  EXPECT_EQ(pool.stats().idle, 8u);
  EXPECT_EQ(pool.stats().waiting, 0u);
  EXPECT_TRUE(run(one_more_than(*m.db, 7)));
}

// Takes every connection, then starts a waiter and returns one connection.
boost::asio::awaitable<Result<int>> waiter_gets_returned_connection(PostgresDatabase db) {
  std::vector<PooledConnection> held;
  for (int i = 0; i < 2; ++i) {
    auto c = co_await db.client();
    if (!c) co_return fail(std::move(c).error());
    held.push_back(std::move(*c));
  }
  int first_pid = held.front()->backend_pid();
  auto pool = co_await db.pool();
  if (!pool) co_return fail(std::move(pool).error());
  // Gives a connection back once the waiter is queued (the pool counts it).
  auto give_back_to_waiter = [](std::vector<PooledConnection>* held, Pool pool) -> boost::asio::awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    while (pool.stats().waiting == 0) co_await boost::asio::post(executor, boost::asio::use_awaitable);
    held->erase(held->begin());
  };
  auto waited = co_await (db.client() && give_back_to_waiter(&held, *pool));
  if (!waited) co_return fail(std::move(waited).error());
  co_return (*waited)->backend_pid() == first_pid ? 1 : 0;
}

TEST(PostgresPool, ReturnedConnectionGoesToTheWaiter) {
  PoolOptions options;
  options.max_connections = 2;
  options.wait_timeout = 5000ms;
  Migrated m(options);
  auto same = run(waiter_gets_returned_connection(*m.db));
  ASSERT_TRUE(same) << same.error().to_string();
  EXPECT_EQ(*same, 1);
}

boost::asio::awaitable<Result<std::vector<int>>> pids_in_reuse_order(PostgresDatabase db) {
  std::vector<int> pids;
  {
    auto a = co_await db.client();
    auto b = co_await db.client();
    auto c = co_await db.client();
    if (!a || !b || !c) co_return fail("could not take three connections");
    pids = {(*b)->backend_pid(), (*a)->backend_pid(), (*c)->backend_pid()};
    // Returned in the order b, a, c.
    { auto drop = std::move(*b); }
    { auto drop = std::move(*a); }
  }
  std::vector<int> reused;
  std::vector<PooledConnection> held;
  for (int i = 0; i < 3; ++i) {
    auto c = co_await db.client();
    if (!c) co_return fail(std::move(c).error());
    reused.push_back((*c)->backend_pid());
    held.push_back(std::move(*c));
  }
  co_return reused == pids ? std::vector<int>{} : reused;
}

TEST(PostgresPool, IdleLongestIsReusedFirst) {
  Migrated m;
  auto mismatch = run(pids_in_reuse_order(*m.db));
  ASSERT_TRUE(mismatch) << mismatch.error().to_string();
  EXPECT_TRUE(mismatch->empty());
}

TEST(PostgresPool, OpeningAConnectionHasADeadline) {
  SilentServer silent;
  DatabaseOptions options;
  options.pool.connect_timeout = 150ms;  // the real limit is 5 s
  auto db = PostgresDatabase::lazy(silent.url(), options).value();
  auto r = run(db.execute("SELECT 1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "connect to PostgreSQL: opening a PostgreSQL connection timed out after 150 ms");
  EXPECT_TRUE(r.error().is(ErrorKind::timed_out));

  // The slot of the failed connection is free again.
  auto pool = Pool(ConnectionSettings::parse(silent.url()).value(), options.pool);
  auto again = run(pool.get());
  ASSERT_FALSE(again);
  EXPECT_EQ(pool.stats().open, 0u);
}

boost::asio::awaitable<Status> leave_transaction_open(PostgresDatabase db, bool fail_inside) {
  CO_TRY(auto c, co_await db.client());
  CO_TRY_VOID(co_await c->batch("BEGIN"));
  CO_TRY(auto locked, co_await c->query("SELECT id FROM items WHERE id = 1 FOR UPDATE", {}));
  if (fail_inside) (void)co_await c->execute("SELECT 1 / 0", {});
  co_return Status{};  // dropped without COMMIT or ROLLBACK
}

TEST(PostgresPool, TransactionLeftOpenIsRolledBackOnReturn) {
  PoolOptions options;
  options.max_connections = 1;  // the next caller gets the same connection
  Migrated m(options);
  for (bool fail_inside : {false, true}) {
    SCOPED_TRACE(fail_inside ? "failed transaction" : "open transaction");
    ASSERT_TRUE(run(leave_transaction_open(*m.db, fail_inside)));
    auto c = run(m.db->client());
    ASSERT_TRUE(c) << c.error().to_string();
    EXPECT_EQ((*c)->transaction_state(), TransactionState::idle);
    auto r = run((*c)->execute("UPDATE items SET note = 'x' WHERE id = 1", {}));
    EXPECT_TRUE(r) << r.error().to_string();
    // No row lock is left: another session takes it without waiting.
    EXPECT_EQ(scalar(m.database, "SELECT id FROM items WHERE id = 1 FOR UPDATE NOWAIT"), "1");
  }
}

// Completes once the server runs the statement of session `pid` (polling
// every 10 ms, within the caller's own limit).
boost::asio::awaitable<void> until_running(std::string database, int pid, std::string statement) {
  const std::string sql = "SELECT count(*) FROM pg_stat_activity WHERE pid = $1 AND state = 'active' AND query = $2";
  while (scalar(database, sql, {std::to_string(pid), statement}) != "1") co_await test::sleep_for(10ms);
}

// Starts a statement that holds a row lock for a minute and abandons it
// while the server runs it.
boost::asio::awaitable<Result<int>> abandon_long_statement(PostgresDatabase db, std::string database) {
  CO_TRY(auto c, co_await db.client());
  int pid = c->backend_pid();
  const std::string statement = "SELECT pg_sleep(60) FROM items WHERE id = 1 FOR UPDATE";
  auto first = co_await (c->execute(statement, {}) || until_running(database, pid, statement));
  if (first.index() == 0) co_return fail("the statement was not abandoned");
  co_return pid;
}

TEST(PostgresPool, CancelledCallerLeavesNoLockAndNoTransaction) {
  PoolOptions options;
  options.max_connections = 1;
  Migrated m(options);
  auto pid = run(abandon_long_statement(*m.db, m.database));
  ASSERT_TRUE(pid) << pid.error().to_string();
  // The connection with the command in flight was closed, and the server
  // cancelled the command: its session, transaction and lock are gone.
  EXPECT_TRUE(eventually([&] {
    return scalar(m.database, "SELECT count(*) FROM pg_stat_activity WHERE pid = $1", {std::to_string(*pid)}) == "0";
  }));
  EXPECT_EQ(scalar(m.database, "SELECT id FROM items WHERE id = 1 FOR UPDATE NOWAIT"), "1");
  auto c = run(m.db->client());
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_NE((*c)->backend_pid(), *pid);
  EXPECT_EQ(run(m.db->pool()).value().stats().open, 1u);
}

TEST(PostgresPool, ClosedConnectionIsDroppedWhenTakenAgain) {
  PoolOptions options;
  options.max_connections = 1;
  Migrated m(options);
  int pid = run(m.db->client()).value()->backend_pid();
  auto terminated = scalar(m.database, "SELECT pg_terminate_backend($1)", {std::to_string(pid)});
  ASSERT_EQ(terminated, "t");
  ASSERT_TRUE(eventually([&] {
    return scalar(m.database, "SELECT count(*) FROM pg_stat_activity WHERE pid = $1", {std::to_string(pid)}) == "0";
  }));
  auto row = run(m.db->query_opt("SELECT pg_backend_pid()"));
  ASSERT_TRUE(row && *row) << (row ? "no row" : row.error().to_string());
  EXPECT_NE((*row)->int64(0).value(), pid);
}

// The server has reported the session's end, but its socket is still open:
// the idle connection must not be handed out again.
TEST(PostgresPool, IdleConnectionWhoseSessionEndedIsNotHandedOut) {
  StartupOnlyServer server;
  PoolOptions options;
  options.max_connections = 1;
  auto pool = Pool(ConnectionSettings::parse(server.url()).value(), options);
  {
    auto first = run(pool.get());
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ((*first)->backend_pid(), 1);
  }
  server.end_session(1);
  auto again = run(pool.get());
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ((*again)->backend_pid(), 2);
}

}  // namespace
}  // namespace ostrel::postgres

namespace ostrel::postgres {
namespace {

boost::asio::awaitable<void> count_up(PostgresDatabase db, int rounds, std::atomic<int>* ok,
                                      std::atomic<std::size_t>* most_open) {
  for (int i = 0; i < rounds; ++i) {
    if (i % 2 == 0) {
      if (co_await db.execute("UPDATE items SET note = (note::int + 1)::text WHERE id = 1")) ++*ok;
      continue;
    }
    auto c = co_await db.client();
    if (!c) continue;
    auto pool = co_await db.pool();
    std::size_t open = pool->stats().open, seen = most_open->load();
    while (open > seen && !most_open->compare_exchange_weak(seen, open)) {
    }
    if (!co_await (*c)->batch("BEGIN")) continue;
    auto updated = co_await (*c)->execute("UPDATE items SET note = (note::int + 1)::text WHERE id = 1", {});
    if (updated && co_await (*c)->batch("COMMIT")) ++*ok;
  }
}

TEST(PostgresPool, ManyCallersOnManyThreadsShareFewConnections) {
  Migrated m;
  ASSERT_TRUE(run(m.db->execute("UPDATE items SET note = '0' WHERE id = 1")));
  DatabaseOptions options;
  options.pool.max_connections = 3;
  options.pool.wait_timeout = 30000ms;
  boost::asio::io_context io;
  std::atomic<int> ok{0};
  std::atomic<std::size_t> most_open{0};
  {
    auto db = PostgresDatabase::lazy(m.url, options).value();
    for (int i = 0; i < 40; ++i) boost::asio::co_spawn(io, count_up(db, 6, &ok, &most_open), boost::asio::detached);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&io] { io.run(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 240);
    EXPECT_LE(most_open.load(), 3u);
  }
  EXPECT_EQ(scalar(m.database, "SELECT note FROM items WHERE id = 1"), "240");
}

}  // namespace
}  // namespace ostrel::postgres
