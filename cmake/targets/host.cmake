# The actor host: its configuration, metadata file and start-up report, the
# executor launch; operations and outcomes, the dispatcher and the actor task
# with its mailbox and admission, the invocation runtime with its commit
# pipeline and state restore; the HTTP endpoints, the host side of sockets,
# the actor queues, and the spare's assignment endpoint and start-up helpers;
# the storage facade behind the lease fence, with the lease registry and the
# session's shutdown, the snapshot writer over it, and its code artifact
# fetch; the host's storage credentials and the lease maintenance with its
# self-fence; the trace observers over the trace sender.
ostrel_library(NAME ostrel_host
  SOURCES
    src/host/process_config.cpp
    src/host/process_config_json.cpp
    src/host/redacted_json.cpp
    src/host/metadata.cpp
    src/host/executor_launch.cpp
    src/host/executor_start.cpp
    src/host/executor_supervisor.cpp
    src/host/queues.cpp
    src/host/operations.cpp
    src/host/actor_host.cpp
    src/host/actor_host/admission.cpp
    src/host/actor_runtime.cpp
    src/host/http.cpp
    src/host/sockets.cpp
    src/host/assignment.cpp
    src/host/spare.cpp
    src/host/readiness.cpp
    src/host/storage.cpp
    src/host/persistence.cpp
    src/host/lease_maintenance.cpp
    src/host/artifact_fetch.cpp
    src/host/commit_stages.cpp
    src/host/traces.cpp
    src/host/startup.cpp
    src/host/serve.cpp
    src/host/spare_services.cpp
  DEPS ostrel_actor_executor_connection ostrel_auth ostrel_bucket_runtime ostrel_bucket_rapid_gcs ostrel_bucket_rapid
       ostrel_control_plane_client ostrel_request_traces_sender ostrel_state_transport ostrel_bucket ostrel_state_log ostrel_storage ostrel_walship
       ostrel_artifacts ostrel_placement ostrel_host_leases ostrel_request_tracking ostrel_sockets ostrel_actor
       ostrel_clock ostrel_http ostrel_payload ostrel_json ostrel_async ostrel_sys ostrel_core Boost::headers
       OpenSSL::Crypto nlohmann_json::nlohmann_json)

ostrel_test(NAME host_test
  SOURCES
    tests/host/actor_runtime/runtime_test.cpp
    tests/host/actor_host/host_test.cpp
    tests/host/actor_host/requests_test.cpp
    tests/host/actor_host/time_limit_test.cpp
  DEPS ostrel_fake_actor_storage
  LABELS unit tsan)

ostrel_test(NAME host_http_test
  SOURCES
    tests/host/sockets/host_sockets_test.cpp
    tests/host/http/endpoints_test.cpp
    tests/host/spare/assignment_test.cpp
    tests/host/spare/spare_helpers_test.cpp
    tests/host/spare/readiness_test.cpp
    tests/host/spare/spare_run_test.cpp
  DEPS ostrel_host ostrel_test_support_http ostrel_test_support_tokens
  LABELS unit tsan)

# The storage facade, the snapshot writer and the session's shutdown over a
# runtime storage on a directory bucket (and, for the fence, over append-log
# persistence on in-memory zones), with injected faults and manual time.
ostrel_test(NAME host_storage_test
  SOURCES
    tests/host/storage/fence_test.cpp
    tests/host/storage/registry_test.cpp
    tests/host/storage/persistence_test.cpp
    tests/host/storage/rapid_fence_test.cpp
    tests/host/storage/shutdown_test.cpp
  DEPS ostrel_host ostrel_test_support_bucket ostrel_test_support_storage ostrel_test_support_rapid
       ostrel_test_support
  LABELS unit tsan)

ostrel_test(NAME host_queues_test
  SOURCES
    tests/host/queues_test.cpp
    tests/host/traces_test.cpp
  DEPS ostrel_host
  LABELS unit tsan)

ostrel_test(NAME host_config_test
  SOURCES
    tests/host/process_config_test.cpp
    tests/host/metadata_test.cpp
  DEPS ostrel_host ostrel_sandbox)

ostrel_test(NAME host_executor_launch_test
  SOURCES
    tests/host/executor_launch_test.cpp
  DEPS ostrel_host)

# The lease maintenance and the storage credentials on manual time, with a
# scripted lease registry and control plane, and a loopback Cloud Storage.
ostrel_test(NAME host_lease_test
  SOURCES
    tests/host/lease/maintainer_test.cpp
    tests/host/lease/credentials_test.cpp
  DEPS ostrel_host ostrel_test_support_gcs ostrel_test_support
  LABELS unit tsan)

# Storage safety under faults: the checker of the session logs, the harness
# running one host session per process on a shared directory bucket, the
# checker's tests and the fault scenarios with harness processes.
if(OSTREL_BUILD_TESTS)
  ostrel_library(NAME ostrel_test_support_safety
    SOURCES
      tests/support/storage_safety.cpp
    DEPS ostrel_bucket ostrel_bucket_rapid ostrel_payload ostrel_state_log ostrel_storage_paths ostrel_storage ostrel_actor ostrel_core
         nlohmann_json::nlohmann_json)
  target_include_directories(ostrel_test_support_safety PUBLIC "${CMAKE_SOURCE_DIR}/tests")

  add_executable(host_storage_harness "${CMAKE_SOURCE_DIR}/tests/support/storage_harness.cpp")
  target_compile_options(host_storage_harness PRIVATE ${OSTREL_WARNINGS})
  target_link_libraries(host_storage_harness PRIVATE ostrel_host ostrel_test_support_bucket ostrel_test_support_safety
    ostrel_bucket_rapid_gcs ostrel_boost_impl)
endif()

ostrel_test(NAME host_safety_test
  SOURCES
    tests/host/faults/checker_test.cpp
    tests/host/faults/rapid_checker_test.cpp
    tests/host/faults/rapid_host_scenarios_test.cpp
  DEPS ostrel_test_support_safety ostrel_bucket_runtime ostrel_test_support ostrel_test_support_bucket
       ostrel_control_plane_service ostrel_host ostrel_bucket_rapid_gcs ostrel_test_support_http ostrel_test_support_tokens
  LABELS unit)

# The fault scenarios of harness sessions on a directory bucket and on the
# fakes. They also run built with release flags (label "faults": the
# `faults` presets, which scripts/test runs), where the processes go at full
# speed; `fault_tests` builds just them and what they start.
ostrel_test(NAME host_fault_scenarios_test
  SOURCES
    tests/host/faults/rapid_scenarios_test.cpp
    tests/host/faults/scenarios_test.cpp
  DEPS ostrel_test_support_safety ostrel_bucket_runtime ostrel_test_support
  LABELS faults)

# Wall-clock jumps under the lease maintenance and the host storage, in one
# process on manual time.
ostrel_test(NAME host_clock_jump_test
  SOURCES
    tests/host/faults/clock_jump_test.cpp
  DEPS ostrel_host
  LABELS unit tsan)

if(OSTREL_BUILD_TESTS)
  foreach(program IN ITEMS host_safety_test host_fault_scenarios_test)
    target_compile_definitions(${program} PRIVATE STORAGE_HARNESS="$<TARGET_FILE:host_storage_harness>"
      FAKE_GCS="$<TARGET_FILE:fake_gcs>" FAKE_STORAGE_GRPC="$<TARGET_FILE:fake_storage_grpc>")
    add_dependencies(${program} host_storage_harness fake_gcs fake_storage_grpc)
  endforeach()
  add_custom_target(fault_tests)
  add_dependencies(fault_tests host_fault_scenarios_test)
endif()

find_program(OSTREL_PYTHON3 NAMES python3 REQUIRED)

# The Rapid scenarios through the real host binary run its Python stand-in
# executor.
if(OSTREL_BUILD_TESTS)
  target_compile_definitions(host_safety_test PRIVATE
    OSTREL_TEST_PYTHON="${OSTREL_PYTHON3}"
    OSTREL_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_dependencies(host_safety_test ostrel)
endif()

# One host end to end over HTTP with the Python stand-in executor.
ostrel_test(NAME host_end_to_end_test
  SOURCES
    tests/host/actor_host/end_to_end_test.cpp
  DEPS ostrel_fake_actor_storage ostrel_test_support_http ostrel_test_support ostrel_test_support_tokens
  LABELS unit)

if(OSTREL_BUILD_TESTS)
  target_compile_definitions(host_end_to_end_test PRIVATE
    OSTREL_TEST_PYTHON="${OSTREL_PYTHON3}"
    OSTREL_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  ostrel_test_programs(host_test host_http_test host_storage_test host_queues_test host_config_test host_executor_launch_test
    host_lease_test host_end_to_end_test host_safety_test host_fault_scenarios_test host_clock_jump_test)
endif()

ostrel_bench(NAME persistence_bench
  SOURCES
    bench/host/persistence_bench.cpp
  DEPS ostrel_host)

# Rapid persistence end to end: durable invokes through the real host binary
# with its Python stand-in, beside raw zonal appends and a standard-mode host;
# the first put after activation; recovery of 1, 10 and 100 segments; the
# segment size a sustained run reaches. The fakes, the command service and
# the token helpers are compiled in (the bench preset builds no test
# fixtures).
ostrel_bench(NAME rapid_bench
  SOURCES
    bench/host/rapid_bench.cpp
    tests/support/fake_gcs.cpp
    tests/support/fake_storage_grpc.cpp
    tests/support/raw_client.cpp
    tests/support/test_tokens.cpp
  DEPS ostrel_control_plane_service ostrel_bucket_runtime ostrel_bucket_rapid_gcs ostrel_storage_v2_proto ostrel_http
       ostrel_auth ostrel_walship OpenSSL::SSL OpenSSL::Crypto)
if(TARGET rapid_bench)
  target_include_directories(rapid_bench PRIVATE "${CMAKE_SOURCE_DIR}/tests")
  target_compile_definitions(rapid_bench PRIVATE
    OSTREL_BENCH_PYTHON="${OSTREL_PYTHON3}"
    OSTREL_BENCH_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    OSTREL_BENCH_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_dependencies(rapid_bench ostrel)
endif()

# The host run's serving loop and shutdown on simulated time.
ostrel_test(NAME host_serve_test
  SOURCES
    tests/host/process/serve_loop_test.cpp
  DEPS ostrel_host ostrel_test_support
  LABELS unit tsan)

# The host role as a real process against a directory bucket, the Python
# stand-in executor and the command service served in the test process; and
# the development mode's local runtime starting the real host binary. With
# the start-up's control-plane client and executor exit (gRPC's libraries are
# not instrumented for TSan, so none of these is labelled for it).
ostrel_test(NAME host_process_test
  SOURCES
    tests/host/process/startup_test.cpp
    tests/host/process/host_process_test.cpp
    tests/host/process/local_runtime_host_test.cpp
  DEPS ostrel_control_plane_service ostrel_sandbox_local ostrel_host ostrel_test_support_http ostrel_test_support ostrel_test_support_tokens
       ostrel_test_support_gcs ostrel_test_support_storage_grpc
  LABELS unit)

if(OSTREL_BUILD_TESTS)
  target_compile_definitions(host_process_test PRIVATE
    OSTREL_TEST_PYTHON="${OSTREL_PYTHON3}"
    OSTREL_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_dependencies(host_process_test ostrel)
  ostrel_test_programs(host_serve_test host_process_test)
endif()
