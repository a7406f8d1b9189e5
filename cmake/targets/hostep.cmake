# The host's HTTP endpoints (invoke, socket effects, socket events), the host
# side of sockets, and the spare's assignment endpoint and start-up helpers.
ostrel_library(NAME ostrel_hostep
  SOURCES
    src/host/http.cpp
    src/host/http/body.cpp
    src/host/sockets.cpp
    src/host/assignment.cpp
    src/host/spare.cpp
    src/host/readiness.cpp
  DEPS ostrel_http ostrel_records ostrel_config ostrel_json ostrel_async ostrel_core Boost::headers
       nlohmann_json::nlohmann_json)

if(OSTREL_BUILD_TESTS)
  ostrel_library(NAME ostrel_hostep_test_support
    SOURCES
      tests/host/http/test_tickets.cpp
      tests/host/http/raw_client.cpp
    DEPS ostrel_hostep OpenSSL::Crypto)
  target_include_directories(ostrel_hostep_test_support PUBLIC "${CMAKE_SOURCE_DIR}/tests")

  ostrel_test(NAME hostep_test
    SOURCES
      tests/host/sockets/host_sockets_test.cpp
      tests/host/http/endpoints_test.cpp
      tests/host/spare/assignment_test.cpp
      tests/host/spare/spare_helpers_test.cpp
      tests/host/spare/readiness_test.cpp
      tests/host/spare/spare_run_test.cpp
    DEPS ostrel_hostep_test_support
    LABELS unit tsan)
endif()
