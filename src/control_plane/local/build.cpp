#include "control_plane/local/build.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/runtime.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "json/exact_value.hpp"
#include "sys/child.hpp"
#include "sys/fd.hpp"
#include "sys/fs.hpp"

namespace ostrel::control_plane::local_build {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLocalBuildTarget = "ostrel::control_plane::local_build";

// "NAME=value" entries with `name` set to `value` (replacing every earlier
// entry of that name).
void set_build_variable(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  std::erase_if(env, [&](const std::string& entry) {
    return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
  });
  env.push_back(std::string(name) + "=" + std::string(value));
}

// The build tool's command line for an entry point.
sys::SpawnOptions build_tool_command(const std::optional<fs::path>& sdk_host, const fs::path& project_dir,
                                     const std::string& entrypoint, const fs::path& output_dir) {
  sys::SpawnOptions options;
  options.env = sys::current_environment();
  if (is_python_entrypoint(entrypoint)) {
    // Read at every build; a value that is not valid UTF-8 counts as unset.
    options.program = env_var("OSTREL_PYTHON").value_or("python3");
    options.argv = {options.program, "-m", "ostrel.build"};
  } else {
    options.program = "bun";
    options.argv = {"bun", "--no-install", "--eval", std::string(kBunBuildLoader), "ostrel-build"};
    if (sdk_host) set_build_variable(options.env, "OSTREL_SDK_HOST", sdk_host->string());
  }
  options.argv.insert(options.argv.end(), {project_dir.string(), entrypoint, output_dir.string(), "local"});
  options.cwd = project_dir.string();
  options.stdin_mode = sys::StdinMode::inherit;
  options.new_process_group = true;
  return options;
}

// Why the build tool could not be started, in the developer's terms: a tool
// that is not installed is named, with what it is needed for.
Error start_failure(Error error, const sys::SpawnOptions& command, bool python) {
  if (error.os_error() != ENOENT) return error;
  const std::string_view needed = python ? "needed to build Python actors" : "needed to build TypeScript actors";
  if (command.program.empty()) {
    return Error("OSTREL_PYTHON is set to the empty text (" + std::string(needed) + ")", ErrorKind::not_found);
  }
  if (command.program.find('/') != std::string::npos) {
    return Error(command.program + " was not found (" + std::string(needed) + ")", ErrorKind::not_found);
  }
  return Error(command.program + " was not found on PATH (" + std::string(needed) + ")", ErrorKind::not_found);
}

// The interpreter's own one-line refusal when the SDK's build module cannot be
// imported: "python3: No module named ostrel.build" when the package is there
// without it, or a line that ends "for 'ostrel.build' (ModuleNotFoundError: No
// module named 'ostrel')" when the package itself is missing. The reason it
// gives, or nothing for any other failure.
std::optional<std::string> missing_sdk_module(std::string_view standard_error) {
  while (!standard_error.empty() && (standard_error.back() == '\n' || standard_error.back() == '\r'))
    standard_error.remove_suffix(1);
  if (standard_error.find('\n') != std::string_view::npos) return std::nullopt;
  constexpr std::string_view kNoModule = "No module named ";
  const auto at = standard_error.find(kNoModule);
  if (at == std::string_view::npos || standard_error.find("ostrel") == std::string_view::npos) return std::nullopt;
  std::string_view reason = standard_error.substr(at);
  const bool wrapped = standard_error.find("for 'ostrel.build' (ModuleNotFoundError: ") != std::string_view::npos;
  if (wrapped && reason.ends_with(')')) reason.remove_suffix(1);
  if (!wrapped && reason != "No module named ostrel.build") return std::nullopt;
  return std::string(reason);
}

// Everything the pipe gives until its end.
asio::awaitable<Result<std::string>> read_build_stream(asio::posix::stream_descriptor* pipe) {
  std::string out;
  std::array<char, 16384> buffer;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await pipe->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    out.append(buffer.data(), n);
    if (ec == asio::error::eof) co_return out;
    if (ec) co_return fail(Error::from_error_code(ec).context("read build tool output"));
  }
}

// A pipe whose read end this process watches and whose write end the child gets.
struct BuildPipe {
  sys::UniqueFd read;
  sys::UniqueFd write;
};

Result<BuildPipe> open_build_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(Error::from_errno(errno));
  return BuildPipe{sys::UniqueFd(ends[0]), sys::UniqueFd(ends[1])};
}

// Whether two paths name the same components: empty and "." components
// (a trailing separator, "a/./b") make no difference; ".." is kept as text.
bool same_components(const fs::path& a, const fs::path& b) {
  auto significant = [](const fs::path& p) {
    std::vector<fs::path> parts;
    for (const fs::path& part : p) {
      if (part.empty() || part == ".") continue;
      parts.push_back(part);
    }
    return parts;
  };
  return significant(a) == significant(b);
}

// A request's entry point: relative, of plain components, and naming a
// regular file inside the project directory once symbolic links are
// followed. Blocking.
Status confine_request_entrypoint(const fs::path& project_dir, const std::string& entrypoint) {
  const Error refused("actor entrypoint must stay inside the project directory", ErrorKind::invalid_input);
  const fs::path relative(entrypoint);
  if (entrypoint.empty() || relative.has_root_path()) return fail(refused);
  for (const fs::path& part : relative) {
    if (part == "." || part == "..") return fail(refused);
  }
  std::error_code ec;
  const fs::path root = fs::canonical(project_dir, ec);
  if (ec) return fail(refused);
  const fs::path target = fs::canonical(root / relative, ec);
  if (ec) return fail(refused);
  auto [root_end, target_at] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
  if (root_end != root.end() || target_at == target.end()) return fail(refused);
  if (!fs::is_regular_file(target, ec)) return fail(refused);
  return {};
}

// The project's folder and a new build directory in it. Blocking.
Result<fs::path> create_build_directory(const fs::path& project_folder) {
  std::error_code ec;
  fs::create_directories(project_folder, ec);
  if (ec) return fail(Error::from_error_code(ec).context("create " + project_folder.string()));
  return sys::create_temporary_directory(project_folder, "build-");
}

// The outcome of a clean-up as the WARN event shows it.
std::string cleanup_outcome(const Status& outcome) {
  return outcome ? "Ok(())" : "Err(" + outcome.error().to_string() + ")";
}

}  // namespace

bool is_python_entrypoint(std::string_view entrypoint) { return entrypoint.size() >= 3 && entrypoint.ends_with(".py"); }

std::string_view bundle_name(std::string_view entrypoint) {
  return is_python_entrypoint(entrypoint) ? "actors.pyz" : "actors.mjs";
}

asio::awaitable<Result<contracts::PublicActorContract>> ActorCodeCompiler::compile(fs::path project_dir,
                                                                                  std::string entrypoint,
                                                                                  fs::path output_dir) {
  sys::SpawnOptions options = build_tool_command(sdk_host_, project_dir, entrypoint, output_dir);
  auto out_pipe = open_build_pipe();
  if (!out_pipe) co_return fail(std::move(out_pipe.error()).context("run local actor build"));
  auto err_pipe = open_build_pipe();
  if (!err_pipe) co_return fail(std::move(err_pipe.error()).context("run local actor build"));
  options.fds = {{out_pipe->write.get(), 1}, {err_pipe->write.get(), 2}};
  // Dropping the child before it is reaped kills its whole process group.
  auto child = sys::Child::spawn(options);
  out_pipe->write.reset();
  err_pipe->write.reset();
  const bool python = is_python_entrypoint(entrypoint);
  if (!child) co_return fail(start_failure(std::move(child.error()), options, python).context("run local actor build"));

  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor out(executor, out_pipe->read.release());
  asio::posix::stream_descriptor err(executor, err_pipe->read.release());
  using namespace asio::experimental::awaitable_operators;
  auto [stdout_text, stderr_text, status] =
      co_await (read_build_stream(&out) && read_build_stream(&err) && child->wait());
  if (!status) co_return fail(std::move(status.error()).context("run local actor build"));
  if (!stdout_text) co_return fail(std::move(stdout_text.error()).context("run local actor build"));
  if (!stderr_text) co_return fail(std::move(stderr_text.error()).context("run local actor build"));
  if (!status->success()) {
    if (python) {
      if (std::optional<std::string> reason = missing_sdk_module(*stderr_text)) {
        co_return fail("local actor build failed: " + options.program + " cannot import the SDK's build module " +
                       "ostrel.build (" + *reason + "); put the folder that holds the SDK's ostrel package on " +
                       "PYTHONPATH");
      }
    }
    co_return fail("local actor build failed: " + lossy_utf8(*stderr_text));
  }

  auto document = json::read_exact(*stdout_text);
  if (!document) co_return fail(std::move(document.error()).context("read compiled actor contract"));
  co_return contracts::PublicActorContract::create(std::move(*document));
}

Result<std::string> resolve_entrypoint(const fs::path& project_dir, const std::optional<std::string>& explicit_entrypoint) {
  if (explicit_entrypoint) return *explicit_entrypoint;
  static constexpr std::array<std::string_view, 4> kCandidates = {"src/actors.ts", "src/actors.py", "actors.ts",
                                                                  "actors.py"};
  std::vector<std::string> found;
  for (std::string_view candidate : kCandidates) {
    std::error_code ec;
    if (fs::is_regular_file(project_dir / candidate, ec)) found.emplace_back(candidate);
  }
  if (found.size() == 1) return found.front();
  if (found.empty()) {
    return fail("No actor source found in " + project_dir.string() +
                    ". Create src/actors.ts, src/actors.py, actors.ts, or actors.py, or set OSTREL_ENTRYPOINT",
                ErrorKind::invalid_input);
  }
  std::string listed;
  for (const std::string& candidate : found) listed += (listed.empty() ? "" : ", ") + candidate;
  return fail("Multiple actor sources found in " + project_dir.string() + ": " + listed +
                  ". Set OSTREL_ENTRYPOINT to choose one",
              ErrorKind::invalid_input);
}

Status remove_replaced_builds(const fs::path& keep) {
  if (!keep.has_parent_path()) return fail("local build directory");
  const fs::path folder = keep.parent_path();
  std::error_code ec;
  fs::directory_iterator entries(folder, ec);
  if (ec) return fail(Error::from_error_code(ec).context("list " + folder.string()));
  for (fs::directory_iterator end; entries != end; entries.increment(ec)) {
    if (ec) return fail(Error::from_error_code(ec).context("list " + folder.string()));
    const fs::path path = entries->path();
    if (path == keep) continue;
    const std::string name = lossy_utf8(path.filename().string());
    if (name.size() < 6 || !name.starts_with("build-")) continue;
    // A directory goes with everything below it and a symbolic link by
    // itself (never followed); anything else cannot be removed as a build.
    const fs::file_type type = fs::symlink_status(path, ec).type();
    if (ec) return fail(Error::from_error_code(ec).context("remove " + path.string()));
    if (type != fs::file_type::directory && type != fs::file_type::symlink) {
      return fail(Error::from_errno(ENOTDIR).context("remove " + path.string()));
    }
    fs::remove_all(path, ec);
    if (ec) return fail(Error::from_error_code(ec).context("remove " + path.string()));
  }
  if (ec) return fail(Error::from_error_code(ec).context("list " + folder.string()));
  return {};
}

BuildDirectory& BuildDirectory::operator=(BuildDirectory&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void BuildDirectory::remove() {
  if (path_.empty()) return;
  std::error_code ignored;  // nothing more can be done for a directory that will not go
  fs::remove_all(path_, ignored);
  path_.clear();
}

namespace {

asio::awaitable<void> commit_build(fs::path kept) {
  auto job = [kept] { return remove_replaced_builds(kept); };
  Status outcome = co_await async::spawn_blocking_result<void>(std::move(job), "local build clean-up task failed");
  if (!outcome) {
    log::warn(kLocalBuildTarget, "failed to remove replaced local actor build", {{"cleanup", cleanup_outcome(outcome)}});
  }
}

}  // namespace

asio::awaitable<void> BuildDirectory::commit() && { return commit_build(std::move(*this).keep()); }

asio::awaitable<Result<PreparedLocalBuild>> ProjectBuilds::prepare(admin::HostLaunchSpec spec,
                                                                   EntrypointOrigin origin) const {
  if (spec.image_ref != "local") {
    co_return fail("local control plane requires a local deployment", ErrorKind::invalid_input);
  }
  // A NUL or another control character would make the tool's choice (by the
  // entry point's text) and the file the file system opens disagree.
  if (has_control_character(spec.working_directory)) {
    co_return fail("workingDirectory must not contain control characters", ErrorKind::invalid_input);
  }
  if (spec.actor_entrypoint && has_control_character(*spec.actor_entrypoint)) {
    co_return fail("actorEntrypoint must not contain control characters", ErrorKind::invalid_input);
  }
  if (!same_components(spec.working_directory, project_dir_)) {
    co_return fail("local deployments must use the current project directory", ErrorKind::invalid_input);
  }
  if (!spec.secret_refs.empty()) {
    co_return fail("Kubernetes secret references are unavailable in local mode", ErrorKind::invalid_input);
  }
  // "." would make the folder the build root itself, whose clean-up would
  // then remove other projects' builds; ".." the data directory.
  if (spec.project_id == "." || spec.project_id == "..") {
    co_return fail("project ID cannot name a local build folder", ErrorKind::invalid_input);
  }

  const fs::path project_folder = build_root_ / spec.project_id;
  auto create = [project_folder] { return create_build_directory(project_folder); };
  CO_TRY(fs::path created, co_await async::spawn_blocking_result<fs::path>(std::move(create),
                                                                          "local build task failed"));
  // From here on, a failure or an abandoned build removes the directory.
  BuildDirectory directory(std::move(created));

  const fs::path project_dir = project_dir_;
  const std::optional<std::string> requested = spec.actor_entrypoint;
  auto resolve = [project_dir, requested, origin]() -> Result<std::string> {
    std::string entrypoint = TRY(resolve_entrypoint(project_dir, requested));
    if (origin == EntrypointOrigin::request && requested) TRY(confine_request_entrypoint(project_dir, entrypoint));
    return entrypoint;
  };
  CO_TRY(std::string entrypoint,
         co_await async::spawn_blocking_result<std::string>(std::move(resolve), "local build task failed"));

  CO_TRY(contracts::PublicActorContract contract,
         co_await compiler_->compile(project_dir_, entrypoint, directory.path()));

  admin::HostLaunchSpec rewritten = std::move(spec);
  rewritten.source = admin::DeploymentSource{
      admin::LocalSource{rewritten.working_directory, rewritten.actor_entrypoint}};
  rewritten.actor_entrypoint = (directory.path() / bundle_name(entrypoint)).string();
  co_return PreparedLocalBuild{std::move(rewritten), std::move(contract),
                               std::make_unique<BuildDirectory>(std::move(directory))};
}

}  // namespace ostrel::control_plane::local_build
