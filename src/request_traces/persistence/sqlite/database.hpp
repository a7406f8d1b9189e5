// The SQLite trace database: its connection settings and its schema, kept at
// user_version 5 by a ladder of steps from any older version, with a one-time
// import of a legacy JSON request history beside the database file.
//
// Schema at version 5:
//   traces(position INTEGER PRIMARY KEY AUTOINCREMENT, event_id TEXT NOT NULL
//          UNIQUE, event TEXT NOT NULL, started_at_ms, actor_name, actor_id,
//          outcome, project_id) with the indexes traces_time, traces_actor,
//          traces_outcome, traces_project_time and traces_project_position;
//   trace_meta(generation, pruned, total): one row, its generation a random
//          UUID fixed when the row is made;
//   trace_projects(project_id PRIMARY KEY, total, head, pruned): kept by the
//          triggers traces_project_insert and traces_project_delete.
// The per-project status table is the persistence's own and stands outside
// the ladder.
//
// Everything here blocks: run it on the blocking pool, with the connection
// in one thread's hands.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.hpp"
#include "sys/sqlite.hpp"

namespace ostrel::request_traces::persistence::sqlite {

inline constexpr std::int64_t kSchemaVersion = 5;
// The path of a private in-memory database, one per connection.
inline constexpr char kInMemoryPath[] = ":memory:";

// Opens `path` (":memory:" or a file, created when missing) read-write with
// URI names accepted and a 5 s busy timeout. No journal or synchronous
// setting is changed.
Result<sys::SqliteConnection> open_connection(const std::string& path);

// Brings a freshly opened connection of the database at `path` to version 5.
// A newer version fails with "unsupported request trace database version"
// and a version 5 database is left alone; from 0 to 4 every step, the legacy
// import included, runs in one transaction with the version bump, so a
// failure leaves the database at its old version and content. SQLite's
// errors are returned without added context.
//
// At version 0 the legacy history (the database path with its extension
// replaced by "json"; not for ":memory:") is imported when the file exists:
// {"version": 1, "history": {"records": [objects...]}}. Each record keeps its
// string "eventId" or gets a new random one, and is stored as compact JSON
// with its members in byte order; a repeated event ID fails the import. The
// file is left where it is.
Status initialize(sys::SqliteConnection& connection, const std::string& path);

}  // namespace ostrel::request_traces::persistence::sqlite
