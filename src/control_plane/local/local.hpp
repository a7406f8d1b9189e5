// The local development mode (`ostrel dev`): its options and its runner.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace CLI {
class App;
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

// Claims the descriptor of `--ready-fd` at process entry, before the runtime
// or any file is opened: a number that was not open then could later belong
// to the data-directory lock, the listener or a database, and the ready
// descriptor would be written into it. The descriptor is made close-on-exec,
// so that the build tool and local hosts do not hold it (the launcher waits
// for its end). Refuses a negative or unopened number ("--ready-fd N is not
// an open file descriptor"); nothing to do without the option.
Status claim_ready_descriptor(std::optional<std::int32_t> ready_fd);

// The ready descriptor: {"apiKey","controlPlaneUrl","pid","projectId",
// "storageRegion"} as compact JSON, in that order, with no line feed.
std::string ready_descriptor(std::string_view server_url, const std::optional<std::string>& api_key,
                             std::uint64_t pid, std::string_view project_id, std::string_view region);

// Writes the ready descriptor of this process to `ready_fd` and closes it,
// also when the write fails (the write's error). Nothing without a descriptor.
Status notify_launcher(std::string_view server_url, const std::optional<std::string>& api_key,
                       std::string_view region, std::string_view project_id, std::optional<std::int32_t> ready_fd);

// The ready banner, with its terminal colour sequences; it ends with one line
// feed (the runtime prints one more).
std::string styled_local_ready_message(std::string_view server_url, const std::filesystem::path& data_dir,
                                       std::string_view project_id, const std::optional<std::string>& api_key);

// The text with its colour sequences (ESC "[" … letter) removed.
std::string without_styles(std::string_view text);

// Whether standard output takes colour: a terminal other than "dumb", unless
// NO_COLOR is set or CLICOLOR is "0"; CLICOLOR_FORCE (other than "0") forces it.
bool stdout_takes_colour();

}  // namespace ostrel::control_plane::local
