// A parent of local hosts that a test kills: opens a store in the directory
// given, starts the given number of stub hosts (host IDs h0, h1, ...),
// prints "ready" once every host's row is ready, and runs until it is
// killed.
//
//   local_runtime_parent <stub program> <directory> <count>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "sandbox/local/runtime.hpp"

namespace asio = boost::asio;
using namespace ostrel;

namespace {

asio::awaitable<void> start(asio::io_context& io, std::string program, std::string dir, int count,
                            std::optional<sandbox::local::LocalRuntime>& runtime) {
  auto store = co_await sandbox::local_store::LocalHostStore::open(dir + "/parent-hosts.sqlite3");
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().to_string().c_str());
    std::exit(2);
  }
  sandbox::local::LocalRuntimeOptions options;
  options.program = program;
  options.working_directory = dir;
  runtime.emplace(io.get_executor(), *store, options);
  std::vector<std::string> tokens;
  for (int i = 0; i < count; ++i) {
    sandbox::ActorHostRequest request;
    request.host_config_key = "cfg";
    request.region = "local";
    request.host_id = "h" + std::to_string(i);
    request.session_id = "s" + std::to_string(i);
    request.actor = actor::ActorKey{"p", "counter", "a" + std::to_string(i)};
    auto token = co_await runtime->start_host(request);
    if (!token) {
      std::fprintf(stderr, "%s\n", token.error().to_string().c_str());
      std::exit(3);
    }
    tokens.push_back(*token);
  }
  auto subscription = runtime->subscribe();
  for (const std::string& token : tokens) {
    for (;;) {
      auto row = co_await store->host(token);
      if (!row || !*row) std::exit(4);
      if ((*row)->status == "ready") break;
      if (!co_await runtime->changed(subscription)) std::exit(5);
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 64;
  asio::io_context io;
  std::optional<sandbox::local::LocalRuntime> runtime;
  asio::co_spawn(io, start(io, argv[1], argv[2], std::atoi(argv[3]), runtime), asio::detached);
  auto work = asio::make_work_guard(io);
  io.run();
  return 0;
}
