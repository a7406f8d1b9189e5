/*
 * Collects a project's live socket connections from the gateways that own its rooms and merges
 * them into the stored actor inventory. GatewayInventoryReader runs the storage read and
 * SocketGateway::inventory side by side; the latter gets the owners from the directory and fetches
 * from them at once, out of its own registry or by a POST to the other gateway. The handler and
 * router are the receiving end of that POST and answer from the local registry alone, so a request
 * does not fan out again. Both ends check the gateway's authority before they give an answer.
 */
#include "control_plane/socket_gateway/socket_inventory.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <map>
#include <utility>

#include "async/time.hpp"
#include "async/timeout.hpp"
#include "core/component.hpp"
#include "core/log.hpp"
#include "http/client.hpp"
#include "http/message.hpp"
#include "json/http_body.hpp"
#include "json/record.hpp"
#include "payload/spool.hpp"

namespace ostrel::control_plane::socket_inventory {

namespace asio = boost::asio;
using host_leases::ActorSocketInventory;
using Inventories = std::vector<ActorSocketInventory>;

namespace {

constexpr std::string_view kInventoryLogTarget = "ostrel::control_plane::socket_inventory";
constexpr int kInventoryStatusForbidden = 403;

// Reading and writing share this one description, so the two ends of the exchange agree on the
// field names. It is built on first use, and unknown fields are skipped rather than refused.
const json::Record<InventoryRequest>& inventory_request_json() {
  static const auto record = json::Record<InventoryRequest>("InventoryRequest")
                                 .field("project", &InventoryRequest::project)
                                 .field("gateway_id", &InventoryRequest::gateway_id)
                                 .ignore_unknown();
  return record;
}

// The value the handler authenticates: absent or not visible ASCII (tab
// allowed) is the empty text.
std::string_view inventory_authorization_value(const http::Headers& headers) {
  auto value = headers.get("authorization");
  if (!value) return {};
  for (unsigned char c : *value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return {};
  return *value;
}

// The POST exchange with another gateway, bounded by the caller.
asio::awaitable<Result<Inventories>> ask_other_gateway(std::shared_ptr<http::HttpClient> client,
                                                       http::ClientRequest request, std::string url) {
  // Copied because the request is moved into send, while the error below still needs the origin.
  const http::Origin origin = request.origin;
  CO_TRY(auto reply, co_await client->send(std::move(request)));
  // A redirect counts as a failure here too. The status travels in the error because
  // SocketGateway::inventory tells a 401 or 403 from other failures by it.
  if (reply.status < 200 || reply.status > 299)
    co_return std::unexpected(http::status_error("POST", origin, kInventoryPath, reply.status));
  auto entries = host_leases::actor_socket_inventories_from_json(reply.body.view());
  if (!entries)
    co_return std::unexpected(std::move(entries.error()).context("POST " + url + " answered a body"));
  co_return std::move(*entries);
}

// Same text and kind as the error of ensure_authority, whose own builder is local to
// socket_gateway.cpp.
Error inventory_lease_expired() { return Error("socket gateway lease expired", ErrorKind::unavailable); }

// An error that carries no HTTP status of its own is answered as 400.
http::Response inventory_rejection(const Error& error) {
  return http::Response::text(error.http_status().value_or(400), error.to_string());
}

asio::awaitable<http::Response> answer_inventory_request(std::shared_ptr<GatewayKeeper> keeper,
                                                         std::shared_ptr<const admin::AdminService> admin,
                                                         http::Request request) {
  // Taken once, so that the authority check, the ID comparison and the registry read concern the
  // same gateway even if the keeper changes its current one while the body is being read.
  const std::shared_ptr<SocketGateway> gateway = keeper->current();
  const std::string type(request.headers.get("content-type").value_or(""));
  if (!json::is_json_content_type(type)) co_return inventory_rejection(json::content_type_error());
  // The caller is authenticated before any byte of its body is read.
  if (Status ok = admin->authenticate(inventory_authorization_value(request.headers)); !ok)
    co_return http::Response::text(kInventoryStatusForbidden, ok.error().to_string());
  Result<std::string> text = co_await request.read_body();
  if (!text) co_return inventory_rejection(text.error());
  auto body = json::read_json_body<InventoryRequest>(type, *text, inventory_request_json());
  if (!body) co_return inventory_rejection(body.error());
  if (Status ok = validate_component("project ID", body->project, 64); !ok)
    co_return http::Response::text(400, ok.error().to_string());
  // Checked after the body has arrived, since the lease can lapse during that wait. With 503 the
  // asking gateway marks its result incomplete, whereas a 401 or 403 would fail its whole call.
  if (Status ok = gateway->ensure_authority(); !ok)
    co_return http::Response::text(503, ok.error().to_string());
  // A successor gateway can answer on the same route under a new ID, with a registry that is not
  // the one the directory named. Refusing keeps its list from being taken for the complete answer
  // of the former owner.
  if (body->gateway_id != gateway->owner().id)
    co_return http::Response::text(503, "gateway ownership changed");
  co_return http::Response::json(200, host_leases::to_json(gateway->registry().inventory(body->project)));
}

// Stops a two-way gathering at the first failure, exception or error value.
struct InventoryStopAtFailure {
  // Called with the outcome of the operation that has just finished: terminal asks the other one
  // to stop, none lets it run on.
  template <class T>
  asio::cancellation_type_t operator()(const std::exception_ptr& thrown, const Result<T>& result) const {
    return thrown || !result ? asio::cancellation_type::terminal : asio::cancellation_type::none;
  }
};

}  // namespace

bool read_json(json::Decoder& d, InventoryRequest& out) { return inventory_request_json().read(d, out); }
void write_json(json::Writer& w, const InventoryRequest& request) {
  inventory_request_json().write(w, request);
}

std::string inventory_url(std::string_view route) {
  while (!route.empty() && route.back() == '/') route.remove_suffix(1);
  return std::string(route) + std::string(kInventoryPath);
}

// The gateway is used by reference across suspensions, so the caller must keep it alive until the
// fetch has ended. The owner and the texts are taken by value and need no such care.
asio::awaitable<Result<Inventories>> fetch_gateway_inventory(const SocketGateway& gateway, GatewayOwner owner,
                                                             std::string project, std::string authorization) {
  if (owner.id == gateway.owner().id) co_return gateway.registry().inventory(project);
  std::string url = inventory_url(owner.route);
  // Cutting the path off again yields the route without its trailing slashes. The view points into
  // `url`, which therefore must not change while it is in use.
  std::string_view origin_text = std::string_view(url).substr(0, url.size() - kInventoryPath.size());
  auto origin = http::Origin::parse(origin_text);
  if (!origin) co_return std::unexpected(std::move(origin.error()).context("POST " + url));

  http::ClientRequest request;
  request.method = "POST";
  request.origin = std::move(*origin);
  request.target = std::string(kInventoryPath);
  request.headers.emplace_back("content-type", "application/json");
  request.secret_headers.emplace_back("authorization", Secret(std::move(authorization)));
  request.body = payload::Bytes::copy_of(
      json::to_json(InventoryRequest{.project = std::move(project), .gateway_id = std::move(owner.id)}));

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Computed before the bounded exchange starts, so an exchange cut off by the same bound ends at
  // or after this instant. An error with an upstream status keeps its meaning even when late,
  // because the other gateway did answer.
  const auto deadline = async::now(executor) + gateway.timing().inventory_timeout;
  auto answer = co_await async::with_timeout(gateway.timing().inventory_timeout,
                                             ask_other_gateway(gateway.client(), std::move(request), url));
  // The client reports the cut-off exchange as whatever step it was in;
  // past the bound, that is the time-out.
  if (!answer && !answer.error().upstream_status() && async::now(executor) >= deadline)
    co_return std::unexpected(Error("timed out", ErrorKind::timed_out).context("POST " + url));
  co_return answer;
}

// The lambda is not a coroutine itself: it copies both pointers into the parameters of
// answer_inventory_request, so a request in progress does not depend on the captures of the
// handler.
http::Handler inventory_handler(std::shared_ptr<GatewayKeeper> gateway,
                                std::shared_ptr<const admin::AdminService> admin) {
  return [gateway = std::move(gateway), admin = std::move(admin)](http::Request request) {
    return answer_inventory_request(gateway, admin, std::move(request));
  };
}

// The deferred body is what lets the handler authenticate before reading; without it the body
// would be taken in before the handler runs.
http::Router router(std::shared_ptr<GatewayKeeper> gateway,
                    std::shared_ptr<const admin::AdminService> admin) {
  http::Router routes;
  // A fresh router has no route to clash with.
  (void)routes.add("POST", kInventoryPath, inventory_handler(std::move(gateway), std::move(admin)),
                   http::RouteOptions{.body_limit = http::default_body_limit, .defer_body = true});
  return routes;
}

}  // namespace ostrel::control_plane::socket_inventory

namespace ostrel::control_plane::socket_gateway {

boost::asio::awaitable<Result<GatewayInventory>> SocketGateway::inventory(std::string project_id,
                                                                          std::string authorization) {
  if (Status ok = ensure_authority(); !ok)
    co_return std::unexpected(socket_inventory::inventory_lease_expired());
  CO_TRY(auto owners, co_await directory_->owners(project_id));

  GatewayInventory gathered;
  // With no owners there is nothing to launch, and the result is an empty list marked complete.
  if (!owners.empty()) {
    const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
    using Fetch = decltype(boost::asio::co_spawn(
        executor, std::declval<boost::asio::awaitable<Result<socket_inventory::Inventories>>>(),
        boost::asio::deferred));
    std::vector<Fetch> fetches;
    fetches.reserve(owners.size());
    for (const auto& owner : owners)
      fetches.push_back(boost::asio::co_spawn(
          executor, socket_inventory::fetch_gateway_inventory(*this, owner, project_id, authorization),
          boost::asio::deferred));
    // Waiting for all of them means that one unreachable gateway does not cut off the others. It
    // also leaves no fetch running on *this once the call returns. The deferred spawns start here,
    // not in the loop above.
    auto [order, thrown, answers] =
        co_await boost::asio::experimental::make_parallel_group(std::move(fetches))
            .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
    // answers[i] belongs to owners[i] whatever the order of completion, which is why `order` is
    // not used.
    for (std::size_t i = 0; i < owners.size(); ++i) {
      if (thrown[i]) std::rethrow_exception(thrown[i]);
      auto& answer = answers[i];
      if (answer) {
        for (auto& entry : *answer) gathered.actors.push_back(std::move(entry));
        continue;
      }
      const auto status = answer.error().upstream_status();
      // Fails the call even when earlier owners have answered: if the first gives three actors,
      // the second 503 and the third 401, the second clears `complete` and the third then discards
      // the lot.
      if (status == 401 || status == 403) co_return std::unexpected(std::move(answer.error()));
      log::warn(socket_inventory::kInventoryLogTarget, "socket inventory gateway unavailable",
                {{"error", answer.error().to_string()}});
      gathered.complete = false;
    }
  }

  // The directory call and the fetches take time, and once the fence has passed another gateway
  // may own these rooms, so the part read from this registry can no longer be vouched for.
  if (Status ok = ensure_authority(); !ok)
    co_return std::unexpected(socket_inventory::inventory_lease_expired());
  co_return gathered;
}

}  // namespace ostrel::control_plane::socket_gateway

namespace ostrel::control_plane::socket_inventory {

// The header value is composed once and reused for later requests; without a secret it is a
// default Secret with no "Bearer " prefix.
GatewayInventoryReader::GatewayInventoryReader(
    std::shared_ptr<placement::ActorInventoryReader> storage_reader, std::shared_ptr<GatewayKeeper> gateway,
    std::optional<Secret> secret)
    : authorization_(secret ? Secret("Bearer " + secret->reveal()) : Secret()),
      storage_reader_(std::move(storage_reader)),
      gateway_(std::move(gateway)) {}

asio::awaitable<Result<placement::ActorInventory>> GatewayInventoryReader::actor_inventory(
    std::string project_id) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Held in a local for the whole gathering, because the inventory coroutine works on this object
  // and the keeper may switch to another gateway meanwhile.
  const std::shared_ptr<SocketGateway> gateway = gateway_->current();
  // Unlike the fetches within one gateway's inventory, either failure here makes the other read
  // pointless. The wait still ends only when both have finished, so neither is left running.
  auto [order, storage_thrown, storage, sockets_thrown, sockets] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, storage_reader_->actor_inventory(project_id), asio::deferred),
          asio::co_spawn(executor, gateway->inventory(project_id, authorization_.reveal()), asio::deferred))
          .async_wait(InventoryStopAtFailure{}, asio::use_awaitable);
  // The first to fail decides; the other may have ended only because it was
  // abandoned.
  for (std::size_t which : order) {
    // Index 0 is the storage read and 1 the socket read, listed as they finished. If the sockets
    // fail first with a 401, `order` is {1, 0} and that error is returned, not the cancellation
    // the storage read may report.
    if (which == 0) {
      if (storage_thrown) std::rethrow_exception(storage_thrown);
      if (!storage) co_return std::unexpected(std::move(storage.error()));
    } else {
      if (sockets_thrown) std::rethrow_exception(sockets_thrown);
      if (!sockets) co_return std::unexpected(std::move(sockets.error()));
    }
  }
  // The loop has visited both indexes, so both results are known to hold values here.
  co_return merge_socket_inventory(std::move(*storage), *sockets);
}

// Joins the two lists by actor name and ID. The classes come out sorted by name, because they pass
// through an ordered map, and a name that storage lists twice keeps its last summary.
placement::ActorInventory merge_socket_inventory(placement::ActorInventory storage,
                                                 const GatewayInventory& sockets) {
  std::map<std::string, placement::ActorClass, std::less<>> classes;
  for (auto& summary : storage.actors) {
    // Copied out first, since the summary that holds the name is moved in the next statement.
    std::string name = summary.actor_name;
    classes.insert_or_assign(std::move(name), std::move(summary));
  }
  // Maps name and ID to an index into `instances`, not to a pointer, because the push_back below
  // may move the elements. If an ID occurs twice in a class, the first index stays.
  std::map<std::pair<std::string, std::string>, std::size_t> positions;
  for (const auto& [name, summary] : classes)
    for (std::size_t i = 0; i < summary.instances.size(); ++i)
      positions.emplace(std::pair{name, summary.instances[i].actor_id}, i);

  for (const auto& entry : sockets.actors) {
    const std::string& name = entry.actor.actor_name;
    const std::string& id = entry.actor.actor_id;
    auto summary = classes.find(name);
    if (summary == classes.end())
      summary = classes.emplace(name, placement::ActorClass{.actor_name = name}).first;
    // The current size is the index the new instance will get: with two stored instances, an
    // unknown ID is given position 2 and the push_back below fills it. A known ID keeps its stored
    // position.
    auto [position, added] = positions.try_emplace(std::pair{name, id}, summary->second.instances.size());
    if (added) {
      // An actor that has a socket entry but no stored instance is listed as dormant, and the
      // count is raised with it so that the two agree.
      summary->second.instances.push_back(
          placement::ActorInstance{.actor_id = id, .status = placement::ActorStatus::dormant});
      ++summary->second.dormant;
    }
    auto& connections = summary->second.instances[position->second].connections;
    // The gateway's list replaces what storage held for this actor, and a second entry for the
    // same actor replaces the first. Actors without a socket entry keep their stored connections.
    connections.clear();
    for (const auto& connection : entry.connections)
      connections.push_back(
          placement::InventoryConnection{.id = connection.id, .metadata = connection.metadata});
  }

  placement::ActorInventory merged;
  merged.actors.reserve(classes.size());
  for (auto& [name, summary] : classes) merged.actors.push_back(std::move(summary));
  // The flag of `storage` is still readable, since only the elements of its actor list were moved
  // from. One unavailable gateway is enough to make the merged result incomplete.
  merged.connections_complete = storage.connections_complete && sockets.complete;
  return merged;
}

}  // namespace ostrel::control_plane::socket_inventory
