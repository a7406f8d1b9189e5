# The PostgreSQL trace persistence of the cloud control plane, shared by all
# its replicas, and the task that deletes its traces by age.
ostrel_library(NAME ostrel_request_traces_persistence_postgres
  SOURCES
    src/request_traces/persistence/postgres/persistence.cpp
    src/request_traces/persistence/postgres/transaction.cpp
    src/request_traces/persistence/postgres/retention.cpp
  DEPS ostrel_request_traces ostrel_postgres ostrel_async ostrel_json ostrel_core Boost::headers
       nlohmann_json::nlohmann_json)

ostrel_test(NAME request_traces_persistence_postgres_test
  SOURCES
    tests/request_traces/persistence/postgres/persistence_test.cpp
    tests/request_traces/persistence/postgres/retention_test.cpp
  DEPS ostrel_request_traces_persistence_postgres ostrel_test_support_trace_persistence ostrel_test_support_postgres
  LABELS unit tsan)

if(CMAKE_CXX_FLAGS MATCHES "sanitize=thread" AND TARGET request_traces_persistence_postgres_test)
  target_compile_options(request_traces_persistence_postgres_test PRIVATE -Wno-tsan)
  target_compile_options(ostrel_request_traces_persistence_postgres PRIVATE -Wno-tsan)
endif()

ostrel_bench(NAME trace_append_postgres_bench
  SOURCES bench/request_traces/postgres_append_bench.cpp
  DEPS ostrel_request_traces_persistence_postgres)
