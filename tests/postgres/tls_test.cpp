// Transport choice against a server that speaks TLS: certificate chain and
// host name are verified whenever TLS is used, and "prefer" never falls back
// to a plain connection after a failed handshake.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdlib>

#include "postgres/async_test.hpp"
#include "postgres/database.hpp"
#include "postgres/notifications/change_feed.hpp"
#include "postgres/test_db.hpp"
#include "support/scoped_env.hpp"

namespace ostrel::postgres {
namespace {

using test::database_of;
using test::PostgresCluster;
using test::run;

// Trusts the given CA file as the system trust store for the test's span.
testing::ScopedEnv trust_store(const std::string& file) { return testing::ScopedEnv("SSL_CERT_FILE", file); }

// Each test gets a fresh database on one shared server. Just the name is kept from the URL that
// the cluster returns, because the tests rebuild the URL with their own host and TLS mode.
class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override { database_ = database_of(tls().create_database()); }
  static PostgresCluster& tls() { return PostgresCluster::shared_tls(); }

  std::string url(const std::string& host, const std::string& options) const {
    std::string u = "postgresql://postgres@" + host + ":" + std::to_string(tls().port()) + "/" + database_;
    // Empty options add no "?", so the "" cases below try the mode that applies when the URL names
    // none.
    return options.empty() ? u : u + "?" + options;
  }

  // Connects and reports whether the session uses TLS ("t"/"f"), or the error.
  std::string session_tls(const std::string& url) {
    // A connection failure shows up in the result of the query, not in this call, which is why the
    // error is turned into text further down.
    auto db = PostgresDatabase::lazy(url).value();
    // pg_stat_ssl has one row per backend; the filter picks the backend that runs this very query.
    auto row = run(db.query_opt("SELECT CASE WHEN ssl THEN $$t$$ ELSE $$f$$ END FROM pg_stat_ssl WHERE pid = pg_backend_pid()"));
    if (!row) return row.error().to_string();
    return *row ? (*row)->text(0).value() : "no row";
  }

  std::string database_;
};

TEST_F(TlsTest, TrustedServerIsReachedOverTls) {
  const auto trust = trust_store(tls().ca_file());
  struct Case {
    const char* options;
    const char* expected;
  };
  const Case cases[] = {{"", "t"}, {"sslmode=prefer", "t"}, {"sslmode=require", "t"}, {"sslmode=disable", "f"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    EXPECT_EQ(session_tls(url("localhost", c.options)), c.expected);
  }
}

TEST_F(TlsTest, UntrustedCertificateFailsInEveryTlsMode) {
  const auto trust = trust_store(tls().other_ca_file());
  // A fall back to a plain connection would give "f" here and so fail both checks.
  for (const char* options : {"", "sslmode=require"}) {
    SCOPED_TRACE(options);
    auto outcome = session_tls(url("localhost", options));
    EXPECT_TRUE(outcome.starts_with("connect to PostgreSQL: ")) << outcome;
    EXPECT_NE(outcome.find("certificate verify failed"), std::string::npos) << outcome;
  }
  // Without TLS no certificate is checked, so the same trust store does not stop the connection.
  EXPECT_EQ(session_tls(url("localhost", "sslmode=disable")), "f");
}

TEST_F(TlsTest, HostNameIsVerified) {
  // The right CA is trusted, so the chain verifies and the host name is what is left to fail.
  const auto trust = trust_store(tls().ca_file());
  // The certificate names "localhost", not the address.
  for (const char* options : {"", "sslmode=require"}) {
    SCOPED_TRACE(options);
    auto outcome = session_tls(url("127.0.0.1", options));
    EXPECT_TRUE(outcome.starts_with("connect to PostgreSQL: ")) << outcome;
    EXPECT_NE(outcome.find("does not match host name"), std::string::npos) << outcome;
  }
}

boost::asio::awaitable<int> changes_seen(ChangeReceiver r, ChangeFeed from, int notifications) {
  using namespace boost::asio::experimental::awaitable_operators;
  int seen = 0;
  for (int i = 0; i < notifications; ++i) {
    co_await from.notify();
    // The || finishes with the first of the two and cancels the other: index 0 is the change,
    // index 1 the timeout, which leaves `seen` short. Waiting in each round before the next notify
    // keeps two notifications from merging into one wake-up.
    auto first = co_await (r.changed() || test::sleep_for(std::chrono::milliseconds(10000)));
    if (first.index() == 0) ++seen;
  }
  co_return seen;
}

TEST_F(TlsTest, ChangeFeedListensOverTls) {
  const auto trust = trust_store(tls().ca_file());
  auto u = url("localhost", "sslmode=require");
  auto db = PostgresDatabase::lazy(u).value();
  async::CancellationToken cancel;
  auto a = run(ChangeFeed::postgres(db, u, cancel));
  auto b = run(ChangeFeed::postgres(db, u, cancel));
  ASSERT_TRUE(a && b);
  // `a` notifies while the receiver belongs to `b`, so each change has to travel from one feed to
  // the other.
  EXPECT_EQ(run(changes_seen(b->subscribe(), *a, 5)), 5);
  // The token is cancelled before the waits, which are for the listeners' end.
  cancel.cancel();
  test::run_void(a->listener_ended());
  test::run_void(b->listener_ended());
}

}  // namespace
}  // namespace ostrel::postgres
