// Reading an actor's fields from a rebuilt database: the steps behind
// read_state, shared by it and its tests.
#pragma once

#include <filesystem>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "sys/sqlite.hpp"

namespace ostrel::walship::internal {

// The rows of __pelto_fields as one object, name -> parsed JSON value, keys
// in byte order. The table must be an ordinary table whose two columns are
// not generated ("actor fields table is not an ordinary table"): the
// database was written by customer code.
Result<nlohmann::json> read_fields(sys::SqliteConnection& db);

// Opens a database read-only for inspection: immutable, no creation,
// defensive, untrusted schema. Blocking.
Result<sys::SqliteConnection> open_inspection_connection(const std::filesystem::path& database);

}  // namespace ostrel::walship::internal
