// The schema migrations embedded in the binary and the runner that applies
// them.
//
// A migration is a version, a name and SQL text. The runner keeps its own
// history table (ostrel_schema_history: version, name, applied_on, checksum)
// and refuses a history that does not match the embedded list: a recorded
// migration that is not embedded, one whose name or text differs, or an
// embedded migration missing below the highest recorded version. Each pending
// migration runs in a transaction of its own together with its history row,
// so a failing migration rolls back alone.
//
// The runner does not lock: the caller holds the cluster-wide migration lock
// on the same connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "postgres/connection.hpp"

namespace ostrel::postgres {

inline constexpr std::string_view kMigrationHistoryTable = "ostrel_schema_history";

struct Migration {
  int version;
  std::string_view name;  // "initial" for V1__initial
  std::string_view sql;

  // "V" + version + "__" + name, as the history stores it.
  std::string stored_name() const;
  // A keyless 64-bit hash (FNV-1a) of the name, the version and the text.
  std::uint64_t checksum() const;
};

// The schema of the system, in version order (V1__initial .. V17__socket_gateways).
const std::vector<Migration>& embedded_migrations();

struct MigrationReport {
  std::vector<int> applied;  // versions applied by this run, ascending
};

// Brings the database on `conn` up to the migrations given (any order; they
// are applied by ascending version). Fails at the first violation of the
// history, applying nothing, or with the failing migration's error under
// the context "apply migration V<n>__<name>"; migrations applied before it
// stay applied.
boost::asio::awaitable<Result<MigrationReport>> run_migrations(Connection& conn, std::vector<Migration> migrations);

}  // namespace ostrel::postgres
