/*
 * Wires the control plane of development mode, from a fresh signing key up to the routes and the
 * first deployment. assemble_service works strictly in order because later parts take earlier
 * ones: the issuer feeds the provisioner, the gateway and the admin service, and one in-memory
 * registry is shared by the command service and the admin service. A failing step ends the
 * coroutine with its error, so the routes are built only after the project has deployed. The
 * LocalDeployment handed back lets deploy run again over the same services and launch settings.
 */
#include "control_plane/local/assembly.hpp"

#include <exception>
#include <system_error>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "auth/jws.hpp"
#include "bucket/access/runtime_access.hpp"
#include "bucket/runtime/runtime.hpp"
#include "control_plane/admin_registry.hpp"
#include "control_plane/admin_service.hpp"
#include "control_plane/deployment/sequence.hpp"
#include "control_plane/gateway.hpp"
#include "control_plane/inspection/inspector.hpp"
#include "control_plane/local/build.hpp"
#include "control_plane/process/process.hpp"
#include "control_plane/process_config.hpp"
#include "control_plane/service/provisioner.hpp"
#include "control_plane/service/service.hpp"
#include "control_plane/socket_gateway/socket_directory.hpp"
#include "control_plane/socket_gateway/gateway_keeper.hpp"
#include "control_plane/socket_gateway/socket_gateway.hpp"
#include "control_plane/socket_gateway/socket_inventory.hpp"
#include "core/env_config.hpp"
#include "core/secret.hpp"
#include "http/grpc_server.hpp"
#include "json/base64.hpp"
#include "sandbox/local/provider.hpp"

namespace ostrel::control_plane::local {

namespace asio = boost::asio;
namespace fs = std::filesystem;

Result<issuer::ActorJwtIssuer> local_issuer() {
  std::string pkcs8;
  // Key generation reports failure by throwing; the catch turns that into a Result, so callers
  // have one error path.
  try {
    pkcs8 = auth::Ed25519Signer::generate().pkcs8();
  } catch (const std::exception& e) {
    return fail(Error(e.what()).context(std::string(kSigningKeyFailure)));
  }
  // ActorJwtIssuer::create takes the key only as padded standard base64 of PKCS#8, so the raw
  // bytes are encoded first.
  const Secret signing_key(json::base64_encode(pkcs8, json::kBase64Standard));
  // The 86400 s maximum is only a ceiling: a host credential still gets min(1800, 86400) = 1800 s.
  return issuer::ActorJwtIssuer::create(signing_key, std::string(kLocalKeyId), std::string(kLocalJwtIssuer),
                                        std::string(kLocalAuthorityAudience), std::string(kLocalInvokeAudience),
                                        kLocalMaxTokenLifetime);
}

admin::HostLaunchSpec local_launch_spec(const DevOptions& options, const fs::path& project_dir) {
  admin::HostLaunchSpec spec;
  spec.project_id = options.project_id;
  // ProjectBuilds::prepare refuses any other image reference.
  spec.image_ref = std::string(kLocalImage);
  // Must name the same directory that ProjectBuilds is given below, or prepare refuses the
  // deployment.
  spec.working_directory = project_dir.string();
  spec.actor_entrypoint = options.entrypoint;
  return spec;
}

asio::awaitable<Result<LocalControlPlane>> assemble_service(DevOptions options, fs::path project_dir, std::string url,
                                                            fs::path data_dir, LocalContext context,
                                                            std::shared_ptr<sandbox::local::LocalSandboxProvider> provider,
                                                            async::CancellationToken run) {
  const auto executor = co_await asio::this_coro::executor;
  const config::EnvSource env = config::EnvSource::process();

  // The issuer over a key of this run only, and the verifier of the host
  // credentials it issues.
  CO_TRY(auto issuer, local_issuer());
  const std::string verifier_keys = issuer.verifier_keys_json();
  // Requires the authority audience, which host credentials carry and invocation targets do not.
  CO_TRY(auto host_verifier,
         process::host_token_verifier(verifier_keys, std::string(kLocalJwtIssuer),
                                      std::string(kLocalAuthorityAudience), kLocalMaxTokenLifetime));

  admin::HostLaunchSpec spec = local_launch_spec(options, project_dir);
  auto registry = std::make_shared<admin::LocalAdminRegistry>();

  // Both settings are read before the socket gateway starts, so a bad value fails with no lease
  // task running.
  CO_TRY(const std::chrono::milliseconds idle_timeout, config::host_idle_timeout(env));
  CO_TRY(const std::uint32_t max_connections, process::socket_max_connections_from_env(env));

  // Hosts are child processes of this executable that call back on the
  // server URL.
  service::SandboxHostSettings host;
  host.control_plane_url = url;
  host.jwt_issuer = std::string(kLocalJwtIssuer);
  host.invoke_audience = std::string(kLocalInvokeAudience);
  host.default_idle_timeout_ms = static_cast<std::uint64_t>(idle_timeout.count());
  auto provisioner = std::make_shared<service::SandboxHostProvisioner>(
      service::SandboxHostProvisioner(std::move(host), issuer, provider).with_runtime_access(context.runtime_access));

  // The one socket gateway, on the server URL, in a directory of its own.
  auto directory = std::make_shared<socket_directory::MemorySocketDirectory>();
  const socket_gateway::GatewayTiming gateway_timing;
  CO_TRY(auto socket_gateway, co_await socket_gateway::GatewayKeeper::start(url, directory, run, max_connections,
                                                                            /*accepts_rooms=*/true, gateway_timing));
  CO_TRY(auto gateway_state, gateway::Gateway::create(issuer, url, socket_gateway));
  auto gateway = std::make_shared<const gateway::Gateway>(std::move(gateway_state));

  // The command service, building every deployment on this machine.
  std::error_code ec;
  // Needs an existing directory and gives an absolute path. The build tool runs with the project
  // as its working directory, so a relative output path would resolve there instead. With data in
  // /d and project ID "demo", builds land in /d/code/demo/build-*.
  fs::path canonical_data = fs::canonical(data_dir, ec);
  if (ec) co_return fail(Error::from_error_code(ec).context("find local data directory " + data_dir.string()));
  // Without sdk_host the compiler leaves an inherited OSTREL_SDK_HOST as it is; with one,
  // TypeScript builds get it replaced.
  auto builds = std::make_shared<const local_build::ProjectBuilds>(
      project_dir, canonical_data / kBuildRootName,
      std::make_shared<local_build::ActorCodeCompiler>(options.sdk_host
                                                           ? std::optional<fs::path>(*options.sdk_host)
                                                           : std::nullopt));
  // runtime_access is dereferenced here, so the context must hold a non-null handle.
  auto command = service::ControlPlaneService::create(context.runtime_storage, host_verifier, registry, issuer,
                                                      provisioner)
                     .with_runtime_access(*context.runtime_access)
                     .with_local_builds(builds)
                     .with_traces(context.traces);
  // Attached while the service is still a plain local value, before it is shared with the
  // deployment, the inspector and the routes.
  process::attach_socket_gateway(command, socket_gateway, gateway);
  auto service = std::make_shared<service::ControlPlaneService>(std::move(command));

  std::optional<Secret> api_key;
  // An option that was not given stays absent instead of turning into an empty key; the inventory
  // reader below gets the same value.
  if (options.api_key) api_key = Secret(*options.api_key);
  CO_TRY(auto admin_service, admin::AdminService::create(api_key, registry, issuer));
  auto admin = std::make_shared<const admin::AdminService>(std::move(admin_service));

  // The first deployment, from the project's sources.
  LocalDeployment first{service, admin, spec};
  // deploy takes its argument by value, so first keeps its handles and launch settings for the
  // return. Only failure matters here; whether anything changed is dropped.
  CO_TRY_VOID(co_await deploy(first));

  // The observe API over the runtime storage and this gateway's rooms.
  auto inventory = std::make_shared<socket_inventory::GatewayInventoryReader>(context.runtime_storage, socket_gateway,
                                                                              api_key);
  auto inspector = std::make_shared<const inspection::ActorInspector>(
      inspection::ActorInspector::create(inventory, context.runtime_storage, service->change_feed())
          .with_traces(service->traces()));

  // The routes of the control plane, the same as the production role's.
  const process::ServedParts served{issuer, service, admin, socket_gateway, gateway, inspector};
  CO_TRY(auto state, process::api_state(served));
  CO_TRY(auto routes, process::served_routes(executor, served, std::move(state)));
  co_return LocalControlPlane{std::move(routes.router), std::move(routes.grpc), std::move(first)};
}

asio::awaitable<Result<bool>> deploy(LocalDeployment deployment) {
  // With the developer origin, ProjectBuilds::prepare skips confine_request_entrypoint, so an
  // entry point such as "../shared/actors.ts" is accepted here but refused when it comes from a
  // request.
  co_return co_await deployment::register_launch_spec(deployment.service, deployment.admin, deployment.spec,
                                                      std::nullopt, local_build::EntrypointOrigin::developer);
}

}  // namespace ostrel::control_plane::local
