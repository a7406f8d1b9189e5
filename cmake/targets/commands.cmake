# The control-plane command records (the JSON carried by the Execute call)
# and the request-trace record they carry.
ostrel_library(NAME ostrel_commands
  SOURCES
    src/request_traces/trace.cpp
    src/control_plane/protocol.cpp
  DEPS ostrel_core ostrel_json ostrel_records ostrel_config nlohmann_json::nlohmann_json)

ostrel_test(NAME commands_test
  SOURCES
    tests/control_plane/protocol_test.cpp
  DEPS ostrel_commands)

# Commands over the real shared listener and the hosts' gRPC client.
ostrel_test(NAME commands_grpc_test
  SOURCES
    tests/control_plane/grpc_commands_test.cpp
  DEPS ostrel_commands ostrel_http_grpc)
if(TARGET commands_grpc_test)
  target_include_directories(commands_grpc_test PRIVATE "${CMAKE_SOURCE_DIR}/tests")
endif()
