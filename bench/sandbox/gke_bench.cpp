// The cost of finding stopped spares: stopped_spares for 1000 spares over a
// namespace of 5000 pods (one listing, one lookup per spare), beside the raw
// list request and JSON parse of the same answer, measured in alternation
// in the same run against the loopback fake API server.
//
//   sandbox_gke_bench [ROUNDS]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "../bucket/figures.hpp"
#include "async/runtime.hpp"
#include "kube/client.hpp"
#include "sandbox/gke/kubernetes/cluster.hpp"
#include "support/fake_kube_api.hpp"

using namespace ostrel;
using Json = nlohmann::json;

namespace gke_bench {

// std::exit does not unwind the stack, so main's local objects are not destroyed on this path.
[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "sandbox_gke_bench: %s\n", text.c_str());
  std::exit(1);
}

// Copies the whole file through the stream buffer. A file that cannot be opened gives an empty
// string, not an error.
std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace gke_bench

int main(int argc, char** argv) {
  using gke_bench::die;
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
  const std::string ns = "pelto-sandboxes";
  // Declared before the runtime and the client, so it is destroyed after them and the server
  // outlasts its users.
  test::FakeKubeApi api;
  async::Runtime runtime(async::RuntimeOptions{.io_threads = 1, .blocking_threads = 2});

  kube::Config config;
  config.server = api.server();
  config.ca_pem = gke_bench::file_text(api.ca_file());
  config.token = Secret("fake-kube-token");
  config.source = "bench";
  auto made = kube::Client::create(config);
  if (!made) die(made.error().to_string());
  // Both measured sides use this one client, so they share its configuration and differ only in
  // the work done around the requests.
  std::shared_ptr<kube::Client> client = *made;

  std::vector<sandbox::SpareHandle> spares;
  for (int i = 0; i < 5000; ++i) {
    const std::string name = "qo-spare-" + std::to_string(i);
    Json pod = {{"metadata", {{"name", name}, {"labels", {{"app.kubernetes.io/managed-by", "pelto"}}}}},
                {"spec", {{"containers", Json::array({{{"name", "runtime"}, {"image", "img@sha256:0"}}})}}}};
    auto created = runtime.block_on(client->create_pod(ns, pod));
    if (!created) die(created.error().to_string());
    // Every fifth pod becomes a spare: 0, 5, 10 up to 4995, which makes 1000 handles for 5000
    // pods.
    if (i % 5 == 0) {
      sandbox::SpareHandle spare;
      spare.name = name;
      // The ID joins namespace, pod name and UID with slashes. The UID comes from the server's
      // answer to the create call; without one the last part stays empty.
      spare.resource_id = ns + "/" + name + "/" + kube::object_uid(*created).value_or("");
      spares.push_back(std::move(spare));
    }
  }
  // Steps by 10, so each pod changed here is also a multiple of 5 and therefore a spare: 500 of
  // the 1000 spares end as Succeeded, and the other 500 (5, 15, 25 and so on) keep their phase.
  for (int i = 0; i < 5000; i += 10) api.set_phase(ns, "qo-spare-" + std::to_string(i), "Succeeded");

  sandbox::gke::kubernetes::KubernetesConfig settings;
  settings.namespace_name = ns;
  auto cluster = sandbox::gke::kubernetes::Kubernetes::create(runtime.executor(), client, settings);
  const std::string path = kube::resource_path(ns, "pods");
  std::size_t stopped = 0;
  std::size_t listed = 0;
  // Both closures write their counts to variables outside, so the summary line shows the values of
  // the last round. The raw request is first in the list and so becomes figures[0], the baseline.
  auto figures = bench::measure(rounds, {
                                            [&] {
                                              auto list = runtime.block_on(client->call("GET", path, std::nullopt));
                                              if (!list) die(list.error().to_string());
                                              listed = (*list)["items"].size();
                                            },
                                            [&] {
                                              auto found = runtime.block_on(cluster->stopped_spares(spares));
                                              if (!found) die(found.error().to_string());
                                              stopped = found->size();
                                            },
                                        });
  // An estimate, not a measured size: the JSON of one pod times the number listed. It leaves out
  // the list's own wrapper and the differing name lengths. It depends on listed, so it must come
  // after the measurement.
  const std::size_t body = api.pod(ns, "qo-spare-1").value_or(Json()).dump().size() * listed;
  std::printf("stopped_spares, %zu spares over %zu pods (%zu stopped; %d rounds)\n", spares.size(), listed, stopped,
              rounds);
  bench::print("raw list request + JSON parse", body, figures[0], nullptr);
  bench::print("Kubernetes::stopped_spares", body, figures[1], &figures[0]);
  // Released while the runtime whose executor it was given is still alive.
  cluster.reset();
  return 0;
}
