# The executor connection: the executor protocol's messages, the connection
# task with its line framing, the driver, the ActorExecutor interface, and
# the start-up and attach handshake.
ostrel_library(NAME ostrel_executor_messages
  SOURCES
    src/actor/executor_connection/messages.cpp
  DEPS ostrel_core ostrel_json ostrel_records nlohmann_json::nlohmann_json)

ostrel_test(NAME executor_messages_test
  SOURCES
    tests/actor/executor_connection/messages_test.cpp
  DEPS ostrel_executor_messages)
