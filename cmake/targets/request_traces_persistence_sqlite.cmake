# The SQLite trace database of the control plane's trace store: connection
# settings, the schema ladder and the legacy history import; the SQLite trace
# persistence with its replay, history and analytics statements, and the
# default store over it. A module of its own, so that what needs only the
# trace records does not link SQLite.
ostrel_library(NAME ostrel_request_traces_persistence_sqlite
  SOURCES
    src/request_traces/persistence/sqlite/database.cpp
    src/request_traces/persistence/sqlite/persistence.cpp
    src/request_traces/persistence/sqlite/replay.cpp
    src/request_traces/persistence/sqlite/history.cpp
    src/request_traces/persistence/sqlite/metrics.cpp
  DEPS ostrel_request_traces ostrel_sys ostrel_async ostrel_json ostrel_core SQLite::SQLite3 nlohmann_json::nlohmann_json)

ostrel_test(NAME request_traces_persistence_sqlite_test
  SOURCES
    tests/request_traces/persistence/sqlite/database_test.cpp
    tests/request_traces/persistence/sqlite/persistence_test.cpp
  DEPS ostrel_request_traces_persistence_sqlite ostrel_test_support_trace_persistence
  LABELS unit tsan)

ostrel_bench(NAME trace_append_bench
  SOURCES bench/request_traces/append_bench.cpp
  DEPS ostrel_request_traces_persistence_sqlite)
