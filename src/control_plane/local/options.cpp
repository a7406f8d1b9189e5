// Declaration of the `dev` options on the command-line parser.
#include <CLI/CLI.hpp>
#include <memory>

#include "control_plane/local/local.hpp"
#include "core/utf8.hpp"

namespace ostrel::control_plane::local {
namespace {

// Text values must be valid Unicode.
const CLI::Validator kUnicodeText(
    [](std::string& value) -> std::string {
      // CLI11 takes an empty result as acceptance and any other text as the error to show. The
      // value itself is left unchanged.
      return is_valid_utf8(value) ? std::string() : std::string("value is not valid UTF-8");
    },
    "", "UTF-8");

}  // namespace

// Each option is bound by reference to a field of one shared `Values`, and the returned function
// holds a share of it. Keep that function until parsing is done, since dropping it earlier would
// leave the parser writing into freed memory. It also holds raw option pointers owned by `dev`, so
// `dev` must outlive every call.
std::function<DevOptions()> declare_dev_options(CLI::App& dev) {
  struct Values {
    std::string project_id = "local";
    std::string api_key;
    std::string project = ".";
    std::uint16_t port = 7100;
    std::string data_dir;
    std::string entrypoint;
    std::string storage = "local";
    std::int32_t ready_fd = 0;
    std::string sdk_host;
    bool watch = false;
  };
  auto v = std::make_shared<Values>();
  auto* project_id = dev.add_option("--project-id", v->project_id)
                         ->type_name("PROJECT_ID")->envname("OSTREL_PROJECT_ID")->check(kUnicodeText);
  auto* api_key =
      dev.add_option("--api-key", v->api_key)->type_name("API_KEY")->envname("OSTREL_SECRET")->check(kUnicodeText);
  dev.add_option("--project", v->project)->type_name("PROJECT")->envname("OSTREL_PROJECT");
  dev.add_option("--port", v->port)->type_name("PORT")->envname("OSTREL_PORT");
  auto* data_dir = dev.add_option("--data-dir", v->data_dir)->type_name("DATA_DIR")->envname("OSTREL_DATA_DIR");
  auto* entrypoint = dev.add_option("--entrypoint", v->entrypoint)
                         ->type_name("ENTRYPOINT")->envname("OSTREL_ENTRYPOINT")->check(kUnicodeText);
  dev.add_option("--storage", v->storage)
      ->type_name("STORAGE")
      ->envname("OSTREL_STORAGE")
      ->check(CLI::IsMember({"local", "gcs"}));
  // An empty group name hides an option from the help text while it still parses.
  auto* ready_fd = dev.add_option("--ready-fd", v->ready_fd)->type_name("READY_FD")->group("");
  auto* sdk_host = dev.add_option("--sdk-host", v->sdk_host)->type_name("SDK_HOST")->group("");
  dev.add_flag("--watch", v->watch, "Reload actor sources when they change. SDK dev commands enable this by default")
      ->disable_flag_override();
  (void)project_id;

  return [v, api_key, data_dir, entrypoint, ready_fd, sdk_host]() {
    DevOptions o;
    o.project_id = v->project_id;
    // `count()` tells a supplied option from an absent one, and a value from the environment
    // variable counts too. Without the test, an absent key would arrive as a present but empty
    // one.
    if (api_key->count() > 0) o.api_key = v->api_key;
    o.project = v->project;
    o.port = v->port;
    if (data_dir->count() > 0) o.data_dir = v->data_dir;
    if (entrypoint->count() > 0) o.entrypoint = v->entrypoint;
    // The membership check has already limited the text to two values, so whatever is not "gcs" is
    // "local".
    o.storage = v->storage == "gcs" ? DevStorage::gcs : DevStorage::local;
    if (ready_fd->count() > 0) o.ready_fd = v->ready_fd;
    if (sdk_host->count() > 0) o.sdk_host = v->sdk_host;
    o.watch = v->watch;
    return o;
  };
}

}  // namespace ostrel::control_plane::local
