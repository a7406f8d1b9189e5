/*
 * Builds the manifest from the inside out: the container and the zone term first, then the spec
 * that holds them, then the Pod object with its metadata. Nothing is sent or checked here; the
 * caller gets a JSON value it can extend. Names that appear twice, such as the volume names and
 * the purpose label, must agree across the parts.
 */
#include "sandbox/gke/kubernetes/pod_spec.hpp"

#include "sandbox/gke/labels.hpp"

namespace ostrel::sandbox::gke::kubernetes {

using nlohmann::json;

json pod_spec(const std::string& name, const std::string& image, const std::vector<std::string>& zones,
              const ResourceLimits& limits) {
  // Kubernetes quantities: cpu_millis 1500 becomes "1500m", one and a half cores, and memory_mib
  // 512 becomes "512Mi".
  const std::string cpu = std::to_string(limits.cpu_millis) + "m";
  const std::string memory = std::to_string(limits.memory_mib) + "Mi";
  // The spread constraint selects pods by this label, so it must equal the one put into the
  // metadata below; otherwise the pod would not count among those it is spread with.
  json purpose = {{std::string(kPurposeLabel), std::string(kPurposeValue)}};

  // CPU and memory are requested at their limits. The root file system is read-only, so the two
  // mounts are where the container can write; their names must match the spec's volumes.
  json container = {
      {"name", "runtime"},
      {"image", image},
      {"imagePullPolicy", "IfNotPresent"},
      {"command", json::array({std::string(kExecutablePath)})},
      {"securityContext",
       {{"allowPrivilegeEscalation", false},
        {"readOnlyRootFilesystem", true},
        {"capabilities", {{"drop", json::array({"ALL"})}}}}},
      {"resources",
       {{"requests", {{"ephemeral-storage", "1Gi"}, {"cpu", cpu}, {"memory", memory}}},
        {"limits", {{"ephemeral-storage", "8Gi"}, {"cpu", cpu}, {"memory", memory}}}}},
      {"volumeMounts",
       json::array({{{"name", "tmp"}, {"mountPath", "/tmp"}}, {{"name", "customer"}, {"mountPath", "/customer"}}})},
  };

  // The zones are a hard condition for scheduling, while the spread over them below is only a
  // preference.
  json zone_term = {{"matchExpressions", json::array({{{"key", "topology.kubernetes.io/zone"},
                                                       {"operator", "In"},
                                                       {"values", zones}}})}};
  json spec = {
      {"runtimeClassName", "gvisor"},
      {"automountServiceAccountToken", false},
      {"serviceAccountName", "sandbox"},
      {"restartPolicy", "Never"},
      {"terminationGracePeriodSeconds", 45},
      {"nodeSelector", {{"sandbox.gke.io/runtime", "gvisor"}}},
      {"affinity",
       {{"nodeAffinity",
         {{"requiredDuringSchedulingIgnoredDuringExecution", {{"nodeSelectorTerms", json::array({zone_term})}}}}}}},
      {"topologySpreadConstraints", json::array({{{"maxSkew", 1},
                                                  {"topologyKey", "topology.kubernetes.io/zone"},
                                                  {"whenUnsatisfiable", "ScheduleAnyway"},
                                                  {"labelSelector", {{"matchLabels", purpose}}}}})},
      {"securityContext", {{"runAsNonRoot", true}, {"runAsUser", 10000}, {"runAsGroup", 10000}, {"fsGroup", 10000}}},
      {"containers", json::array({container})},
      {"volumes", json::array({{{"name", "tmp"}, {"emptyDir", {{"sizeLimit", "7Gi"}}}},
                               {{"name", "customer"}, {"emptyDir", {{"sizeLimit", "1Gi"}}}}})},
  };

  json labels = {{std::string(kManagedByLabel), std::string(kManagedByValue)}};
  labels[std::string(kPurposeLabel)] = std::string(kPurposeValue);
  return {{"apiVersion", "v1"},
          {"kind", "Pod"},
          {"metadata", {{"name", name}, {"labels", labels}}},
          {"spec", spec}};
}

}  // namespace ostrel::sandbox::gke::kubernetes
