# The append log ("rapid" persistence): record frames, flat object names,
# segment manifests, the zonal object interfaces with the bound every
# network step runs under, the store's shared state, the standard snapshot
# store, archive batches with their index, and the segment markers.
ostrel_library(NAME ostrel_bucket_rapid
  SOURCES
    src/bucket/rapid/frame.cpp
    src/bucket/rapid/names.cpp
    src/bucket/rapid/manifest.cpp
    src/bucket/rapid/zone.cpp
    src/bucket/rapid/storage.cpp
    src/bucket/rapid/store.cpp
    src/bucket/rapid/standard.cpp
    src/bucket/rapid/index.cpp
    src/bucket/rapid/archive.cpp
    src/bucket/rapid/live.cpp
    src/bucket/rapid/reader.cpp
    src/bucket/rapid/prepared.cpp
    src/bucket/rapid/segment.cpp
    src/bucket/rapid/checkpoint.cpp
    src/bucket/rapid/archiver.cpp
    src/bucket/rapid/sweep.cpp
    src/bucket/rapid/writer.cpp
    src/bucket/rapid/gcs.cpp
  DEPS ostrel_bucket ostrel_state_log ostrel_walship ostrel_storage ostrel_storage_paths ostrel_actor ostrel_payload ostrel_json ostrel_async
       ostrel_sys ostrel_core)

ostrel_test(NAME bucket_rapid_test
  SOURCES
    tests/bucket/rapid/frame_test.cpp
    tests/bucket/rapid/names_test.cpp
    tests/bucket/rapid/manifest_test.cpp
    tests/bucket/rapid/zone_test.cpp
    tests/bucket/rapid/memory_zone_test.cpp
    tests/bucket/rapid/storage_test.cpp
    tests/bucket/rapid/standard_test.cpp
    tests/bucket/rapid/index_test.cpp
    tests/bucket/rapid/archive_test.cpp
    tests/bucket/rapid/live_test.cpp
    tests/bucket/rapid/reader_test.cpp
    tests/bucket/rapid/segment_test.cpp
    tests/bucket/rapid/checkpoint_test.cpp
    tests/bucket/rapid/writer_test.cpp
    tests/bucket/rapid/archiver_test.cpp
    tests/bucket/rapid/sweep_test.cpp
    tests/bucket/rapid/gcs_test.cpp
    tests/bucket/rapid/store_test.cpp
  DEPS ostrel_bucket_rapid ostrel_test_support_rapid ostrel_test_support_bucket ostrel_test_support_gcs
       ostrel_test_support
  LABELS unit tsan)

ostrel_bench(NAME bucket_rapid_bench
  SOURCES
    bench/bucket/rapid_frame_bench.cpp
  DEPS ostrel_bucket_rapid ostrel_sys)

ostrel_bench(NAME bucket_rapid_batch_bench
  SOURCES
    bench/bucket/rapid_batch_bench.cpp
  DEPS ostrel_bucket_rapid ostrel_sys)

# One recent version read through the live positions, the index and the
# whole log, each beside a raw ranged read (the in-memory zone compiled in:
# the bench preset builds no test fixtures).
ostrel_bench(NAME bucket_rapid_read_bench
  SOURCES
    bench/bucket/rapid_read_bench.cpp
    tests/support/memory_zone.cpp
  DEPS ostrel_bucket_rapid ostrel_sys)
if(TARGET bucket_rapid_read_bench)
  target_include_directories(bucket_rapid_read_bench PRIVATE "${CMAKE_SOURCE_DIR}/tests")
endif()

# Put latency of the writer session beside framing plus one concurrent
# append per zone (the in-memory zone compiled in, as above).
ostrel_bench(NAME bucket_rapid_put_bench
  SOURCES
    bench/bucket/rapid_put_bench.cpp
    tests/support/memory_zone.cpp
  DEPS ostrel_bucket_rapid ostrel_sys)
if(TARGET bucket_rapid_put_bench)
  target_include_directories(bucket_rapid_put_bench PRIVATE "${CMAKE_SOURCE_DIR}/tests")
endif()

# The archive worker behind a writer at full speed, beside raw create-only
# writes of 16 MiB objects (the in-memory zone compiled in, as above).
ostrel_bench(NAME bucket_rapid_archive_bench
  SOURCES
    bench/bucket/rapid_archive_bench.cpp
    tests/support/memory_zone.cpp
  DEPS ostrel_bucket_rapid ostrel_sys)
if(TARGET bucket_rapid_archive_bench)
  target_include_directories(bucket_rapid_archive_bench PRIVATE "${CMAKE_SOURCE_DIR}/tests")
endif()

# Cloud Storage v2 messages and service stubs, generated from the protocol
# files in third_party/googleapis into the build tree and compiled once as
# their own library. Only the zonal transport and its fake service link it;
# the generated headers stay out of every shared header. The ThreadSanitizer
# build compiles it only when a test labelled "tsan" needs it: the host's
# tests do, since the host's start-up builds the append-log store (none of
# them makes a storage gRPC call).
find_program(PROTOC_PROGRAM protoc REQUIRED)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
set(OSTREL_PROTO_ROOT "${CMAKE_SOURCE_DIR}/third_party/googleapis")
set(OSTREL_PROTO_OUT "${OSTREL_GENERATED}/proto")
set(OSTREL_STORAGE_PROTOS google/storage/v2/storage.proto google/rpc/status.proto)
set(OSTREL_STORAGE_PROTO_SOURCES)
foreach(proto IN LISTS OSTREL_STORAGE_PROTOS)
  string(REGEX REPLACE "\\.proto$" "" base "${proto}")
  set(outputs "${OSTREL_PROTO_OUT}/${base}.pb.cc" "${OSTREL_PROTO_OUT}/${base}.pb.h"
              "${OSTREL_PROTO_OUT}/${base}.grpc.pb.cc" "${OSTREL_PROTO_OUT}/${base}.grpc.pb.h")
  add_custom_command(OUTPUT ${outputs}
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${OSTREL_PROTO_OUT}"
    COMMAND "${PROTOC_PROGRAM}" -I "${OSTREL_PROTO_ROOT}" -I /usr/include
            "--cpp_out=${OSTREL_PROTO_OUT}" "--grpc_out=${OSTREL_PROTO_OUT}"
            "--plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN}" "${proto}"
    DEPENDS "${OSTREL_PROTO_ROOT}/${proto}"
    COMMENT "Generating C++ from ${proto}"
    VERBATIM)
  list(APPEND OSTREL_STORAGE_PROTO_SOURCES "${OSTREL_PROTO_OUT}/${base}.pb.cc" "${OSTREL_PROTO_OUT}/${base}.grpc.pb.cc")
endforeach()
add_library(ostrel_storage_v2_proto STATIC ${OSTREL_STORAGE_PROTO_SOURCES})
target_include_directories(ostrel_storage_v2_proto SYSTEM PUBLIC "${OSTREL_PROTO_OUT}")
target_link_libraries(ostrel_storage_v2_proto PUBLIC PkgConfig::GRPCPP PkgConfig::PROTOBUF)

# The zonal objects over gRPC: CRC32C, the storage channel and GcsZone /
# GcsWriter behind the zone interface; and the append-log store built over
# them and the standard bucket (RapidSnapshots::gcs).
ostrel_library(NAME ostrel_bucket_rapid_gcs
  SOURCES
    src/bucket/rapid/gcs/crc32c.cpp
    src/bucket/rapid/gcs/zone.cpp
    src/bucket/rapid/gcs/store.cpp
  DEPS ostrel_bucket_rapid ostrel_bucket ostrel_walship ostrel_storage_v2_proto ostrel_http ostrel_payload ostrel_async ostrel_core)

if(OSTREL_BUILD_TESTS)
  # The fake storage gRPC service (in-process, on loopback).
  ostrel_library(NAME ostrel_test_support_storage_grpc
    SOURCES
      tests/support/fake_storage_grpc.cpp
    DEPS ostrel_bucket_rapid_gcs ostrel_storage_v2_proto ostrel_http)
  target_include_directories(ostrel_test_support_storage_grpc PUBLIC "${CMAKE_SOURCE_DIR}/tests")

  # The same as a process (prints its port, stopped by its pid).
  add_executable(fake_storage_grpc "${CMAKE_SOURCE_DIR}/tests/support/fake_storage_grpc_main.cpp")
  target_compile_options(fake_storage_grpc PRIVATE ${OSTREL_WARNINGS})
  target_link_libraries(fake_storage_grpc PRIVATE ostrel_test_support_storage_grpc)
endif()

ostrel_test(NAME bucket_rapid_gcs_test
  SOURCES
    tests/bucket/rapid/gcs/crc32c_test.cpp
    tests/bucket/rapid/gcs/zone_test.cpp
    tests/bucket/rapid/gcs/fake_process_test.cpp
  DEPS ostrel_bucket_rapid_gcs ostrel_test_support_storage_grpc ostrel_test_support
  LABELS unit)
if(TARGET bucket_rapid_gcs_test)
  add_dependencies(bucket_rapid_gcs_test fake_storage_grpc)
endif()

# The zonal transport over loopback beside raw gRPC baselines, and CRC32C
# beside memcpy (the fake service compiled in: the bench preset builds no
# test fixtures).
ostrel_bench(NAME bucket_rapid_grpc_bench
  SOURCES
    bench/bucket/rapid_grpc_bench.cpp
    tests/support/fake_storage_grpc.cpp
  DEPS ostrel_bucket_rapid_gcs ostrel_storage_v2_proto ostrel_http)
if(TARGET bucket_rapid_grpc_bench)
  target_include_directories(bucket_rapid_grpc_bench PRIVATE "${CMAKE_SOURCE_DIR}/tests")
endif()
