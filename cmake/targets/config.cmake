# Role configuration: the control plane's and the host's environment
# readers, the executor launch, the host metadata file and start-up report,
# and the validators they need (bucket names, persistence, regions, images).
# The ownership record's codec is here too: the host reads its hint.
ostrel_library(NAME ostrel_config
  SOURCES
    src/core/env_config.cpp
    src/storage/validate.cpp
    src/artifacts/manifest.cpp
    src/sandbox/gke/validate_image.cpp
    src/control_plane/storage_region.cpp
    src/control_plane/auth_keys.cpp
    src/bucket/persistence.cpp
    src/bucket/persistence_json.cpp
    src/bucket/runtime/ownership.cpp
    src/host/process_config.cpp
    src/host/process_config_json.cpp
    src/host/redacted_json.cpp
    src/host/executor_launch.cpp
    src/host/metadata.cpp
    src/control_plane/process_config.cpp
    src/control_plane/process_config_json.cpp
  DEPS ostrel_core ostrel_sys ostrel_records ostrel_state ostrel_json ostrel_async Boost::url Boost::headers
       OpenSSL::Crypto nlohmann_json::nlohmann_json)

ostrel_test(NAME config_test
  SOURCES
    tests/control_plane/process_config_test.cpp
    tests/host/process_config_test.cpp
    tests/host/metadata_test.cpp
    tests/artifacts/manifest_test.cpp
  DEPS ostrel_config)

ostrel_test(NAME executor_launch_test
  SOURCES
    tests/host/executor_launch_test.cpp
  DEPS ostrel_config)
