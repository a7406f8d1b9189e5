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
    tests/bucket/rapid/gcs_test.cpp
  DEPS ostrel_bucket_rapid ostrel_test_support_rapid ostrel_test_support_bucket ostrel_test_support_gcs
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
