# The executor connection: the executor protocol's messages, the connection
# task with its line framing, the driver, the ActorExecutor interface, and
# the start-up and attach handshake.
ostrel_library(NAME ostrel_executor_messages
  SOURCES
    src/actor/executor_connection/messages.cpp
  DEPS ostrel_core ostrel_json ostrel_records ostrel_state nlohmann_json::nlohmann_json)

ostrel_test(NAME executor_messages_test
  SOURCES
    tests/actor/executor_connection/messages_test.cpp
  DEPS ostrel_executor_messages)

ostrel_library(NAME ostrel_executor_connection
  SOURCES
    src/actor/executor_connection/connection.cpp
    src/actor/executor_connection/driver.cpp
    src/actor/executor_connection/executor.cpp
    src/actor/executor_connection/startup.cpp
  DEPS ostrel_executor_messages ostrel_async ostrel_sys ostrel_config Boost::headers)

ostrel_test(NAME executor_connection_test
  SOURCES
    tests/actor/executor_connection/driver_test.cpp
    tests/actor/executor_connection/executor_test.cpp
  DEPS ostrel_executor_connection
  LABELS unit tsan)

# Start-up with real child processes: the SDK's Python stand-in executor and
# scripted executors.
find_program(OSTREL_EXECUTOR_TEST_PYTHON NAMES python3 REQUIRED)
ostrel_test(NAME executor_startup_test
  SOURCES
    tests/actor/executor_connection/startup_test.cpp
  DEPS ostrel_executor_connection ostrel_test_support
  LABELS unit)
if(TARGET executor_startup_test)
  target_compile_definitions(executor_startup_test PRIVATE
    OSTREL_TEST_PYTHON="${OSTREL_EXECUTOR_TEST_PYTHON}"
    OSTREL_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()

ostrel_bench(NAME executor_bench
  SOURCES
    bench/executor/executor_bench.cpp
  DEPS ostrel_executor_connection)
if(TARGET executor_bench)
  find_program(OSTREL_EXECUTOR_BENCH_PYTHON NAMES python3 REQUIRED)
  target_compile_definitions(executor_bench PRIVATE
    OSTREL_BENCH_PYTHON="${OSTREL_EXECUTOR_BENCH_PYTHON}"
    OSTREL_BENCH_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()
