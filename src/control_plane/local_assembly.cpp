/*
 * Fills the launch spec of a development-mode host from the dev options and the project directory,
 * and defines the results through which the local issuer and the local assembly report their
 * errors.
 */
#include "control_plane/local_assembly.hpp"

#include "sandbox/local/provider.hpp"

namespace ostrel::control_plane::local {

namespace asio = boost::asio;

Result<issuer::ActorJwtIssuer> local_issuer() { return fail(std::string(kSigningKeyFailure)); }

admin::HostLaunchSpec local_launch_spec(const DevOptions& options, const std::filesystem::path& project_dir) {
  admin::HostLaunchSpec spec;
  spec.project_id = options.project_id;
  // The image is the fixed kLocalImage and not an option, so a project's own choices reach the
  // spec through its id, its entrypoint and its directory.
  spec.image_ref = std::string(kLocalImage);
  // The path is passed on as given, neither made absolute nor checked here.
  spec.working_directory = project_dir.string();
  spec.actor_entrypoint = options.entrypoint;
  return spec;
}

asio::awaitable<Result<LocalControlPlane>> assemble_service(DevOptions options, std::filesystem::path project_dir,
                                                            std::string url, std::filesystem::path data_dir,
                                                            LocalContext context,
                                                            std::shared_ptr<sandbox::local::LocalSandboxProvider> provider,
                                                            async::CancellationToken run) {
  (void)options, (void)project_dir, (void)url, (void)data_dir, (void)context, (void)provider, (void)run;
  co_return fail("the local control plane is not assembled yet");
}

}  // namespace ostrel::control_plane::local
