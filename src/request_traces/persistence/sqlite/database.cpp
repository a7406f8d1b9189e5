/*
 * Opens a SQLite trace database and lifts its schema to version 5. The current version is read
 * first; an older one enters a ladder of steps at its own rung and runs all the later ones in one
 * transaction. From version 0 the records of a JSON file beside the database are inserted before
 * the event columns exist, so the next step fills those columns from the stored JSON for imported
 * and older rows alike.
 */
#include "request_traces/persistence/sqlite/database.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "json/value.hpp"
#include "sys/uuid.hpp"

namespace ostrel::request_traces::persistence::sqlite {
namespace {

// ---- The legacy JSON request history ----

struct LegacyHistory {
  // Kept as raw JSON values, so members this code does not know still reach the stored event.
  std::vector<json::Value> records;
};

struct LegacySnapshot {
  std::uint32_t version = 0;
  LegacyHistory history;
};

const json::Record<LegacyHistory>& legacy_history_json() {
  static const auto record = json::Record<LegacyHistory>("LegacyHistory")
                                 .field("records", &LegacyHistory::records,
                                        json::list<json::Value>(json::DefaultReader<json::Value>{}))
                                 .ignore_unknown();
  return record;
}

const json::Record<LegacySnapshot>& legacy_snapshot_json() {
  static const auto record = json::Record<LegacySnapshot>("LegacySnapshot")
                                 .field("version", &LegacySnapshot::version)
                                 .field("history", &LegacySnapshot::history, legacy_history_json())
                                 .ignore_unknown();
  return record;
}

// The whole file, or nullopt when it does not exist.
Result<std::optional<std::string>> read_if_present(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file counts as no history. Any other failure, such as a denied permission,
    // stops the upgrade; skipping the import instead would lose it for good, since the version
    // bump means it is not tried again.
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(Error::from_errno(errno));
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal may interrupt the read before any byte arrives; nothing was consumed, so the read
    // is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return fail(Error::from_errno(err));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(bytes));
}

// Needs the traces table in its version 1 shape and the caller's open transaction: a bad record
// halfway through returns an error, and the rows already inserted go away with the rollback.
Status import_legacy_history(sys::SqliteConnection& connection, const std::string& database_path) {
  if (database_path == kInMemoryPath) return {};
  std::filesystem::path legacy(database_path);
  // For example, /data/traces.db looks for /data/traces.json.
  legacy.replace_extension("json");
  std::optional<std::string> text = TRY_CTX(read_if_present(legacy), "open legacy request history");
  if (!text) return {};
  LegacySnapshot snapshot = TRY_CTX(json::read<LegacySnapshot>(*text, legacy_snapshot_json()),
                                    "parse legacy request history");
  if (snapshot.version != 1) return fail("unsupported legacy request history version", ErrorKind::invalid_data);

  sys::SqliteStatement insert = TRY(connection.prepare("INSERT INTO traces (event_id, event) VALUES (?1, ?2)"));
  // Positions are handed out in insertion order, so a record later in the file counts as newer
  // when old events are pruned by position.
  for (json::Value& record : snapshot.history.records) {
    if (!record.is_object()) return fail("invalid legacy trace record", ErrorKind::invalid_data);
    auto given = record.find("eventId");
    std::string event_id =
        given != record.end() && given->is_string() ? given->get<std::string>() : sys::random_uuid_text();
    // Written back into the record so that the stored JSON and the event_id column agree, also
    // when the ID was just generated.
    record["eventId"] = event_id;
    // A statement that has been stepped must be reset before it takes new bindings.
    TRY(insert.reset());
    TRY(insert.bind_text(1, event_id));
    TRY(insert.bind_text(2, json::dump(record)));
    TRY(insert.step());
  }
  return {};
}

// ---- The ladder ----

constexpr char kCreateTraces[] =
    "CREATE TABLE traces (position INTEGER PRIMARY KEY AUTOINCREMENT, event_id TEXT NOT NULL UNIQUE, "
    "event TEXT NOT NULL);";

// The UPDATE fills the new columns from each event's JSON. A member that is absent extracts as
// NULL, which the NOT NULL columns refuse, so one such event fails the whole upgrade.
constexpr char kEventColumnsAndMeta[] =
    "ALTER TABLE traces ADD COLUMN started_at_ms INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE traces ADD COLUMN actor_name TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE traces ADD COLUMN actor_id TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE traces ADD COLUMN outcome TEXT NOT NULL DEFAULT '';"
    "UPDATE traces SET started_at_ms = json_extract(event, '$.startedAtMs'), "
    "actor_name = json_extract(event, '$.actorName'), actor_id = json_extract(event, '$.actorId'), "
    "outcome = json_extract(event, '$.outcome');"
    "CREATE INDEX traces_time ON traces(started_at_ms DESC, position DESC);"
    "CREATE INDEX traces_actor ON traces(actor_name, actor_id, started_at_ms DESC, position DESC);"
    "CREATE INDEX traces_outcome ON traces(outcome, started_at_ms DESC, position DESC);"
    "CREATE TABLE trace_meta (generation TEXT NOT NULL, pruned INTEGER NOT NULL, total INTEGER NOT NULL);";

// The total starts at the number of rows already stored, imported ones included, so this has to
// run after the import.
constexpr char kInsertMeta[] = "INSERT INTO trace_meta VALUES (?1, 0, (SELECT COUNT(*) FROM traces))";

constexpr char kDropViews[] = "DROP VIEW IF EXISTS request_events; DROP VIEW IF EXISTS request_history;";

// Events without a project keep an empty project_id and get no trace_projects row. The insert
// trigger raises total and head; the delete trigger only raises pruned, so total counts the events
// ever stored rather than those present. For example, after inserting positions 7 and 9 and
// deleting 7, a project has total 2, head 9 and pruned 7.
constexpr char kProjects[] =
    "ALTER TABLE traces ADD COLUMN project_id TEXT NOT NULL DEFAULT '';"
    "UPDATE traces SET project_id = COALESCE(json_extract(event, '$.projectId'), '');"
    "CREATE INDEX traces_project_time ON traces(project_id, started_at_ms DESC, position DESC);"
    "CREATE INDEX traces_project_position ON traces(project_id, position);"
    "CREATE TABLE trace_projects (project_id TEXT PRIMARY KEY, total INTEGER NOT NULL, head INTEGER NOT NULL, "
    "pruned INTEGER NOT NULL);"
    "INSERT INTO trace_projects SELECT project_id, COUNT(*), MAX(position), 0 FROM traces WHERE project_id <> '' "
    "GROUP BY project_id;"
    "CREATE TRIGGER traces_project_insert AFTER INSERT ON traces WHEN NEW.project_id <> '' BEGIN "
    "INSERT INTO trace_projects VALUES (NEW.project_id, 1, NEW.position, 0) "
    "ON CONFLICT(project_id) DO UPDATE SET total = total + 1, head = NEW.position; END;"
    "CREATE TRIGGER traces_project_delete AFTER DELETE ON traces BEGIN "
    "UPDATE trace_projects SET pruned = MAX(pruned, OLD.position) WHERE project_id = OLD.project_id; END;";

// The steps from `version` (0 to 4) to 5, inside the caller's transaction.
Status upgrade(sys::SqliteConnection& connection, const std::string& path, std::int64_t version) {
  // Each test admits a version to its own step and to those after it: version 0 runs everything,
  // version 1 starts at the event columns, and versions 2 to 4 need only the view removal and the
  // project step.
  if (version == 0) {
    TRY(connection.exec(kCreateTraces));
    TRY(import_legacy_history(connection, path));
  }
  if (version <= 1) {
    TRY(connection.exec(kEventColumnsAndMeta));
    sys::SqliteStatement meta = TRY(connection.prepare(kInsertMeta));
    TRY(meta.bind_text(1, sys::random_uuid_text()));
    TRY(meta.step());
  }
  TRY(connection.exec(kDropViews));
  TRY(connection.exec(kProjects));
  // SQLite keeps user_version in the database header and rolls it back with the transaction, so
  // the number cannot get ahead of the schema.
  return connection.exec("PRAGMA user_version = 5");
}

}  // namespace

Result<sys::SqliteConnection> open_connection(const std::string& path) {
  sys::SqliteConnection connection =
      TRY(sys::SqliteConnection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI));
  TRY(connection.set_busy_timeout(std::chrono::seconds(5)));
  return connection;
}

Status initialize(sys::SqliteConnection& connection, const std::string& path) {
  const std::int64_t version = TRY(connection.query_int64("PRAGMA user_version"));
  // SQLite returns user_version as a signed 32-bit number, so a negative value is possible and
  // must not reach the ladder, where it would pass for an old version.
  if (version < 0 || version > 0xffffffffLL)
    return fail("integer " + std::to_string(version) + " out of range for the request trace database version",
                ErrorKind::invalid_data);
  if (version > kSchemaVersion) return fail("unsupported request trace database version", ErrorKind::invalid_data);
  if (version == kSchemaVersion) return {};
  sys::SqliteTransaction transaction = TRY(sys::SqliteTransaction::begin(connection));
  TRY(upgrade(connection, path, version));
  return transaction.commit();
}

}  // namespace ostrel::request_traces::persistence::sqlite
