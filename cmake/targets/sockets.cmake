# Socket operations: the records hosts and gateways exchange about
# browser socket connections.
ostrel_library(NAME ostrel_sockets
  SOURCES
    src/sockets/operations.cpp
  DEPS ostrel_actor ostrel_json ostrel_core nlohmann_json::nlohmann_json)

ostrel_test(NAME sockets_test
  SOURCES
    tests/sockets/operations_test.cpp
  DEPS ostrel_sockets)
