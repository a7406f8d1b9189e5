/*
 * Supplies the default output of redeploy and watch: their shorter overloads build a WatchOutput
 * over stdout and stderr and hand it, with their own arguments moved on, to the overloads that
 * take an output explicitly.
 */
#include "control_plane/local_watch.hpp"

#include <cstdio>

namespace ostrel::control_plane::local_watch {

namespace asio = boost::asio;
namespace fs = std::filesystem;

bool is_watched_file(std::string_view file_name) {
  (void)file_name;
  return false;
}

bool skip_entry(const fs::path& path, bool is_directory, const fs::path& data_dir) {
  (void)path, (void)is_directory, (void)data_dir;
  return false;
}

Result<Sources> Sources::create(const fs::path& project_dir, const fs::path& data_dir, WalkProbe probe) {
  Sources sources(project_dir, data_dir, std::move(probe));
  return sources;
}

Result<SourceSnapshot> Sources::snapshot() const { return SourceSnapshot{}; }

WatchOutput standard_output() {
  // A string_view need not end in a null character, so fwrite gets its length. No newline is
  // added, and the result is dropped, so a failed write passes silently.
  return WatchOutput{[](std::string_view line) { (void)std::fwrite(line.data(), 1, line.size(), stdout); },
                     [](std::string_view line) { (void)std::fwrite(line.data(), 1, line.size(), stderr); }};
}

asio::awaitable<Status> redeploy(local::LocalDeployment deployment, WatchOutput output) {
  (void)deployment, (void)output;
  co_return fail("redeploy is not available yet");
}

asio::awaitable<Status> redeploy(local::LocalDeployment deployment) {
  WatchOutput output = standard_output();
  co_return co_await redeploy(std::move(deployment), std::move(output));
}

asio::awaitable<void> watch(std::optional<Sources> sources, local::LocalDeployment deployment, WatchOutput output) {
  (void)sources, (void)deployment, (void)output;
  co_return;
}

asio::awaitable<void> watch(std::optional<Sources> sources, local::LocalDeployment deployment) {
  WatchOutput output = standard_output();
  // Awaiting here keeps this frame alive until the inner watch has ended.
  co_await watch(std::move(sources), std::move(deployment), std::move(output));
}

}  // namespace ostrel::control_plane::local_watch
