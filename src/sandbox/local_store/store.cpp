/*
 * Keeps the host rows of one SQLite file behind a shared handle and moves them through their
 * states with prepared SQL. Opening reads what an earlier run left, rebuilds the tables and
 * prepares the statements, in that order, because each step depends on the one before. After that
 * a public call packs its arguments into a lambda, which runs on the blocking pool with the mutex
 * held and calls a StoreState method or a row lookup. The connection and its statements are shared
 * by all copies of a handle, so they are used only under that lock. Status conditions in the SQL,
 * together with the order of deletes and updates inside a transaction, decide which rows move.
 */
#include "sandbox/local_store/store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <utility>

#include "async/runtime.hpp"
#include "sys/sqlite.hpp"
#include "sys/uuid.hpp"

namespace ostrel::sandbox::local_store {

namespace {

// How long SQLite waits on a lock held by another connection to the file before a statement fails
// as busy. Calls through one handle and its copies do not compete this way, since the mutex
// already serializes them.
constexpr auto kBusyTimeout = std::chrono::milliseconds(5000);

// The hosts table is dropped and created again, so a file of an older layout gets the current
// columns. The other two tables are kept if present and only emptied. Because the old host rows
// are lost here, they must be read first, in the same transaction. The final insert gives runtime
// the single row that reserve requires.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS runtime (
  stopping INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS deployments (
  config TEXT PRIMARY KEY,
  retiring INTEGER NOT NULL DEFAULT 0
);
DROP TABLE IF EXISTS hosts;
CREATE TABLE hosts (
  token TEXT PRIMARY KEY,
  host_id TEXT NOT NULL UNIQUE,
  session_id TEXT NOT NULL DEFAULT '',
  config TEXT NOT NULL,
  region TEXT NOT NULL,
  actor TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('starting', 'ready', 'retiring', 'failed')),
  lease TEXT,
  epoch TEXT NOT NULL DEFAULT '0',
  error TEXT,
  process TEXT,
  directory TEXT,
  UNIQUE (config, region, actor)
);
DELETE FROM deployments;
DELETE FROM runtime;
INSERT INTO runtime (stopping) VALUES (0);
)sql";

// The columns a host row of an earlier run must have for its host to be
// ended and its activation released (a file of an older layout has none).
constexpr std::string_view kLeftColumns[] = {"actor", "host_id", "session_id", "status", "process", "directory"};

// The host row's columns in the order a LocalHostState is decoded from.
#define OSTREL_HOST_COLUMNS "SELECT actor, region, status, lease, epoch, error FROM hosts "

// Every statement the store runs, prepared once at open. A column name is
// never put together at run time: each lookup has its own statement.
struct Statements {
  sys::SqliteStatement stop_runtime;
  sys::SqliteStatement stop_delete_failed;
  sys::SqliteStatement stop_retire_all;
  sys::SqliteStatement stopping;
  sys::SqliteStatement add_deployment;
  sys::SqliteStatement deployment_retiring;
  sys::SqliteStatement delete_failed_key;
  sys::SqliteStatement insert_host;
  sys::SqliteStatement token_for;
  sys::SqliteStatement host_by_token;
  sys::SqliteStatement host_by_id;
  sys::SqliteStatement mark_ready;
  sys::SqliteStatement finish_delete_retiring;
  sys::SqliteStatement finish_fail;
  sys::SqliteStatement retire_host;
  sys::SqliteStatement retire_config;
  sys::SqliteStatement delete_failed_config;
  sys::SqliteStatement retire_config_rows;
  sys::SqliteStatement record_process;

  static Result<Statements> prepare(sys::SqliteConnection& db) {
    // The initializers fill the fields by position, and every field has the same type, so a
    // swapped pair would compile and run the wrong SQL. A new statement must go at the same place
    // in both lists. The tables must already exist, because SQLite resolves table and column names
    // when it prepares.
    return Statements{
        TRY(db.prepare("UPDATE runtime SET stopping = 1")),
        TRY(db.prepare("DELETE FROM hosts WHERE status = 'failed'")),
        TRY(db.prepare("UPDATE hosts SET status = 'retiring'")),
        TRY(db.prepare("SELECT stopping FROM runtime")),
        TRY(db.prepare("INSERT INTO deployments (config, retiring) VALUES (?1, 0) ON CONFLICT (config) DO NOTHING")),
        TRY(db.prepare("SELECT retiring FROM deployments WHERE config = ?1")),
        TRY(db.prepare(
            "DELETE FROM hosts WHERE config = ?1 AND region = ?2 AND actor = ?3 AND status = 'failed'")),
        TRY(db.prepare("INSERT INTO hosts (token, host_id, config, region, actor, status, session_id) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, 'starting', ?6) ON CONFLICT (config, region, actor) DO NOTHING")),
        TRY(db.prepare("SELECT token FROM hosts WHERE config = ?1 AND region = ?2 AND actor = ?3")),
        TRY(db.prepare(OSTREL_HOST_COLUMNS "WHERE token = ?1")),
        TRY(db.prepare(OSTREL_HOST_COLUMNS "WHERE host_id = ?1")),
        TRY(db.prepare("UPDATE hosts SET status = 'ready', lease = ?2, epoch = ?3 "
                       "WHERE token = ?1 AND status = 'starting'")),
        TRY(db.prepare("DELETE FROM hosts WHERE token = ?1 AND status = 'retiring'")),
        TRY(db.prepare("UPDATE hosts SET status = 'failed', lease = NULL, error = ?2 WHERE token = ?1")),
        TRY(db.prepare(
            "UPDATE hosts SET status = 'retiring' WHERE token = ?1 AND status IN ('starting', 'ready')")),
        TRY(db.prepare("INSERT INTO deployments (config, retiring) VALUES (?1, 1) "
                       "ON CONFLICT (config) DO UPDATE SET retiring = 1")),
        TRY(db.prepare("DELETE FROM hosts WHERE config = ?1 AND status = 'failed'")),
        TRY(db.prepare("UPDATE hosts SET status = 'retiring' WHERE config = ?1 RETURNING token, host_id")),
        TRY(db.prepare("UPDATE hosts SET process = ?2, directory = ?3 WHERE token = ?1")),
    };
  }
};

#undef OSTREL_HOST_COLUMNS

// A statement in use: reset when the use ends, whichever way, so that no
// statement stays half-stepped (holding its read) between operations.
class Use {
 public:
  // Holds a reference only, so the statement must outlive this object. The reset also makes the
  // next use possible: SQLite refuses to bind parameters on a statement that was stepped and not
  // reset.
  explicit Use(sys::SqliteStatement& statement) : statement_(statement) {}
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  // reset() repeats the failure of the last step, which was already returned.
  ~Use() { (void)statement_.reset(); }

  sys::SqliteStatement* operator->() const { return &statement_; }
  sys::SqliteStatement& operator*() const { return statement_; }

 private:
  sys::SqliteStatement& statement_;
};

// Runs a statement that returns no rows.
Status run(sys::SqliteStatement& statement) {
  // Parameters must be bound before this call. The reset happens on return, on failure as well as
  // on success, so the caller can read the connection's change count next.
  Use use(statement);
  (void)TRY(use->step());
  return {};
}

// Binds by position starting at 1, so the values must be listed in the order of ?1, ?2 and so on
// in the SQL. The first failed bind ends the loop and is returned.
Status bind_texts(sys::SqliteStatement& statement, std::initializer_list<std::string_view> values) {
  int index = 1;
  for (std::string_view value : values) TRY(statement.bind_text(index++, value));
  return {};
}

// The owner epoch column: decimal digits of an unsigned 64-bit number, one
// leading '+' allowed.
Result<std::uint64_t> parse_epoch(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t value = 0;
  const char* end = digits.data() + digits.size();
  const auto [stop, ec] = std::from_chars(digits.data(), end, value);
  // All three checks are needed. "12x" parses 12 but stops before the end, 18446744073709551616 is
  // out of range, and "" or "+" leaves no digits. A second sign, as in "++5", is refused too,
  // because from_chars accepts no plus.
  if (digits.empty() || ec != std::errc() || stop != end)
    return fail("invalid owner epoch \"" + std::string(text) + "\"", ErrorKind::invalid_data);
  return value;
}

// Serves both lookups; the caller picks the statement and this binds its one parameter. No
// matching row gives an empty optional, which is a success, while a lease, actor or epoch that
// does not decode is an error. Column numbers follow the shared SELECT list, so changing that list
// means changing the indexes here.
Result<std::optional<LocalHostState>> host_state(sys::SqliteStatement& lookup, std::string_view value) {
  Use use(lookup);
  TRY(use->bind_text(1, value));
  if (!TRY(use->step())) return std::optional<LocalHostState>();
  LocalHostState state;
  state.actor = TRY(actor::actor_key_from_json(use->column_text(0)));
  state.region = use->column_text(1);
  state.status = use->column_text(2);
  if (!use->is_null(3)) state.lease = TRY(host_leases::host_lease_from_json(use->column_text(3)));
  state.epoch = TRY(parse_epoch(use->column_text(4)));
  if (!use->is_null(5)) state.error = use->column_text(5);
  return std::optional<LocalHostState>(std::move(state));
}

// What a reservation writes, copied out of the request before the blocking part.
struct ReserveArgs {
  std::string config;
  std::string region;
  std::string actor;  // ActorKey JSON text
  std::string host_id;
  std::string session_id;
};

// The host rows an earlier run left, read before the store is emptied.
// Rows of an older layout, or whose actor does not decode, name no host
// that could be ended, and are left out.
Result<std::vector<LeftHost>> left_hosts(sys::SqliteConnection& db) {
  std::vector<std::string> columns;
  {
    // For a table that does not exist this yields no rows, so a new file ends at the column check
    // below with an empty result. The block finalizes the statement before the table is dropped
    // later in the transaction.
    sys::SqliteStatement info = TRY(db.prepare("SELECT name FROM pragma_table_info('hosts')"));
    while (TRY(info.step())) columns.push_back(info.column_text(0));
  }
  for (std::string_view needed : kLeftColumns) {
    if (std::find(columns.begin(), columns.end(), needed) == columns.end()) return std::vector<LeftHost>();
  }
  std::vector<LeftHost> left;
  // Prepared only after the column check, since naming a missing column would make the prepare,
  // and with it the whole open, fail. It is local so that it is finalized on return; SQLite will
  // not drop a table that a running SELECT still reads.
  sys::SqliteStatement rows =
      TRY(db.prepare("SELECT actor, host_id, session_id, status, process, directory FROM hosts ORDER BY rowid"));
  while (TRY(rows.step())) {
    Result<actor::ActorKey> actor = actor::actor_key_from_json(rows.column_text(0));
    // One undecodable actor costs only its own row. A database error from step, by contrast, fails
    // the open.
    if (!actor) continue;
    LeftHost host{std::move(*actor), rows.column_text(1), rows.column_text(2), rows.column_text(3), std::nullopt,
                  std::nullopt};
    if (!rows.is_null(4)) host.process = rows.column_text(4);
    if (!rows.is_null(5)) host.directory = rows.column_text(5);
    left.push_back(std::move(host));
  }
  return left;
}

}  // namespace

namespace detail {

struct StoreState {
  std::mutex mutex;
  sys::SqliteConnection db;
  // Optional because the statements can be prepared only once the schema is in place, after this
  // object exists.
  std::optional<Statements> statements;  // declared after db: finalized before it closes

  // Requires the statements to be set. open_connection hands out the state only after filling
  // them, so operations on an open store meet this.
  Statements& st() { return *statements; }

  Status stop() {
    auto tx = TRY(sys::SqliteTransaction::begin(db));
    TRY(run(st().stop_runtime));
    // Must come before the retire step, whose UPDATE has no condition: failed rows still present
    // would turn to retiring, though their hosts have already ended.
    TRY(run(st().stop_delete_failed));
    TRY(run(st().stop_retire_all));
    return tx.commit();
  }

  // Runs as one transaction: checks for refusal, clears a failed row of the same key, inserts,
  // then reads back whichever row holds the key. Each early return leaves before the commit, so
  // the deployment row added on the way is not kept either.
  Result<Reservation> reserve(const ReserveArgs& a) {
    auto tx = TRY(sys::SqliteTransaction::begin(db));
    {
      Use stopping(st().stopping);
      if (!TRY(stopping->step())) return fail("local host store has no runtime row", ErrorKind::internal);
      if (stopping->column_int64(0) != 0) return fail(std::string(kShuttingDown), ErrorKind::unavailable);
    }
    // An existing row is left untouched, so a configuration already marked retiring keeps its mark
    // and is refused just below.
    TRY(bind_texts(st().add_deployment, {a.config}));
    TRY(run(st().add_deployment));
    {
      Use retiring(st().deployment_retiring);
      TRY(retiring->bind_text(1, a.config));
      if (!TRY(retiring->step())) return fail("local deployment row missing", ErrorKind::internal);
      if (retiring->column_int64(0) != 0) return fail(std::string(kRestarting), ErrorKind::unavailable);
    }
    // A failed row would otherwise win the conflict in the insert, and its token would be handed
    // out for a host that has ended. Rows in other states stay and do win.
    TRY(bind_texts(st().delete_failed_key, {a.config, a.region, a.actor}));
    TRY(run(st().delete_failed_key));
    const std::string token = sys::random_uuid_text();
    // Only a conflict on configuration, region and actor is ignored. A host ID already used under
    // another key still fails the statement, and the reservation with it.
    TRY(bind_texts(st().insert_host, {token, a.host_id, a.config, a.region, a.actor, a.session_id}));
    TRY(run(st().insert_host));
    // The count is 1 for a new row and 0 when the conflict clause skipped the insert. It has to be
    // read before another write on this connection replaces it.
    const bool inserted = db.changes() == 1;
    Reservation reservation;
    {
      Use token_for(st().token_for);
      TRY(bind_texts(*token_for, {a.config, a.region, a.actor}));
      if (!TRY(token_for->step())) return fail("local host row missing after its reservation", ErrorKind::internal);
      // Takes the token from the table, not from the local variable: when a row was already there,
      // the fresh UUID was never stored and the caller needs the existing one.
      reservation = Reservation{token_for->column_text(0), inserted};
    }
    TRY(tx.commit());
    return reservation;
  }

  Result<bool> mark_ready(std::string_view token, std::string_view lease, std::string_view epoch) {
    TRY(bind_texts(st().mark_ready, {token, lease, epoch}));
    TRY(run(st().mark_ready));
    // The UPDATE matches only a starting row, so a host retired during its start gives 0 changes
    // and false, and its row keeps the retiring status.
    return db.changes() == 1;
  }

  Status finish(std::string_view token, std::string_view failure) {
    auto tx = TRY(sys::SqliteTransaction::begin(db));
    // The delete must run first. A retiring row is then gone and the following update matches
    // nothing, whereas a starting or ready row survives the delete and becomes failed. In the
    // reverse order a retiring row would turn failed and stay.
    TRY(bind_texts(st().finish_delete_retiring, {token}));
    TRY(run(st().finish_delete_retiring));
    TRY(bind_texts(st().finish_fail, {token, failure}));
    TRY(run(st().finish_fail));
    return tx.commit();
  }

  Status record_process(std::string_view token, std::string_view process, std::string_view directory) {
    // Matches on the token alone, whatever the status, so a row retired in the meantime still gets
    // its process recorded. An unknown token changes nothing and still succeeds.
    TRY(bind_texts(st().record_process, {token, process, directory}));
    return run(st().record_process);
  }

  Status retire_host(std::string_view token) {
    TRY(bind_texts(st().retire_host, {token}));
    return run(st().retire_host);
  }

  Result<std::vector<RetiredHost>> retire_deployment(std::string_view config) {
    auto tx = TRY(sys::SqliteTransaction::begin(db));
    // An upsert, so a configuration that was never reserved also gets a retiring row and is
    // refused from then on.
    TRY(bind_texts(st().retire_config, {config}));
    TRY(run(st().retire_config));
    // Comes before the retire step so that hosts which already failed are not returned as hosts to
    // end.
    TRY(bind_texts(st().delete_failed_config, {config}));
    TRY(run(st().delete_failed_config));
    std::vector<RetiredHost> retired;
    {
      // The UPDATE returns the rows it changes, and having no status condition it also returns
      // those that were already retiring. A repeated call therefore lists the hosts that have not
      // finished yet.
      Use rows(st().retire_config_rows);
      TRY(rows->bind_text(1, config));
      while (TRY(rows->step())) retired.push_back(RetiredHost{rows->column_text(0), rows->column_text(1)});
    }
    TRY(tx.commit());
    return retired;
  }
};

}  // namespace detail

namespace {

using detail::StoreState;

constexpr const char* kTaskFailed = "local host store task failed";

// Runs `op(state)` on the blocking pool under the store's lock.
template <class T, class Op>
boost::asio::awaitable<Result<T>> locked(std::shared_ptr<StoreState> state, Op op) {
  if (!state) co_return fail("local host store is not open", ErrorKind::internal);
  // The job owns a share of the state, so the connection stays open until the job ends even if the
  // last handle is dropped meanwhile. The mutex is taken inside the job, where waiting blocks a
  // pool thread and not the coroutine's executor.
  auto job = [state = std::move(state), op = std::move(op)]() -> Result<T> {
    std::lock_guard lock(state->mutex);
    return op(*state);
  };
  co_return co_await async::spawn_blocking_result<T>(std::move(job), kTaskFailed);
}

Result<std::shared_ptr<StoreState>> open_connection(const std::filesystem::path& path,
                                                    std::vector<LeftHost>* left) {
  auto state = std::make_shared<StoreState>();
  const std::string name = path.string();
  // SQLite takes the file name as a C string, so a name with a NUL inside would be cut there and
  // open a different file.
  if (name.find('\0') != std::string::npos)
    return fail(Error("path contains a NUL byte", ErrorKind::invalid_input).context("open local host reservations"));
  state->db = TRY_CTX(sys::SqliteConnection::open(name, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE),
                      "open local host reservations");
  // From here a failure drops the state, which rolls back and closes.
  TRY(state->db.set_busy_timeout(kBusyTimeout));
  {
    // SQLite does not fail when it cannot switch to WAL; it answers with the mode in force, hence
    // the comparison. This has to run outside a transaction, where the switch is possible.
    sys::SqliteStatement wal = TRY(state->db.prepare("PRAGMA journal_mode=WAL"));
    if (!TRY(wal.step())) return fail("journal mode was not reported", ErrorKind::io);
    const std::string mode = wal.column_text(0);
    if (mode != "wal") return fail("journal mode is " + mode + ", not wal", ErrorKind::io);
  }
  {
    // Reading the old rows and dropping them share one transaction. If any step fails, the
    // rollback keeps the rows in the file for the next open.
    auto tx = TRY(sys::SqliteTransaction::begin(state->db));
    *left = TRY(left_hosts(state->db));
    TRY(state->db.exec(kSchema));
    TRY(tx.commit());
  }
  state->statements.emplace(TRY(Statements::prepare(state->db)));
  return state;
}

}  // namespace

boost::asio::awaitable<Result<OpenedStore>> LocalHostStore::open_with_left(std::filesystem::path path) {
  auto job = [path = std::move(path)]() -> Result<OpenedStore> {
    OpenedStore opened;
    opened.store = LocalHostStore(TRY(open_connection(path, &opened.left)));
    return opened;
  };
  co_return co_await async::spawn_blocking_result<OpenedStore>(std::move(job), kTaskFailed);
}

boost::asio::awaitable<Result<LocalHostStore>> LocalHostStore::open(std::filesystem::path path) {
  // The left rows are discarded here and are no longer in the file, so a caller that has to end
  // earlier hosts must use open_with_left.
  CO_TRY(OpenedStore opened, co_await open_with_left(std::move(path)));
  co_return std::move(opened.store);
}

boost::asio::awaitable<Status> LocalHostStore::stop() {
  auto op = [](StoreState& s) { return s.stop(); };
  co_return co_await locked<void>(state_, std::move(op));
}

boost::asio::awaitable<Result<Reservation>> LocalHostStore::reserve(ActorHostRequest request) {
  if (!request.actor) co_return fail(std::string(kActorMissing), ErrorKind::invalid_input);
  // The actor's JSON text is part of the row's key, so two requests meet on one row only if their
  // actors serialize to the same text.
  ReserveArgs args{std::move(request.host_config_key), std::move(request.region),
                   actor::actor_key_to_json(*request.actor), std::move(request.host_id),
                   std::move(request.session_id)};
  auto op = [args = std::move(args)](StoreState& s) { return s.reserve(args); };
  co_return co_await locked<Reservation>(state_, std::move(op));
}

boost::asio::awaitable<Result<std::optional<LocalHostState>>> LocalHostStore::host(std::string token) {
  auto op = [token = std::move(token)](StoreState& s) { return host_state(s.st().host_by_token, token); };
  co_return co_await locked<std::optional<LocalHostState>>(state_, std::move(op));
}

boost::asio::awaitable<Result<std::optional<LocalHostState>>> LocalHostStore::host_by_id(std::string host_id) {
  auto op = [host_id = std::move(host_id)](StoreState& s) { return host_state(s.st().host_by_id, host_id); };
  co_return co_await locked<std::optional<LocalHostState>>(state_, std::move(op));
}

boost::asio::awaitable<Result<bool>> LocalHostStore::mark_ready(std::string token, host_leases::HostLease lease,
                                                                std::uint64_t epoch) {
  // The epoch is stored as text because SQLite integers are signed 64-bit: 18446744073709551615
  // would not fit, but its digits read back exactly through parse_epoch.
  auto op = [token = std::move(token), lease = host_leases::to_json(lease),
             epoch = std::to_string(epoch)](StoreState& s) { return s.mark_ready(token, lease, epoch); };
  co_return co_await locked<bool>(state_, std::move(op));
}

boost::asio::awaitable<Status> LocalHostStore::finish(std::string token, std::string failure) {
  auto op = [token = std::move(token), failure = std::move(failure)](StoreState& s) {
    return s.finish(token, failure);
  };
  co_return co_await locked<void>(state_, std::move(op));
}

boost::asio::awaitable<Status> LocalHostStore::record_process(std::string token, std::string process,
                                                              std::string directory) {
  auto op = [token = std::move(token), process = std::move(process), directory = std::move(directory)](
                StoreState& s) { return s.record_process(token, process, directory); };
  co_return co_await locked<void>(state_, std::move(op));
}

boost::asio::awaitable<Status> LocalHostStore::retire_host(std::string token) {
  auto op = [token = std::move(token)](StoreState& s) { return s.retire_host(token); };
  co_return co_await locked<void>(state_, std::move(op));
}

boost::asio::awaitable<Result<std::vector<RetiredHost>>> LocalHostStore::retire_deployment(
    std::string host_config_key) {
  auto op = [config = std::move(host_config_key)](StoreState& s) { return s.retire_deployment(config); };
  co_return co_await locked<std::vector<RetiredHost>>(state_, std::move(op));
}

}  // namespace ostrel::sandbox::local_store
