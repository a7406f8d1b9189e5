/*
 * Builds small kubeconfig files in a temporary directory and checks what discover() and
 * load_kubeconfig() make of them. Three YAML helpers each return one list entry, and the tests
 * join these under top-level keys such as "clusters:" to form a file. The first two tests go
 * through discover(), with every location passed in DiscoveryInputs; the last two hand a file
 * straight to load_kubeconfig(), so no lookup order is involved. Successful results are compared
 * field by field, failures by their error text.
 */
#include "kube/config.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "json/base64.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::kube {
namespace {

class KubeConfigDir : public ::testing::Test {
 protected:
  std::string write(const std::string& relative, const std::string& text) { return dir_.write(relative, text); }
  std::string path(const std::string& relative) const { return dir_.path(relative); }

  // GoogleTest builds a new fixture for each TEST_F, so files written by one test are not seen by
  // another.
  testing::TempDir dir_{"ostrel-kubeconfig"};
};

// `extra` is pasted in as it stands, so it needs its own four-space indent to land under
// `cluster:` and a final newline, or the next entry would run into its last line.
std::string cluster_yaml(const std::string& name, const std::string& server, const std::string& extra = "") {
  return "- name: " + name + "\n  cluster:\n    server: " + server + "\n" + extra;
}
std::string context_yaml(const std::string& name, const std::string& cluster, const std::string& user) {
  return "- name: " + name + "\n  context:\n    cluster: " + cluster + "\n    user: " + user + "\n";
}
// `body` follows the same rule: lines indented by four spaces and ending in a newline, for example
// "    token: tok\n".
std::string user_yaml(const std::string& name, const std::string& body) {
  return "- name: " + name + "\n  user:\n" + body;
}

// Entries are looked up by name across the whole list, so a context, its cluster and its user may
// come from three different files. In the first case current-context x comes from b, because a
// sets none; x points to c1 and u, and both are then taken from a, which is listed first. The
// second case also shows that a missing file and the empty element in "::" are skipped.
TEST_F(KubeConfigDir, KubeconfigListMergesFirstDefinitionWins) {
  // a: no current-context, cluster c1 and user u; b: current-context x,
  // context x, a second c1 (ignored) and c2; c: current-context y.
  const std::string a = write("a", "clusters:\n" + cluster_yaml("c1", "https://first.example:6443") +
                                       "users:\n" + user_yaml("u", "    token: from-a\n"));
  const std::string b = write("b", "current-context: x\nclusters:\n" + cluster_yaml("c1", "https://second.example") +
                                       cluster_yaml("c2", "https://c2.example") + "contexts:\n" +
                                       context_yaml("x", "c1", "u") + "users:\n" +
                                       user_yaml("u", "    token: from-b\n"));
  // This second x points to c2. In the list a:b:c it must lose to b's x, which points to c1.
  const std::string c = write("c", "current-context: y\ncontexts:\n" + context_yaml("y", "c2", "u") +
                                       context_yaml("x", "c2", "u"));
  struct Case {
    std::string list;
    std::string server;
    std::string token;
  } cases[] = {
      {a + ":" + b + ":" + c, "https://first.example:6443", "from-a"},
      {path("missing") + ":" + b + "::" + a, "https://second.example", "from-b"},
      {c + ":" + b, "https://c2.example", "from-b"},  // context y from c, cluster c2 from b
  };
  for (const auto& test : cases) {
    DiscoveryInputs inputs;
    inputs.kubeconfig = test.list;
    auto config = discover(inputs);
    // ASSERT rather than EXPECT, because the lines below dereference the result.
    ASSERT_TRUE(config) << test.list << ": " << config.error().to_string();
    EXPECT_EQ(config->server, test.server) << test.list;
    ASSERT_TRUE(config->token) << test.list;
    EXPECT_EQ(config->token->reveal(), test.token) << test.list;
    EXPECT_FALSE(config->ca_pem) << test.list;
  }
}

// One `inputs` object is used throughout and loses one source at a time, so the order of the steps
// matters: each expects what the steps before it left behind.
TEST_F(KubeConfigDir, DiscoveryOrderAndTheErrorWhenNothingIsFound) {
  // The empty user name leaves `user:` without a value and there is no users list; a context
  // without a user still loads.
  write("home/.kube/config", "current-context: h\nclusters:\n" + cluster_yaml("h", "https://home.example") +
                                 "contexts:\n" + context_yaml("h", "h", "") );
  write("sa/token", "sa-token\n");
  write("sa/ca.crt", "CA PEM");
  DiscoveryInputs inputs;
  // The service account is already usable during the HOME step, which is what shows that HOME
  // comes before it.
  inputs.service_account_dir = path("sa");
  inputs.service_host = "10.0.0.1";
  inputs.service_port = "443";

  // KUBECONFIG naming only missing files falls through to HOME.
  inputs.kubeconfig = path("nothing-here");
  inputs.home = path("home");
  auto home = discover(inputs);
  ASSERT_TRUE(home) << home.error().to_string();
  EXPECT_EQ(home->server, "https://home.example");
  EXPECT_EQ(home->source, "kubeconfig " + path("home/.kube/config") + " (context h)");

  // Without a home configuration: in-cluster, IPv4 and IPv6 service hosts.
  inputs.home = path("empty-home");
  struct Case {
    // An IPv6 host needs brackets in the URL, since in fd00::1:443 the port could not be told from
    // the address.
    std::string host, server;
  } hosts[] = {{"10.0.0.1", "https://10.0.0.1:443"}, {"fd00::1", "https://[fd00::1]:443"}};
  for (const auto& test : hosts) {
    inputs.service_host = test.host;
    auto config = discover(inputs);
    ASSERT_TRUE(config) << config.error().to_string();
    EXPECT_EQ(config->server, test.server);
    // The token is passed on as a path, while the CA file is read and its content stored.
    EXPECT_EQ(config->token_file, path("sa/token"));
    EXPECT_EQ(config->ca_pem, "CA PEM");
    EXPECT_EQ(config->source, "in-cluster service account");
  }

  // A service-account directory without its token is an error, not a
  // fall-through.
  inputs.service_account_dir = path("no-sa");
  // The service host and port are still set from the loop, so the in-cluster source is chosen and
  // then fails on its token.
  auto no_token = discover(inputs);
  ASSERT_FALSE(no_token);
  EXPECT_NE(no_token.error().to_string().find("in-cluster service account token"), std::string::npos);

  // Clearing the host alone rules out the in-cluster source, though the port is still set.
  inputs.service_host.reset();
  auto none = discover(inputs);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(),
            "no Kubernetes configuration found (looked at KUBECONFIG=" + path("nothing-here") + ", " +
                path("empty-home/.kube/config") +
                ", the in-cluster service account (KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT are not "
                "set))");
  EXPECT_TRUE(none.error().is(ErrorKind::not_found));
}

// Relative paths start from the directory of the kubeconfig that contains them: certs/ca.pem in
// conf/config means conf/certs/ca.pem. The "FILE" and "DATA" texts differ so that a check can tell
// which source was used.
TEST_F(KubeConfigDir, UsersAndClusterFieldsResolveAgainstTheirFile) {
  write("conf/certs/ca.pem", "FILE CA");
  write("conf/tokens/t", "file-token\n");
  write("conf/certs/client.crt", "CLIENT CERT");
  write("conf/certs/client.key", "CLIENT KEY");
  const std::string b64_cert = json::base64_encode("DATA CERT");
  const std::string b64_key = json::base64_encode("DATA KEY");
  const std::string b64_ca = json::base64_encode("DATA CA");
  struct Case {
    std::string name, cluster_extra, user_body;
    std::function<void(const Config&)> check;
  } cases[] = {
      {"relative CA file, token", "    certificate-authority: certs/ca.pem\n    tls-server-name: api.internal\n",
       "    token: tok\n",
       [&](const Config& c) {
         EXPECT_EQ(c.ca_pem, "FILE CA");
         EXPECT_EQ(c.tls_server_name, "api.internal");
         EXPECT_EQ(c.token->reveal(), "tok");
       }},
      {"CA data wins over the file, tokenFile", "    certificate-authority: certs/ca.pem\n    certificate-authority-data: " + b64_ca + "\n",
       "    tokenFile: tokens/t\n",
       [&](const Config& c) {
         EXPECT_EQ(c.ca_pem, "DATA CA");
         EXPECT_EQ(c.token_file, path("conf/tokens/t"));
         EXPECT_FALSE(c.token);
       }},
      {"client certificate files", "",
       "    client-certificate: certs/client.crt\n    client-key: certs/client.key\n",
       [&](const Config& c) {
         EXPECT_EQ(c.client_certificate_pem, "CLIENT CERT");
         EXPECT_EQ(c.client_key_pem->reveal(), "CLIENT KEY");
       }},
      {"client certificate data", "",
       "    client-certificate-data: " + b64_cert + "\n    client-key-data: " + b64_key + "\n",
       [&](const Config& c) {
         EXPECT_EQ(c.client_certificate_pem, "DATA CERT");
         EXPECT_EQ(c.client_key_pem->reveal(), "DATA KEY");
       }},
      {"exec", "",
       "    exec:\n      apiVersion: client.authentication.k8s.io/v1beta1\n      command: bin/plugin\n"
       "      args: [get-token, --quiet]\n      env:\n      - name: A\n        value: b\n",
       [&](const Config& c) {
         ASSERT_TRUE(c.exec);
         EXPECT_EQ(c.exec->api_version, "client.authentication.k8s.io/v1beta1");
         // A command with a slash is resolved like the other paths, so bin/plugin becomes
         // conf/bin/plugin. A bare name, as in the next case, is left unchanged for the PATH
         // lookup.
         EXPECT_EQ(c.exec->command, path("conf/bin/plugin"));
         EXPECT_EQ(c.exec->args, (std::vector<std::string>{"get-token", "--quiet"}));
         ASSERT_EQ(c.exec->env.size(), 1u);
         EXPECT_EQ(c.exec->env[0], (std::pair<std::string, std::string>{"A", "b"}));
       }},
      {"exec command on PATH", "",
       "    exec:\n      apiVersion: client.authentication.k8s.io/v1\n      command: gke-gcloud-auth-plugin\n",
       [&](const Config& c) { EXPECT_EQ(c.exec->command, "gke-gcloud-auth-plugin"); }},
  };
  for (const auto& test : cases) {
    const std::string file =
        write("conf/config", "current-context: x\nclusters:\n" + cluster_yaml("c", "https://10.1.2.3", test.cluster_extra) +
                                 "contexts:\n" + context_yaml("x", "c", "u") + "users:\n" + user_yaml("u", test.user_body));
    auto config = load_kubeconfig({file});
    ASSERT_TRUE(config) << test.name << ": " << config.error().to_string();
    // The checks run inside lambdas that don't know their case, so the trace adds its name to
    // their failures.
    SCOPED_TRACE(test.name);
    test.check(*config);
  }
}

TEST_F(KubeConfigDir, RefusedAndBrokenConfigurationsNameTheFileAndEntryButNoSecret) {
  struct Case {
    // In "bad key data" the certificate is valid base64 and only the key is not, as "!" is outside
    // the alphabet, so the error has to name the key. The quotes keep YAML from reading "!!" as a
    // tag.
    std::string name, cluster_extra, user_body, message;
  } cases[] = {
      {"insecure", "    insecure-skip-tls-verify: true\n", "    token: s3cret-value\n",
       "cluster \"c\" sets insecure-skip-tls-verify: give the cluster's certificate-authority instead"},
      {"auth-provider", "", "    token: s3cret-value\n    auth-provider:\n      name: gcp\n",
       "user \"u\" uses the legacy auth-provider: configure an exec credential plugin (user.exec) instead"},
      {"missing CA file", "    certificate-authority: nowhere.pem\n", "    token: s3cret-value\n",
       "cluster \"c\": certificate-authority: read "},
      {"bad key data", "", "    client-certificate-data: QQ==\n    client-key-data: '!!s3cret-value'\n",
       "user \"u\": client-key-data is not base64"},
      {"key without certificate", "", "    client-key-data: QQ==\n",
       "user \"u\": a client certificate needs its client key, and a key its certificate"},
      {"two logins", "", "    token: s3cret-value\n    tokenFile: /x\n", "user \"u\": give only one of token, tokenFile and exec"},
  };
  for (const auto& test : cases) {
    const std::string file =
        write("config", "current-context: x\nclusters:\n" + cluster_yaml("c", "https://10.1.2.3", test.cluster_extra) +
                            "contexts:\n" + context_yaml("x", "c", "u") + "users:\n" + user_yaml("u", test.user_body));
    auto config = load_kubeconfig({file});
    ASSERT_FALSE(config) << test.name;
    const std::string text = config.error().to_string();
    // A substring search lets `message` be just the beginning of the error, as with "read ", where
    // more text follows.
    EXPECT_NE(text.find("kubeconfig " + file + ": " + test.message), std::string::npos) << test.name << ": " << text;
    EXPECT_EQ(text.find("s3cret-value"), std::string::npos) << test.name << ": " << text;
  }

  // The unclosed bracket makes the file fail in the YAML parser, before any entry is looked up.
  const std::string broken = write("broken", "clusters: [\n");
  auto not_yaml = load_kubeconfig({broken});
  ASSERT_FALSE(not_yaml);
  EXPECT_TRUE(not_yaml.error().to_string().starts_with("kubeconfig " + broken + ": not YAML")) << not_yaml.error().to_string();

  const std::string no_context = write("no-context", "current-context: gone\nclusters:\n" + cluster_yaml("c", "https://x"));
  auto undefined = load_kubeconfig({no_context});
  ASSERT_FALSE(undefined);
  EXPECT_EQ(undefined.error().to_string(), "kubeconfig " + no_context + ": context \"gone\" is not defined");
}

}  // namespace
}  // namespace ostrel::kube
