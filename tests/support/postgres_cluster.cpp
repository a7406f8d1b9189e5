/*
 * Runs a throwaway PostgreSQL 15 server for tests, in a temporary directory with its own port. The
 * shared accessors create a cluster on first use: init() prepares the directory and data, adds
 * certificates for TLS and calls start(), after which a reaper shell is set watching. Command-line
 * tools go through run_tool(), while queries use libpq over the Unix socket. A normal exit stops
 * the servers through an atexit handler; the reaper covers the other endings.
 */
#include "support/postgres_cluster.hpp"

#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace ostrel::test {
namespace {

constexpr const char* kBinDir = "/usr/lib/postgresql/15/bin";

// A file that cannot be opened gives an empty string, so callers can add a log to an error message
// without checking that it exists.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string tail(const std::string& text, std::size_t n = 2000) {
  return text.size() > n ? text.substr(text.size() - n) : text;
}

// Binding to port 0 makes the kernel pick an unused port. It is free again once the socket closes,
// so another process may take it first; start() retries for that reason. A failure returns 0.
int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// Signal 0 only tests for existence, and EPERM means that the process exists but belongs to
// another user.
bool process_alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

std::vector<PostgresCluster*> g_clusters;

void stop_at_exit() {
  for (auto* c : g_clusters) {
    (void)c->stop();
    // The error_code overload keeps a failed removal from throwing inside an exit handler.
    std::error_code ec;
    std::filesystem::remove_all(c->socket_dir(), ec);
  }
}

void check_started(PostgresCluster* c, const Status& started) {
  if (!started) {
    std::fprintf(stderr, "cannot start the test PostgreSQL cluster: %s\n", started.error().to_string().c_str());
    std::abort();
  }
  // Registered once, with the first cluster. The list was constructed earlier, so the handler runs
  // before the list is destroyed.
  if (g_clusters.empty()) std::atexit(stop_at_exit);
  g_clusters.push_back(c);
}

}  // namespace

PostgresCluster& PostgresCluster::shared() {
  // The static makes creation happen once, even with several threads. The cluster is never
  // deleted, so the pointer kept for the exit handler stays valid.
  static PostgresCluster* cluster = [] {
    auto* c = new PostgresCluster();
    check_started(c, c->init(false));
    c->start_reaper();
    return c;
  }();
  return *cluster;
}

PostgresCluster& PostgresCluster::shared_tls() {
  static PostgresCluster* cluster = [] {
    auto* c = new PostgresCluster();
    check_started(c, c->init(true));
    c->start_reaper();
    return c;
  }();
  return *cluster;
}

PostgresCluster::~PostgresCluster() = default;

// A crashed test binary runs no exit handlers. A small shell watches a pipe
// whose only writer is this process; when the process ends in any way the
// pipe closes, and the shell stops the server by pid and removes the
// directory.
void PostgresCluster::start_reaper() {
  int fds[2];
  // Close-on-exec keeps the write end out of programs started later; a copy held by one of them
  // would keep the pipe open after this process ends.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  // The read returns at end of file. The loop then allows 300 rounds of 0.1 s, about 30 s, for the
  // SIGINT shutdown before SIGQUIT. After an orderly stop the pid file is gone and only the
  // directory removal is left.
  std::string script = "read _; p=$(head -1 '" + data_dir_ + "/postmaster.pid' 2>/dev/null); " +
                       "if [ -n \"$p\" ]; then kill -INT $p; n=0; " +
                       "while kill -0 $p 2>/dev/null && [ $n -lt 300 ]; do sleep 0.1; n=$((n+1)); done; " +
                       "kill -QUIT $p 2>/dev/null; fi; rm -rf '" + dir_ + "'";
  std::vector<std::string> argv = {"/bin/sh", "-c", script};
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate on descriptor 0 does not inherit close-on-exec, so the shell keeps the read end
  // as its standard input.
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so a Ctrl-C of the test run does not end it early.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  ::posix_spawn(&pid, "/bin/sh", &actions, &attr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[0]);
  reaper_pipe_ = fds[1];  // kept open, close-on-exec, for the life of the process
}

Status PostgresCluster::run_tool(const std::vector<std::string>& args) const {
  std::vector<std::string> argv;
  // PostgreSQL's server tools refuse to run as root, so a root test run switches to the postgres
  // user for each tool.
  if (::geteuid() == 0) argv = {"/usr/sbin/runuser", "-u", "postgres", "--"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);

  std::string log = dir_ + "/tool.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Truncated for each tool, so an error quotes only the output of the one that failed. Standard
  // output must be opened before it is duplicated onto standard error.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(Error::io("spawn " + argv[0], rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The message shows the raw wait status, not the exit code: an exit code of 1 appears as 256.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return fail(args[0] + " failed (status " + std::to_string(status) + "): " + tail(read_file(log)));
  return {};
}

Status PostgresCluster::make_certificates() {
  const std::string openssl = "/usr/bin/openssl";
  // Two separate authorities are made, but only ca signs the server certificate below.
  for (std::string ca : {"ca", "other-ca"}) {
    TRY(run_tool({openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                  "/CN=ostrel test " + ca, "-keyout", dir_ + "/" + ca + ".key", "-out", dir_ + "/" + ca + ".crt"}));
  }
  {
    // The block closes the stream, and so writes the file out, before openssl reads it.
    std::ofstream ext(dir_ + "/server.ext");
    ext << "subjectAltName=DNS:localhost\n";
  }
  TRY(run_tool({openssl, "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout",
                dir_ + "/server.key", "-out", dir_ + "/server.csr"}));
  TRY(run_tool({openssl, "x509", "-req", "-in", dir_ + "/server.csr", "-CA", dir_ + "/ca.crt", "-CAkey",
                dir_ + "/ca.key", "-CAcreateserial", "-days", "2", "-extfile", dir_ + "/server.ext", "-out",
                dir_ + "/server.crt"}));
  ::chmod((dir_ + "/server.key").c_str(), 0600);
  ca_file_ = dir_ + "/ca.crt";
  other_ca_file_ = dir_ + "/other-ca.crt";
  // Begins with a space because start() appends it directly to its option string; without TLS it
  // adds nothing.
  tls_options_ = " -c ssl=on -c ssl_cert_file=" + dir_ + "/server.crt -c ssl_key_file=" + dir_ + "/server.key";
  return {};
}

Status PostgresCluster::init(bool tls) {
  if (!std::filesystem::exists(std::string(kBinDir) + "/initdb"))
    return fail(std::string(kBinDir) + "/initdb is missing (install postgresql-15)");
  char tmpl[] = "/tmp/ostrel-pg-XXXXXX";
  if (!::mkdtemp(tmpl)) return fail(Error::io("create temporary directory", errno));
  dir_ = tmpl;
  data_dir_ = dir_ + "/data";
  if (::geteuid() == 0) {
    passwd* pw = ::getpwnam("postgres");
    if (!pw) return fail("the postgres user does not exist (install postgresql)");
    // Must come before initdb: run_tool() drops to the postgres user, who could not write into a
    // directory owned by root.
    if (::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) return fail(Error::io("chown " + dir_, errno));
  }
  ::chmod(dir_.c_str(), 0700);
  TRY(run_tool({std::string(kBinDir) + "/initdb", "-D", data_dir_, "-U", "postgres", "--auth=trust", "--no-sync",
                "-E", "UTF8", "--locale=C"}));
  if (tls) TRY(make_certificates());
  return start();
}

Status PostgresCluster::start() {
  std::string last_error;
  for (int attempt = 0; attempt < 5; ++attempt) {
    // A restart tries the previous port first, so URLs handed out earlier keep working. Only a
    // failed attempt moves on to a new port.
    if (port_ == 0 || attempt > 0) port_ = free_loopback_port();
    // The data is disposable, so durability is traded for speed. The -k option puts the socket
    // into the cluster's directory, where socket_conninfo() looks for it.
    std::string options = "-p " + std::to_string(port_) + " -k " + dir_ +
                          " -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off"
                          " -c full_page_writes=off -c max_connections=200" + tls_options_;
    auto started = run_tool({std::string(kBinDir) + "/pg_ctl", "-D", data_dir_, "-l", dir_ + "/server.log", "-w",
                             "-t", "60", "-o", options, "start"});
    if (started) {
      std::string pid_line = read_file(data_dir_ + "/postmaster.pid");
      // pg_ctl -w returns once the server is up, so the pid file is there. Its first line is the
      // pid, and atol stops at the line end.
      pid_ = static_cast<pid_t>(std::atol(pid_line.c_str()));
      if (pid_ <= 0) return fail("postmaster.pid has no pid");
      return {};
    }
    last_error = started.error().to_string() + "\n" + tail(read_file(dir_ + "/server.log"));
  }
  return fail("pg_ctl start failed: " + last_error);
}

Status PostgresCluster::stop() {
  if (!process_alive(pid_)) return {};
  ::kill(pid_, SIGINT);  // fast shutdown: ends sessions, checkpoints, exits
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The server was started by pg_ctl and is not a child of this process, so waitpid cannot be used
  // and its existence is polled.
  while (process_alive(pid_) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (process_alive(pid_)) {
    ::kill(pid_, SIGQUIT);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // The port is kept, so that a following start() can reuse it.
  pid_ = -1;
  return {};
}

std::string PostgresCluster::url(std::string_view database, std::string_view options) const {
  std::string u = "postgresql://postgres@127.0.0.1:" + std::to_string(port_) + "/" + std::string(database);
  if (!options.empty()) u += "?" + std::string(options);
  return u;
}

std::string PostgresCluster::socket_conninfo(std::string_view database) const {
  // libpq takes a host that begins with a slash as a socket directory, so this route needs neither
  // TCP nor TLS.
  return "host=" + dir_ + " port=" + std::to_string(port_) + " user=postgres dbname=" + std::string(database);
}

std::string PostgresCluster::create_database() {
  // The process id and a counter keep names apart: process 4242 gets t_4242_1, then t_4242_2.
  // CREATE DATABASE takes no parameters, and such a name needs no quoting.
  std::string name = "t_" + std::to_string(::getpid()) + "_" + std::to_string(++next_database_);
  if (auto created = query("postgres", "CREATE DATABASE " + name); !created) {
    std::fprintf(stderr, "cannot create test database: %s\n", created.error().to_string().c_str());
    std::abort();
  }
  return url(name);
}

Result<std::vector<std::vector<std::string>>> PostgresCluster::query(std::string_view database,
                                                                    const std::string& sql,
                                                                    const std::vector<std::string>& params) const {
  std::string conninfo = socket_conninfo(database);
  PGconn* conn = PQconnectdb(conninfo.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    // Copied first, because PQfinish frees the message. PQfinish is required even when the
    // connection failed.
    std::string message = PQerrorMessage(conn);
    PQfinish(conn);
    return fail("connect to test cluster: " + message);
  }
  std::vector<const char*> values;
  for (const auto& p : params) values.push_back(p.c_str());
  PGresult* res = PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr,
                               values.empty() ? nullptr : values.data(), nullptr, nullptr, 0);
  auto status = PQresultStatus(res);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    std::string message = PQresultErrorMessage(res);
    PQclear(res);
    PQfinish(conn);
    while (!message.empty() && message.back() == '\n') message.pop_back();
    return fail(message);
  }
  std::vector<std::vector<std::string>> rows;
  for (int r = 0; r < PQntuples(res); ++r) {
    std::vector<std::string> row;
    // Values arrive as text, and SQL NULL becomes an empty string. A statement that returns no
    // rows gives an empty result.
    for (int c = 0; c < PQnfields(res); ++c) row.emplace_back(PQgetvalue(res, r, c));
    rows.push_back(std::move(row));
  }
  PQclear(res);
  PQfinish(conn);
  return rows;
}

Result<int> PostgresCluster::terminate_backends_of(const std::string& like_pattern) const {
  // Counts only the sessions that were actually signalled and leaves out the one asking. The
  // aggregate yields exactly one row even when nothing matches, so the at() calls below find a
  // value.
  auto rows = TRY(query("postgres",
                        "SELECT count(*) FILTER (WHERE pg_terminate_backend(pid)) FROM pg_stat_activity "
                        "WHERE pid <> pg_backend_pid() AND query LIKE $1",
                        {like_pattern}));
  return std::atoi(rows.at(0).at(0).c_str());
}

}  // namespace ostrel::test
