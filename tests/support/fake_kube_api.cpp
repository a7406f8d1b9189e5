/*
 * Imitates the pod and secret routes of the Kubernetes API over TLS, and runs a local program for
 * each pod as a node would. A request passes the token check and queued faults, then changes the
 * maps in Impl under one mutex; publish() gives the change a version, logs it and streams pod
 * changes to matching watches. Hooks are queued under the lock and run after it is released.
 * FakeKubelet attaches to those hooks: it starts and stops programs and, from its own thread,
 * reports phases and readiness back through the public methods.
 */
#include "support/fake_kube_api.hpp"

#include <signal.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <utility>

#include "json/base64.hpp"
#include "json/text.hpp"

namespace ostrel::test {

using nlohmann::json;

namespace {

// Builds the Status object that API clients parse for a failure. The code is both the HTTP status
// and a member of the body, and details is left out when null.
FakeReply kube_status(int code, const std::string& reason, const std::string& message, json details = nullptr) {
  json body = {{"kind", "Status"},    {"apiVersion", "v1"}, {"metadata", json::object()},
               {"status", "Failure"}, {"message", message}, {"reason", reason},
               {"code", code}};
  if (!details.is_null()) body["details"] = std::move(details);
  return FakeReply::json(code, ostrel::json::dump_value(body));
}

std::string rv_text(std::uint64_t rv) { return std::to_string(rv); }

// Accepts a whole decimal number only: "", "12x", "-1" and a value beyond 64 bits give nullopt,
// which watch() answers with 400.
std::optional<std::uint64_t> parse_rv(const std::string& text) {
  std::uint64_t value = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return value;
}

// Returns "" when the section or key is absent or has another type, so callers cannot tell these
// cases from an empty string.
std::string json_string(const json& object, const char* section, const char* key) {
  auto s = object.find(section);
  if (s == object.end() || !s->is_object()) return "";
  auto it = s->find(key);
  return it != s->end() && it->is_string() ? it->get<std::string>() : "";
}

// "k=v,k2==v2" into pairs; false for any other form.
bool parse_equalities(const std::string& text, std::vector<std::pair<std::string, std::string>>& out) {
  // "a=1,b==2" gives (a, 1) and (b, 2), and an empty text gives no pairs and true. A bare "a",
  // "a!=1" or an empty term between two commas is refused; pairs read before the bad term stay in
  // out.
  std::size_t start = 0;
  while (start < text.size()) {
    auto comma = text.find(',', start);
    // The last term ends at the text's end; start then becomes size + 1 and the loop stops.
    if (comma == std::string::npos) comma = text.size();
    std::string term = text.substr(start, comma - start);
    auto eq = term.find('=');
    if (eq == std::string::npos || term.find("!=") != std::string::npos) return false;
    std::string value = term.substr(eq + 1);
    // The split is at the first '=', so for "==" the second one is still at the front of the
    // value.
    if (!value.empty() && value.front() == '=') value.erase(0, 1);
    out.emplace_back(term.substr(0, eq), value);
    start = comma + 1;
  }
  return true;
}

// A conjunction of equalities: each pair has to match, and a selector without pairs matches any
// object.
struct KubeSelector {
  std::vector<std::pair<std::string, std::string>> labels, fields;

  bool matches(const json& object) const {
    for (const auto& [key, value] : labels) {
      const json* labels_of = nullptr;
      if (auto m = object.find("metadata"); m != object.end() && m->contains("labels")) labels_of = &(*m)["labels"];
      if (!labels_of || !labels_of->is_object() || !labels_of->contains(key) || (*labels_of)[key] != value)
        return false;
    }
    for (const auto& [key, value] : fields) {
      // A key not handled below would leave this empty and match only an empty value;
      // handle_pods() refuses such keys before a selector is used.
      std::string actual;
      if (key == "metadata.name") actual = json_string(object, "metadata", "name");
      if (key == "metadata.namespace") actual = json_string(object, "metadata", "namespace");
      if (key == "status.phase") actual = json_string(object, "status", "phase");
      if (actual != value) return false;
    }
    return true;
  }
};

// One logged change. The object is a copy as it stood at that version, so a watch that resumes
// later replays the intermediate states and not just the newest one.
struct KubeEvent {
  std::uint64_t rv = 0;
  std::string type;
  std::string ns;
  std::string resource;  // "pods" or "secrets"
  json object;
};

// An open watch. The stream is shared with the reply being served, so publish() can write to the
// connection long after handle() has returned.
struct KubeWatch {
  std::string ns;
  KubeSelector selector;
  bool bookmarks = false;
  std::shared_ptr<FakeStream> stream;
};

// A query flag as the API server reads it (Go's strconv.ParseBool).
bool query_flag(const FakeRequest& r, const std::string& name) {
  auto it = r.query.find(name);
  if (it == r.query.end()) return false;
  const std::string& v = it->second;
  return v == "1" || v == "t" || v == "T" || v == "true" || v == "True" || v == "TRUE";
}

// A watch body is a sequence of JSON objects, one per line; the newline marks where an event ends.
std::string event_line(const std::string& type, const json& object) {
  return ostrel::json::dump_value(json{{"type", type}, {"object", object}}) + "\n";
}

}  // namespace

// The state behind FakeKubeApi, used by the server's handler and the test's threads. Methods here
// expect mu to be held by the caller; handle() takes it itself, and run_pending() gives it up.
struct FakeKubeApi::Impl {
  Options options;
  std::string ca;
  mutable std::mutex mu;
  std::map<std::string, std::map<std::string, json>> pods;     // ns → name → pod
  std::map<std::string, std::map<std::string, json>> secrets;  // ns → name → secret
  // One version counter for pods and secrets together. It is raised before use, so the first
  // change gets 101.
  std::uint64_t rv = 100;
  std::uint64_t oldest_rv = 100;  // a watch from an older version is answered 410
  std::uint64_t uid_counter = 0;
  // Shared by all namespaces, so two pods made from the same generateName prefix get different
  // suffixes.
  std::uint64_t name_counter = 0;
  unsigned next_ip = 2;
  bool ipv6 = false;
  std::string ip_prefix = "127.0.0.";
  bool hold = false;
  std::map<std::pair<std::string, std::string>, bool> held_ready;  // pods waiting for their secrets
  std::vector<KubeEvent> log;
  std::vector<KubeWatch> watches;
  // What happens to one request: with neither flag set, it is answered with status; otherwise it
  // is carried out and its answer is late (delay) or its body is kept back (hold).
  struct Fault {
    bool delay = false;
    int status = 503;
    std::chrono::milliseconds wait{0};
    bool hold = false;
  };
  std::vector<Fault> faults;
  // Answers whose bodies wait for release_held(), with their bodies.
  std::vector<std::pair<std::shared_ptr<FakeStream>, std::string>> held;
  std::vector<Seen> seen;
  std::function<void(const json&)> created_hook;
  std::function<void(const json&, const std::vector<std::string>&)> started_hook;
  std::function<void(const json&)> deleted_hook;
  // Keyed by uid and not by name, so a replacement pod with the same name is started again.
  std::set<std::string> started_uids;
  // A hook that calls a public method of the API would deadlock on mu if it ran while the lock is
  // held.
  std::vector<std::function<void()>> pending_hooks;  // run outside the lock
  std::unique_ptr<FakeHttpServer> server;

  std::string new_uid() {
    char text[40];
    ++uid_counter;
    // The first uid ends in 000000000001. The text is 36 characters plus the terminator, which
    // fits the 40 bytes.
    std::snprintf(text, sizeof text, "0000f4ke-0000-4000-8000-%012llx", static_cast<unsigned long long>(uid_counter));
    return text;
  }

  // Records the change and sends it to the open watches that match.
  void publish(const std::string& type, const std::string& ns, const std::string& resource, json& object) {
    // The version is written into the caller's object, so what the caller stores or answers
    // afterwards carries the same version as the event. Publish first, then copy.
    object["metadata"]["resourceVersion"] = rv_text(++rv);
    log.push_back({rv, type, ns, resource, object});
    // Secret changes take a version and a log entry but are not streamed, since only pods can be
    // watched here.
    if (resource != "pods") return;
    // Watches whose stream has finished or dropped are cleared out here, before anything is
    // pushed.
    std::erase_if(watches, [](const KubeWatch& w) { return w.stream->ended(); });
    for (auto& watch : watches)
      if (watch.ns == ns && watch.selector.matches(object)) watch.stream->push(event_line(type, object));
  }

  // Looks at env entries with valueFrom.secretKeyRef in spec.containers, and nowhere else in the
  // pod. A secret named twice appears twice, which does no harm to the check in secrets_present().
  std::vector<std::string> referenced_secrets(const json& pod) const {
    std::vector<std::string> out;
    auto spec = pod.find("spec");
    if (spec == pod.end() || !spec->contains("containers")) return out;
    for (const auto& container : (*spec)["containers"]) {
      if (!container.contains("env")) continue;
      for (const auto& env : container["env"]) {
        auto value_from = env.find("valueFrom");
        if (value_from == env.end() || !value_from->contains("secretKeyRef")) continue;
        const auto& ref = (*value_from)["secretKeyRef"];
        if (ref.contains("name") && ref["name"].is_string()) out.push_back(ref["name"].get<std::string>());
      }
    }
    return out;
  }

  // True for a pod that refers to no secrets. Only the secret's name is checked, not that it holds
  // the wanted key; pod_environment() leaves out a variable whose key is missing.
  bool secrets_present(const std::string& ns, const json& pod) const {
    auto names = referenced_secrets(pod);
    auto it = secrets.find(ns);
    return std::all_of(names.begin(), names.end(),
                       [&](const std::string& n) { return it != secrets.end() && it->second.contains(n); });
  }

  void apply_ready(const std::string& ns, json& pod, bool ready) {
    auto& status = pod["status"];
    // Becoming ready also moves a Pending pod to Running. Losing readiness leaves the phase as it
    // is.
    if (ready && status.value("phase", "") == "Pending") status["phase"] = "Running";
    // The list is rebuilt without the old Ready entry before the new one is added, otherwise a pod
    // would carry two Ready conditions that may disagree.
    json conditions = json::array();
    if (status.contains("conditions"))
      for (auto& c : status["conditions"])
        if (c.value("type", "") != "Ready") conditions.push_back(c);
    conditions.push_back({{"type", "Ready"}, {"status", ready ? "True" : "False"}});
    status["conditions"] = std::move(conditions);
    publish("MODIFIED", ns, "pods", pod);
  }

  // Applies the readiness that set_ready() put off, for pods of this namespace whose secrets have
  // now arrived. Entries of other namespaces and of pods still lacking a secret stay. Not related
  // to the public release_held(), which lets answer bodies go.
  void release_held(const std::string& ns) {
    for (auto it = held_ready.begin(); it != held_ready.end();) {
      auto& [key, ready] = *it;
      auto pod = pods[key.first].find(key.second);
      if (key.first == ns && pod != pods[key.first].end() && secrets_present(ns, pod->second)) {
        apply_ready(ns, pod->second, ready);
        // Erased after apply_ready(), because key and ready refer into this entry.
        it = held_ready.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Deletes a pod and what it owns.
  void delete_pod_locked(const std::string& ns, const std::string& name) {
    // An unknown name is ignored. For a known one, the pod's DELETED event comes first and those
    // of its secrets follow, each with a version of its own.
    auto it = pods[ns].find(name);
    if (it == pods[ns].end()) return;
    json pod = std::move(it->second);
    pods[ns].erase(it);
    // Drops readiness still waiting for secrets, so that a later pod of the same name does not
    // inherit it.
    held_ready.erase({ns, name});
    const std::string uid = json_string(pod, "metadata", "uid");
    publish("DELETED", ns, "pods", pod);
    // Hook and pod are captured by value: the pod is gone from the map when this runs, and the
    // hook may have been replaced by then.
    if (deleted_hook) pending_hooks.push_back([hook = deleted_hook, pod] { hook(pod); });
    auto& ns_secrets = secrets[ns];
    for (auto s = ns_secrets.begin(); s != ns_secrets.end();) {
      // Imitates Kubernetes' garbage collection: a secret that names the pod's uid as an owner
      // goes with it.
      if (owned_by(s->second, uid)) {
        json gone = std::move(s->second);
        s = ns_secrets.erase(s);
        publish("DELETED", ns, "secrets", gone);
      } else {
        ++s;
      }
    }
  }

  static bool owned_by(const json& object, const std::string& uid) {
    auto m = object.find("metadata");
    if (m == object.end() || !m->contains("ownerReferences")) return false;
    for (const auto& ref : (*m)["ownerReferences"])
      if (ref.value("uid", "") == uid) return true;
    return false;
  }

  // True when an object names owners and none of them is a pod now in this namespace. Without
  // ownerReferences it is false, and of two owners one surviving is enough. Owners are looked up
  // among pods only, so a reference to another kind counts as missing.
  bool owner_missing(const std::string& ns, const json& object) const {
    auto m = object.find("metadata");
    if (m == object.end() || !m->contains("ownerReferences") || (*m)["ownerReferences"].empty()) return false;
    auto ns_pods = pods.find(ns);
    for (const auto& ref : (*m)["ownerReferences"]) {
      const std::string uid = ref.value("uid", "");
      bool found = false;
      if (ns_pods != pods.end())
        for (const auto& [_, pod] : ns_pods->second)
          if (json_string(pod, "metadata", "uid") == uid) found = true;
      if (found) return false;
    }
    return true;
  }

  json list_of(const std::string& kind, const std::map<std::string, json>& objects, const KubeSelector& selector) {
    json items = json::array();
    for (const auto& [_, object] : objects)
      if (selector.matches(object)) items.push_back(object);
    // The list carries the current version, so a watch started from it misses nothing: after a
    // list at 105 the next change is 106, which a watch from 105 receives.
    return {{"kind", kind}, {"apiVersion", "v1"}, {"metadata", {{"resourceVersion", rv_text(rv)}}}, {"items", items}};
  }

  FakeReply handle(const FakeRequest& r);
  FakeReply handle_pods(const FakeRequest& r, const std::string& ns, const std::string& name);
  FakeReply handle_secrets(const FakeRequest& r, const std::string& ns, const std::string& name);
  FakeReply watch(const FakeRequest& r, const std::string& ns, KubeSelector selector);
  // The environment of a pod's first container, its secret references
  // resolved ("NAME=value").
  std::vector<std::string> pod_environment(const std::string& ns, const json& pod) const {
    // Entries keep the order of the pod's env list. One that cannot be resolved (secret or key
    // absent, value not a string, bad base64) is skipped without an error.
    std::vector<std::string> out;
    auto spec = pod.find("spec");
    if (spec == pod.end() || !spec->contains("containers") || (*spec)["containers"].empty()) return out;
    const json& container = (*spec)["containers"][0];
    if (!container.contains("env")) return out;
    for (const auto& env : container["env"]) {
      const std::string name = env.value("name", "");
      // A literal value wins, and valueFrom is then not looked at.
      if (env.contains("value")) {
        out.push_back(name + "=" + env.value("value", ""));
        continue;
      }
      auto value_from = env.find("valueFrom");
      if (value_from == env.end() || !value_from->contains("secretKeyRef")) continue;
      const json& ref = (*value_from)["secretKeyRef"];
      auto secrets_of = secrets.find(ns);
      if (secrets_of == secrets.end()) continue;
      auto secret = secrets_of->second.find(ref.value("name", ""));
      if (secret == secrets_of->second.end() || !secret->second.contains("data")) continue;
      const json& data = secret->second["data"];
      auto value = data.find(ref.value("key", ""));
      if (value == data.end() || !value->is_string()) continue;
      auto decoded = ostrel::json::base64_decode(value->get<std::string>());
      if (decoded) out.push_back(name + "=" + *decoded);
    }
    return out;
  }

  // Starts (for the kubelet hook) each pod whose secrets are all there.
  void start_ready_pods(const std::string& ns) {
    for (const auto& [_, pod] : pods[ns]) {
      const std::string uid = json_string(pod, "metadata", "uid");
      // The uid is noted at the first start, so later calls, one after each new pod or secret, do
      // not start the pod twice.
      if (started_uids.contains(uid) || !secrets_present(ns, pod)) continue;
      started_uids.insert(uid);
      if (started_hook)
        pending_hooks.push_back([hook = started_hook, pod = pod, env = pod_environment(ns, pod)] { hook(pod, env); });
    }
  }

  // Takes the queue and releases the lock before running the hooks in the order they were queued.
  // The lock is not taken again, so a caller must be finished with Impl's state when it calls
  // this.
  void run_pending(std::unique_lock<std::mutex>& lock) {
    auto hooks = std::exchange(pending_hooks, {});
    lock.unlock();
    for (auto& hook : hooks) hook();
  }
};

FakeReply FakeKubeApi::Impl::handle(const FakeRequest& r) {
  std::unique_lock lock(mu);
  // Recorded before any check, so requests refused with 401 or failed on purpose show up in
  // requests() too.
  seen.push_back({r.method, r.target, r.header("authorization")});
  // An empty token turns the check off. A refused request leaves the fault queue untouched.
  if (!options.token.empty() && r.header("authorization") != "Bearer " + options.token)
    return kube_status(401, "Unauthorized", "Unauthorized");
  std::chrono::milliseconds delay{0};
  bool hold = false;
  if (!faults.empty()) {
    Fault fault = faults.front();
    faults.erase(faults.begin());
    // A status fault answers before routing, so the request changes nothing. A delayed or held
    // request falls through and takes effect at once; only its answer is late.
    if (!fault.delay && !fault.hold)
      return kube_status(fault.status, fault.status == 503 ? "ServiceUnavailable" : "InternalError",
                         "injected failure");
    delay = fault.wait;
    hold = fault.hold;
  }
  // /api/v1/namespaces/{ns}/{resource}[/{name}]
  const auto& s = r.segments;
  FakeReply reply;
  // "/api/v1/namespaces/ns1/pods/web" has six segments: s[3] is the namespace, s[4] the resource
  // and s[5] the name. With five, the name is empty and the request is about the collection.
  if (s.size() >= 5 && s.size() <= 6 && s[0] == "api" && s[1] == "v1" && s[2] == "namespaces") {
    const std::string name = s.size() == 6 ? s[5] : "";
    if (s[4] == "pods")
      reply = handle_pods(r, s[3], name);
    else if (s[4] == "secrets")
      reply = handle_secrets(r, s[3], name);
    else
      reply = kube_status(404, "NotFound", "the server could not find the requested resource");
  } else {
    reply = kube_status(404, "NotFound", "the server could not find the requested resource");
  }
  reply.delay = delay;
  // The finished body moves into held and the reply gets an empty stream in its place. A watch
  // already has a stream and is not held, though it still uses up the fault.
  if (hold && !reply.stream) {
    reply.stream = std::make_shared<FakeStream>();
    held.emplace_back(reply.stream, std::exchange(reply.body, {}));
  }
  // The hooks run before the reply is returned, so by the time a client reads the answer to a
  // create, the hooks for that pod have run.
  run_pending(lock);
  return reply;
}

// Replays what the client has missed and then registers the stream for later changes. Both happen
// under the same lock, so no change can fall between them or be sent twice.
FakeReply FakeKubeApi::Impl::watch(const FakeRequest& r, const std::string& ns, KubeSelector selector) {
  auto stream = std::make_shared<FakeStream>();
  FakeReply reply;
  reply.status = 200;
  reply.headers.emplace_back("Content-Type", "application/json");
  reply.stream = stream;
  auto q = r.query.find("resourceVersion");
  const std::string from_text = q == r.query.end() ? "" : q->second;
  // Without a version, or with "0", the watch opens with an ADDED event for each pod that exists
  // and matches.
  if (from_text.empty() || from_text == "0") {
    for (const auto& [_, pod] : pods[ns])
      if (selector.matches(pod)) stream->push(event_line("ADDED", pod));
  } else {
    auto from = parse_rv(from_text);
    if (!from) return kube_status(400, "BadRequest", "invalid resourceVersion");
    // An expired version is reported inside a 200 answer, as an ERROR event carrying code 410, and
    // the body then ends. The watch is not registered. With oldest_rv at 100, a watch from 99
    // expires and one from 100 is served.
    if (*from < oldest_rv) {
      json status = {{"kind", "Status"},
                     {"apiVersion", "v1"},
                     {"metadata", json::object()},
                     {"status", "Failure"},
                     {"message", "too old resource version: " + from_text + " (" + rv_text(oldest_rv) + ")"},
                     {"reason", "Expired"},
                     {"code", 410}};
      stream->push(event_line("ERROR", status));
      stream->finish();
      return reply;
    }
    // Strictly newer events only: from 102, with 101 to 104 in the log, the pod events among 103
    // and 104 are sent. The selector is tested against the object as logged.
    for (const auto& event : log)
      if (event.rv > *from && event.resource == "pods" && event.ns == ns && selector.matches(event.object))
        stream->push(event_line(event.type, event.object));
  }
  watches.push_back({ns, std::move(selector), query_flag(r, "allowWatchBookmarks"), stream});
  return reply;
}

FakeReply FakeKubeApi::Impl::handle_pods(const FakeRequest& r, const std::string& ns, const std::string& name) {
  if (name.empty() && r.method == "GET") {
    KubeSelector selector;
    auto label = r.query.find("labelSelector");
    auto field = r.query.find("fieldSelector");
    // Both selectors are checked before list and watch part, so either kind of request gets the
    // same 400.
    if ((label != r.query.end() && !parse_equalities(label->second, selector.labels)) ||
        (field != r.query.end() && !parse_equalities(field->second, selector.fields)))
      return kube_status(400, "BadRequest", "unable to parse requirement");
    for (const auto& [key, _] : selector.fields)
      if (key != "metadata.name" && key != "metadata.namespace" && key != "status.phase")
        return kube_status(400, "BadRequest", "field label not supported: " + key);
    if (query_flag(r, "watch")) return watch(r, ns, std::move(selector));
    return FakeReply::json(200, ostrel::json::dump_value(list_of("PodList", pods[ns], selector)));
  }
  if (name.empty() && r.method == "POST") {
    json pod = ostrel::json::parse_value_or_discarded(r.body);
    if (!pod.is_object()) return kube_status(400, "BadRequest", "the body is not a JSON object");
    // A missing or non-object metadata becomes an empty object, which then fails the name check
    // below unless a name can be generated.
    auto& metadata = pod["metadata"];
    if (!metadata.is_object()) metadata = json::object();
    if (metadata.contains("namespace") && metadata["namespace"] != ns)
      return kube_status(400, "BadRequest", "the namespace of the provided object does not match the namespace sent on the request");
    std::string pod_name = metadata.value("name", "");
    if (pod_name.empty()) {
      const std::string prefix = metadata.value("generateName", "");
      if (prefix.empty())
        return kube_status(422, "Invalid", "Pod \"\" is invalid: metadata.name: Required value: name or generateName is required",
                           {{"kind", "pods"}, {"causes", json::array({{{"reason", "FieldValueRequired"}, {"field", "metadata.name"}}})}});
      char suffix[8];
      // Five hex digits from the counter: prefix "job-" gives "job-00001" for the first generated
      // name.
      std::snprintf(suffix, sizeof suffix, "%05llx", static_cast<unsigned long long>(++name_counter));
      pod_name = prefix + suffix;
    }
    if (pods[ns].contains(pod_name))
      return kube_status(409, "AlreadyExists", "pods \"" + pod_name + "\" already exists",
                         {{"name", pod_name}, {"kind", "pods"}});
    metadata["name"] = pod_name;
    metadata["namespace"] = ns;
    metadata["uid"] = new_uid();
    metadata["creationTimestamp"] = "2026-01-01T00:00:00Z";
    pod["kind"] = "Pod";
    pod["apiVersion"] = "v1";
    // A status sent by the client is discarded; a new pod starts as Pending.
    pod["status"] = {{"phase", "Pending"}};
    pod["status"]["podIP"] = ipv6 ? "::1" : ip_prefix + std::to_string(next_ip++);
    publish("ADDED", ns, "pods", pod);
    // Stored after publish(), so the stored copy and the answer both have the resourceVersion.
    pods[ns][pod_name] = pod;
    // Queued ahead of the started hook that start_ready_pods() may add, so creation is reported
    // before the start.
    if (created_hook) pending_hooks.push_back([hook = created_hook, pod] { hook(pod); });
    start_ready_pods(ns);
    return FakeReply::json(201, ostrel::json::dump_value(pod));
  }
  if (name.empty()) return kube_status(405, "MethodNotAllowed", "the server does not allow this method");
  auto it = pods[ns].find(name);
  if (it == pods[ns].end()) return kube_status(404, "NotFound", "pods \"" + name + "\" not found", {{"name", name}, {"kind", "pods"}});
  if (r.method == "GET") return FakeReply::json(200, ostrel::json::dump_value(it->second));
  if (r.method == "DELETE") {
    json options_body = r.body.empty() ? json::object() : ostrel::json::parse_value_or_discarded(r.body);
    if (!options_body.is_object()) return kube_status(400, "BadRequest", "the body is not DeleteOptions");
    const std::string uid = json_string(it->second, "metadata", "uid");
    // With a uid precondition the delete applies only to that very pod. A replacement under the
    // same name has another uid and is left alone with a 409.
    if (options_body.contains("preconditions") && options_body["preconditions"].contains("uid")) {
      const std::string wanted = options_body["preconditions"].value("uid", "");
      if (wanted != uid)
        return kube_status(409, "Conflict",
                           "Operation cannot be fulfilled on pods \"" + name +
                               "\": Precondition failed: UID in precondition: " + wanted +
                               ", UID in object meta: " + uid,
                           {{"name", name}, {"kind", "pods"}});
    }
    // Copied first, because delete_pod_locked() erases the entry that it refers to.
    json pod = it->second;
    delete_pod_locked(ns, name);
    // rv has by now also counted the pod's secrets: a pod deleted at 110 with one owned secret is
    // answered with 111.
    pod["metadata"]["resourceVersion"] = rv_text(rv);
    return FakeReply::json(200, ostrel::json::dump_value(pod));
  }
  return kube_status(405, "MethodNotAllowed", "the server does not allow this method");
}

// Secrets can be created, read by name and deleted by name. The collection accepts POST only; a
// list request gets 405.
FakeReply FakeKubeApi::Impl::handle_secrets(const FakeRequest& r, const std::string& ns, const std::string& name) {
  if (name.empty() && r.method == "POST") {
    json secret = ostrel::json::parse_value_or_discarded(r.body);
    if (!secret.is_object()) return kube_status(400, "BadRequest", "the body is not a JSON object");
    auto& metadata = secret["metadata"];
    // Metadata that is absent or not an object counts as a missing name and ends in the 422 below.
    // Unlike pods, secrets have no generateName here.
    const std::string secret_name = metadata.is_object() ? metadata.value("name", "") : "";
    if (secret_name.empty())
      return kube_status(422, "Invalid", "Secret \"\" is invalid: metadata.name: Required value: name is required");
    if (secrets[ns].contains(secret_name))
      return kube_status(409, "AlreadyExists", "secrets \"" + secret_name + "\" already exists",
                         {{"name", secret_name}, {"kind", "secrets"}});
    metadata["namespace"] = ns;
    metadata["uid"] = new_uid();
    secret["kind"] = "Secret";
    secret["apiVersion"] = "v1";
    if (!secret.contains("type")) secret["type"] = "Opaque";
    publish("ADDED", ns, "secrets", secret);
    // A secret whose owner is already gone is answered 201 but never stored, so pods waiting for
    // it keep waiting. The copy keeps the DELETED version out of the answer, which shows the ADDED
    // one.
    if (owner_missing(ns, secret)) {
      json gone = secret;
      publish("DELETED", ns, "secrets", gone);  // collected at once
    } else {
      // Stored before the two calls, since both look the secret up in this map.
      secrets[ns][secret_name] = secret;
      release_held(ns);
      start_ready_pods(ns);
    }
    return FakeReply::json(201, ostrel::json::dump_value(secret));
  }
  if (name.empty()) return kube_status(405, "MethodNotAllowed", "the server does not allow this method");
  auto it = secrets[ns].find(name);
  if (it == secrets[ns].end())
    return kube_status(404, "NotFound", "secrets \"" + name + "\" not found", {{"name", name}, {"kind", "secrets"}});
  if (r.method == "GET") return FakeReply::json(200, ostrel::json::dump_value(it->second));
  if (r.method == "DELETE") {
    // Moved out before the erase, which destroys the entry. publish() then stamps the deletion's
    // version on what is answered.
    json gone = std::move(it->second);
    secrets[ns].erase(it);
    publish("DELETED", ns, "secrets", gone);
    return FakeReply::json(200, ostrel::json::dump_value(gone));
  }
  return kube_status(405, "MethodNotAllowed", "the server does not allow this method");
}

FakeKubeApi::FakeKubeApi() : FakeKubeApi(Options{}) {}

FakeKubeApi::FakeKubeApi(Options options) : impl_(std::make_unique<Impl>()) {
  const TestCa& ca = TestCa::shared();
  TlsFiles tls = options.tls.value_or(ca.server_ip);
  if (options.require_client_certificate) tls.client_ca_file = ca.ca_file;
  impl_->ca = ca.ca_file;
  impl_->options = std::move(options);
  // Created last, since requests may come in as soon as it exists. The handler holds a plain
  // pointer to Impl, which stays valid because the destructor resets the server first.
  impl_->server = std::make_unique<FakeHttpServer>([impl = impl_.get()](const FakeRequest& r) { return impl->handle(r); }, tls);
}

FakeKubeApi::~FakeKubeApi() {
  {
    // Ends the open watches and held answers so that no connection is left waiting for a body. The
    // lock is released before the server is reset, because a request still in handle() needs it.
    std::lock_guard lock(impl_->mu);
    for (auto& watch : impl_->watches) watch.stream->drop();
    for (auto& [stream, body] : impl_->held) stream->drop();
  }
  impl_->server.reset();
}

std::uint16_t FakeKubeApi::port() const { return impl_->server->port(); }
std::string FakeKubeApi::server() const { return "https://127.0.0.1:" + std::to_string(port()); }
const std::string& FakeKubeApi::ca_file() const { return impl_->ca; }

// The token is only written into the text. For the server to demand it, set_token() must be given
// the same one.
std::string FakeKubeApi::kubeconfig(const std::string& token) const {
  return "apiVersion: v1\nkind: Config\ncurrent-context: fake\n"
         "clusters:\n- name: fake\n  cluster:\n    server: " + server() + "\n    certificate-authority: " + ca_file() +
         "\ncontexts:\n- name: fake\n  context:\n    cluster: fake\n    user: fake\n"
         "users:\n- name: fake\n  user:\n    token: " + token + "\n";
}

void FakeKubeApi::set_token(std::string token) {
  std::lock_guard lock(impl_->mu);
  impl_->options.token = std::move(token);
}

std::optional<json> FakeKubeApi::pod(const std::string& ns, const std::string& name) const {
  std::lock_guard lock(impl_->mu);
  // find() and not operator[], so that asking about an unknown namespace does not create it. The
  // result is a copy and does not follow later changes.
  auto n = impl_->pods.find(ns);
  if (n == impl_->pods.end() || !n->second.contains(name)) return std::nullopt;
  return n->second.at(name);
}

std::optional<json> FakeKubeApi::secret(const std::string& ns, const std::string& name) const {
  std::lock_guard lock(impl_->mu);
  auto n = impl_->secrets.find(ns);
  if (n == impl_->secrets.end() || !n->second.contains(name)) return std::nullopt;
  return n->second.at(name);
}

std::size_t FakeKubeApi::pod_count() const {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  for (const auto& [_, pods] : impl_->pods) n += pods.size();
  return n;
}

std::uint64_t FakeKubeApi::resource_version() const {
  std::lock_guard lock(impl_->mu);
  return impl_->rv;
}

void FakeKubeApi::set_ready(const std::string& ns, const std::string& name, bool ready) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->pods[ns].find(name);
  if (it == impl_->pods[ns].end()) return;
  // Only becoming ready is put off. Not-ready is applied at once, and an unknown pod was ignored
  // above, which lets a kubelet report on a pod that has just been deleted.
  if (ready && impl_->hold && !impl_->secrets_present(ns, it->second)) {
    impl_->held_ready[{ns, name}] = ready;
    return;
  }
  impl_->apply_ready(ns, it->second, ready);
}

void FakeKubeApi::set_phase(const std::string& ns, const std::string& name, const std::string& phase) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->pods[ns].find(name);
  if (it == impl_->pods[ns].end()) return;
  // Any text is accepted and an event is published even if the phase stays the same.
  it->second["status"]["phase"] = phase;
  impl_->publish("MODIFIED", ns, "pods", it->second);
}

void FakeKubeApi::set_pod_ip(const std::string& ns, const std::string& name, const std::string& ip) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->pods[ns].find(name);
  if (it == impl_->pods[ns].end()) return;
  // An empty address removes the member, so the pod looks as if it had none assigned yet.
  if (ip.empty())
    it->second["status"].erase("podIP");
  else
    it->second["status"]["podIP"] = ip;
  impl_->publish("MODIFIED", ns, "pods", it->second);
}

void FakeKubeApi::hold_ready_for_secrets(bool hold) {
  std::lock_guard lock(impl_->mu);
  // Only set_ready() reads this; turning it off does not apply readiness already put off.
  impl_->hold = hold;
}

// Stores a secret directly, without the checks of the HTTP route: an existing one of that name is
// replaced, and owners are not looked up.
void FakeKubeApi::add_secret(const std::string& ns, json secret) {
  std::unique_lock lock(impl_->mu);
  auto& metadata = secret["metadata"];
  metadata["namespace"] = ns;
  metadata["uid"] = impl_->new_uid();
  secret["kind"] = "Secret";
  secret["apiVersion"] = "v1";
  if (!secret.contains("type")) secret["type"] = "Opaque";
  // Read before the secret is moved into the map.
  const std::string name = metadata.value("name", "");
  impl_->publish("ADDED", ns, "secrets", secret);
  impl_->secrets[ns][name] = std::move(secret);
  impl_->start_ready_pods(ns);
  impl_->run_pending(lock);
}

void FakeKubeApi::remove_pod(const std::string& ns, const std::string& name) {
  std::unique_lock lock(impl_->mu);
  impl_->delete_pod_locked(ns, name);
  impl_->run_pending(lock);
}

// Deletes the pod and puts a copy in its place with the same name, spec and address but a new uid.
// Watches see DELETED and then ADDED. Secrets owned by the old pod go with it, so if the new one
// refers to them it starts only once they are created again. The created hook is not called.
void FakeKubeApi::replace_pod(const std::string& ns, const std::string& name) {
  std::unique_lock lock(impl_->mu);
  auto it = impl_->pods[ns].find(name);
  if (it == impl_->pods[ns].end()) return;
  json pod = it->second;
  impl_->delete_pod_locked(ns, name);
  pod["metadata"]["uid"] = impl_->new_uid();
  pod["status"] = {{"phase", "Pending"}, {"podIP", json_string(pod, "status", "podIP")}};
  impl_->publish("ADDED", ns, "pods", pod);
  impl_->pods[ns][name] = pod;
  impl_->start_ready_pods(ns);
  // The deleted hook was queued before the started one, so a kubelet stops the old program before
  // it starts the new one under the same name.
  impl_->run_pending(lock);
}

void FakeKubeApi::use_ipv6_pod_ips(bool ipv6) {
  std::lock_guard lock(impl_->mu);
  impl_->ipv6 = ipv6;
}

void FakeKubeApi::use_pod_ip_prefix(std::string prefix) {
  std::lock_guard lock(impl_->mu);
  // Affects pods created from now on. The counter goes on: with "10.1.0." and next_ip at 5, the
  // next pod gets 10.1.0.5.
  impl_->ip_prefix = std::move(prefix);
}

void FakeKubeApi::on_pod_created(std::function<void(const json&)> hook) {
  // The hook later runs without the lock, on the thread that serves the request or made the call.
  std::lock_guard lock(impl_->mu);
  impl_->created_hook = std::move(hook);
}

void FakeKubeApi::on_pod_started(std::function<void(const json&, const std::vector<std::string>&)> hook) {
  std::lock_guard lock(impl_->mu);
  impl_->started_hook = std::move(hook);
}

void FakeKubeApi::on_pod_deleted(std::function<void(const json&)> hook) {
  std::lock_guard lock(impl_->mu);
  impl_->deleted_hook = std::move(hook);
}

// ---- FakeKubelet ----------------------------------------------------------------------

namespace {

std::string kubelet_replace_all(std::string text, std::string_view from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains the pattern is not
  // expanded again and the loop ends.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Signals the program's whole group (the program, and what it started and
// left in its group).
void kubelet_signal_group(testing::Subprocess& program, int sig) {
  // A negative pid addresses a process group, which works because start() gives each program its
  // own. The guard matters: -0 would signal the test's own group.
  if (program.pid() > 0) ::kill(-program.pid(), sig);
}

}  // namespace

// Shared by the API's hooks, the kubelet's thread and FakeKubelet itself. A program moves from
// programs to stopping when its pod is deleted, and leaves stopping once it has exited. mu is
// released before calls into the API, so the two locks are never held together.
struct FakeKubelet::State {
  struct Program {
    std::string ns;
    std::unique_ptr<testing::Subprocess> process;
    std::vector<std::string> probe;  // the exec probe, its paths moved; empty: none
    int failure_threshold = 3;
    bool ready = false;
    int failures = 0;
    // The entry outlives its program until the pod is deleted, so its output can still be read and
    // its end is reported once.
    bool ended = false;
  };
  struct Stopping {
    std::unique_ptr<testing::Subprocess> process;
    std::chrono::steady_clock::time_point kill_at;
  };

  Options options;
  // Not owned: the API must outlive the kubelet.
  FakeKubeApi* api = nullptr;
  mutable std::mutex mu;
  std::condition_variable wake;
  bool stop = false;
  std::filesystem::path scratch;  // the pods' scratch directories
  unsigned next_pod = 0;
  // The namespace is not part of the key, so pods running at the same time need different names
  // even across namespaces.
  std::map<std::string, Program> programs;  // by pod name
  std::vector<Stopping> stopping;
  std::vector<pid_t> pids;
  std::thread thread;

  void start(const json& pod, const std::vector<std::string>& env) {
    std::string ip = json_string(pod, "status", "podIP");
    // An IPv6 address needs brackets before a port: "::1" with port 8080 becomes "[::1]:8080".
    if (ip.find(':') != std::string::npos) ip = "[" + ip + "]";
    std::unique_lock lock(mu);
    // Checked under mu: once the destructor has set stop, a late hook cannot start a program that
    // nobody would end.
    if (stop) return;
    // Numbered per start, so a replacement pod does not find files left by the one before it.
    const std::filesystem::path tmp = scratch / ("p" + std::to_string(++next_pod));
    std::filesystem::create_directories(tmp);
    testing::SubprocessOptions run;
    run.argv = options.argv;
    run.own_process_group = true;
    // Three layers, each overriding the one before: the kubelet's options, the pod's own
    // variables, then the bind address. {ip} and {tmp} are expanded in the first layer only.
    for (const auto& [name, value] : options.env)
      run.env[name] = kubelet_replace_all(kubelet_replace_all(value, "{ip}", ip), "{tmp}", tmp.string());
    for (const auto& entry : env) {
      // Split at the first '=', so "A=b=c" sets A to "b=c".
      auto eq = entry.find('=');
      run.env[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
    if (!options.bind_variable.empty()) run.env[options.bind_variable] = ip + ":" + options.port;
    Program program;
    program.ns = json_string(pod, "metadata", "namespace");
    if (options.probe) {
      const json* containers = pod.contains("spec") ? &pod["spec"]["containers"] : nullptr;
      const json* probe = containers && containers->is_array() && !containers->empty() &&
                                  (*containers)[0].contains("readinessProbe")
                              ? &(*containers)[0]["readinessProbe"]
                              : nullptr;
      if (probe && probe->contains("exec")) {
        for (const auto& arg : (*probe)["exec"].value("command", json::array())) {
          std::string text = arg.is_string() ? arg.get<std::string>() : "";
          // The pod's /tmp is mapped to its scratch directory: "/tmp/ready" becomes
          // "<scratch>/p1/ready" for the first pod. The leading "/tmp/" has to be cut off, since
          // joining a path with an absolute one yields just the latter.
          if (text.starts_with("/tmp/")) text = (tmp / text.substr(5)).string();
          program.probe.push_back(std::move(text));
        }
        program.failure_threshold = probe->value("failureThreshold", 3);
      }
    }
    program.process = std::make_unique<testing::Subprocess>(run);
    pids.push_back(program.process->pid());
    const std::string name = json_string(pod, "metadata", "name");
    // emplace() keeps an existing entry, so an old program of this name has to be removed first.
    programs.erase(name);
    programs.emplace(name, std::move(program));
  }

  void stop_pod(const json& pod) {
    std::lock_guard lock(mu);
    auto it = programs.find(json_string(pod, "metadata", "name"));
    if (it == programs.end()) return;
    // The polite signal goes to the program itself. This does not wait for the exit; tick() or
    // stop_all() kills the whole group once the grace has passed.
    if (!it->second.ended) it->second.process->signal(SIGTERM);
    stopping.push_back({std::move(it->second.process), std::chrono::steady_clock::now() + options.stop_grace});
    programs.erase(it);
  }

  // One round: output read, ended programs reported, probes run.
  void tick() {
    struct Probe {
      std::string ns, name;
      std::vector<std::string> argv;
    };
    std::vector<std::pair<std::string, std::string>> ended;  // ns/name, phase
    std::vector<std::tuple<std::string, std::string, std::string>> phases;
    std::vector<Probe> probes;
    {
      std::lock_guard lock(mu);
      const auto now = std::chrono::steady_clock::now();
      for (auto s = stopping.begin(); s != stopping.end();) {
        s->process->read_output();
        // The program has exited, but children it left in its group may still run, so the group is
        // killed before the entry goes.
        if (s->process->exited()) {
          kubelet_signal_group(*s->process, SIGKILL);
          s = stopping.erase(s);
          continue;
        }
        // The entry stays until a later round sees the exit, and the kill is repeated until then.
        if (now >= s->kill_at) kubelet_signal_group(*s->process, SIGKILL);
        ++s;
      }
      for (auto& [name, program] : programs) {
        program.process->read_output();
        if (program.ended) continue;
        if (auto status = program.process->exited()) {
          program.ended = true;
          kubelet_signal_group(*program.process, SIGKILL);
          // Collected here and reported after the lock is released.
          phases.emplace_back(program.ns, name, *status == 0 ? "Succeeded" : "Failed");
        } else if (!program.probe.empty()) {
          // A copy, because the probes run without the lock and the program may be gone by then.
          probes.push_back({program.ns, name, program.probe});
        }
      }
    }
    for (const auto& [ns, name, phase] : phases) api->set_phase(ns, name, phase);
    std::vector<std::pair<Probe, bool>> results;
    // Probes run one after another, each with up to ten seconds, so a hanging probe holds up the
    // round and the reports of the other pods.
    for (auto& probe : probes) {
      testing::SubprocessOptions run;
      run.argv = probe.argv;
      // The probe sees neither the test's environment nor the pod's variables.
      run.clear_env = true;
      const bool passed = testing::run_to_completion(run, std::chrono::seconds(10)).status == 0;
      results.emplace_back(std::move(probe), passed);
    }
    std::vector<std::tuple<std::string, std::string, bool>> readiness;
    {
      std::lock_guard lock(mu);
      for (const auto& [probe, passed] : results) {
        auto it = programs.find(probe.name);
        // The pod may have been deleted while its probe ran.
        if (it == programs.end() || it->second.ended) continue;
        Program& program = it->second;
        // One pass makes a pod ready at once and resets the count. With a threshold of 3, a ready
        // pod stays ready through two failures in a row and loses readiness at the third. Failures
        // before the first pass are counted but not reported.
        program.failures = passed ? 0 : program.failures + 1;
        if (passed && !program.ready) {
          program.ready = true;
          readiness.emplace_back(probe.ns, probe.name, true);
        } else if (!passed && program.ready && program.failures >= program.failure_threshold) {
          program.ready = false;
          readiness.emplace_back(probe.ns, probe.name, false);
        }
      }
    }
    for (const auto& [ns, name, ready] : readiness) api->set_ready(ns, name, ready);
  }

  void loop() {
    for (;;) {
      {
        std::unique_lock lock(mu);
        // Returns true only when stop is set; after a full period without it, one round runs. The
        // inner block ends first because tick() takes mu itself.
        if (wake.wait_for(lock, options.probe_period, [this] { return stop; })) return;
      }
      tick();
    }
  }

  // Every program stopped: SIGTERM, the grace, then SIGKILL to its group.
  void stop_all() {
    // Called after the thread has been joined, so holding mu during the wait does not block
    // tick().
    std::lock_guard lock(mu);
    for (auto& [_, program] : programs) {
      if (!program.process->exited()) program.process->signal(SIGTERM);
      // All programs are signalled before any is waited for, so the graces overlap: five programs
      // with ten seconds each take about ten in total, not fifty.
      stopping.push_back({std::move(program.process), std::chrono::steady_clock::now() + options.stop_grace});
    }
    programs.clear();
    for (auto& s : stopping) {
      // Reading with a short wait keeps collecting output while the program shuts down and paces
      // the loop.
      while (!s.process->exited() && std::chrono::steady_clock::now() < s.kill_at)
        s.process->read_output(std::chrono::milliseconds(20));
      // Sent even after a normal exit, for children still in the group.
      kubelet_signal_group(*s.process, SIGKILL);
    }
    stopping.clear();  // each reaped as it goes
  }
};

FakeKubelet::FakeKubelet(FakeKubeApi& api, Options options) : api_(api), state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  state_->api = &api;
  // An array and not a literal pointer, because mkdtemp() writes the chosen name into it.
  char pattern[] = "/tmp/ostrel-kubelet-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  state_->scratch = pattern;
  // The API may still have a copy of a hook queued when the kubelet is destroyed. With a weak
  // pointer such a call finds nothing and returns. Setting the hooks replaces earlier ones, so an
  // API serves one kubelet at a time.
  std::weak_ptr<State> weak = state_;
  api_.on_pod_started([weak](const json& pod, const std::vector<std::string>& env) {
    if (auto state = weak.lock()) state->start(pod, env);
  });
  api_.on_pod_deleted([weak](const json& pod) {
    if (auto state = weak.lock()) state->stop_pod(pod);
  });
  // The plain pointer is enough, as the destructor joins the thread before it lets go of state_.
  state_->thread = std::thread([state = state_.get()] { state->loop(); });
}

FakeKubelet::~FakeKubelet() {
  // Detached first, so that no new program is handed over during the shutdown.
  api_.on_pod_started(nullptr);
  api_.on_pod_deleted(nullptr);
  {
    std::lock_guard lock(state_->mu);
    // Set under mu, otherwise the thread could check it, miss the notification and sleep for
    // another whole period.
    state_->stop = true;
  }
  state_->wake.notify_all();
  // Joined before stop_all(), which moves the programs that tick() works on.
  state_->thread.join();
  state_->stop_all();
  std::error_code ignored;
  // The programs are gone by now and no longer write here. Errors are swallowed, since a
  // destructor should not throw.
  std::filesystem::remove_all(state_->scratch, ignored);
}

std::vector<std::string> FakeKubelet::running() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  // Includes a program that has ended by itself, as long as its pod exists.
  for (const auto& [name, _] : state_->programs) out.push_back(name);
  return out;
}

std::vector<pid_t> FakeKubelet::started_pids() const {
  std::lock_guard lock(state_->mu);
  return state_->pids;
}

bool FakeKubelet::wait_for_output(const std::string& pod, const std::string& needle,
                                  std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(state_->mu);
      auto it = state_->programs.find(pod);
      // A pod whose program has not been started yet also gives false at once, without waiting for
      // the timeout.
      if (it == state_->programs.end()) return false;
      // Reads for itself and does not wait for the next round. At least one look is taken, even
      // with a zero timeout, and the lock is free during the sleep so that rounds and hooks go on.
      it->second.process->read_output();
      if (it->second.process->out().find(needle) != std::string::npos) return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string FakeKubelet::output(const std::string& pod) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->programs.find(pod);
  if (it == state_->programs.end()) return "";
  // Standard output followed by standard error, not interleaved, and only what has been read so
  // far; wait_for_output() searches the first of the two.
  return it->second.process->out() + it->second.process->err();
}

void FakeKubeApi::drop_watches() {
  std::lock_guard lock(impl_->mu);
  // The client sees its connection break in mid-body. The log is kept, so it can resume from the
  // last version it saw.
  for (auto& watch : impl_->watches) watch.stream->drop();
  impl_->watches.clear();
}

void FakeKubeApi::end_watches() {
  std::lock_guard lock(impl_->mu);
  // Here the body ends properly, as when a server's watch timeout runs out; resuming works as
  // after drop_watches().
  for (auto& watch : impl_->watches) watch.stream->finish();
  impl_->watches.clear();
}

void FakeKubeApi::expire_watches() {
  std::lock_guard lock(impl_->mu);
  // With rv at 120, a new watch from 119 is now answered as expired while one from 120 is
  // accepted. The log can be emptied because nothing at or below 120 will be replayed.
  impl_->oldest_rv = impl_->rv;
  impl_->log.clear();
  json status = {{"kind", "Status"}, {"apiVersion", "v1"}, {"metadata", json::object()}, {"status", "Failure"},
                 {"message", "too old resource version"}, {"reason", "Expired"}, {"code", 410}};
  for (auto& watch : impl_->watches) {
    watch.stream->push(event_line("ERROR", status));
    watch.stream->finish();
  }
  impl_->watches.clear();
}

void FakeKubeApi::send_bookmarks() {
  std::lock_guard lock(impl_->mu);
  // Carries a version and no pod data. Secret changes count too, so a client can move on to a
  // version for which it received no event.
  json object = {{"kind", "Pod"}, {"apiVersion", "v1"}, {"metadata", {{"resourceVersion", rv_text(impl_->rv)}}}};
  for (auto& watch : impl_->watches)
    if (watch.bookmarks) watch.stream->push(event_line("BOOKMARK", object));
}

std::size_t FakeKubeApi::open_watches() const {
  std::lock_guard lock(impl_->mu);
  // Ended watches stay in the list until the next pod change clears them out, so they are not
  // counted here.
  return static_cast<std::size_t>(std::count_if(impl_->watches.begin(), impl_->watches.end(),
                                                [](const KubeWatch& w) { return !w.stream->ended(); }));
}

void FakeKubeApi::fail_next(int count, int status) {
  std::lock_guard lock(impl_->mu);
  // Failures, delays and holds share one queue: each request that passes the token check takes one
  // entry, in the order they were added.
  for (int i = 0; i < count; ++i) impl_->faults.push_back({false, status, {}});
}

void FakeKubeApi::delay_next(std::chrono::milliseconds delay, int count) {
  std::lock_guard lock(impl_->mu);
  for (int i = 0; i < count; ++i) impl_->faults.push_back({true, 0, delay});
}

void FakeKubeApi::hold_next() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.push_back({false, 0, {}, true});
}

void FakeKubeApi::release_held() {
  std::vector<std::pair<std::shared_ptr<FakeStream>, std::string>> held;
  {
    std::lock_guard lock(impl_->mu);
    // Taken under the lock and written outside it, so streaming does not block other requests.
    // Holds still queued for requests to come are not cancelled.
    held = std::exchange(impl_->held, {});
  }
  for (auto& [stream, body] : held) {
    stream->push(std::move(body));
    stream->finish();
  }
}

std::size_t FakeKubeApi::held() const {
  std::lock_guard lock(impl_->mu);
  // Counts answers whose request has been carried out, so a test can wait for this to rise before
  // it calls release_held().
  return impl_->held.size();
}

std::vector<FakeKubeApi::Seen> FakeKubeApi::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

}  // namespace ostrel::test
