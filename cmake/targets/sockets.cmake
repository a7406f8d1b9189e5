# Sockets: the socket registry with its rooms of browser connections and
# their outbound queues, and the records hosts and gateways exchange about
# browser socket connections: socket operations and socket events.
ostrel_library(NAME ostrel_sockets
  SOURCES
    src/sockets.cpp
    src/sockets/operations.cpp
    src/sockets/events.cpp
    src/sockets/browser.cpp
  DEPS ostrel_request_tracking ostrel_http ostrel_sys ostrel_host_leases ostrel_actor ostrel_async ostrel_json ostrel_core nlohmann_json::nlohmann_json)

ostrel_test(NAME sockets_test
  SOURCES
    tests/sockets/operations_test.cpp
    tests/sockets/events_test.cpp
    tests/sockets/outbound_test.cpp
    tests/sockets/registry_test.cpp
    tests/sockets/registry_concurrency_test.cpp
  DEPS ostrel_sockets
  LABELS unit tsan)

# Browser sessions over the real WebSocket server on loopback, with a gated
# dispatcher and manual time.
ostrel_test(NAME sockets_browser_test
  SOURCES
    tests/sockets/browser_test.cpp
  DEPS ostrel_sockets ostrel_test_support_http
  LABELS unit tsan)

# One 1 MiB broadcast to many in-process connections beside one copy of the
# message: time and peak heap.
ostrel_bench(NAME sockets_broadcast_bench
  SOURCES
    bench/sockets/broadcast_bench.cpp
  DEPS ostrel_sockets)
