// Where the Kubernetes API is and how to log in to it: the cluster
// configuration found once, the way operators expect.
//
// Order: the files of KUBECONFIG (a colon-separated list; missing files are
// skipped; for each named cluster, user and context the first file that
// defines it wins; `current-context` comes from the first file that sets
// it), else $HOME/.kube/config, else the in-cluster service account
// (KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT, with the token and
// CA of the service-account directory), else "no Kubernetes configuration
// found" naming the places looked at.
//
// Refused: a cluster with `insecure-skip-tls-verify` (its certificate
// authority is asked for instead: a bearer token or a client-certificate
// login must never go to an unverified peer) and a user with the legacy
// `auth-provider` (the exec form is named instead).
//
// Tokens and keys are held as Secret; errors name the file and the entry,
// never a credential's value.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/secret.hpp"

namespace ostrel::kube {

inline constexpr std::string_view kServiceAccountDir = "/var/run/secrets/kubernetes.io/serviceaccount";

// An exec credential plugin (client.authentication.k8s.io).
struct ExecPlugin {
  std::string api_version;  // of the ExecCredential it speaks
  std::string command;      // a relative path holding '/' is resolved against its file
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // added to the environment
};

struct Config {
  std::string server;  // "https://host[:port]"
  // PEM certificates to trust in place of the system store (none: the
  // configuration names no certificate authority).
  std::optional<std::string> ca_pem;
  std::optional<std::string> tls_server_name;

  // The login: at most one of token, token file and exec; a client
  // certificate may come with any of them.
  std::optional<Secret> token;
  std::optional<std::string> token_file;  // read again every minute and after a 401
  std::optional<std::string> client_certificate_pem;
  std::optional<Secret> client_key_pem;
  std::optional<ExecPlugin> exec;

  // Where it came from, for messages: "kubeconfig /p (context c)" or
  // "in-cluster service account".
  std::string source;
};

// What discovery reads, gathered so tests can set each part.
struct DiscoveryInputs {
  std::optional<std::string> kubeconfig;    // KUBECONFIG
  std::optional<std::string> home;          // HOME
  std::optional<std::string> service_host;  // KUBERNETES_SERVICE_HOST
  std::optional<std::string> service_port;  // KUBERNETES_SERVICE_PORT
  std::string service_account_dir = std::string(kServiceAccountDir);

  static DiscoveryInputs from_process();
};

// Finds the configuration (see the order above).
Result<Config> discover(const DiscoveryInputs& inputs);
Result<Config> discover();

// The configuration of the current context of these files, merged by the
// rules above. Missing files are skipped; none at all gives an error.
Result<Config> load_kubeconfig(const std::vector<std::string>& paths);

// The in-cluster configuration.
Result<Config> in_cluster(const std::string& host, const std::string& port, const std::string& service_account_dir);

}  // namespace ostrel::kube
