// The local control plane of development mode: the same services the
// control_plane role runs, with local parts in place of the cloud ones.
//
//   issuer             a fresh Ed25519 key at every start (key ID "local"),
//                      never stored: tokens of one run are refused by the next
//   admin registry     in memory, empty at start
//   hosts              child processes of this executable (the local sandbox
//                      provider over the local host store)
//   socket directory   in memory; this process's socket gateway is its one
//                      gateway and takes every room
//   traces             the SQLite trace store the runtime opened
//   deployments        built on this machine (local_build) from the project's
//                      sources
//
// assemble_service builds them, deploys the project once through the
// deployment sequence and returns the router of the local server with the
// deployment state the source watcher redeploys with (watch.hpp).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "async/cancel.hpp"
#include "control_plane/admin.hpp"
#include "control_plane/issuer.hpp"
#include "control_plane/local/local.hpp"
#include "core/error.hpp"
#include "http/router.hpp"
#include "request_traces/store.hpp"

namespace ostrel::bucket::access {
class RuntimeAccess;
}
namespace ostrel::bucket::runtime {
class RuntimeStorage;
}
namespace ostrel::control_plane::admin {
class AdminService;
}
namespace ostrel::control_plane::service {
class ControlPlaneService;
}
namespace ostrel::http {
class GrpcServer;
}
namespace ostrel::sandbox::local {
class LocalSandboxProvider;
}

namespace ostrel::control_plane::local {

// The fixed settings of the local control plane.
inline constexpr std::string_view kLocalKeyId = "local";
inline constexpr std::string_view kLocalJwtIssuer = "ostrel-control-plane";
inline constexpr std::string_view kLocalAuthorityAudience = "ostrel-authority";
inline constexpr std::string_view kLocalInvokeAudience = "ostrel-invoke";
inline constexpr std::chrono::seconds kLocalMaxTokenLifetime{86400};
inline constexpr std::string_view kLocalImage = "local";
// The storage region the launcher is told.
inline constexpr std::string_view kLocalRegion = "north-america-east";
// The build root inside the canonical data directory.
inline constexpr std::string_view kBuildRootName = "code";

inline constexpr std::string_view kSigningKeyFailure = "generate local signing key";

// What the development runtime opened before the assembly, handed over as
// shared handles.
struct LocalContext {
  std::string region = std::string(kLocalRegion);
  request_traces::TraceStore traces;
  std::shared_ptr<bucket::runtime::RuntimeStorage> runtime_storage;
  std::shared_ptr<const bucket::access::RuntimeAccess> runtime_access;
};

// What a redeploy repeats the deployment sequence with: the service and the
// admin service of the local control plane (so its registry and its
// deployment lock) and the run's own launch configuration.
struct LocalDeployment {
  std::shared_ptr<const service::ControlPlaneService> service;
  std::shared_ptr<const admin::AdminService> admin;
  admin::HostLaunchSpec spec;
};

// The assembled local control plane. The router holds every service; the
// gRPC service takes the listener's HTTP/2 connections (the hosts' command
// service), so the server is given it as `http::ServerOptions::http2`.
struct LocalControlPlane {
  http::Router router;
  std::shared_ptr<http::GrpcServer> grpc;
  LocalDeployment deployment;
};

// The issuer of the local control plane over a freshly generated Ed25519 key
// (kSigningKeyFailure when none can be made), with kLocalKeyId,
// kLocalJwtIssuer, both audiences and kLocalMaxTokenLifetime.
Result<issuer::ActorJwtIssuer> local_issuer();

// The launch configuration of the run: image "local", the canonical project
// directory as text, the resolved entry point; no sandboxes, source, code
// snapshot or secret references.
admin::HostLaunchSpec local_launch_spec(const DevOptions& options, const std::filesystem::path& project_dir);

// Builds the local control plane and deploys the project once. `options`
// has its entry point resolved; `project_dir` is canonical; `url` is the
// server URL of the bound listener ("http://127.0.0.1:PORT"), which hosts
// call back and the gateway answers on; `data_dir` the run's data directory
// (its canonical "code" folder is the build root). The socket gateway's lease
// task is bound to `run`, which the runtime cancels when it stops.
//
// Failures, each ending the assembly with nothing served: the issuer's;
// OSTREL_HOST_IDLE_TIMEOUT_MS's and OSTREL_SOCKET_MAX_CONNECTIONS's readers;
// "API key is invalid"; the socket gateway's start; the data directory's
// canonicalisation; the first deployment's (the launch configuration's
// validation before any build, the local build's, the registration's).
boost::asio::awaitable<Result<LocalControlPlane>> assemble_service(
    DevOptions options, std::filesystem::path project_dir, std::string url, std::filesystem::path data_dir,
    LocalContext context, std::shared_ptr<sandbox::local::LocalSandboxProvider> provider,
    async::CancellationToken run);

// The deployment sequence for the run's launch configuration, as the first
// deployment and every redeploy run it: no admin credential, the contract the
// local build compiles, the entry point as the developer gave it. Whether the
// deployment changed (a registration over an existing one always does).
boost::asio::awaitable<Result<bool>> deploy(LocalDeployment deployment);

}  // namespace ostrel::control_plane::local
