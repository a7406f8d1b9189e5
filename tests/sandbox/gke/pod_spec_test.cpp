/*
 * Pins the pod document that pod_spec() builds from a name, an image, a zone list and a CPU and
 * memory pair. One test compares a whole document with a golden text, so an added, lost or changed
 * field fails it. The other uses different inputs and looks only at the fields derived from them.
 * Both work on parsed JSON and need no cluster.
 */
#include "sandbox/gke/kubernetes/pod_spec.hpp"

#include <gtest/gtest.h>

#include "json/text.hpp"

namespace ostrel::sandbox::gke::kubernetes {
namespace pod_spec_test {

using nlohmann::json;

// Key order in this text is free, because parsed objects compare by key, but array order counts:
// the zones are deliberately unsorted here, so sorting them in pod_spec() would fail the test. The
// two emptyDir limits, 7Gi and 1Gi, add up to the 8Gi ephemeral-storage limit.
const char* kGolden = R"({
  "apiVersion": "v1",
  "kind": "Pod",
  "metadata": {
    "name": "qo-spare-0b9d3c1e-6a4f-4f57-9a51-3f0c2e7d9b11",
    "labels": {"app.kubernetes.io/managed-by": "pelto", "ostrel.dev/purpose": "actor"}
  },
  "spec": {
    "runtimeClassName": "gvisor",
    "automountServiceAccountToken": false,
    "serviceAccountName": "sandbox",
    "restartPolicy": "Never",
    "terminationGracePeriodSeconds": 45,
    "nodeSelector": {"sandbox.gke.io/runtime": "gvisor"},
    "affinity": {"nodeAffinity": {"requiredDuringSchedulingIgnoredDuringExecution": {"nodeSelectorTerms": [
      {"matchExpressions": [{"key": "topology.kubernetes.io/zone", "operator": "In",
                             "values": ["europe-west1-c", "europe-west1-b", "europe-west1-d"]}]}
    ]}}},
    "topologySpreadConstraints": [{"maxSkew": 1, "topologyKey": "topology.kubernetes.io/zone",
                                   "whenUnsatisfiable": "ScheduleAnyway",
                                   "labelSelector": {"matchLabels": {"ostrel.dev/purpose": "actor"}}}],
    "securityContext": {"runAsNonRoot": true, "runAsUser": 10000, "runAsGroup": 10000, "fsGroup": 10000},
    "containers": [{
      "name": "runtime",
      "image": "europe-docker.pkg.dev/p/r/runtime@sha256:aaaa",
      "imagePullPolicy": "IfNotPresent",
      "command": ["/usr/local/bin/ostrel"],
      "securityContext": {"allowPrivilegeEscalation": false, "readOnlyRootFilesystem": true,
                          "capabilities": {"drop": ["ALL"]}},
      "resources": {"requests": {"ephemeral-storage": "1Gi", "cpu": "1000m", "memory": "256Mi"},
                    "limits": {"ephemeral-storage": "8Gi", "cpu": "1000m", "memory": "256Mi"}},
      "volumeMounts": [{"name": "tmp", "mountPath": "/tmp"}, {"name": "customer", "mountPath": "/customer"}]
    }],
    "volumes": [{"name": "tmp", "emptyDir": {"sizeLimit": "7Gi"}},
                {"name": "customer", "emptyDir": {"sizeLimit": "1Gi"}}]
  }
})";

TEST(PodSpecTest, GoldenDocument) {
  const std::string name = "qo-spare-0b9d3c1e-6a4f-4f57-9a51-3f0c2e7d9b11";
  // The prefix "qo-spare-" has 9 characters and the UUID 36, which gives 45.
  EXPECT_EQ(name.size(), 45u);
  json pod = pod_spec(name, "europe-docker.pkg.dev/p/r/runtime@sha256:aaaa",
                      {"europe-west1-c", "europe-west1-b", "europe-west1-d"}, {1000, 256});
  EXPECT_EQ(pod, ostrel::json::parse_value(kGolden)) << ostrel::json::dump_value(pod, 2);
  const json& container = pod["spec"]["containers"][0];
  // The comparison above already rejects extra keys; these checks put the name of the unwanted one
  // in the failure output.
  for (const char* absent : {"env", "readinessProbe", "args", "ports", "livenessProbe"}) {
    EXPECT_FALSE(container.contains(absent)) << absent;
  }
  EXPECT_FALSE(pod["metadata"].contains("annotations"));
  EXPECT_FALSE(pod["metadata"].contains("namespace"));
}

TEST(PodSpecTest, QuantitiesAndZonesAreWrittenAsGiven) {
  // The space makes this an invalid Kubernetes name, which shows that pod_spec() copies the name
  // without checking or rewriting it.
  json pod = pod_spec("qo-actor-s 1", "img", {"zone-a"}, {250, 1024});
  EXPECT_EQ(pod["metadata"]["name"], "qo-actor-s 1");
  const json& resources = pod["spec"]["containers"][0]["resources"];
  // Requests and limits must both carry the same amounts: 250 becomes "250m" and 1024 becomes
  // "1024Mi", not "1Gi".
  for (const char* side : {"requests", "limits"}) {
    EXPECT_EQ(resources[side]["cpu"], "250m");
    EXPECT_EQ(resources[side]["memory"], "1024Mi");
  }
  const json& values = pod["spec"]["affinity"]["nodeAffinity"]["requiredDuringSchedulingIgnoredDuringExecution"]
                          ["nodeSelectorTerms"][0]["matchExpressions"][0]["values"];
  EXPECT_EQ(values, json::array({"zone-a"}));
}

}  // namespace pod_spec_test
}  // namespace ostrel::sandbox::gke::kubernetes
