# The Kubernetes API client: cluster configuration discovery (kubeconfig
# files, exec credential plugins, the in-cluster service account), pod and
# secret calls over the HTTPS client, and watches.
ostrel_library(NAME ostrel_kube
  SOURCES
    src/kube/config.cpp
    src/kube/client.cpp
    src/kube/watch.cpp
  DEPS ostrel_http ostrel_sys ostrel_clock ostrel_json ostrel_async nlohmann_json::nlohmann_json yaml-cpp)

ostrel_test(NAME kube_test
  SOURCES
    tests/kube/config_test.cpp
    tests/kube/client_test.cpp
    tests/kube/watch_test.cpp
    tests/kube/fake_kubelet_test.cpp
    tests/kube/fake_api_process_test.cpp
  DEPS ostrel_kube ostrel_test_support_kube ostrel_test_support
  LABELS unit tsan)
if(TARGET kube_test)
  add_dependencies(kube_test fake_kube_api)
endif()

ostrel_bench(NAME kube_bench
  SOURCES
    bench/kube/client_bench.cpp
    tests/support/fake_kube_api.cpp
    tests/support/fake_gcs.cpp
    tests/support/subprocess.cpp
  DEPS ostrel_kube OpenSSL::SSL nlohmann_json::nlohmann_json Threads::Threads)
if(TARGET kube_bench)
  target_include_directories(kube_bench PRIVATE "${CMAKE_SOURCE_DIR}/tests")
endif()
