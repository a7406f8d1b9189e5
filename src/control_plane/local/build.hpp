// The development mode's local actor build.
//
// Each deployment of a development runtime is built on the developer's machine
// from the project's sources: the SDK's build tool (bun for TypeScript and
// JavaScript entry points, a Python interpreter for Python ones) runs as a
// child process, writes the actor bundle into a fresh build directory and
// prints the project's public actor contract on its standard output.
// `ProjectBuilds`, the command service's `LocalBuilds`
// (service/local_builds.hpp): `prepare` checks a launch configuration, runs
// the build and rewrites the launch configuration so that hosts load the new
// bundle; `PreparedLocalBuild::commit` keeps the build and removes the ones it
// replaces.
//
// Build directories live below `<data>/code/<project ID>/build-XXXXXX`. A
// build that fails or is abandoned (its preparation dropped, for example when
// the runtime stops during a build) has its directory removed and its tool's
// whole process group killed; the previous build stays untouched.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "control_plane/admin.hpp"
#include "control_plane/contracts.hpp"
#include "control_plane/service/local_builds.hpp"
#include "core/error.hpp"

namespace ostrel::control_plane::local_build {

// The loader bun evaluates: it finds the SDK's host module (OSTREL_SDK_HOST
// when set in the tool's environment, else the package "ostrel/host") and
// imports the build module beside it.
inline constexpr std::string_view kBunBuildLoader =
    "await import(new URL('compiler/deployment-build.js', "
    "import.meta.resolve(process.env.OSTREL_SDK_HOST ?? 'ostrel/host')).href)";

// Whether an entry point is built (and its bundle run) as Python: at least
// three bytes ending in ".py", with case. Everything else goes to bun.
bool is_python_entrypoint(std::string_view entrypoint);

// The bundle the build tool writes for an entry point: "actors.pyz" or
// "actors.mjs".
std::string_view bundle_name(std::string_view entrypoint);

// Compiles a project into an output directory.
class LocalCodeCompiler {
 public:
  virtual ~LocalCodeCompiler() = default;
  // The project's contract, once the bundle is in `output_dir`. The entry
  // point is relative to the project directory unless absolute.
  virtual boost::asio::awaitable<Result<contracts::PublicActorContract>> compile(
      std::filesystem::path project_dir, std::string entrypoint, std::filesystem::path output_dir) = 0;
};

// Runs the SDK's build tool:
//   python: $OSTREL_PYTHON (else "python3") -m ostrel.build PROJECT ENTRY OUT local
//   other:  bun --no-install --eval <kBunBuildLoader> ostrel-build PROJECT ENTRY OUT local
// in the project directory, with this process's environment (plus
// OSTREL_SDK_HOST for bun when `sdk_host` is set), standard input inherited,
// both output streams captured in full, the tool in a process group of its
// own. `--no-install` keeps bun from fetching a missing SDK package from a
// registry and running it: a project without the SDK fails to build.
// Failures: "run local actor build" (start or wait, the system's error as
// cause), "local actor build failed: " + the tool's whole standard error,
// "read compiled actor contract" (the JSON reader's error as cause), or the
// contract validation's own error.
class ActorCodeCompiler final : public LocalCodeCompiler {
 public:
  explicit ActorCodeCompiler(std::optional<std::filesystem::path> sdk_host) : sdk_host_(std::move(sdk_host)) {}

  boost::asio::awaitable<Result<contracts::PublicActorContract>> compile(std::filesystem::path project_dir,
                                                                         std::string entrypoint,
                                                                         std::filesystem::path output_dir) override;

 private:
  std::optional<std::filesystem::path> sdk_host_;
};

// The actor entry point, relative to the project directory: an explicit one
// unchanged, without any test; else the one of "src/actors.ts",
// "src/actors.py", "actors.ts", "actors.py" that names a regular file ("No
// actor source found in …" for none, "Multiple actor sources found in …"
// for several). Blocking.
Result<std::string> resolve_entrypoint(const std::filesystem::path& project_dir,
                                       const std::optional<std::string>& explicit_entrypoint);

// Removes every entry named "build-…" beside `keep` (its parent folder),
// except `keep` itself, in listing order; the first error ends it ("local
// build directory" for a path without a parent). Blocking.
Status remove_replaced_builds(const std::filesystem::path& keep);

// A build directory removed with everything in it when dropped, unless kept.
class BuildDirectory final : public BuildOutput {
 public:
  explicit BuildDirectory(std::filesystem::path path) : path_(std::move(path)) {}
  BuildDirectory(BuildDirectory&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  BuildDirectory& operator=(BuildDirectory&& other) noexcept;
  BuildDirectory(const BuildDirectory&) = delete;
  BuildDirectory& operator=(const BuildDirectory&) = delete;
  ~BuildDirectory() { remove(); }

  const std::filesystem::path& path() const override { return path_; }
  // No longer removed; the path is handed out.
  std::filesystem::path keep() && { return std::exchange(path_, {}); }
  // Keeps the directory and removes the builds it replaces on the blocking
  // pool. Never fails: a failed clean-up is the WARN event "failed to remove
  // replaced local actor build" (field `cleanup`).
  boost::asio::awaitable<void> commit() && override;

 private:
  void remove();
  std::filesystem::path path_;
};

// The build settings of a development runtime, fixed for its life.
class ProjectBuilds final : public LocalBuilds {
 public:
  // `project_dir` is canonical; `build_root` is "code" in the canonical
  // data directory.
  ProjectBuilds(std::filesystem::path project_dir, std::filesystem::path build_root,
                std::shared_ptr<LocalCodeCompiler> compiler)
      : project_dir_(std::move(project_dir)), build_root_(std::move(build_root)), compiler_(std::move(compiler)) {}

  // Checks a validated launch configuration (image "local", the project
  // directory as its working directory, no secret references, a project ID that
  // can name a folder), builds it into a new "build-XXXXXX" directory of the
  // project's folder and rewrites it: `source` the local source as it came in,
  // `actor_entrypoint` the full path of the bundle. Called with the project's
  // deployment lock held.
  boost::asio::awaitable<Result<PreparedLocalBuild>> prepare(admin::HostLaunchSpec spec,
                                                             EntrypointOrigin origin) const override;

  const std::filesystem::path& project_dir() const { return project_dir_; }
  const std::filesystem::path& build_root() const { return build_root_; }

 private:
  std::filesystem::path project_dir_;
  std::filesystem::path build_root_;
  std::shared_ptr<LocalCodeCompiler> compiler_;
};

}  // namespace ostrel::control_plane::local_build
