# Fixtures shared by the tests under tests/support: child processes, captured
# log events, the private PostgreSQL cluster, the fault-injecting bucket, the
# fake Google servers, actor tokens and the in-memory actor storage.
if(OSTREL_BUILD_TESTS)
  ostrel_library(NAME ostrel_test_support
    SOURCES
      tests/support/subprocess.cpp
      tests/support/log_capture.cpp
    DEPS ostrel_core nlohmann_json::nlohmann_json)
  target_include_directories(ostrel_test_support PUBLIC "${CMAKE_SOURCE_DIR}/tests")

  ostrel_library(NAME ostrel_test_support_postgres
    SOURCES tests/support/postgres_cluster.cpp
    DEPS ostrel_core PostgreSQL::PostgreSQL)
  target_include_directories(ostrel_test_support_postgres PUBLIC "${CMAKE_SOURCE_DIR}/tests")

  ostrel_library(NAME ostrel_test_support_bucket
    SOURCES
      tests/support/fault_bucket.cpp
    DEPS ostrel_bucket ostrel_async)
  target_include_directories(ostrel_test_support_bucket PUBLIC "${CMAKE_SOURCE_DIR}/tests")

  # The in-memory zonal bucket of the append log, and the frames of valid
  # snapshot chains.
  ostrel_library(NAME ostrel_test_support_rapid
    SOURCES
      tests/support/memory_zone.cpp
      tests/support/log_frames.cpp
    DEPS ostrel_bucket_rapid ostrel_state_log ostrel_async GTest::gtest)
  target_include_directories(ostrel_test_support_rapid PUBLIC "${CMAKE_SOURCE_DIR}/tests")

  ostrel_library(NAME ostrel_test_support_gcs
    SOURCES
      tests/support/fake_gcs.cpp
      tests/support/fake_google_auth.cpp
    DEPS ostrel_core ostrel_json Boost::headers OpenSSL::SSL OpenSSL::Crypto nlohmann_json::nlohmann_json Threads::Threads)
  target_include_directories(ostrel_test_support_gcs PUBLIC "${CMAKE_SOURCE_DIR}/tests")

  # A blocking loopback HTTP client with a streaming POST, a server fixture
  # on its own runtime, and the process's peak memory.
  ostrel_library(NAME ostrel_test_support_http
    SOURCES
      tests/support/raw_client.cpp
    DEPS ostrel_http)
  target_include_directories(ostrel_test_support_http PUBLIC "${CMAKE_SOURCE_DIR}/tests")

  ostrel_library(NAME ostrel_test_support_tokens
    SOURCES
      tests/support/test_tokens.cpp
    DEPS ostrel_auth nlohmann_json::nlohmann_json)
  target_include_directories(ostrel_test_support_tokens PUBLIC "${CMAKE_SOURCE_DIR}/tests")

  ostrel_library(NAME ostrel_test_support_sandbox
    SOURCES
      tests/support/fake_sandbox_provider.cpp
    DEPS ostrel_sandbox ostrel_async)
  target_include_directories(ostrel_test_support_sandbox PUBLIC "${CMAKE_SOURCE_DIR}/tests")

  # The suite every TracePersistence passes; each store's test program
  # instantiates it.
  ostrel_library(NAME ostrel_test_support_trace_persistence
    SOURCES
      tests/support/trace_persistence_contract.cpp
    DEPS ostrel_request_traces ostrel_test_support GTest::gtest nlohmann_json::nlohmann_json)
  target_include_directories(ostrel_test_support_trace_persistence PUBLIC "${CMAKE_SOURCE_DIR}/tests")

  ostrel_library(NAME ostrel_fake_actor_storage
    SOURCES
      tests/support/fake_actor_storage.cpp
    DEPS ostrel_host)
  target_include_directories(ostrel_fake_actor_storage PUBLIC "${CMAKE_SOURCE_DIR}/tests")
endif()

# The fake JSON storage server as a process (prints its port, stopped by
# its pid, commands on standard input).
if(OSTREL_BUILD_TESTS)
  add_executable(fake_gcs "${CMAKE_SOURCE_DIR}/tests/support/fake_gcs_main.cpp")
  target_compile_options(fake_gcs PRIVATE ${OSTREL_WARNINGS})
  target_link_libraries(fake_gcs PRIVATE ostrel_test_support_gcs)
endif()

# A stand-in for the host role, started by the local runtime's tests.
if(OSTREL_BUILD_TESTS)
  add_executable(stub_host "${CMAKE_SOURCE_DIR}/tests/support/stub_host.cpp")
  target_compile_options(stub_host PRIVATE ${OSTREL_WARNINGS})
endif()

# The fake Kubernetes API server with its fake kubelet, and a binary of it
# for tests that span processes.
if(OSTREL_BUILD_TESTS)
  ostrel_library(NAME ostrel_test_support_kube
    SOURCES tests/support/fake_kube_api.cpp
    DEPS ostrel_test_support_gcs ostrel_test_support ostrel_json nlohmann_json::nlohmann_json)
  target_include_directories(ostrel_test_support_kube PUBLIC "${CMAKE_SOURCE_DIR}/tests")
endif()

if(OSTREL_BUILD_TESTS)
  add_executable(fake_kube_api "${CMAKE_SOURCE_DIR}/tests/support/fake_kube_api_main.cpp")
  target_compile_options(fake_kube_api PRIVATE ${OSTREL_WARNINGS})
  target_link_libraries(fake_kube_api PRIVATE ostrel_test_support_kube)
endif()
