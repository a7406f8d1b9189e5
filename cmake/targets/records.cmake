# Shared records: actor keys and invocations, socket records and limits,
# socket operations, host leases, payload spools, the clock, placement
# interfaces, request tracking and the host's actor queues.
ostrel_library(NAME ostrel_records
  SOURCES
    src/actor/protocol.cpp
    src/actor/socket.cpp
    src/actor_state/storage_key.cpp
    src/host_leases/records.cpp
    src/clock.cpp
    src/placement/placement.cpp
    src/payload/spool.cpp
    src/sockets/operations.cpp
    src/request_tracking/tracker.cpp
  DEPS ostrel_core ostrel_json ostrel_async Boost::headers nlohmann_json::nlohmann_json)

ostrel_test(NAME records_test
  SOURCES
    tests/actor/protocol_test.cpp
    tests/actor/socket_limits_test.cpp
    tests/actor/records_json_test.cpp
    tests/actor/socket_effects_json_test.cpp
    tests/sockets/operations_test.cpp
    tests/host_leases/records_test.cpp
    tests/clock/clock_test.cpp
  DEPS ostrel_records)

ostrel_test(NAME payload_test
  SOURCES
    tests/payload/spool_test.cpp
  DEPS ostrel_records)

# Records with threads or coroutines behind them; also run under TSan.
ostrel_test(NAME records_async_test
  SOURCES
    tests/placement/placement_test.cpp
    tests/request_tracking/tracker_test.cpp
    tests/host_leases/registry_test.cpp
  DEPS ostrel_records
  LABELS unit tsan)

# The host's actor queues with their change signal (the async watch channel).
if(EXISTS "${CMAKE_SOURCE_DIR}/src/async/watch.hpp")
  ostrel_library(NAME ostrel_host_queues
    SOURCES
      src/host/queues.cpp
    DEPS ostrel_records ostrel_async ostrel_sys)

  ostrel_test(NAME host_queues_test
    SOURCES
      tests/host/queues_test.cpp
    DEPS ostrel_host_queues
    LABELS unit tsan)
endif()
