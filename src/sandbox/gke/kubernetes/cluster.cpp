/*
 * Creates, watches and deletes spare pods through the Kubernetes API and merges customer Secrets
 * into one environment. create_spare() follows a fixed order: check the request, create the pod,
 * arm a PodCleanup, create the token Secret, wait for readiness, then disarm the guard and return
 * the handle. The handle's resource ID carries the pod's UID, which retire_spare() and
 * stopped_spares() later parse and use. Two kinds of background work run beside these calls: a
 * periodic removal of completed pods, and the deletions started by guards that were dropped while
 * armed. stop() ends the first and then drains the second.
 */
#include "sandbox/gke/kubernetes/cluster.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "async/time.hpp"
#include "async/timeout.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "json/base64.hpp"
#include "json/text.hpp"
#include "json/writer.hpp"
#include "kube/client.hpp"
#include "kube/watch.hpp"
#include "sandbox/gke/kubernetes/pod_spec.hpp"
#include "sandbox/gke/labels.hpp"
#include "sys/uuid.hpp"

namespace ostrel::sandbox::gke::kubernetes {

namespace asio = boost::asio;
using nlohmann::json;

namespace kubernetes_detail {

// Two version-4 UUIDs as 64 lower-case hex digits.
std::string new_control_token() {
  std::string token;
  // A UUID's text has 36 characters, 4 of them hyphens, so each round adds 32 digits. Version and
  // variant fix 6 of the 128 bits, which leaves 2 * 122 = 244 random bits in the token.
  for (int i = 0; i < 2; ++i) {
    for (char c : sys::to_string(sys::random_uuid())) {
      if (c != '-') token.push_back(c);
    }
  }
  return token;
}

// The owner reference needs the UID that the API server gave the pod, so the pod has to exist
// before this document can be built. Kubernetes expects the values under `data` in base64. With
// `blockOwnerDeletion` false, a foreground deletion of the pod does not wait for this Secret.
json control_secret(const std::string& pod_name, const std::string& pod_uid, const std::string& token) {
  return {{"apiVersion", "v1"},
          {"kind", "Secret"},
          {"metadata",
           {{"name", pod_name + std::string(kControlSecretSuffix)},
            {"labels", {{std::string(kManagedByLabel), std::string(kManagedByValue)}}},
            {"ownerReferences", json::array({{{"apiVersion", "v1"},
                                              {"kind", "Pod"},
                                              {"name", pod_name},
                                              {"uid", pod_uid},
                                              {"blockOwnerDeletion", false}}})}}},
          {"immutable", true},
          {"type", "Opaque"},
          {"data", {{std::string(kControlSecretKey), ostrel::json::base64_encode(token)}}}};
}

// The spare's own settings and readiness probe, added to the pod document.
void complete_spare_document(json& pod, const std::string& control_plane_url) {
  // Replaces the whole annotations object, just as the assignments below replace the container's
  // `env` and `readinessProbe`. The annotation lets the cluster autoscaler evict the pod when it
  // wants to remove the node.
  pod["metadata"]["annotations"] = {{"cluster-autoscaler.kubernetes.io/safe-to-evict", "true"}};
  // Must follow the same naming rule as control_secret(): pod "spare-a" refers to Secret
  // "spare-a-control". With a differing name the kubelet could not resolve OSTREL_SPARE_TOKEN and
  // would not start the container.
  const std::string secret_name = pod["metadata"]["name"].get<std::string>() + std::string(kControlSecretSuffix);
  json& container = pod["spec"]["containers"][0];
  container["env"] = json::array(
      {{{"name", "OSTREL_PROCESS_ROLE"}, {"value", "spare"}},
       {{"name", "OSTREL_SPARE_TOKEN"},
        {"valueFrom", {{"secretKeyRef", {{"name", secret_name}, {"key", std::string(kControlSecretKey)}}}}}},
       {{"name", "OSTREL_CONTROL_PLANE_URL"}, {"value", control_plane_url}}});
  // The pod counts as ready once kSpareReadyFile exists in the container. The kubelet looks every
  // second, and a ready pod turns unready after three failed looks in a row.
  container["readinessProbe"] = {
      {"exec", {{"command", json::array({"/usr/bin/test", "-f", std::string(kSpareReadyFile)})}}},
      {"periodSeconds", 1},
      {"failureThreshold", 3}};
}

// The state the readiness watch stops at: the pod once it is ready or has
// ended, or none once it no longer exists.
asio::awaitable<Result<std::optional<json>>> await_settled_pod(std::shared_ptr<const kube::Client> client,
                                                                std::string ns, std::string name,
                                                                kube::WatchBackoff backoff) {
  // The loop has no time limit of its own; create_spare() cuts it with its readiness timeout.
  kube::PodWatch watch(std::move(client), std::move(ns), std::move(name), std::move(backoff));
  for (;;) {
    CO_TRY(auto event, co_await watch.next());
    // Tested before the object, because a DELETED event carries the pod's last state, which may
    // still read as ready.
    if (event.type == "DELETED") co_return std::optional<json>();
    if (terminal_or_ready(event.object)) co_return std::optional<json>(std::move(event.object));
  }
}

// The host part of a route: the address's canonical text, IPv6 in brackets.
Result<std::string> route_host(const std::string& ip) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(ip, ec);
  if (ec) return fail("invalid pod IP \"" + ip + "\": " + ec.message(), ErrorKind::invalid_data);
  if (address.is_v6()) return "[" + address.to_string() + "]";
  return address.to_string();
}

// Whether a failed deletion may pass when made again: no answer came, or
// one that says to try later.
bool deletion_may_pass_later(const Error& error) {
  const std::optional<int> status = error.upstream_status();
  // A 409 (the name now belongs to another pod) or a 403 would come back the same, so those end
  // the retries at once. A missing status is tested first, which keeps the dereferences valid.
  return !status || *status == 408 || *status == 429 || *status >= 500;
}

asio::awaitable<void> delete_in_background(PodApi api, std::string name, std::string uid, DeletionTiming timing) {
  const auto executor = co_await asio::this_coro::executor;
  const auto deadline = async::now(executor) + timing.bound;
  for (auto pause = timing.retry;;) {
    // Made in a statement of its own: g++ 12 destroys the temporaries of
    // by-value arguments twice when they stand inside a co_await expression.
    asio::awaitable<Status> attempt = delete_pod(api, name, uid);
    // Measured anew for each attempt, so that a slow call cannot stretch the whole beyond the
    // deadline.
    const auto left = deadline - async::now(executor);
    Status deleted = co_await async::with_timeout(left, std::move(attempt));
    if (deleted) co_return;
    if (!deletion_may_pass_later(deleted.error()) || async::now(executor) + pause >= deadline) {
      log::warn(kLogTarget, "sandbox cleanup failed", {{"error", deleted.error()}, {"name", name}});
      co_return;
    }
    co_await async::sleep_for(pause);
    pause = std::min(pause * 2, timing.retry_max);
  }
}

// Sleeps before it works, so the first pass comes one full period after the start. A failed pass
// is only logged and the next period tries again; the loop never returns by itself and has to be
// aborted.
asio::awaitable<void> clean_completed_pods(PodApi api, std::chrono::steady_clock::duration period) {
  for (;;) {
    co_await async::sleep_for(period);
    auto pass = co_await clean_completed_pods_once(api);
    if (!pass) log::warn(kLogTarget, "completed pod cleanup failed", {{"error", pass.error()}});
  }
}

bool is_secret_name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; }
bool is_alnum_lower(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

std::string quoted(std::string_view text) {
  std::string out;
  ostrel::json::append_quoted(out, text);
  return out;
}

}  // namespace kubernetes_detail

// ---- Identities, predicates, deletion ------------------------------------------

Result<PodIdentity> pod_identity(std::string_view text) {
  // Splits at each "/" and keeps empty parts, so the count tells the errors apart. "ns/pod-a/u1"
  // gives three parts; "ns/pod-a" gives two and lacks the UID; "ns/pod-a/" gives three with an
  // empty last one and is an invalid identity. Empty text gives one empty part and reports the
  // missing name.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = text.find('/', start);
    parts.push_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() < 2) return fail("pod name missing", ErrorKind::invalid_data);
  if (parts.size() < 3) return fail("pod UID missing", ErrorKind::invalid_data);
  if (parts.size() > 3 || parts[0].empty() || parts[1].empty() || parts[2].empty()) {
    return fail("invalid pod identity", ErrorKind::invalid_data);
  }
  return PodIdentity{std::string(parts[0]), std::string(parts[1]), std::string(parts[2])};
}

bool is_ready(const json& pod) {
  // `contains` comes before `[]` because indexing a const JSON object with an absent key is
  // undefined behaviour in nlohmann::json.
  if (!pod.is_object() || !pod.contains("status") || !pod["status"].is_object()) return false;
  return kube::pod_condition(pod, "Ready") == "True";
}

bool terminal_or_ready(const json& pod) {
  if (!pod.is_object() || !pod.contains("status") || !pod["status"].is_object()) return false;
  if (is_ready(pod)) return true;
  // A pod in another phase, such as Pending or Running without the Ready condition, keeps the
  // watch going.
  auto phase = kube::pod_phase(pod);
  return phase == "Succeeded" || phase == "Failed";
}

asio::awaitable<Status> delete_pod(PodApi api, std::string name, std::string uid) {
  auto deleted = co_await api.client->delete_pod(api.namespace_name, std::move(name), std::move(uid));
  if (!deleted) {
    // Counting "already gone" as success makes a deletion repeatable: if the answer to the first
    // attempt was lost, the second one finds no pod and still succeeds.
    if (deleted.error().upstream_status() == 404) co_return Status{};
    co_return fail(std::move(deleted.error()));
  }
  co_return Status{};
}

// ---- PodCleanup -------------------------------------------------------------------

Result<PodCleanup> PodCleanup::create(asio::any_io_executor executor, PodApi api,
                                      std::shared_ptr<async::BackgroundTasks> deletions, const json& created,
                                      DeletionTiming timing) {
  auto uid = kube::object_uid(created);
  if (!uid) return fail("pod UID missing", ErrorKind::invalid_data);
  return PodCleanup(std::move(executor), std::move(api), std::move(deletions), kube::object_name(created),
                    std::move(*uid), timing);
}

PodCleanup::PodCleanup(asio::any_io_executor executor, PodApi api, std::shared_ptr<async::BackgroundTasks> deletions,
                       std::string name, std::string uid, DeletionTiming timing)
    : executor_(std::move(executor)),
      api_(std::move(api)),
      deletions_(std::move(deletions)),
      timing_(timing),
      target_(std::pair{std::move(name), std::move(uid)}) {}

PodCleanup::PodCleanup(PodCleanup&& other) noexcept
    : executor_(std::move(other.executor_)),
      api_(std::move(other.api_)),
      deletions_(std::move(other.deletions_)),
      timing_(other.timing_),
      target_(std::move(other.target_)) {
  // A moved-from optional still holds a value. Without this reset the source would stay armed, and
  // its destructor would delete the pod that the new guard now protects.
  other.target_.reset();
}

// A destructor cannot await, so the deletion is handed to the shared task set. The coroutine owns
// copies of all it needs and does not refer back to the guard.
PodCleanup::~PodCleanup() {
  if (!target_) return;
  auto [name, uid] = std::move(*target_);
  target_.reset();
  // Runs to its end whatever happens to its starter; the set's owner waits
  // for it at shutdown.
  auto deletion = kubernetes_detail::delete_in_background(api_, name, std::move(uid), timing_);
  // `name` may be moved only here, after the deletion was built from a copy of it. It labels the
  // task, and stop() logs that label for a deletion it had to abandon.
  deletions_->spawn(executor_, std::move(deletion), std::move(name));
}

// ---- Kubernetes -------------------------------------------------------------------

std::shared_ptr<Kubernetes> Kubernetes::create(asio::any_io_executor executor,
                                               std::shared_ptr<const kube::Client> client, KubernetesConfig config) {
  return create(std::move(executor), std::move(client), std::move(config), Options{});
}

std::shared_ptr<Kubernetes> Kubernetes::create(asio::any_io_executor executor,
                                               std::shared_ptr<const kube::Client> client, KubernetesConfig config,
                                               Options options) {
  return std::make_shared<Kubernetes>(std::move(executor), std::move(client), std::move(config), options);
}

// `pod_api_` copies the namespace before `config_` takes the configuration. Members are
// initialized in the order of their declaration, so swapping the two in the class would make
// `pod_api_` read a moved-from string.
Kubernetes::Kubernetes(asio::any_io_executor executor, std::shared_ptr<const kube::Client> client,
                       KubernetesConfig config, Options options)
    : pod_api_{std::move(client), config.namespace_name}, config_(std::move(config)), options_(options) {
  // The loop receives its own copy of the client pointer and namespace instead of `this`, so it
  // neither keeps this object alive nor reads its members.
  cleanup_task_ = async::spawn_owned(std::move(executor),
                                     kubernetes_detail::clean_completed_pods(pod_api_, options_.cleanup_period));
}

asio::awaitable<void> Kubernetes::stop() {
  if (cleanup_task_.valid()) (void)co_await cleanup_task_.abort_and_join();
  // Every deletion ends by its own bound; the grace lets one that reached
  // it log and end.
  constexpr std::chrono::seconds kDeletionEndGrace{1};
  for (const std::string& name : co_await deletions_->drain(options_.deletion.bound + kDeletionEndGrace)) {
    log::warn(kLogTarget, "sandbox cleanup abandoned", {{"name", name}});
  }
}

asio::awaitable<Result<SpareHandle>> Kubernetes::create_spare(SpareRequest request) {
  const std::string token = kubernetes_detail::new_control_token();
  // The zone and the control plane URL are checked before the first API call, so a bad request
  // leaves nothing in the cluster to clean up.
  auto zones = config_.zones.find(request.zone);
  if (zones == config_.zones.end()) {
    co_return fail("no GKE zone configured for " + request.zone, ErrorKind::invalid_input);
  }
  json document = pod_spec(request.name, request.image, zones->second, request.resources);
  if (!request.control_plane_url) co_return fail("spare control plane URL required", ErrorKind::invalid_input);
  kubernetes_detail::complete_spare_document(document, *request.control_plane_url);

  const kube::Client& client = *pod_api_.client;
  CO_TRY(auto created, co_await client.create_pod(pod_api_.namespace_name, std::move(document)));
  const auto executor = co_await asio::this_coro::executor;
  // From here until disarm(), each early return, and the destruction of this suspended coroutine
  // when the caller gives up, starts the deletion of the pod.
  CO_TRY(PodCleanup guard, PodCleanup::create(executor, pod_api_, deletions_, created, options_.deletion));
  const std::string created_name = kube::object_name(created);
  // The dereference relies on PodCleanup::create(), which has already failed if the created pod
  // had no UID.
  const std::string created_uid = *kube::object_uid(created);

  // Created after the pod because it names the pod's UID as owner. The pod can wait for it: the
  // kubelet holds back a container whose referenced Secret does not exist yet.
  CO_TRY_VOID(co_await client.create_secret(pod_api_.namespace_name,
                                            kubernetes_detail::control_secret(created_name, created_uid, token)));

  // Three outcomes follow: an error (timeout or failed watch), an empty optional when the pod was
  // deleted, or the document of a pod that is ready or has ended.
  auto settled = co_await async::with_timeout(
      options_.readiness_timeout,
      kubernetes_detail::await_settled_pod(pod_api_.client, pod_api_.namespace_name, created_name,
                                           options_.readiness_backoff),
      Error("sandbox pod readiness timed out", ErrorKind::timed_out));
  if (!settled) co_return fail(std::move(settled.error()));
  if (!*settled) co_return fail("sandbox pod disappeared", ErrorKind::unavailable);
  const json& pod = **settled;
  // The watch goes by name, so it may report a later pod with the same name. The guard still aims
  // at the UID created here and leaves that other pod alone.
  if (kube::object_uid(pod) != created_uid) co_return fail("sandbox pod was replaced during startup", ErrorKind::conflict);
  if (!is_ready(pod)) {
    co_return fail("sandbox pod failed: " +
                       (pod.contains("status") ? ostrel::json::dump_value(pod["status"]) : std::string("{}")),
                   ErrorKind::unavailable);
  }

  // A ready pod that gives no usable route is deleted too: the guard is
  // disarmed only once the handle can be made.
  auto ip = kube::pod_ip(pod);
  if (!ip) co_return fail("ready pod has no IP", ErrorKind::invalid_data);
  CO_TRY(const std::string host, kubernetes_detail::route_host(*ip));
  auto uid = kube::object_uid(pod);
  if (!uid) co_return fail("pod UID missing", ErrorKind::invalid_data);
  guard.disarm();

  const std::string name = kube::object_name(pod);
  SpareHandle spare;
  spare.name = name;
  spare.control_route = "http://" + host + ":7102";
  spare.control_token = Secret(token);
  // The form that pod_identity() parses. Its namespace and name must equal the configuration's
  // namespace and `spare.name`, or retire_spare() and stopped_spares() refuse the handle.
  spare.resource_id = config_.namespace_name + "/" + name + "/" + *uid;
  // Port 7101 is also the port in kHostBind, which the assigned host is told to bind; the two must
  // change together. Control calls go to 7102 instead.
  spare.route = "http://" + host + ":7101";
  spare.canonical_region = request.zone;
  co_return spare;
}

asio::awaitable<Status> Kubernetes::retire_spare(SpareHandle spare) {
  // A recorded identity is enough to delete without a lookup, since the UID comes from the handle.
  // A handle of another namespace or name fails before a request is sent.
  if (!spare.resource_id.empty()) {
    CO_TRY(auto identity, pod_identity(spare.resource_id));
    if (identity.namespace_name != config_.namespace_name || identity.name != spare.name) {
      co_return fail("sandbox resource identity mismatch", ErrorKind::invalid_input);
    }
    co_return co_await delete_pod(pod_api_, identity.name, identity.uid);
  }
  auto pod = co_await pod_api_.client->get_pod(pod_api_.namespace_name, spare.name);
  if (!pod) {
    if (pod.error().is(ErrorKind::not_found)) co_return Status{};
    co_return fail(std::move(pod.error()));
  }
  // Without a recorded UID the name alone proves little, so the label must show that the pod is a
  // managed one. The UID just read then binds the deletion to the pod whose label was checked.
  if (kube::label(*pod, kManagedByLabel) != kManagedByValue) {
    co_return fail("refusing to retire an unmanaged pod", ErrorKind::permission_denied);
  }
  auto uid = kube::object_uid(*pod);
  if (!uid) co_return fail("pod UID missing", ErrorKind::invalid_data);
  co_return co_await delete_pod(pod_api_, spare.name, std::move(*uid));
}

asio::awaitable<Result<std::vector<std::string>>> Kubernetes::stopped_spares(std::vector<SpareHandle> spares) {
  kube::Selectors everything;  // named: g++ 12 frees a defaulted argument of a coroutine call twice
  CO_TRY(auto listed, co_await pod_api_.client->list_pods(pod_api_.namespace_name, everything));
  // One listing serves all spares. The map points into `listed.items`, which must stay alive and
  // unchanged while the map is in use.
  std::unordered_map<std::string, const json*> by_name;
  by_name.reserve(listed.items.size());
  for (const json& pod : listed.items) by_name[kube::object_name(pod)] = &pod;

  std::vector<std::string> stopped;
  for (const SpareHandle& spare : spares) {
    // One malformed or mismatched handle fails the whole call instead of being skipped. An empty
    // resource ID fails here too, whereas retire_spare() falls back to the name.
    CO_TRY(auto identity, pod_identity(spare.resource_id));
    if (identity.namespace_name != config_.namespace_name || identity.name != spare.name) {
      co_return fail("sandbox resource identity mismatch", ErrorKind::invalid_input);
    }
    auto found = by_name.find(identity.name);
    bool gone = found == by_name.end();
    if (!gone) {
      const json& pod = *found->second;
      auto phase = kube::pod_phase(pod);
      // Another UID under the same name means that the spare's own pod is gone, however healthy
      // its successor looks.
      gone = kube::object_uid(pod) != identity.uid || phase == "Succeeded" || phase == "Failed";
    }
    if (gone) stopped.push_back(spare.resource_id);
  }
  co_return stopped;
}

Status check_secret_name(std::string_view name) {
  // The test for an empty name comes first because front() and back() need at least one character.
  // "db-creds.v2" passes; "-db" fails at its first character and "Db" at its capital.
  bool valid = !name.empty() && name.size() <= 253 && kubernetes_detail::is_alnum_lower(name.front()) &&
               kubernetes_detail::is_alnum_lower(name.back());
  for (char c : name) valid = valid && kubernetes_detail::is_secret_name_char(c);
  if (!valid) {
    return fail("invalid customer secret name " + kubernetes_detail::quoted(name), ErrorKind::invalid_input);
  }
  return {};
}

namespace kubernetes_detail {

// Carries the index along with the result, since the reads finish in an order of their own. The
// parameters are taken by value because the task runs on after the expression that spawned it.
asio::awaitable<std::pair<std::size_t, Result<json>>> read_secret(std::shared_ptr<const kube::Client> client,
                                                                   std::string ns, std::string name,
                                                                   std::size_t index) {
  auto secret = co_await client->get_secret(std::move(ns), std::move(name));
  co_return std::pair<std::size_t, Result<json>>{index, std::move(secret)};
}

}  // namespace kubernetes_detail

asio::awaitable<Result<Environment>> Kubernetes::secrets(std::vector<std::string> names) {
  // All names are checked before the first read, so one bad name means that no request is made.
  for (const std::string& name : names) CO_TRY_VOID(check_secret_name(name));
  Environment env;
  if (names.empty()) co_return env;

  const auto executor = co_await asio::this_coro::executor;
  std::vector<std::optional<json>> read(names.size());
  {
    async::TaskSet<std::pair<std::size_t, Result<json>>> reads;
    for (std::size_t i = 0; i < names.size(); ++i) {
      reads.spawn(executor, kubernetes_detail::read_secret(pod_api_.client, pod_api_.namespace_name, names[i], i));
    }
    while (auto next = co_await reads.join_next()) {
      // Two layers can fail: the task itself, and the API call whose result it carries.
      if (!*next) co_return fail(std::move(next->error()));  // the task ended abnormally
      auto& [index, secret] = **next;
      if (!secret) co_return fail(std::move(secret.error()));
      read[index] = std::move(*secret);
    }
  }

  // Walks the Secrets in the order of `names`, not of arrival, so the error reported for
  // unsuitable contents does not depend on which read was faster. Each slot is filled, as a failed
  // read has already returned.
  for (const auto& secret : read) {
    // Tested before the data is decoded, so that a Secret not marked for customers cannot reach
    // customer code merely by being named.
    if (kube::label(*secret, kCustomerSecretLabel) != "true") {
      co_return fail("secret is not marked for customer code", ErrorKind::permission_denied);
    }
    CO_TRY(auto data, kube::secret_data(*secret));
    for (auto& [key, value] : data) {
      // Needed because emplace() would silently keep the first value. Naming one non-empty Secret
      // twice fails here as well.
      if (env.contains(key)) co_return fail("duplicate customer environment variable " + key, ErrorKind::invalid_input);
      // The length of the valid start doubles as the error position: for the bytes 'a', 'b', 0xFF
      // it is 2, not 3. The message names the key and position but not the value, which is a
      // credential.
      const std::size_t valid = valid_utf8_prefix(value);
      if (valid != value.size()) {
        co_return fail(Error("invalid UTF-8 at byte " + std::to_string(valid) + " of " + kubernetes_detail::quoted(key),
                             ErrorKind::invalid_data)
                           .context("customer secret must be UTF-8"));
      }
      env.emplace(std::move(key), std::move(value));
    }
  }
  co_return env;
}

// A pod that vanishes between listing and deletion does not end the pass, since delete_pod() takes
// a 404 as success.
asio::awaitable<Status> clean_completed_pods_once(PodApi api) {
  for (std::string_view phase : {"Failed", "Succeeded"}) {
    kube::Selectors selectors;
    // Limits the listing to pods with the managed-by label, so completed pods of other owners in
    // the namespace are left alone.
    selectors.label = std::string(kManagedByLabel) + "=" + std::string(kManagedByValue);
    selectors.field = "status.phase=" + std::string(phase);
    CO_TRY(auto listed, co_await api.client->list_pods(api.namespace_name, selectors));
    for (const json& pod : listed.items) {
      auto uid = kube::object_uid(pod);
      if (!uid) co_return fail("pod UID missing", ErrorKind::invalid_data);
      CO_TRY_VOID(co_await delete_pod(api, kube::object_name(pod), std::move(*uid)));
    }
  }
  co_return Status{};
}

}  // namespace ostrel::sandbox::gke::kubernetes
