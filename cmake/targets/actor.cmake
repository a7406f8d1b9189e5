# Actor keys and invocations, socket records and limits: the actor protocol
# every host, executor and control plane speaks.
ostrel_library(NAME ostrel_actor
  SOURCES
    src/actor/protocol.cpp
    src/actor/socket.cpp
  DEPS ostrel_actor_state ostrel_payload ostrel_json ostrel_core nlohmann_json::nlohmann_json)

ostrel_test(NAME actor_test
  SOURCES
    tests/actor/protocol_test.cpp
    tests/actor/socket_limits_test.cpp
    tests/actor/records_json_test.cpp
    tests/actor/socket_effects_json_test.cpp
  DEPS ostrel_actor)
