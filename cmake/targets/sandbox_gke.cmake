# GKE sandboxes: the production sandbox provider (spares turned into actor
# hosts through their "/assign"), the assignment environment and client, and
# the Kubernetes side (spare pods, their document, customer Secrets, the
# completed-pod cleanup) over the Kubernetes API client.
ostrel_library(NAME ostrel_sandbox_gke
  SOURCES
    src/sandbox/gke/environment.cpp
    src/sandbox/gke/assignment.cpp
    src/sandbox/gke/provider.cpp
    src/sandbox/gke/kubernetes/pod_spec.cpp
    src/sandbox/gke/kubernetes/cluster.cpp
  DEPS ostrel_sandbox ostrel_kube ostrel_artifacts ostrel_http ostrel_clock ostrel_async ostrel_sys ostrel_json
       ostrel_core nlohmann_json::nlohmann_json Boost::url Boost::headers)

ostrel_test(NAME sandbox_gke_test
  SOURCES
    tests/sandbox/gke/environment_test.cpp
    tests/sandbox/gke/provider_test.cpp
    tests/sandbox/gke/pod_spec_test.cpp
    tests/sandbox/gke/kubernetes_test.cpp
  DEPS ostrel_sandbox_gke ostrel_test_support_kube ostrel_test_support_gcs ostrel_test_support
  LABELS unit tsan)

ostrel_bench(NAME sandbox_gke_bench
  SOURCES
    bench/sandbox/gke_bench.cpp
    tests/support/fake_kube_api.cpp
    tests/support/fake_gcs.cpp
    tests/support/subprocess.cpp
  DEPS ostrel_sandbox_gke OpenSSL::SSL nlohmann_json::nlohmann_json Threads::Threads)
if(TARGET sandbox_gke_bench)
  target_include_directories(sandbox_gke_bench PRIVATE "${CMAKE_SOURCE_DIR}/tests")
endif()
