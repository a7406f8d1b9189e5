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
    tests/kube/python_client_test.cpp
  DEPS ostrel_kube ostrel_test_support_kube ostrel_test_support
  LABELS unit tsan)
