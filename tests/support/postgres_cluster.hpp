// A private PostgreSQL 15 cluster for tests.
//
// The first call of `PostgresCluster::shared()` in a test binary creates a
// temporary directory owned by the `postgres` user, runs initdb and pg_ctl
// from /usr/lib/postgresql/15/bin in it (through `runuser -u postgres --`
// when the test runs as root), and starts the server on a free loopback port
// and a Unix socket in that directory, with trust authentication and fsync
// off. The server is stopped by its pid and the directory removed when the
// binary exits, or, when the binary crashed, by a watcher process. Each test takes a database of its own from
// `create_database()`.
//
//   auto& pg = ostrel::test::PostgresCluster::shared();
//   std::string url = pg.create_database();  // postgresql://postgres@127.0.0.1:PORT/t_3?sslmode=disable
//   pg.terminate_backends_of("LISTEN%");     // pg_terminate_backend on matching queries
//
// Not thread-safe: call from the test's main thread.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "core/error.hpp"

namespace ostrel::test {

class PostgresCluster {
 public:
  // The cluster of this process, started on first use. A start-up failure
  // aborts the binary with the reason (initdb or server log included).
  static PostgresCluster& shared();
  // A second cluster of this process that also speaks TLS, with a server
  // certificate for "localhost" (DNS name only) issued by a test CA. Point
  // SSL_CERT_FILE at ca_file() to trust it.
  static PostgresCluster& shared_tls();
  const std::string& ca_file() const { return ca_file_; }
  // A CA that did not issue the server certificate.
  const std::string& other_ca_file() const { return other_ca_file_; }

  // Creates a fresh, empty database and returns its URL (TCP, sslmode=disable).
  std::string create_database();
  // The URL of a database with the given query options.
  std::string url(std::string_view database, std::string_view options = "sslmode=disable") const;
  // The key-value connection string over the Unix socket.
  std::string socket_conninfo(std::string_view database) const;

  int port() const { return port_; }
  const std::string& socket_dir() const { return dir_; }
  pid_t server_pid() const { return pid_; }

  // Runs one statement on the given database with bound text parameters
  // (blocking libpq, outside any pool); returns its rows as text ("" for NULL).
  Result<std::vector<std::vector<std::string>>> query(std::string_view database, const std::string& sql,
                                                      const std::vector<std::string>& params = {}) const;
  // Terminates every backend (other than the caller's) whose current or last
  // query matches the LIKE pattern; returns how many were terminated.
  Result<int> terminate_backends_of(const std::string& like_pattern) const;

  // Stops the server (fast shutdown by pid) and starts it again on the same
  // port, for tests of an unreachable database.
  Status stop();
  Status start();

  ~PostgresCluster();
  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;

 private:
  PostgresCluster() = default;
  Status init(bool tls);
  Status make_certificates();
  Status run_tool(const std::vector<std::string>& args) const;
  void start_reaper();

  std::string dir_;
  std::string data_dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  int next_database_ = 0;
  int reaper_pipe_ = -1;
  std::string ca_file_, other_ca_file_;
  std::string tls_options_;
};

}  // namespace ostrel::test
