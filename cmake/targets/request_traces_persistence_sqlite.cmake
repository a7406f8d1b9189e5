# The SQLite trace database of the control plane's trace store: connection
# settings, the schema ladder and the legacy history import. A module of its
# own, so that what needs only the trace records does not link SQLite.
ostrel_library(NAME ostrel_request_traces_persistence_sqlite
  SOURCES
    src/request_traces/persistence/sqlite/database.cpp
  DEPS ostrel_request_traces ostrel_sys ostrel_json ostrel_core SQLite::SQLite3 nlohmann_json::nlohmann_json)

ostrel_test(NAME request_traces_persistence_sqlite_test
  SOURCES
    tests/request_traces/persistence/sqlite/database_test.cpp
  DEPS ostrel_request_traces_persistence_sqlite
  LABELS unit)
