/*
 * Turns kubeconfig files or the pod's service account into one Config holding the server, trust
 * settings and login. discover tries the KUBECONFIG list, the home file and the in-cluster account
 * in turn; a not_found error moves it to the next source, and any other error ends the search.
 * load_kubeconfig folds its files in order into a MergedKubeconfig, then config_of follows the
 * current context to its cluster and user. Merging must finish first, because a context may name
 * entries from a later file. Each entry keeps its file's path, which anchors relative paths and
 * appears in errors.
 */
#include "kube/config.hpp"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include "core/env.hpp"
#include "json/base64.hpp"
#include "sys/fs.hpp"

namespace ostrel::kube {

namespace fs = std::filesystem;

namespace {

// One named entry (cluster, user or context) with the file that defined it.
struct KubeEntry {
  // A yaml-cpp node is a handle sharing ownership of its tree, so the body stays valid after
  // merge_file's root goes out of scope.
  YAML::Node body;
  std::string file;
};

// The maps are keyed by entry name. The first current context found stays, even when the context
// it names is defined in another file.
struct MergedKubeconfig {
  std::map<std::string, KubeEntry> clusters, users, contexts;
  std::optional<std::string> current_context;
  std::vector<std::string> files;  // the files read, in order
};

// `where` names the entry in messages: "kubeconfig /p: user \"u\"".
struct KubeField {
  // Both members are references, so the node and the text must outlive the KubeField that reads
  // through them.
  const YAML::Node& map;
  const std::string& where;

  // An absent key and a null both give none, while a list or map is an error. Scalars come back as
  // written, so an unquoted 123 is accepted as "123".
  Result<std::optional<std::string>> text(const char* key) const {
    const YAML::Node node = map[key];
    if (!node || node.IsNull()) return std::nullopt;
    if (!node.IsScalar()) return fail(where + ": " + key + " must be a string", ErrorKind::invalid_input);
    return node.Scalar();
  }
  // An empty string is refused just like an absent key, so callers get a value they need not test
  // for emptiness.
  Result<std::string> required(const char* key) const {
    auto value = TRY(text(key));
    if (!value || value->empty()) return fail(where + ": " + key + " is missing", ErrorKind::invalid_input);
    return *value;
  }
  // Absent means false, but a spelling such as True or yes is an error, so a mistyped flag isn't
  // silently taken as false.
  Result<bool> flag(const char* key) const {
    auto value = TRY(text(key));
    if (!value) return false;
    if (*value == "true") return true;
    if (*value == "false") return false;
    return fail(where + ": " + key + " must be true or false", ErrorKind::invalid_input);
  }
  bool has(const char* key) const {
    const YAML::Node node = map[key];
    return node && !node.IsNull();
  }
};

// Relative paths start at the directory of the kubeconfig that holds them, not at the working
// directory: "../pki/ca.crt" in /home/u/.kube/config gives /home/u/pki/ca.crt. Empty and absolute
// paths come back unchanged.
std::string resolve_against(const std::string& file, const std::string& path) {
  if (path.empty() || fs::path(path).is_absolute()) return path;
  return (fs::path(file).parent_path() / path).lexically_normal().string();
}

// The bytes of `<key>-data` (base64) or of the file named by `<key>`; none
// when neither is set.
Result<std::optional<std::string>> data_or_file(const KubeField& field, const std::string& file, const std::string& key) {
  const std::string data_key = key + "-data";
  auto data = TRY(field.text(data_key.c_str()));
  // Inline data wins over the file when both are set. An empty data key counts as unset and falls
  // through to the path.
  if (data && !data->empty()) {
    auto decoded = json::base64_decode(*data);
    if (!decoded) return fail(field.where + ": " + data_key + " is not base64", ErrorKind::invalid_input);
    return std::optional<std::string>(std::move(*decoded));
  }
  auto path = TRY(field.text(key.c_str()));
  if (!path || path->empty()) return std::nullopt;
  // The file is read here, so the Config holds its bytes and does not follow later changes. An
  // unreadable file fails the load instead of dropping the setting.
  auto bytes = sys::read_file(resolve_against(file, *path));
  if (!bytes) return fail(std::move(bytes).error().context(field.where + ": " + key));
  return std::optional<std::string>(std::move(*bytes));
}

// Adds a file's named entries that no earlier file defined.
Status merge_section(const YAML::Node& root, const char* section, const char* body_key, const std::string& file,
                     std::map<std::string, KubeEntry>& into) {
  const YAML::Node list = root[section];
  // A file may leave out a section; for example, one that only sets current-context still merges.
  if (!list || list.IsNull()) return {};
  if (!list.IsSequence())
    return fail("kubeconfig " + file + ": " + section + " must be a list", ErrorKind::invalid_input);
  for (const auto& item : list) {
    const YAML::Node name = item["name"];
    if (!item.IsMap() || !name || !name.IsScalar() || name.Scalar().empty())
      return fail("kubeconfig " + file + ": an entry of " + section + " has no name", ErrorKind::invalid_input);
    const YAML::Node body = item[body_key];
    if (body && !body.IsNull() && !body.IsMap())
      return fail("kubeconfig " + file + ": " + section + " \"" + name.Scalar() + "\": " + body_key +
                      " must be a map",
                  ErrorKind::invalid_input);
    // try_emplace leaves an existing entry untouched, so the first definition also wins among
    // duplicates within one file. Entries are taken whole: if two files define user "dev", no
    // field of the second is added to the first. A missing body becomes an empty map, so required
    // keys are later reported as missing.
    into.try_emplace(name.Scalar(), KubeEntry{body ? body : YAML::Node(YAML::NodeType::Map), file});
  }
  return {};
}

Status merge_file(MergedKubeconfig& merged, const std::string& file, const std::string& text) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    // The parser counts lines from zero, hence the added one.
    return fail("kubeconfig " + file + ": not YAML: " + e.msg + " at line " + std::to_string(e.mark.line + 1),
                ErrorKind::invalid_input);
  }
  // Recorded before the empty check, so an empty file counts as found. If it is the sole file, the
  // error is then a missing current-context rather than not_found, and discover goes no further.
  merged.files.push_back(file);
  if (!root || root.IsNull()) return {};
  if (!root.IsMap()) return fail("kubeconfig " + file + ": not a map", ErrorKind::invalid_input);
  // yaml-cpp throws when a key is looked up in a scalar. With "users: [dev]" the name lookup runs
  // before the map check, and this handler turns the exception into an ordinary error.
  try {
    TRY(merge_section(root, "clusters", "cluster", file, merged.clusters));
    TRY(merge_section(root, "users", "user", file, merged.users));
    TRY(merge_section(root, "contexts", "context", file, merged.contexts));
    const YAML::Node current = root["current-context"];
    if (!merged.current_context && current && current.IsScalar() && !current.Scalar().empty())
      merged.current_context = current.Scalar();
  } catch (const YAML::Exception& e) {
    return fail("kubeconfig " + file + ": " + e.msg, ErrorKind::invalid_input);
  }
  return {};
}

Status read_cluster(Config& config, const std::string& name, const KubeEntry& entry) {
  const std::string where = "kubeconfig " + entry.file + ": cluster \"" + name + "\"";
  KubeField field{entry.body, where};
  config.server = TRY(field.required("server"));
  // Checked before the certificate authority is loaded, so the setting is refused even when the
  // entry also names an authority.
  if (TRY(field.flag("insecure-skip-tls-verify")))
    return fail(where + " sets insecure-skip-tls-verify: give the cluster's certificate-authority instead",
                ErrorKind::invalid_input);
  config.ca_pem = TRY(data_or_file(field, entry.file, "certificate-authority"));
  auto server_name = TRY(field.text("tls-server-name"));
  if (server_name && !server_name->empty()) config.tls_server_name = *server_name;
  return {};
}

Result<ExecPlugin> read_exec(const YAML::Node& node, const std::string& where, const std::string& file) {
  if (!node.IsMap()) return fail(where + ": exec must be a map", ErrorKind::invalid_input);
  // Brace initialization of this aggregate extends the life of the temporary string to that of
  // field. A constructor taking references would leave where dangling.
  KubeField field{node, where + ": exec"};
  ExecPlugin plugin;
  plugin.api_version = TRY(field.required("apiVersion"));
  plugin.command = TRY(field.required("command"));
  // A bare name such as "login-helper" stays as it is. With a slash, "./bin/login" from
  // /etc/kube/config becomes /etc/kube/bin/login.
  if (plugin.command.find('/') != std::string::npos) plugin.command = resolve_against(file, plugin.command);
  if (const YAML::Node args = node["args"]; args && !args.IsNull()) {
    if (!args.IsSequence()) return fail(where + ": exec: args must be a list", ErrorKind::invalid_input);
    for (const auto& arg : args) {
      if (!arg.IsScalar()) return fail(where + ": exec: args must be strings", ErrorKind::invalid_input);
      plugin.args.push_back(arg.Scalar());
    }
  }
  if (const YAML::Node env = node["env"]; env && !env.IsNull()) {
    if (!env.IsSequence()) return fail(where + ": exec: env must be a list", ErrorKind::invalid_input);
    for (const auto& item : env) {
      KubeField entry{item, where + ": exec: env"};
      if (!item.IsMap()) return fail(where + ": exec: env entries must be maps", ErrorKind::invalid_input);
      auto name = TRY(entry.required("name"));
      auto value = TRY(entry.text("value"));
      // An entry without a value is kept with an empty one, so the variable is still passed on.
      plugin.env.emplace_back(std::move(name), value.value_or(""));
    }
  }
  return plugin;
}

Status read_user(Config& config, const std::string& name, const KubeEntry& entry) {
  const std::string where = "kubeconfig " + entry.file + ": user \"" + name + "\"";
  KubeField field{entry.body, where};
  if (field.has("auth-provider"))
    return fail(where + " uses the legacy auth-provider: configure an exec credential plugin (user.exec) instead",
                ErrorKind::invalid_input);
  // Counts the logins that are really set. A blank token next to an exec section gives 1 and
  // passes; a filled token next to exec gives 2 and is refused below.
  int logins = 0;
  if (auto token = TRY(field.text("token")); token && !token->empty()) {
    config.token = Secret(std::move(*token));
    ++logins;
  }
  if (auto token_file = TRY(field.text("tokenFile")); token_file && !token_file->empty()) {
    config.token_file = resolve_against(entry.file, *token_file);
    ++logins;
  }
  if (field.has("exec")) {
    config.exec = TRY(read_exec(entry.body["exec"], where, entry.file));
    ++logins;
  }
  if (logins > 1)
    return fail(where + ": give only one of token, tokenFile and exec", ErrorKind::invalid_input);
  // The certificate is left out of the count because it may accompany a token or plugin.
  config.client_certificate_pem = TRY(data_or_file(field, entry.file, "client-certificate"));
  auto key = TRY(data_or_file(field, entry.file, "client-key"));
  if (key) config.client_key_pem = Secret(std::move(*key));
  // The two flags differ exactly when one half of the pair is present, so both or neither pass.
  if (config.client_certificate_pem.has_value() != config.client_key_pem.has_value())
    return fail(where + ": a client certificate needs its client key, and a key its certificate",
                ErrorKind::invalid_input);
  return {};
}

// Resolves names across the merged files. Errors about the context itself list the files read,
// since no single one is at fault; later errors name the file that defined the entry.
Result<Config> config_of(const MergedKubeconfig& merged) {
  std::string files;
  for (const auto& file : merged.files) files += (files.empty() ? "" : ", ") + file;
  if (!merged.current_context)
    return fail("kubeconfig " + files + ": no current-context is set", ErrorKind::invalid_input);
  const std::string& context_name = *merged.current_context;
  auto context = merged.contexts.find(context_name);
  if (context == merged.contexts.end())
    return fail("kubeconfig " + files + ": context \"" + context_name + "\" is not defined", ErrorKind::invalid_input);
  const std::string where = "kubeconfig " + context->second.file + ": context \"" + context_name + "\"";
  KubeField field{context->second.body, where};
  Config config;
  config.source = "kubeconfig " + context->second.file + " (context " + context_name + ")";
  const std::string cluster_name = TRY(field.required("cluster"));
  auto cluster = merged.clusters.find(cluster_name);
  if (cluster == merged.clusters.end())
    return fail(where + ": cluster \"" + cluster_name + "\" is not defined", ErrorKind::invalid_input);
  try {
    TRY(read_cluster(config, cluster_name, cluster->second));
    auto user_name = TRY(field.text("user"));
    // A context without a user is accepted and yields a Config with no login at all.
    if (user_name && !user_name->empty()) {
      auto user = merged.users.find(*user_name);
      if (user == merged.users.end())
        return fail(where + ": user \"" + *user_name + "\" is not defined", ErrorKind::invalid_input);
      TRY(read_user(config, *user_name, user->second));
    }
  } catch (const YAML::Exception& e) {
    return fail(where + ": " + e.msg, ErrorKind::invalid_input);
  }
  return config;
}

// Empty parts are dropped: "a::b:" gives "a" and "b", and an empty list gives nothing. The last
// part has no colon, so the end of the string stands in for it; start then moves past the size and
// ends the loop.
std::vector<std::string> split_kubeconfig_list(const std::string& list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    auto colon = list.find(':', start);
    if (colon == std::string::npos) colon = list.size();
    if (colon > start) out.push_back(list.substr(start, colon - start));
    start = colon + 1;
  }
  return out;
}

}  // namespace

// service_account_dir is not read from the environment and keeps its default.
DiscoveryInputs DiscoveryInputs::from_process() {
  DiscoveryInputs inputs;
  inputs.kubeconfig = env_var("KUBECONFIG");
  inputs.home = env_var("HOME");
  inputs.service_host = env_var("KUBERNETES_SERVICE_HOST");
  inputs.service_port = env_var("KUBERNETES_SERVICE_PORT");
  return inputs;
}

Result<Config> load_kubeconfig(const std::vector<std::string>& paths) {
  MergedKubeconfig merged;
  for (const auto& path : paths) {
    auto text = sys::read_file(path);
    if (!text) {
      // Only a file that does not exist is skipped. One that exists but can't be read, for
      // instance for lack of permission, is an error, so its entries don't vanish unnoticed.
      if (text.error().os_error() == ENOENT) continue;
      return fail(std::move(text).error().context("kubeconfig"));
    }
    TRY(merge_file(merged, path, *text));
  }
  // discover relies on this kind to move on to its next source.
  if (merged.files.empty()) return fail("no kubeconfig file found", ErrorKind::not_found);
  return config_of(merged);
}

Result<Config> in_cluster(const std::string& host, const std::string& port, const std::string& service_account_dir) {
  const bool ipv6 = host.find(':') != std::string::npos;
  Config config;
  config.server = "https://" + (ipv6 ? "[" + host + "]" : host) + ":" + port;
  config.source = "in-cluster service account";
  const fs::path dir(service_account_dir);
  // The path is what the Config keeps. The read below just proves that the token is readable, and
  // its bytes are dropped.
  config.token_file = (dir / "token").string();
  // The token must be there now; it is read again as it rotates.
  auto token = sys::read_file(*config.token_file);
  if (!token) return fail(std::move(token).error().context("in-cluster service account token"));
  auto ca = sys::read_file(dir / "ca.crt");
  if (!ca) return fail(std::move(ca).error().context("in-cluster service account CA"));
  config.ca_pem = std::move(*ca);
  return config;
}

Result<Config> discover(const DiscoveryInputs& inputs) {
  std::vector<std::string> looked;
  // An empty variable is treated as unset, so it does not appear among the places looked at.
  if (inputs.kubeconfig && !inputs.kubeconfig->empty()) {
    auto found = load_kubeconfig(split_kubeconfig_list(*inputs.kubeconfig));
    // A broken kubeconfig is returned as the answer. Falling through would quietly pick another
    // cluster than the one the operator configured.
    if (found || !found.error().is(ErrorKind::not_found)) return found;
    looked.push_back("KUBECONFIG=" + *inputs.kubeconfig);
  }
  if (inputs.home && !inputs.home->empty()) {
    const std::string home_config = (fs::path(*inputs.home) / ".kube" / "config").string();
    auto found = load_kubeconfig({home_config});
    if (found || !found.error().is(ErrorKind::not_found)) return found;
    looked.push_back(home_config);
  } else {
    looked.push_back("$HOME/.kube/config (HOME is not set)");
  }
  const bool host_set = inputs.service_host && !inputs.service_host->empty();
  const bool port_set = inputs.service_port && !inputs.service_port->empty();
  // Both variables are needed, since the server address is built from the two together.
  if (host_set && port_set) return in_cluster(*inputs.service_host, *inputs.service_port, inputs.service_account_dir);
  looked.push_back("the in-cluster service account (KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT are not set)");
  std::string text = "no Kubernetes configuration found (looked at ";
  for (std::size_t i = 0; i < looked.size(); ++i) text += (i == 0 ? "" : ", ") + looked[i];
  return fail(text + ")", ErrorKind::not_found);
}

Result<Config> discover() { return discover(DiscoveryInputs::from_process()); }

}  // namespace ostrel::kube
