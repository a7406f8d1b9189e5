// A loopback fake of the Kubernetes API server's core/v1 pods and secrets,
// written from the API's documented wire forms, with a fake kubelet and
// test controls.
//
// Served over TLS on 127.0.0.1 with a certificate for localhost, 127.0.0.1
// and ::1 from the test CA. Every request needs "Authorization: Bearer
// <token>" (when a token is set) and, optionally, a client certificate
// from the test CA. State: pods and secrets in memory under one
// resourceVersion counter, and an event log that watches replay from a
// version. Error answers are Status objects (401, 404, 409, 410, 422).
//
// Deleting a pod deletes the secrets it owns (ownerReferences by UID), and
// a secret created for an owner that no longer exists is deleted at once,
// as the cluster's garbage collector does.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_gcs.hpp"
#include "support/subprocess.hpp"

namespace ostrel::test {

class FakeKubeApi {
 public:
  struct Options {
    std::string token = "fake-kube-token";  // empty: no token check
    bool require_client_certificate = false;
    // The server's certificate (default: the test CA's IP-SAN one).
    std::optional<TlsFiles> tls;
  };

  FakeKubeApi();
  explicit FakeKubeApi(Options options);
  ~FakeKubeApi();
  FakeKubeApi(const FakeKubeApi&) = delete;
  FakeKubeApi& operator=(const FakeKubeApi&) = delete;

  std::uint16_t port() const;
  std::string server() const;  // "https://127.0.0.1:P"
  const std::string& ca_file() const;
  // A kubeconfig naming this server, its CA file and a token user.
  std::string kubeconfig(const std::string& token) const;

  void set_token(std::string token);

  // ---- state ----
  std::optional<nlohmann::json> pod(const std::string& ns, const std::string& name) const;
  std::optional<nlohmann::json> secret(const std::string& ns, const std::string& name) const;
  std::size_t pod_count() const;
  std::uint64_t resource_version() const;

  // ---- the fake kubelet and the cluster's own actions ----
  // Sets the pod's Ready condition (and phase Running when it was
  // Pending). With hold_ready_for_secrets on, Ready waits until every
  // secret the pod's environment references exists.
  void set_ready(const std::string& ns, const std::string& name, bool ready);
  void set_phase(const std::string& ns, const std::string& name, const std::string& phase);
  void set_pod_ip(const std::string& ns, const std::string& name, const std::string& ip);
  void hold_ready_for_secrets(bool hold);
  // A Secret created by someone else (as an operator does): `secret` with
  // its metadata.name.
  void add_secret(const std::string& ns, nlohmann::json secret);
  // Deleted by someone else.
  void remove_pod(const std::string& ns, const std::string& name);
  // Deleted and created again under its name with a new UID.
  void replace_pod(const std::string& ns, const std::string& name);
  // Pod IPs handed out at creation: 127.0.0.N (N from 2), or ::1.
  void use_ipv6_pod_ips(bool ipv6);
  // IPv4 pod IPs from `prefix` (as "127.31.7.") rather than "127.0.0.".
  void use_pod_ip_prefix(std::string prefix);
  // Called for each created pod (after its IP is set), outside the lock.
  void on_pod_created(std::function<void(const nlohmann::json& pod)> hook);
  // Called once for each pod as soon as every secret its environment
  // references exists, with its first container's environment ("NAME=value",
  // secret references resolved); and for each deleted pod. Outside the lock.
  void on_pod_started(std::function<void(const nlohmann::json& pod, const std::vector<std::string>& env)> hook);
  void on_pod_deleted(std::function<void(const nlohmann::json& pod)> hook);

  // ---- watches ----
  // Closes every open watch connection without ending its body.
  void drop_watches();
  // Ends every open watch normally (as timeoutSeconds does).
  void end_watches();
  // Sends every open watch an ERROR with Status 410 and forgets the event
  // log: a watch from an older version gets the same ERROR.
  void expire_watches();
  // Sends a BOOKMARK at the current version to every open watch that asked
  // for bookmarks.
  void send_bookmarks();
  std::size_t open_watches() const;

  // ---- faults (for the next requests, in order) ----
  void fail_next(int count, int status = 503);
  void delay_next(std::chrono::milliseconds delay, int count = 1);
  // The next request is handled at once (its effect made) and its answer's
  // head sent, but its body is held until release_held(); dropped instead
  // when the fake goes first.
  void hold_next();
  void release_held();
  // Answers whose bodies are held now.
  std::size_t held() const;

  struct Seen {
    std::string method;
    std::string target;
    std::string authorization;
  };
  std::vector<Seen> requests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The fake kubelet's programs: one child process per started pod (leading a
// process group of its own), with the image's environment under the pod's
// and `bind_variable` set to "<pod IP>:<port>" (IPv6 in brackets). Pods get
// their loopback addresses from the fake API server (127.0.0.N, or ::1).
//
// In the image's environment "{ip}" stands for the pod's address (IPv6 in
// brackets) and "{tmp}" for the pod's own scratch directory, which plays its
// "/tmp" volume. With `probe` on, the pod's exec readiness probe runs (each
// argument under "/tmp/" moved into the scratch directory) every
// `probe_period`: a pass marks the pod Ready, `failureThreshold` failures in
// a row mark it not ready, and a program that ends moves the pod to
// Succeeded (exit status 0) or Failed. A deleted pod's program gets SIGTERM
// and, after `stop_grace`, its group SIGKILL; so does every program still
// running when the kubelet goes.
class FakeKubelet {
 public:
  struct Options {
    std::vector<std::string> argv;
    std::string bind_variable;  // empty: none
    std::string port;
    std::map<std::string, std::string> env;  // the image's
    bool probe = false;
    std::chrono::milliseconds probe_period{100};
    std::chrono::milliseconds stop_grace{30000};
  };
  FakeKubelet(FakeKubeApi& api, Options options);
  ~FakeKubelet();  // stops every program
  FakeKubelet(const FakeKubelet&) = delete;
  FakeKubelet& operator=(const FakeKubelet&) = delete;

  std::vector<std::string> running() const;  // pod names
  // The process IDs of every program started so far, stopped ones included.
  std::vector<pid_t> started_pids() const;
  // Whether the pod's program printed `needle` within the timeout.
  bool wait_for_output(const std::string& pod, const std::string& needle,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // What the pod's program has printed so far, on standard output and error.
  std::string output(const std::string& pod) const;

 private:
  struct State;
  FakeKubeApi& api_;
  std::shared_ptr<State> state_;
};

}  // namespace ostrel::test
