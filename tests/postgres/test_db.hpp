// Shared verbs of the PostgreSQL store tests.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "support/postgres_cluster.hpp"

namespace ostrel::test {

// The database name in a URL made by PostgresCluster::url.
inline std::string database_of(const std::string& url) {
  auto slash = url.rfind('/');
  auto query = url.find('?', slash);
  return url.substr(slash + 1, query == std::string::npos ? std::string::npos : query - slash - 1);
}

// Polls `condition` every 10 ms for at most `limit`; true once it holds.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// A single cell of a query on the test cluster ("" when there is no row).
inline std::string scalar(const std::string& database, const std::string& sql,
                          const std::vector<std::string>& params = {}) {
  auto rows = PostgresCluster::shared().query(database, sql, params);
  if (!rows) return "error: " + rows.error().to_string();
  if (rows->empty() || rows->front().empty()) return "";
  return rows->front().front();
}

inline constexpr const char* kMigrationLockSql =
    "SELECT pg_advisory_lock(hashtext('ostrel'), hashtext('schema-migrations'))";
inline constexpr const char* kWaitingOnLockSql =
    "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted";
inline constexpr const char* kHeldLockSql = "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted";

}  // namespace ostrel::test
