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
  DEPS ostrel_core Boost::headers nlohmann_json::nlohmann_json)

ostrel_test(NAME records_test
  SOURCES
    tests/actor/protocol_test.cpp
    tests/actor/socket_limits_test.cpp
    tests/placement/placement_test.cpp
    tests/clock/clock_test.cpp
  DEPS ostrel_records)

ostrel_test(NAME payload_test
  SOURCES
    tests/payload/spool_test.cpp
  DEPS ostrel_records)
