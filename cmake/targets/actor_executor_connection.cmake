# The executor connection: the executor protocol's messages, the connection
# task with its line framing, the driver, the ActorExecutor interface, and
# the start-up and attach handshake.
ostrel_library(NAME ostrel_actor_executor_connection
  SOURCES
    src/actor/executor_connection/messages.cpp
    src/actor/executor_connection/connection.cpp
    src/actor/executor_connection/driver.cpp
    src/actor/executor_connection/executor.cpp
    src/actor/executor_connection/startup.cpp
  DEPS ostrel_actor ostrel_walship ostrel_artifacts ostrel_payload ostrel_json ostrel_async ostrel_sys ostrel_core
       Boost::headers nlohmann_json::nlohmann_json)

ostrel_test(NAME actor_executor_connection_test
  SOURCES
    tests/actor/executor_connection/driver_test.cpp
    tests/actor/executor_connection/executor_test.cpp
  DEPS ostrel_actor_executor_connection
  LABELS unit tsan)

ostrel_test(NAME actor_executor_connection_messages_test
  SOURCES
    tests/actor/executor_connection/messages_test.cpp
  DEPS ostrel_actor_executor_connection)

# Start-up with real child processes: the SDK's Python stand-in executor
# started through the host's executor launch, and scripted executors.
find_program(OSTREL_PYTHON3 NAMES python3 REQUIRED)
ostrel_test(NAME actor_executor_connection_startup_test
  SOURCES
    tests/actor/executor_connection/startup_test.cpp
  DEPS ostrel_actor_executor_connection ostrel_host ostrel_test_support ostrel_test_support_gcs
  LABELS unit)

if(OSTREL_BUILD_TESTS)
  target_compile_definitions(actor_executor_connection_startup_test PRIVATE
    OSTREL_TEST_PYTHON="${OSTREL_PYTHON3}"
    OSTREL_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  ostrel_test_programs(actor_executor_connection_test actor_executor_connection_messages_test
    actor_executor_connection_startup_test)
endif()

ostrel_bench(NAME executor_bench
  SOURCES
    bench/executor/executor_bench.cpp
  DEPS ostrel_actor_executor_connection)
if(TARGET executor_bench)
  target_compile_definitions(executor_bench PRIVATE
    OSTREL_BENCH_PYTHON="${OSTREL_PYTHON3}"
    OSTREL_BENCH_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()
