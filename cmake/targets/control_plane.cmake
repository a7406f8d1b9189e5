# The control plane: its configuration (environment, storage regions, GKE
# zones), the component name rule and host launch configurations, the
# public actor contract (records, validation, canonical text and fingerprint),
# actor sessions, the actor-token issuer, the host-origin rule, the
# socket-ticket verifier, the gateway component with its invocation route, the
# observe API's inspection queries, the public HTTP API's route table and the
# contract API.
ostrel_library(NAME ostrel_control_plane
  SOURCES
    src/control_plane/storage_region.cpp
    src/control_plane/process_config.cpp
    src/control_plane/process_config_json.cpp
    src/control_plane/contracts.cpp
    src/control_plane/host_origin.cpp
    src/control_plane/socket_ticket.cpp
    src/control_plane/gateway.cpp
    src/control_plane/session.cpp
    src/control_plane/issuer.cpp
    src/control_plane/inspection.cpp
    src/control_plane/admin.cpp
    src/control_plane/admin_registry.cpp
    src/control_plane/admin_service.cpp
    src/control_plane/api_requests.cpp
    src/control_plane/api_settings.cpp
    src/control_plane/public_api.cpp
    src/control_plane/contract_api.cpp
  DEPS ostrel_control_plane_client ostrel_sandbox_pool ostrel_sys ostrel_auth ostrel_bucket ostrel_artifacts ostrel_postgres ostrel_request_traces ostrel_sockets ostrel_placement ostrel_sandbox ostrel_storage ostrel_actor
       ostrel_shutdown ostrel_http ostrel_json ostrel_core Boost::headers nlohmann_json::nlohmann_json OpenSSL::Crypto)

# The public API's OpenAPI document, compiled in as one constant text; the
# build configures again when the document changes.
set(OSTREL_OPENAPI_SOURCE "${CMAKE_SOURCE_DIR}/src/control_plane/openapi.yaml")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${OSTREL_OPENAPI_SOURCE}")
file(READ "${OSTREL_OPENAPI_SOURCE}" OSTREL_OPENAPI_TEXT)
file(CONFIGURE OUTPUT "${OSTREL_GENERATED}/control_plane/openapi_text.cpp"
  CONTENT "#include <string_view>\n\nnamespace ostrel::control_plane::public_api {\n\nstd::string_view openapi_text();\nstd::string_view openapi_text() {\n  static constexpr std::string_view text = R\"ostrel_openapi(@OSTREL_OPENAPI_TEXT@)ostrel_openapi\";\n  return text;\n}\n\n}  // namespace ostrel::control_plane::public_api\n"
  @ONLY)
target_sources(ostrel_control_plane PRIVATE "${OSTREL_GENERATED}/control_plane/openapi_text.cpp")

ostrel_test(NAME control_plane_test
  SOURCES
    tests/control_plane/protocol_test.cpp
    tests/control_plane/process_config_test.cpp
    tests/control_plane/admin_test.cpp
    tests/control_plane/contracts_test.cpp
    tests/control_plane/contract_validation_test.cpp
    tests/control_plane/contract_hash_test.cpp
    tests/control_plane/session_test.cpp
    tests/control_plane/issuer_test.cpp
    tests/control_plane/socket_ticket_test.cpp
    tests/control_plane/gateway_test.cpp
    tests/control_plane/jwt_interop_test.cpp
    tests/control_plane/inspection_test.cpp
    tests/control_plane/launch_spec_test.cpp
    tests/control_plane/api_settings_test.cpp
  DEPS ostrel_control_plane ostrel_test_support ostrel_test_support_tokens ostrel_test_support_postgres
       OpenSSL::Crypto)

find_program(OSTREL_PYTHON3 NAMES python3 REQUIRED)
# Debian's own interpreter, whose packages hold the PyJWT the interop test uses.
find_program(OSTREL_SYSTEM_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
if(OSTREL_BUILD_TESTS)
  target_compile_definitions(control_plane_test PRIVATE OSTREL_TEST_PYTHON="${OSTREL_PYTHON3}"
                                                        OSTREL_TEST_SYSTEM_PYTHON="${OSTREL_SYSTEM_PYTHON3}")
endif()

# The admin registries (in memory and on a private PostgreSQL cluster) and
# the admin service.
ostrel_test(NAME control_plane_admin_test
  SOURCES
    tests/control_plane/admin_registry_test.cpp
    tests/control_plane/admin_service_test.cpp
  DEPS ostrel_control_plane ostrel_test_support ostrel_test_support_tokens ostrel_test_support_postgres
  LABELS unit tsan)

# Commands over the real shared listener and the hosts' gRPC client.
ostrel_test(NAME control_plane_grpc_test
  SOURCES
    tests/control_plane/grpc_commands_test.cpp
  DEPS ostrel_control_plane)

# The public HTTP API through a real server on the loopback interface.
ostrel_test(NAME control_plane_public_api_test
  SOURCES
    tests/control_plane/public_api_test.cpp
  DEPS ostrel_control_plane ostrel_test_support_http yaml-cpp
  LABELS unit tsan)

if(OSTREL_BUILD_TESTS)
  ostrel_test_programs(control_plane_test control_plane_admin_test control_plane_grpc_test
                       control_plane_public_api_test)
endif()

ostrel_bench(NAME tokens_bench
  SOURCES bench/tokens/tokens_bench.cpp
  DEPS ostrel_control_plane)
