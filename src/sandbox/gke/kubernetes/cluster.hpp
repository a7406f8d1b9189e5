// The Kubernetes side of GKE sandboxes: spare pods created from the pod
// document and awaited until ready, retired by name and UID, reported when
// stopped; customer Secrets read into one environment; and, while the value
// lives, a background task that deletes the system's completed pods.
//
// Every pod and Secret lives in one namespace. A pod's resource identity is
// "<namespace>/<name>/<uid>"; every deletion is guarded by the UID, so a
// later pod of the same name is never touched.
//
// A spare's control token (the bearer credential of its "/assign") is kept
// in a Secret "<pod>-control" (key "token", immutable, owned by the pod so
// the cluster deletes it with the pod); the pod's OSTREL_SPARE_TOKEN takes
// its value from there, so the token never appears in the pod object.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/background.hpp"
#include "async/task.hpp"
#include "kube/watch.hpp"
#include "sandbox/gke/cluster.hpp"

namespace ostrel::sandbox::gke::kubernetes {

inline constexpr std::string_view kLogTarget = "ostrel::sandbox::gke::kubernetes";
inline constexpr std::string_view kDefaultNamespace = "pelto-sandboxes";
inline constexpr std::string_view kControlSecretSuffix = "-control";
inline constexpr std::string_view kControlSecretKey = "token";
inline constexpr std::string_view kSpareReadyFile = "/tmp/ostrel-spare-ready";

struct KubernetesConfig {
  std::string namespace_name = std::string(kDefaultNamespace);
  // Canonical region to its GKE compute zones, in configured order.
  std::map<std::string, std::vector<std::string>> zones;
};

// Pod calls bound to one namespace; cheap to copy (copies share the client).
struct PodApi {
  std::shared_ptr<const kube::Client> client;
  std::string namespace_name;
};

struct PodIdentity {
  std::string namespace_name;
  std::string name;
  std::string uid;
};

// "<namespace>/<name>/<uid>", all three non-empty: "pod name missing" (no
// "/"), "pod UID missing" (one), "invalid pod identity" (an empty part or a
// fourth one).
Result<PodIdentity> pod_identity(std::string_view text);

// How long the deletion of a pod whose start was cut short may take, and
// how it tries again: an attempt that fails without an answer, or with 408,
// 429 or a 5xx status, is made again after a pause of `retry`, doubled
// after each further failure up to `retry_max`, while the bound allows;
// every attempt is cut at the bound.
struct DeletionTiming {
  std::chrono::steady_clock::duration bound = std::chrono::seconds(30);
  std::chrono::steady_clock::duration retry = std::chrono::milliseconds(200);
  std::chrono::steady_clock::duration retry_max = std::chrono::seconds(5);
};

// The pod has a status and is Ready, or has phase Succeeded or Failed.
bool terminal_or_ready(const nlohmann::json& pod);
// The pod has a status with the condition Ready "True".
bool is_ready(const nlohmann::json& pod);

// Deletes the pod of that name only if its UID is `uid`; a 404 answer is
// success, a pod of that name with another UID is a failure (409).
boost::asio::awaitable<Status> delete_pod(PodApi api, std::string name, std::string uid);

// The guard of one pod being started: destroyed while armed (a failure, or
// the caller giving up), it starts the deletion of that pod by name and UID
// in `deletions` (tried again as `timing` says) and returns at once; a
// deletion that fails for good logs "sandbox cleanup failed". The deletion
// runs on even when its starter is gone; the set's owner waits for it at
// shutdown.
class PodCleanup {
 public:
  // "pod UID missing" when the created pod has none.
  static Result<PodCleanup> create(boost::asio::any_io_executor executor, PodApi api,
                                   std::shared_ptr<async::BackgroundTasks> deletions, const nlohmann::json& created,
                                   DeletionTiming timing = {});
  PodCleanup(PodCleanup&& other) noexcept;
  PodCleanup& operator=(PodCleanup&&) = delete;
  ~PodCleanup();

  void disarm() { target_.reset(); }
  bool armed() const { return target_.has_value(); }

 private:
  PodCleanup(boost::asio::any_io_executor executor, PodApi api, std::shared_ptr<async::BackgroundTasks> deletions,
             std::string name, std::string uid, DeletionTiming timing);
  boost::asio::any_io_executor executor_;
  PodApi api_;
  std::shared_ptr<async::BackgroundTasks> deletions_;
  DeletionTiming timing_;
  std::optional<std::pair<std::string, std::string>> target_;
};

class Kubernetes final : public SandboxCluster {
 public:
  struct Options {
    // How long a created pod may take to become ready.
    std::chrono::steady_clock::duration readiness_timeout = std::chrono::seconds(120);
    // The pause before each pass of the completed-pod cleanup.
    std::chrono::steady_clock::duration cleanup_period = std::chrono::seconds(60);
    // The deletions of pods whose start was cut short.
    DeletionTiming deletion;
    // The readiness watch's pauses before it watches again.
    kube::WatchBackoff readiness_backoff;
  };

  // Starts the completed-pod cleanup on `executor`; it stops when the value
  // is destroyed or stopped.
  static std::shared_ptr<Kubernetes> create(boost::asio::any_io_executor executor,
                                            std::shared_ptr<const kube::Client> client, KubernetesConfig config);
  static std::shared_ptr<Kubernetes> create(boost::asio::any_io_executor executor,
                                            std::shared_ptr<const kube::Client> client, KubernetesConfig config,
                                            Options options);
  Kubernetes(boost::asio::any_io_executor executor, std::shared_ptr<const kube::Client> client,
             KubernetesConfig config, Options options);

  boost::asio::awaitable<Result<std::vector<std::string>>> stopped_spares(std::vector<SpareHandle> spares) override;
  boost::asio::awaitable<Result<SpareHandle>> create_spare(SpareRequest request) override;
  boost::asio::awaitable<Status> retire_spare(SpareHandle spare) override;
  boost::asio::awaitable<Result<Environment>> secrets(std::vector<std::string> names) override;
  // Ends the completed-pod cleanup, then waits for the pod deletions started
  // when a start was cut short. Each ends within the deletion bound (30 s)
  // of its own start, so a deletion started before the stop is never cut
  // short by it, and stop() returns at most that bound after it began.
  // Past the bound and a grace of 1 s more, a deletion still running (one
  // started during the stop) is cancelled and logged as "sandbox cleanup
  // abandoned" with its `name`.
  boost::asio::awaitable<void> stop() override;

  const KubernetesConfig& config() const { return config_; }

 private:
  PodApi pod_api_;
  KubernetesConfig config_;
  Options options_;
  std::shared_ptr<async::BackgroundTasks> deletions_ = std::make_shared<async::BackgroundTasks>();
  async::OwnedTask<void> cleanup_task_;
};

// One pass of the completed-pod cleanup: managed pods in phase Failed, then
// Succeeded, deleted by name and UID; the first failure ends the pass.
boost::asio::awaitable<Status> clean_completed_pods_once(PodApi api);

// The "customer-secret" checks of a Secret name (an object name: lower-case
// letters, digits, '-' and '.', at most 253 bytes, a letter or digit at
// both ends); otherwise "invalid customer secret name" with the name quoted.
Status check_secret_name(std::string_view name);

}  // namespace ostrel::sandbox::gke::kubernetes
