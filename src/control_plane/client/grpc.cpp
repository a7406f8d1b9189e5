/*
 * Carries a host's commands to the control plane over one gRPC channel and turns the replies into
 * typed results. A client comes either from prewarm(), which connects early under a placeholder
 * token, or from from_channel(), and host_control_plane_client() picks between them. The
 * operations build a command, send it through command(), which encodes, executes and decodes, and
 * then check which reply variant came back. The current host token lives in the channel, so
 * replacing it affects every holder of that channel.
 */
#include "control_plane/client/grpc.hpp"

#include <charconv>
#include <limits>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/env_config.hpp"
#include "http/grpc_envelope.hpp"
#include "json/base64.hpp"
#include "json/exact_value.hpp"

namespace ostrel::control_plane::client {

namespace asio = boost::asio;
using protocol::ControlPlaneCommand;
using protocol::ControlPlaneCommandReply;

namespace {

constexpr std::chrono::milliseconds kCommandTimeout{30000};
// Bounds both the channel's own connection attempts and the explicit connect in prewarm().
constexpr std::chrono::milliseconds kConnectTimeout{5000};

}  // namespace

Result<ControlPlaneEndpoint> control_plane_endpoint(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed)
    return fail(Error(parsed.error().message(), ErrorKind::invalid_input).context("parse actor control-plane endpoint"));
  // Copies the parsed view into a URL that owns its text, because normalizing the scheme edits it
  // in place.
  boost::urls::url url = *parsed;
  // The scheme decides on TLS in any case: "HTTPS://" is TLS too.
  url.normalize_scheme();
  ControlPlaneEndpoint endpoint;
  endpoint.tls = url.scheme() == "https";
  endpoint.url = std::string(url.buffer());
  endpoint.options.call_timeout = kCommandTimeout;
  endpoint.options.connect_timeout = kConnectTimeout;
  endpoint.options.wait_for_ready = true;
  return endpoint;
}

Result<std::shared_ptr<http::GrpcClient>> ControlPlaneEndpoint::channel() const {
  return http::GrpcClient::connect(url, Secret(std::string(GrpcControlPlaneClient::kPlaceholderToken)), options);
}

Result<std::string> bearer_value(std::string_view token) {
  if (token.empty() || config::has_surrounding_whitespace(token))
    return fail("actor token is invalid", ErrorKind::invalid_input);
  std::string value = "Bearer " + std::string(token);
  // grpc++ aborts the process on a metadata value it cannot carry, so the
  // rule is the transport's: printable ASCII only.
  if (!http::validate_metadata("authorization", value))
    return fail("actor token is not valid gRPC metadata", ErrorKind::invalid_input);
  return value;
}

Result<std::uint64_t> jwt_expiry_ms(std::string_view token) {
  auto dot = token.find('.');
  if (dot == std::string_view::npos) return fail("host JWT has no payload", ErrorKind::invalid_input);
  std::string_view payload = token.substr(dot + 1);
  // For "aaa.bbb.ccc" the text after the first dot is "bbb.ccc", cut here to "bbb". With no second
  // dot find gives npos and substr keeps the whole rest, so a two-part token still has a payload.
  payload = payload.substr(0, payload.find('.'));
  auto bytes = TRY(json::base64_decode(payload, json::kBase64Url));
  auto claims = TRY(json::read_exact(bytes));
  auto no_expiration = [] { return fail("host JWT has no expiration", ErrorKind::invalid_input); };
  if (!claims.is_object()) return no_expiration();
  const json::ExactValue* exp = claims.find("exp");
  if (!exp || !exp->is_number() || !exp->as_number().is_integer()) return no_expiration();
  const std::string& digits = exp->as_number().text();
  std::uint64_t seconds = 0;
  // Parsing into an unsigned type takes no minus sign, so "-5" fails, and so does a value past 64
  // bits. The check of end refuses digits followed by anything else.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return no_expiration();
  // The bound is 18446744073709551, the largest number of seconds whose product with 1000 still
  // fits. An exp of 1700000000 passes and becomes 1700000000000.
  if (seconds > std::numeric_limits<std::uint64_t>::max() / 1000) return no_expiration();
  return seconds * 1000;
}

Result<std::shared_ptr<GrpcControlPlaneClient>> GrpcControlPlaneClient::from_channel(
    std::shared_ptr<http::GrpcClient> channel, Secret token) {
  // Called only for its check: the bearer value is dropped and the channel is given the bare
  // token. It has to come before the move, which leaves the token unusable here.
  TRY(bearer_value(token.reveal()));
  channel->set_token(std::move(token));
  return std::make_shared<GrpcControlPlaneClient>(std::move(channel), std::string());
}

// Takes the URL by value so that the coroutine frame owns it across the connection wait; a
// reference could dangle by the time it is moved into the client.
asio::awaitable<Result<std::shared_ptr<GrpcControlPlaneClient>>> GrpcControlPlaneClient::prewarm(std::string url) {
  auto prewarm_failed = [](Error e) { return fail(std::move(e).context("prewarm actor control-plane connection")); };
  auto endpoint = control_plane_endpoint(url);
  if (!endpoint) co_return prewarm_failed(std::move(endpoint.error()));
  auto channel = endpoint->channel();
  if (!channel) co_return prewarm_failed(std::move(channel.error()));
  if (auto connected = co_await (*channel)->connect_now(kConnectTimeout); !connected)
    co_return prewarm_failed(std::move(connected.error()));
  co_return std::make_shared<GrpcControlPlaneClient>(std::move(*channel), std::move(url));
}

Result<std::shared_ptr<GrpcControlPlaneClient>> GrpcControlPlaneClient::with_host_token(
    std::shared_ptr<GrpcControlPlaneClient> client, Secret token) {
  TRY(client->replace_token(std::move(token)));
  return client;
}

Result<std::shared_ptr<GrpcControlPlaneClient>> host_control_plane_client(
    std::shared_ptr<GrpcControlPlaneClient> prewarmed, std::string_view url, Secret token) {
  // The null test comes first because a host may start without a spare.
  if (prewarmed && prewarmed->prewarmed_url() == url)
    return GrpcControlPlaneClient::with_host_token(std::move(prewarmed), std::move(token));
  prewarmed.reset();
  auto endpoint = TRY(control_plane_endpoint(url));
  return GrpcControlPlaneClient::from_channel(TRY(endpoint.channel()), std::move(token));
}

Status GrpcControlPlaneClient::replace_token(Secret token) {
  // Checked before the exchange, so a refused token leaves the old one.
  TRY(bearer_value(token.reveal()));
  channel_->set_token(std::move(token));
  return {};
}

Result<std::uint64_t> GrpcControlPlaneClient::token_expiry() const { return jwt_expiry_ms(channel_->token().reveal()); }

asio::awaitable<Result<ControlPlaneCommandReply>> GrpcControlPlaneClient::command(ControlPlaneCommand command) {
  CO_TRY(auto text, protocol::encode_command(std::move(command)));
  // A local copy of the shared pointer keeps the channel alive while the call is suspended.
  // Nothing below touches the client object, so this coroutine can finish even if the client is
  // gone by then.
  auto channel = channel_;
  auto reply = co_await channel->execute(std::move(text));
  if (!reply) co_return fail(std::move(reply.error()).context("execute actor control-plane command"));
  auto decoded = protocol::decode_reply(*reply);
  if (!decoded) co_return fail(std::move(decoded.error()).context("decode actor control-plane reply"));
  co_return std::move(*decoded);
}

asio::awaitable<Result<sockets::SocketOperationReply>> GrpcControlPlaneClient::execute(
    actor::ActorKey actor, sockets::SocketOperation operation) {
  // Named, not a temporary inside co_await: g++ 12 destroys such temporaries twice.
  ControlPlaneCommand request{ControlPlaneCommand::SocketOperation{std::move(actor), std::move(operation)}};
  CO_TRY(auto reply, co_await command(std::move(request)));
  // get_if gives null when the reply holds another variant, so a mismatched answer becomes an
  // error here instead of an exception.
  auto* socket = std::get_if<ControlPlaneCommandReply::SocketOperation>(&reply.value);
  if (!socket) co_return fail("unexpected socket operation reply", ErrorKind::invalid_data);
  co_return std::move(socket->reply);
}

asio::awaitable<Result<ControlPlaneCommandReply::StorageAccess>> GrpcControlPlaneClient::storage_access() {
  ControlPlaneCommand request{ControlPlaneCommand::RefreshStorageAccess{}};
  CO_TRY(auto reply, co_await command(std::move(request)));
  auto* access = std::get_if<ControlPlaneCommandReply::StorageAccess>(&reply.value);
  if (!access) co_return fail("unexpected storage credentials response", ErrorKind::invalid_data);
  co_return std::move(*access);
}

asio::awaitable<Result<std::optional<bucket::StorageToken>>> GrpcControlPlaneClient::refresh_storage_access() {
  CO_TRY(auto access, co_await storage_access());
  // Runs after the wait and uses channel_, so the client must outlive this call, unlike in
  // command() alone. If the replacement is refused, the old host token stays and the storage token
  // from the same reply is dropped with it.
  CO_TRY_VOID(replace_token(std::move(access.replacement_token)));
  co_return std::move(access.token);
}

asio::awaitable<Status> GrpcControlPlaneClient::inventory_changed() {
  ControlPlaneCommand request{ControlPlaneCommand::InventoryChanged{}};
  CO_TRY(auto reply, co_await command(std::move(request)));
  if (!std::holds_alternative<ControlPlaneCommandReply::Unit>(reply.value))
    co_return fail("unexpected inventory notification response", ErrorKind::invalid_data);
  co_return Status{};
}

asio::awaitable<Status> GrpcControlPlaneClient::request_traces(std::vector<request_traces::RequestTrace> traces,
                                                               std::uint64_t dropped) {
  // Any reply will do.
  ControlPlaneCommand request{ControlPlaneCommand::RequestTraces{std::move(traces), dropped}};
  // The reply's variant is ignored, but command() still decodes it, so bytes that form no known
  // reply fail the call.
  CO_TRY_VOID(co_await command(std::move(request)));
  co_return Status{};
}

}  // namespace ostrel::control_plane::client
