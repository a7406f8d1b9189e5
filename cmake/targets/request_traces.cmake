# Request traces: the control plane's trace store over the
# TracePersistence interface (persistence/); the observe queries (history,
# metrics) and the paging cursors (persistence/cursor).
ostrel_library(NAME ostrel_request_traces
  SOURCES
    src/request_traces/store.cpp
    src/request_traces/history.cpp
    src/request_traces/metrics.cpp
    src/request_traces/persistence/cursor.cpp
  DEPS ostrel_request_traces_record ostrel_request_tracking ostrel_actor ostrel_postgres ostrel_async ostrel_json ostrel_core Boost::headers
       nlohmann_json::nlohmann_json)

ostrel_test(NAME request_traces_test
  SOURCES
    tests/request_traces/store_test.cpp
    tests/request_traces/history_test.cpp
    tests/request_traces/persistence/cursor_test.cpp
  DEPS ostrel_request_traces ostrel_request_traces_persistence_sqlite ostrel_test_support
  LABELS unit tsan)
