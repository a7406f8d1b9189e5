// The capture's own SQLite steps, shared by the capture and its tests.
#pragma once

#include <chrono>
#include <filesystem>

#include "core/error.hpp"
#include "sys/sqlite.hpp"

namespace pelto::walship::internal {

using ostrel::Result;
using ostrel::Status;
using ostrel::sys::SqliteConnection;

// The capture's control tables: a sequence row it bumps to start a log, and
// a table whose read keeps the reader's transaction open.
inline constexpr const char* kControlTablesSql =
    "CREATE TABLE IF NOT EXISTS _walship_seq(id INTEGER PRIMARY KEY, seq INTEGER); "
    "CREATE TABLE IF NOT EXISTS _walship_lock(id INTEGER)";

// A read-write connection (created if missing, URIs allowed) with automatic
// checkpoints off and synchronous=FULL. Fails with "open SQLite database
// <path>: …" or SQLite's message.
Result<SqliteConnection> open_connection(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout);
Status create_control_tables(SqliteConnection& conn);
// Writes one transaction when the log is missing or shorter than its
// header, so that the log exists with a header to read.
Status ensure_wal(SqliteConnection& conn, const std::filesystem::path& wal);
// Opens a read transaction and reads from it, so that it holds a read mark
// that keeps a checkpoint from overwriting frames not yet captured.
Status acquire_read_lock(SqliteConnection& conn);

}  // namespace pelto::walship::internal
