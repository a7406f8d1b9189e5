/*
 * Serves the commands that running actor hosts send to the control plane. The handler
 * authenticates the authorization header once per call, the call object decodes the command and
 * encodes the reply, and run picks the operation by the command's type. A valid token alone is not
 * enough: each operation reads the actor's current placement again before it acts. Socket
 * operations run here or are forwarded to the gateway that owns the actor's room. The service is
 * configured through its builders first and is shared as const from then on.
 */
#include "control_plane/service/service.hpp"

#include <algorithm>

#include <boost/beast/http/status.hpp>

#include "actor/socket.hpp"
#include "core/component.hpp"
#include "core/utf8.hpp"
#include "json/writer.hpp"
#include "request_traces/persistence/sqlite/persistence.hpp"
#include "sys/uuid.hpp"

namespace ostrel::control_plane::service {

namespace asio = boost::asio;
using protocol::ControlPlaneCommand;
using protocol::ControlPlaneCommandReply;
using Reply = Result<ControlPlaneCommandReply>;

namespace {

constexpr std::string_view kGatewayUnavailable = "socket gateway is unavailable";

// The outermost message of an error: its last context, or the root message.
std::string outermost_message(const Error& error) {
  auto contexts = error.contexts();
  return contexts.empty() ? error.message() : contexts.front();
}

// Accepts bytes 0x20 through 0x7E, so a space passes while tab, DEL and UTF-8 bytes fail. Empty
// text passes too and is left to the verifier.
bool visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u <= 0x7E;
  });
}

// An error without a gRPC code is flattened to failed_precondition and keeps only its outermost
// message, so a conflict and a permission_denied reach the host under the same status.
Error command_failed(const Error& error) {
  // The one command error with a status of its own: no gateway here.
  if (error.grpc_code()) return error;
  return http::grpc_error(http::GrpcCode::failed_precondition, outermost_message(error));
}

}  // namespace

// One admitted Execute call: the verified host and its raw authorization.
class ServiceCall final : public http::ControlPlaneCall {
 public:
  ServiceCall(std::shared_ptr<const ControlPlaneService> service, auth::ActorAuthorization host,
              std::string authorization)
      : service_(std::move(service)), host_(std::move(host)), authorization_(std::move(authorization)) {}

  // The coroutine refers to host_ while it is suspended, so this call object must outlive it. The
  // authorization is copied into run, which leaves the member intact.
  http::awaitable<Result<std::string>> execute(std::string command_json) override {
    auto command = protocol::decode_command(command_json);
    if (!command) co_return fail(protocol::invalid_command(command.error()));
    auto reply = co_await service_->run(host_, authorization_, std::move(*command));
    if (!reply) co_return fail(command_failed(reply.error()));
    auto text = protocol::encode_reply(std::move(*reply));
    // By now the command has already run, so an internal status here does not mean that its
    // effects were undone.
    if (!text) co_return fail(http::grpc_error(http::GrpcCode::internal, outermost_message(text.error())));
    co_return std::move(*text);
  }

 private:
  std::shared_ptr<const ControlPlaneService> service_;
  auth::ActorAuthorization host_;
  std::string authorization_;
};

class ExecuteHandler final : public http::ControlPlaneHandler {
 public:
  explicit ExecuteHandler(std::shared_ptr<const ControlPlaneService> service) : service_(std::move(service)) {}

  // Runs before any command is decoded. The key is compared exactly, in lower case, and the first
  // matching entry decides; later ones are ignored.
  Result<std::unique_ptr<http::ControlPlaneCall>> admit(http::Metadata metadata) override {
    auto entry = std::find_if(metadata.begin(), metadata.end(),
                              [](const auto& kv) { return kv.first == "authorization"; });
    if (entry == metadata.end())
      return fail(http::grpc_error(http::GrpcCode::unauthenticated, "actor token is required"));
    if (!visible_ascii(entry->second))
      return fail(http::grpc_error(http::GrpcCode::unauthenticated, "actor token is not valid metadata"));
    auto host = service_->verifier_->authenticate_authorization(entry->second);
    if (!host) return fail(http::grpc_error(http::GrpcCode::unauthenticated, host.error().to_string()));
    // The raw header text is kept beside the verified host because a forwarded socket operation
    // has to present it again to the owning gateway. It is moved only after verification has read
    // it.
    return std::make_unique<ServiceCall>(service_, std::move(*host), std::move(entry->second));
  }

 private:
  std::shared_ptr<const ControlPlaneService> service_;
};

// Starts with a change feed local to this object and the system clock; tests or other setups
// replace the clock through with_clock.
ControlPlaneService::ControlPlaneService(std::shared_ptr<placement::ObjectPlacementStore> placements,
                                         std::shared_ptr<const auth::ActorTicketVerifier> verifier,
                                         std::shared_ptr<admin::AdminRegistry> registry, issuer::ActorJwtIssuer issuer,
                                         std::shared_ptr<HostProvisioner> provisioner,
                                         request_traces::TraceStore traces)
    : placements_(std::move(placements)),
      verifier_(std::move(verifier)),
      registry_(std::move(registry)),
      issuer_(std::move(issuer)),
      provisioner_(std::move(provisioner)),
      traces_(std::move(traces)),
      changes_(postgres::ChangeFeed::local()),
      clock_(std::make_shared<clock::SystemClock>()) {}

ControlPlaneService ControlPlaneService::create(std::shared_ptr<placement::ObjectPlacementStore> placements,
                                                std::shared_ptr<const auth::ActorTicketVerifier> verifier,
                                                std::shared_ptr<admin::AdminRegistry> registry,
                                                issuer::ActorJwtIssuer issuer, std::shared_ptr<HostProvisioner> provisioner) {
  return ControlPlaneService(std::move(placements), std::move(verifier), std::move(registry), std::move(issuer),
                             std::move(provisioner), request_traces::persistence::sqlite::default_trace_store());
}

// The builders change the object in place and then move it out, so the source is left moved-from.
// Chain them on a temporary or a moved service and keep only the last result.
ControlPlaneService ControlPlaneService::with_runtime_access(bucket::access::RuntimeAccess access) && {
  runtime_access_ = std::move(access);
  return std::move(*this);
}

ControlPlaneService ControlPlaneService::with_traces(request_traces::TraceStore store) && {
  traces_ = std::move(store);
  return std::move(*this);
}

ControlPlaneService ControlPlaneService::with_clock(std::shared_ptr<const clock::Clock> clock) && {
  clock_ = std::move(clock);
  return std::move(*this);
}

ControlPlaneService ControlPlaneService::with_local_builds(std::shared_ptr<const local_build::LocalBuilds> builds) && {
  local_builds_ = std::move(builds);
  return std::move(*this);
}

ControlPlaneService ControlPlaneService::with_socket_event_sink(
    std::shared_ptr<const event_sink::SocketMessageEventSink> sink, asio::any_io_executor executor) && {
  socket_events_ = std::make_shared<const event_sink::SocketMessageDeliveries>(std::move(sink), std::move(executor));
  return std::move(*this);
}

void ControlPlaneService::record_socket_message(const actor::ActorKey& actor, std::optional<std::string> trigger_id,
                                                const actor::ActorSocketEvent& event) const {
  event_sink::record_socket_message(socket_events_.get(), actor, std::move(trigger_id), event);
}

// Without a sink there is nothing to wait for and this returns at once. The outcome of the drain
// is discarded, so a caller cannot tell from here whether the bound cut it short.
asio::awaitable<void> ControlPlaneService::finish_socket_deliveries(std::chrono::steady_clock::duration bound) const {
  if (socket_events_) (void)co_await socket_events_->drain(bound);
}

// Ends configuration: the service moves into a shared const object that the handler and its calls
// hold, so a call still running keeps it alive after the handler is gone.
std::shared_ptr<http::ControlPlaneHandler> ControlPlaneService::into_internal_service() && {
  return std::make_shared<ExecuteHandler>(std::make_shared<const ControlPlaneService>(std::move(*this)));
}

// Compares the token's claims with the stored placement, which may have changed since the token
// was issued. Returns that placement, though callers here use only the success or failure.
asio::awaitable<Result<placement::ObjectPlacement>> ControlPlaneService::authorize_host(
    const auth::ActorAuthorization& host) const {
  CO_TRY(auto current, co_await placements_->get_owner(host.actor));
  if (!current) co_return fail("actor has no current placement", ErrorKind::conflict);
  // The host ID must match both the owner and the lease, so a row whose two IDs differ authorizes
  // nobody.
  if (current->owner_host_id != host.process_id || current->lease.id != host.process_id ||
      current->region != host.storage_region)
    co_return fail("host no longer owns actor", ErrorKind::conflict);
  // The clock is read after the store has answered, so time spent waiting counts against the
  // lease. Expiry is exclusive: a lease that expires at 5000 is refused when now is 5000 and
  // accepted at 4999.
  CO_TRY(auto now, clock_->now_ms());
  if (current->lease.expires_at_ms <= now) co_return fail("host lease is not active", ErrorKind::conflict);
  if (current->lease.session_id != host.session_id)
    co_return fail("host lease belongs to another session", ErrorKind::conflict);
  co_return std::move(*current);
}

asio::awaitable<Reply> ControlPlaneService::run(const auth::ActorAuthorization& host, std::string authorization,
                                                ControlPlaneCommand command) const {
  if (auto* socket = std::get_if<ControlPlaneCommand::SocketOperation>(&command.value))
    co_return co_await socket_operation(host, std::move(authorization), std::move(*socket));
  if (std::holds_alternative<ControlPlaneCommand::RefreshStorageAccess>(command.value))
    co_return co_await refresh_storage_access(host);
  if (std::holds_alternative<ControlPlaneCommand::InventoryChanged>(command.value))
    co_return co_await inventory_changed(host);
  // Takes whatever the tests above left over. A new command type needs its own branch before this
  // line, or std::get throws std::bad_variant_access.
  co_return co_await request_traces(host, std::get<ControlPlaneCommand::RequestTraces>(std::move(command.value)));
}

asio::awaitable<Reply> ControlPlaneService::socket_operation(const auth::ActorAuthorization& host,
                                                             std::string authorization,
                                                             ControlPlaneCommand::SocketOperation command) const {
  // The checks that need no I/O come first, so a malformed or foreign actor is refused without a
  // read of the placement store.
  CO_TRY_VOID(command.actor.validate());
  if (command.actor != host.actor) co_return fail("host actor scope mismatch", ErrorKind::permission_denied);
  CO_TRY_VOID(co_await authorize_host(host));
  // The local copy makes the test and every later use refer to the same gateway across the
  // suspensions below.
  auto gateway = gateway_;
  if (!gateway) co_return fail(http::grpc_error(http::GrpcCode::unavailable, std::string(kGatewayUnavailable)));
  CO_TRY(auto owner, co_await gateway->room_owner(command.actor));
  // Only the room's owner may apply the operation. Another gateway gets it with the host's own
  // authorization, and its reply is passed back unchanged.
  if (owner.gateway_id != gateway->gateway_id()) {
    CO_TRY(auto forwarded, co_await forward_socket_operation(*gateway->http_client(), owner, std::move(authorization),
                                                              command.actor, command.operation));
    co_return ControlPlaneCommandReply{ControlPlaneCommandReply::SocketOperation{std::move(forwarded)}};
  }
  // Looking up the owner may have taken time, so authority is confirmed again just before the
  // change. No co_await stands between this check and apply; adding one would let authority lapse
  // in between.
  CO_TRY_VOID(gateway->ensure_authority());
  CO_TRY(auto reply, gateway->registry().apply(command.actor, std::move(command.operation)));
  co_return ControlPlaneCommandReply{ControlPlaneCommandReply::SocketOperation{std::move(reply)}};
}

asio::awaitable<Reply> ControlPlaneService::refresh_storage_access(const auth::ActorAuthorization& host) const {
  CO_TRY_VOID(co_await authorize_host(host));
  CO_TRY(auto spec, co_await registry_->launch_spec(host.actor.project_id));
  if (!spec) co_return fail("deployment removed", ErrorKind::conflict);
  // A host without a configuration key is refused, as is one whose key differs from the current
  // launch configuration. A host started for an earlier configuration therefore gets no fresh
  // credentials.
  if (!host.host_config_key || spec->host_config_key() != *host.host_config_key)
    co_return fail("host deployment changed", ErrorKind::conflict);
  if (!runtime_access_) co_return fail("direct storage is not configured", ErrorKind::unavailable);
  CO_TRY(auto token, co_await runtime_access_->scoped_token(host.actor, spec->code_snapshot));
  // The replacement repeats the host's process ID, session, key, region and actor, so it still
  // passes authorize_host. If either token fails, the host receives neither.
  CO_TRY(auto replacement, issuer_.issue_host(host.process_id, host.session_id, host.host_config_key,
                                              host.storage_region, host.actor));
  co_return ControlPlaneCommandReply{
      ControlPlaneCommandReply::StorageAccess{std::move(token), Secret(std::move(replacement.token))}};
}

asio::awaitable<Reply> ControlPlaneService::inventory_changed(const auth::ActorAuthorization& host) const {
  // Does not go through authorize_host, which would refuse an expired lease. A host whose lease
  // ended at 5000 may still report at 6000, as long as the placement names it and its session.
  CO_TRY(auto current, co_await placements_->get_owner(host.actor));
  // The lease's expiry and the region do not matter here: a host that lost
  // its lease still reports what it stopped.
  if (!current || current->owner_host_id != host.process_id || current->lease.session_id != host.session_id)
    co_return fail("host session does not match", ErrorKind::conflict);
  co_await changes_.notify();
  co_return ControlPlaneCommandReply{ControlPlaneCommandReply::Unit{}};
}

asio::awaitable<Reply> ControlPlaneService::request_traces(const auth::ActorAuthorization& host,
                                                           ControlPlaneCommand::RequestTraces command) const {
  CO_TRY_VOID(co_await authorize_host(host));
  // The size is checked before the loops to bound their work; a batch of exactly kMaxTraceBatch
  // passes. An empty batch still reaches the store with its dropped count.
  if (command.traces.size() > kMaxTraceBatch) co_return fail("trace batch too large", ErrorKind::invalid_input);
  for (const auto& trace : command.traces) CO_TRY_VOID(trace.validate());
  const std::string& project_id = host.actor.project_id;
  CO_TRY_VOID(validate_component("project ID", project_id, 64));
  // One trace of another project rejects the whole batch, and nothing has been stored yet at this
  // point.
  for (const auto& trace : command.traces)
    if (trace.project_id != project_id)
      co_return fail("trace project does not match host", ErrorKind::permission_denied);
  std::vector<request_traces::TraceEvent> events;
  events.reserve(command.traces.size());
  // Host and session come from the verified token, not from the message. IDs are fresh on each
  // call, so a batch sent twice gets different ones. The traces are moved out here, so every check
  // must stay above.
  for (auto& trace : command.traces)
    events.push_back({sys::random_uuid_text(), host.process_id, host.session_id, std::move(trace)});
  CO_TRY_VOID(co_await traces_.append(project_id, std::move(events), command.dropped));
  co_return ControlPlaneCommandReply{ControlPlaneCommandReply::Unit{}};
}

namespace {

// The owner's route split into the origin the client connects to and the
// path the operation's path goes under (every trailing "/" removed).
Result<std::pair<http::Origin, std::string>> gateway_operation_target(std::string_view route) {
  while (route.ends_with('/')) route.remove_suffix(1);
  auto scheme_end = route.find("://");
  auto path_start = scheme_end == std::string_view::npos ? std::string_view::npos : route.find('/', scheme_end + 3);
  std::string_view origin = route.substr(0, path_start);
  std::string path = path_start == std::string_view::npos ? std::string() : std::string(route.substr(path_start));
  auto parsed = TRY_CTX(http::Origin::parse(origin), "invalid gateway route");
  return std::pair{std::move(parsed), path + "/internal/socket-operation"};
}

}  // namespace

// The reference parameters are read across suspensions, so the caller must keep them alive until
// the result arrives, as socket_operation does by awaiting it directly.
asio::awaitable<Result<sockets::SocketOperationReply>> forward_socket_operation(
    const http::HttpClient& client, const RoomOwner& owner, std::string authorization, const actor::ActorKey& actor,
    const sockets::SocketOperation& operation) {
  CO_TRY(auto target, gateway_operation_target(owner.route));
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("actor");
  write_json(w, actor);
  w.key("gateway_id");
  w.string(owner.gateway_id);
  w.key("operation");
  write_json(w, operation);
  w.end_object();

  http::ClientRequest request;
  request.method = "POST";
  request.origin = std::move(target.first);
  request.target = std::move(target.second);
  request.headers.emplace_back("content-type", "application/json");
  request.secret_headers.emplace_back("authorization", Secret(std::move(authorization)));
  request.body = payload::Bytes::copy_of(body);
  CO_TRY(auto response, co_await client.start(std::move(request)));
  const int status = response.status();
  // Any 2xx counts as success, but a body that cannot be read or parsed is still an error,
  // although the owner may already have applied the operation.
  if (status >= 200 && status <= 299) {
    auto read = co_await response.read_body();
    if (!read) co_return fail(std::move(read.error()).context("read gateway operation reply"));
    auto reply = sockets::socket_operation_reply_from_json(read->view());
    if (!reply) co_return fail(std::move(reply.error()).context("read gateway operation reply"));
    co_return std::move(*reply);
  }
  // Every other status, redirects and 4xx included, becomes unavailable with the body in its text,
  // for example "gateway operation failed (503 Service Unavailable): busy". The body may hold any
  // bytes, hence the lossy conversion.
  CO_TRY(auto text, co_await response.read_body());
  auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  co_return fail("gateway operation failed (" + std::to_string(status) + " " + std::string(reason) +
                     "): " + lossy_utf8(text.view()),
                 ErrorKind::unavailable);
}

}  // namespace ostrel::control_plane::service
