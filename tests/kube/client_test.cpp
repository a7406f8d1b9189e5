/*
 * Runs the Kubernetes client against a fake API server and checks the requests it sends, the
 * objects it returns and the errors it reports. The usual path is config_for, which points a
 * Config at the fake, then the fixture's client, then block_on, which runs one call to its Result.
 * The fake keeps the requests it has seen and tests read them by index, so adding or moving a call
 * shifts later checks. Token tests move manual clocks instead of waiting. Error bodies and RFC
 * 3339 times are checked by direct calls, without a server.
 */
#include "kube/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "async/runtime.hpp"
#include "async/time.hpp"
#include "clock.hpp"
#include "http/client.hpp"
#include "json/text.hpp"
#include "support/fake_kube_api.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::kube {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Copies the whole file through its stream buffer. A file that cannot be opened gives an empty
// string and no error, so a wrong path shows up later, as a failed comparison or an empty
// certificate.
std::string kube_file_text(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Gives a configuration that works as it stands: the fake's address, its CA and a bearer token.
// Tests that need other credentials change the returned copy, and those for exec plugins also
// reset the token, since an empty Secret is still a set one.
Config config_for(const test::FakeKubeApi& api, const std::string& token) {
  Config config;
  config.server = api.server();
  config.ca_pem = kube_file_text(api.ca_file());
  config.token = Secret(token);
  config.source = "test";
  return config;
}

// GoogleTest makes a new fixture object for each test, so each has its own temporary directory and
// token or plugin files of the same name do not meet.
class KubeClientTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& text, bool executable = false) {
    return dir_.write(name, text, executable);
  }

  // Uses EXPECT because ASSERT returns without a value and so cannot stand in a function that
  // returns one. A failed creation is recorded with its error text and gives nullptr.
  std::shared_ptr<Client> client(Config config, ClientOptions options = {}) {
    auto made = Client::create(std::move(config), std::move(options));
    EXPECT_TRUE(made) << made.error().to_string();
    return made ? *made : nullptr;
  }

  testing::TempDir dir_{"ostrel-kube-client"};
};

// Labels default to an empty object, so the metadata has that member in either case. json::array
// is spelled out to make containers a list holding one object with name and image.
json pod_named(const std::string& name, json labels = json::object()) {
  return {{"apiVersion", "v1"},
          {"kind", "Pod"},
          {"metadata", {{"name", name}, {"labels", labels}}},
          {"spec", {{"containers", json::array({{{"name", "main"}, {"image", "busybox"}}})}}}};
}

// The steps build on each other: two pods are created, listed and told apart, then one is deleted.
// The error cases at the end need that pod gone and the pod called other still present.
TEST_F(KubeClientTest, PodCallsAndErrorsByReason) {
  test::FakeKubeApi api;
  async::Runtime rt({.io_threads = 1});
  auto kube = client(config_for(api, "fake-kube-token"));

  json generated = pod_named("");
  // The empty name is removed rather than sent, leaving the server to make one from the
  // generateName prefix. The result is not known in advance, so later steps use the name taken
  // from the reply.
  generated["metadata"].erase("name");
  generated["metadata"]["generateName"] = "spare-";
  generated["metadata"]["labels"] = {{"app.kubernetes.io/managed-by", "pelto"}};
  auto created = rt.block_on(kube->create_pod("ns", generated));
  ASSERT_TRUE(created) << created.error().to_string();
  const std::string name = object_name(*created);
  EXPECT_TRUE(name.starts_with("spare-")) << name;
  ASSERT_TRUE(object_uid(*created));
  EXPECT_EQ(pod_phase(*created), "Pending");
  EXPECT_EQ(pod_ip(*created), "127.0.0.2");
  ASSERT_TRUE(rt.block_on(kube->create_pod("ns", pod_named("other"))));

  auto got = rt.block_on(kube->get_pod("ns", name));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(object_uid(*got), object_uid(*created));
  EXPECT_EQ(label(*got, "app.kubernetes.io/managed-by"), "pelto");

  // Each row gives selectors and the names expected in order: other comes before spare-… although
  // it was created second. Selectors combine, so the third row finds nothing: the labelled pod is
  // Pending, not Failed.
  struct ListCase {
    Selectors selectors;
    std::vector<std::string> names;
  } lists[] = {
      {{}, {"other", name}},
      {{.label = "app.kubernetes.io/managed-by=pelto"}, {name}},
      {{.label = "app.kubernetes.io/managed-by=pelto", .field = "status.phase=Failed"}, {}},
      {{.field = "metadata.name=other"}, {"other"}},
  };
  for (const auto& test : lists) {
    auto listed = rt.block_on(kube->list_pods("ns", test.selectors));
    ASSERT_TRUE(listed) << listed.error().to_string();
    std::vector<std::string> names;
    for (const auto& item : listed->items) names.push_back(object_name(item));
    EXPECT_EQ(names, test.names) << test.selectors.label << " " << test.selectors.field;
    // Nothing changes the fake between the list and this check, so the version in the reply must
    // equal the server's current one.
    EXPECT_EQ(listed->resource_version, std::to_string(api.resource_version()));
  }
  for (const auto& seen : api.requests()) EXPECT_EQ(seen.target.find("limit"), std::string::npos) << seen.target;

  // The UID precondition: another UID is refused and leaves the pod.
  auto refused = rt.block_on(kube->delete_pod("ns", name, "0000-not-the-uid"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrorKind::conflict));
  EXPECT_EQ(refused.error().upstream_status(), 409);
  // Only the start of the message is compared: method, path, reason and status, then the first
  // words of the server's explanation. The rest is left open.
  EXPECT_TRUE(refused.error().to_string().starts_with("DELETE /api/v1/namespaces/ns/pods/" + name +
                                                      ": Conflict (HTTP 409): Operation cannot be fulfilled"))
      << refused.error().to_string();
  // Asks the fake's own store, not the client, so it shows that the refused delete had no effect.
  EXPECT_TRUE(api.pod("ns", name));
  auto deleted = rt.block_on(kube->delete_pod("ns", name, object_uid(*created)));
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  EXPECT_FALSE(api.pod("ns", name));

  // The calls run while the array is being built, from top to bottom, before the loop looks at any
  // result. Passing nullopt as the UID deletes without a precondition.
  struct ErrorCase {
    std::string what;
    Result<json> result;
    ErrorKind kind;
    int status;
  } errors[] = {
      {"get of a deleted pod", rt.block_on(kube->get_pod("ns", name)), ErrorKind::not_found, 404},
      {"delete of a deleted pod", rt.block_on(kube->delete_pod("ns", name, std::nullopt)), ErrorKind::not_found, 404},
      {"create of an existing name", rt.block_on(kube->create_pod("ns", pod_named("other"))),
       ErrorKind::already_exists, 409},
      {"create without a name", rt.block_on(kube->create_pod("ns", json{{"metadata", json::object()}})),
       ErrorKind::invalid_input, 422},
  };
  for (const auto& test : errors) {
    ASSERT_FALSE(test.result) << test.what;
    // The kind has to come from the reason as well as the status: the refused delete above was a
    // conflict and the repeated create is already_exists, yet both carry 409.
    EXPECT_TRUE(test.result.error().is(test.kind)) << test.what << ": " << test.result.error().to_string();
    EXPECT_EQ(test.result.error().upstream_status(), test.status) << test.what;
  }
  EXPECT_EQ(errors[0].result.error().to_string(),
            "GET /api/v1/namespaces/ns/pods/" + name + ": NotFound (HTTP 404): pods \"" + name + "\" not found");

  // The pod called other still exists, so the failure below comes from the injected 503 and not
  // from the lookup.
  api.fail_next(1, 503);
  auto unavailable = rt.block_on(kube->get_pod("ns", "other"));
  ASSERT_FALSE(unavailable);
  EXPECT_TRUE(unavailable.error().is(ErrorKind::unavailable));
}

TEST_F(KubeClientTest, NamesAndSelectorsArePercentEncoded) {
  test::FakeKubeApi api;
  async::Runtime rt({.io_threads = 1});
  auto kube = client(config_for(api, "fake-kube-token"));
  // Holds three characters that would change the request if sent raw: a slash splits the path, a
  // percent sign starts an escape and a space ends the request target.
  const std::string odd = "a/b%c d";
  ASSERT_TRUE(rt.block_on(kube->create_pod("n s", pod_named(odd, {{"k", "v w"}}))));
  auto got = rt.block_on(kube->get_pod("n s", odd));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(object_name(*got), odd);
  auto listed = rt.block_on(kube->list_pods("n s", {.label = "k=v w", .field = "metadata.name=" + odd}));
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_EQ(listed->items.size(), 1u);
  const auto seen = api.requests();
  // The three requests are the create, the get and the list, in that order, so index 1 is the get
  // and index 2 the list.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].target, "/api/v1/namespaces/n%20s/pods/a%2Fb%25c%20d");
  // Inside a selector the equals sign is encoded too: k=v w becomes k%3Dv%20w. The one after
  // labelSelector stays plain because it separates the parameter from its value.
  EXPECT_EQ(seen[2].target,
            "/api/v1/namespaces/n%20s/pods?labelSelector=k%3Dv%20w&fieldSelector=metadata.name%3Da%2Fb%25c%20d");
  EXPECT_EQ(resource_path("ns", "secrets", ".."), "/api/v1/namespaces/ns/secrets/..");
}

TEST_F(KubeClientTest, StatusAndOtherErrorBodies) {
  // A Status body gives reason, code and message; other bodies give the code and the text itself.
  // In that text a line break becomes a space and 500 characters are cut to 200. With an empty
  // body the message ends at the code, without a colon.
  struct Case {
    int status;
    std::string body;
    std::string text;
    ErrorKind kind;
  } cases[] = {
      {410, R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"too old resource version","reason":"Expired","code":410})",
       "GET /p: Expired (HTTP 410): too old resource version", ErrorKind::other},
      {403, R"({"kind":"Status","status":"Failure","message":"pods is forbidden","reason":"Forbidden","code":403})",
       "GET /p: Forbidden (HTTP 403): pods is forbidden", ErrorKind::permission_denied},
      {409, R"({"kind":"Status","reason":"AlreadyExists","message":"exists","code":409})",
       "GET /p: AlreadyExists (HTTP 409): exists", ErrorKind::already_exists},
      {502, "<html>\n<b>bad gateway</b></html>", "GET /p: HTTP 502: <html> <b>bad gateway</b></html>",
       ErrorKind::unavailable},
      {500, std::string(500, 'x'), "GET /p: HTTP 500: " + std::string(200, 'x'), ErrorKind::unavailable},
      {404, "", "GET /p: HTTP 404", ErrorKind::not_found},
  };
  for (const auto& test : cases) {
    Error error = api_error("GET", "/p", test.status, test.body);
    EXPECT_EQ(error.to_string(), test.text);
    EXPECT_TRUE(error.is(test.kind)) << test.text;
    EXPECT_EQ(error.upstream_status(), test.status);
  }
}

TEST_F(KubeClientTest, SecretsAndTheirOwners) {
  test::FakeKubeApi api;
  async::Runtime rt({.io_threads = 1});
  auto kube = client(config_for(api, "fake-kube-token"));
  auto pod = rt.block_on(kube->create_pod("ns", pod_named("owner")));
  ASSERT_TRUE(pod);
  // The owner's name is fixed and only its UID varies, so the UID alone decides whether the owner
  // counts as existing.
  auto secret_for = [](const std::string& name, const std::string& owner_uid) {
    return json{{"apiVersion", "v1"},
                {"kind", "Secret"},
                {"metadata",
                 {{"name", name},
                  {"labels", {{"example.com/customer-secret", "true"}}},
                  {"ownerReferences",
                   json::array({{{"apiVersion", "v1"}, {"kind", "Pod"}, {"name", "owner"}, {"uid", owner_uid}}})}}},
                {"data", {{"B", "d29ybGQ="}, {"A", "aGVsbG8="}}}};
  };
  ASSERT_TRUE(rt.block_on(kube->create_secret("ns", secret_for("owned", *object_uid(*pod)))));
  auto got = rt.block_on(kube->get_secret("ns", "owned"));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(label(*got, "example.com/customer-secret"), "true");
  auto data = secret_data(*got);
  ASSERT_TRUE(data);
  // The values come back decoded and in key order, A before B, although B stands first in the
  // literal.
  EXPECT_EQ(*data, (std::vector<std::pair<std::string, std::string>>{{"A", "hello"}, {"B", "world"}}));

  // An owner that is gone: collected at once.
  ASSERT_TRUE(rt.block_on(kube->create_secret("ns", secret_for("orphan", "no-such-uid"))));
  // The create itself succeeds, yet the secret is gone by this check, even though a pod named
  // owner exists: the UID does not match it.
  EXPECT_FALSE(api.secret("ns", "orphan"));
  // Deleting the owner deletes what it owns.
  ASSERT_TRUE(rt.block_on(kube->delete_pod("ns", "owner", object_uid(*pod))));
  auto gone = rt.block_on(kube->get_secret("ns", "owned"));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(ErrorKind::not_found));

  // Asterisks are outside the base64 alphabet. The expected error names the secret and the key but
  // does not repeat the value.
  json bad = {{"metadata", {{"name", "bad"}}}, {"data", {{"K", "***"}}}};
  auto undecodable = secret_data(bad);
  ASSERT_FALSE(undecodable);
  EXPECT_EQ(undecodable.error().to_string(), "secret bad: data K is not base64");
}

TEST_F(KubeClientTest, TlsIsVerifiedAgainstTheConfiguredAuthority) {
  const auto& ca = test::TestCa::shared();
  // The system store trusts the test CA: a configuration naming another CA
  // must not fall back on it.
  const testing::ScopedEnv system_store("SSL_CERT_FILE", ca.ca_file);
  async::Runtime rt({.io_threads = 1});
  // Each row changes one part of the TLS setup. The DNS SAN row fails under the right CA because
  // the certificate does not cover the address used, while the tls-server-name row passes because
  // api.cluster.test is checked in its place.
  struct Case {
    std::string name;
    test::FakeKubeApi::Options server;
    std::optional<std::string> ca_file;  // none: the system store
    std::optional<std::string> tls_server_name;
    std::optional<test::TlsFiles> identity;
    bool passes;
  } cases[] = {
      {"IP SAN", {}, ca.ca_file, std::nullopt, std::nullopt, true},
      {"DNS SAN only", {.tls = ca.server}, ca.ca_file, std::nullopt, std::nullopt, false},
      {"another CA", {}, ca.other_ca_file, std::nullopt, std::nullopt, false},
      {"system store by default", {}, std::nullopt, std::nullopt, std::nullopt, true},
      {"tls-server-name", {.tls = ca.server_other_name}, ca.ca_file, "api.cluster.test", std::nullopt, true},
      {"client certificate", {.token = "", .require_client_certificate = true}, ca.ca_file, std::nullopt, ca.client, true},
      {"no client certificate", {.token = "", .require_client_certificate = true}, ca.ca_file, std::nullopt,
       std::nullopt, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    test::FakeKubeApi api(test.server);
    Config config = config_for(api, "fake-kube-token");
    // config_for has already filled in the fake's CA. It must be cleared first, or a row without a
    // CA file would never reach the system store.
    config.ca_pem.reset();
    if (test.ca_file) config.ca_pem = kube_file_text(*test.ca_file);
    config.tls_server_name = test.tls_server_name;
    if (test.identity) {
      config.client_certificate_pem = kube_file_text(test.identity->cert_file);
      config.client_key_pem = Secret(kube_file_text(test.identity->key_file));
    }
    auto kube = client(config);
    auto listed = rt.block_on(kube->list_pods("ns", {}));
    // Compares success alone. The error text is fetched only for a failed call, since a successful
    // Result has no error to print.
    EXPECT_EQ(listed.has_value(), test.passes) << (listed ? "" : listed.error().to_string());
  }
}

TEST_F(KubeClientTest, TokenFilesAreReadAgainAfterA401AndEveryMinute) {
  test::FakeKubeApi api({.token = "first"});
  async::Runtime rt({.io_threads = 1});
  // Attached before the client is made, so that the client's minute is measured in manual time and
  // the later advance can pass it without waiting.
  async::ManualTime& time = async::ManualTime::attach(rt.context());
  const testing::LogCapture logs;
  // The in-cluster layout: the service-account directory's token and CA.
  write("sa/token", "first\n");
  fs::copy_file(api.ca_file(), dir_.path() / "sa" / "ca.crt");
  auto config = in_cluster("127.0.0.1", std::to_string(api.port()), (dir_.path() / "sa").string());
  ASSERT_TRUE(config) << config.error().to_string();
  auto kube = client(*config);
  // Loads the first token into the client's cache, which the next step needs in order to be
  // refused.
  ASSERT_TRUE(rt.block_on(kube->list_pods("ns", {})));

  // Rotated on disk and at the server: the cached token gets a 401, the
  // file is read again and the call goes through.
  write("sa/token", "second\n");
  api.set_token("second");
  auto after_401 = rt.block_on(kube->list_pods("ns", {}));
  ASSERT_TRUE(after_401) << after_401.error().to_string();
  auto seen = api.requests();
  // Three requests for two calls: the second call sent one with the old token and, after the 401,
  // one with the new. The headers also show that the file's trailing newline is not part of the
  // token.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].authorization, "Bearer first");
  EXPECT_EQ(seen[2].authorization, "Bearer second");

  // Rotated again: within the minute the cached token is still sent; after
  // it the file is read before the call.
  write("sa/token", "third\n");
  api.set_token("third");
  rt.block_on(time.advance(std::chrono::seconds(61)));
  ASSERT_TRUE(rt.block_on(kube->list_pods("ns", {})));
  seen = api.requests();
  // Just one request was added. Had the cached token been sent after the minute, its 401 and the
  // repeat would have made five.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3].authorization, "Bearer third");

  // A wrong token that cannot change: the 401 is the error.
  auto wrong = client(config_for(api, "wrong-token-value"));
  auto refused = rt.block_on(wrong->list_pods("ns", {}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrorKind::unauthenticated));
  EXPECT_EQ(refused.error().upstream_status(), 401);
  EXPECT_EQ(refused.error().to_string(), "GET /api/v1/namespaces/ns/pods: Unauthorized (HTTP 401): Unauthorized");
  for (const std::string token : {"first", "second", "third", "wrong-token-value"})
    EXPECT_EQ(log::captured_for_tests().find(token), std::string::npos) << token;
}

// A plugin that counts its runs, keeps its request and prints the token of a
// file with the configured expiry.
constexpr const char* kPluginScript = R"SH(#!/bin/sh
echo run >> "$RUNS"
printf '%s' "$KUBERNETES_EXEC_INFO" > "$INFO"
if [ -n "$FAIL" ]; then echo "plugin broke: $FAIL" >&2; exit 3; fi
if [ -n "$HANG" ]; then exec sleep 1000; fi
printf '{"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"token":"%s","expirationTimestamp":"%s"}}' "$(cat "$TOKEN")" "$EXPIRY"
)SH";

TEST_F(KubeClientTest, ExecPluginsAreCachedUntilExpiryAndRunAgainAfterA401) {
  test::FakeKubeApi api({.token = "exec-one"});
  async::Runtime rt({.io_threads = 1});
  const testing::LogCapture logs;
  const std::string runs = (dir_.path() / "runs").string();
  const std::string info = (dir_.path() / "info").string();
  const std::string token_file = write("token", "exec-one");
  // The token is reset after this, which leaves the plugin as the source of credentials.
  Config config = config_for(api, "");
  config.token.reset();
  config.exec = ExecPlugin{"client.authentication.k8s.io/v1",
                           write("plugin", kPluginScript, true),
                           {},
                           {{"RUNS", runs}, {"INFO", info}, {"TOKEN", token_file}, {"EXPIRY", "2026-01-01T00:10:00Z"}}};
  // Starts ten minutes before the EXPIRY given to the plugin, so the first token is well within
  // its life.
  auto wall = std::make_shared<clock::ManualClock>(*parse_rfc3339_ms("2026-01-01T00:00:00Z"));
  ClientOptions options;
  options.clock = wall;
  // PATH lets the script find cat. The stale KUBERNETES_EXEC_INFO must be replaced by the client's
  // own value; the comparison with the info file below would fail if it were passed on.
  options.exec_environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "KUBERNETES_EXEC_INFO=stale"};
  auto kube = client(config, options);

  ASSERT_TRUE(rt.block_on(kube->list_pods("ns", {})));
  ASSERT_TRUE(rt.block_on(kube->list_pods("ns", {})));
  EXPECT_EQ(kube->exec_runs(), 1u);
  EXPECT_EQ(ostrel::json::parse_value(kube_file_text(info)),
            (json{{"apiVersion", "client.authentication.k8s.io/v1"},
                  {"kind", "ExecCredential"},
                  {"spec", {{"interactive", false}}}}));

  // Within the refresh margin of the expiry: fetched again.
  wall->set(*parse_rfc3339_ms("2026-01-01T00:09:55Z"));
  // Five seconds of the token's life remain and the server still accepts it, yet the plugin runs
  // again.
  ASSERT_TRUE(rt.block_on(kube->list_pods("ns", {})));
  EXPECT_EQ(kube->exec_runs(), 2u);

  // The server stops accepting the token: a 401 runs the plugin again.
  write("token", "exec-two");
  api.set_token("exec-two");
  // Setting the clock back to the start puts the expiry ten minutes away again, so the third run
  // can only come from the 401.
  wall->set(*parse_rfc3339_ms("2026-01-01T00:00:00Z"));
  auto after_401 = rt.block_on(kube->list_pods("ns", {}));
  ASSERT_TRUE(after_401) << after_401.error().to_string();
  EXPECT_EQ(kube->exec_runs(), 3u);
  // The script adds one line per run, so the file confirms the client's own counter from outside.
  EXPECT_EQ(kube_file_text(runs), "run\nrun\nrun\n");
  for (const std::string token : {"exec-one", "exec-two"})
    EXPECT_EQ(log::captured_for_tests().find(token), std::string::npos) << token;
}

TEST_F(KubeClientTest, FailingAndHangingExecPlugins) {
  test::FakeKubeApi api;
  async::Runtime rt({.io_threads = 1});
  async::ManualTime& time = async::ManualTime::attach(rt.context());
  Config config = config_for(api, "");
  config.token.reset();
  const std::string plugin = write("plugin", kPluginScript, true);
  // Copies the shared configuration, so each client has its own plugin environment. TOKEN and
  // EXPIRY are left out because both uses end before the script prints a credential.
  auto with_env = [&](std::vector<std::pair<std::string, std::string>> extra) {
    Config c = config;
    extra.emplace_back("RUNS", (dir_.path() / "runs").string());
    extra.emplace_back("INFO", (dir_.path() / "info").string());
    c.exec = ExecPlugin{"client.authentication.k8s.io/v1beta1", plugin, {}, std::move(extra)};
    ClientOptions options;
    options.exec_environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    return client(c, options);
  };

  auto failing = with_env({{"FAIL", "no account"}});
  auto failed = rt.block_on(failing->list_pods("ns", {}));
  ASSERT_FALSE(failed);
  // The script's exit code and its error output both reach the message; the newline that echo adds
  // shows as the space at the end.
  EXPECT_EQ(failed.error().to_string(),
            "exec credential plugin " + plugin + " failed: exit status: 3: plugin broke: no account ");
  // Without a credential the call stops before anything is sent to the server.
  EXPECT_TRUE(api.requests().empty());

  // A plugin that never ends is cut at its bound (30 s of the runtime's
  // time) and killed.
  auto hanging = with_env({{"HANG", "1"}});
  // Started with a future instead of block_on, because this thread must stay free to move the time
  // while the call is pending.
  auto pending = boost::asio::co_spawn(rt.executor(), hanging->list_pods("ns", {}), boost::asio::use_future);
  // Waits until the timeout's timer is set. Advancing earlier would count the 30 seconds from the
  // later moment, and the call would not be cut.
  rt.block_on(time.wait_armed(1));
  rt.block_on(time.advance(std::chrono::seconds(30)));
  auto cut = pending.get();
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().is(ErrorKind::timed_out));
  EXPECT_EQ(cut.error().to_string(), "exec credential plugin " + plugin + " timed out after 30000 ms");
}

TEST_F(KubeClientTest, Rfc3339Times) {
  // The offset row is the same instant as the plain one: 05:04:05 at +02:00 is 03:04:05 UTC. A
  // fraction of .678 adds 678 ms. Refused are a day the month lacks, a space for the T, no zone,
  // and a point without digits.
  struct Case {
    std::string text;
    std::optional<std::uint64_t> ms;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-01-02T03:04:05Z", 1767323045000},
      {"2026-01-02T03:04:05.678Z", 1767323045678},
      {"2026-01-02T05:04:05+02:00", 1767323045000},
      {"2026-01-02t03:04:05z", 1767323045000},
      {"2026-02-30T00:00:00Z", std::nullopt},
      {"2026-01-02 03:04:05Z", std::nullopt},
      {"2026-01-02T03:04:05", std::nullopt},
      {"2026-01-02T03:04:05.Z", std::nullopt},
  };
  for (const auto& test : cases) {
    auto ms = parse_rfc3339_ms(test.text);
    // The result is turned into an optional, so one comparison covers both the exact value and a
    // refusal.
    EXPECT_EQ(ms ? std::optional<std::uint64_t>(*ms) : std::nullopt, test.ms) << test.text;
  }
}

}  // namespace
}  // namespace ostrel::kube
