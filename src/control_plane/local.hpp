// The local development mode (`ostrel dev`): its options and its runner.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace CLI {
class App;
}

namespace ostrel {
class ShutdownTrigger;
}

namespace ostrel::control_plane::local {

// Where the local runtime keeps actor state.
enum class DevStorage { local, gcs };

// Every setting of the `dev` subcommand, in declaration (and help) order.
struct DevOptions {
  std::string project_id = "local";
  std::optional<std::string> api_key;
  std::string project = ".";
  std::uint16_t port = 7100;
  std::optional<std::string> data_dir;
  std::optional<std::string> entrypoint;
  DevStorage storage = DevStorage::local;
  std::optional<std::int32_t> ready_fd;
  std::optional<std::string> sdk_host;
  bool watch = false;
};

// Adds the options to the `dev` subcommand under construction. The returned
// function reads them back after a successful parse.
std::function<DevOptions()> declare_dev_options(CLI::App& dev);

// Runs the local development mode until the shutdown trigger fires.
boost::asio::awaitable<Status> run(DevOptions options, ShutdownTrigger shutdown);

}  // namespace ostrel::control_plane::local
