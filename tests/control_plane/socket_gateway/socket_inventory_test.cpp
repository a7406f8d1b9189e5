// The socket inventory across gateways on loopback, on manual time: the
// fan-out with its completeness flag, the gateway-to-gateway request and its
// route's status table, and the inventory reader's merge.
#include "control_plane/socket_gateway/socket_inventory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "async/task.hpp"
#include "async/test_util.hpp"
#include "host_leases/socket_inventory.hpp"
#include "http/server.hpp"
#include "json/text.hpp"
#include "json/writer.hpp"
#include "postgres/database.hpp"
#include "postgres/test_db.hpp"
#include "support/gate.hpp"
#include "support/log_capture.hpp"
#include "support/postgres_cluster.hpp"
#include "support/test_admin.hpp"

namespace ostrel::control_plane::socket_inventory {
namespace {
namespace socket_inventory_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using actor::ActorKey;
using async::ManualTime;
using host_leases::ActorSocketInventory;
using placement::ActorClass;
using placement::ActorInstance;
using placement::ActorInventory;
using placement::ActorStatus;
using placement::InventoryConnection;
using socket_directory::MemorySocketDirectory;
using socket_directory::PostgresSocketDirectory;
using socket_directory::SocketDirectory;

// The bare secret. Tests that call a gateway or its route directly put "Bearer " in front of it,
// while GatewayInventoryReader is given the bare value and makes the credential itself.
constexpr const char* kSecret = "inventory-secret";

// An admin service that checks credentials against `key`; with nullopt no secret is configured.
// Giving two nodes different keys is how a test makes one gateway refuse the other.
std::shared_ptr<const admin::AdminService> inventory_admin(std::optional<Secret> key) {
  return testing::make_test_admin(std::move(key));
}

// One gateway serving its inventory route on a loopback listener.
struct Node {
  // Handed to the keeper at start, and copies share one state, so it still works after the Node is
  // returned from start_node. Cancelling it takes away the gateway's authority: from then on its
  // inventory and its route answer "socket gateway lease expired", although the server still
  // accepts requests.
  async::CancellationToken run;
  std::shared_ptr<GatewayKeeper> keeper;
  std::shared_ptr<SocketGateway> gateway;  // the keeper's first
  std::shared_ptr<http::Server> server;
  // Empty until start_node has spawned the server. stop() dereferences it without a check, so it
  // may be called only on a node that start_node filled.
  std::optional<async::TaskHandle<Status>> serving;
  // Holds the receiving ends of the outbound queues for as long as the node lives, next to the
  // senders given to the registry. The tests never read from them.
  std::vector<sockets::OutboundReceiver> receivers;

  // The id the gateway registered with in the directory. A request to its route must name this id,
  // and the PostgreSQL test uses it to find the lease row.
  const std::string& id() const { return gateway->owner().id; }

  // Opens an accepted connection in the actor's room, which must be here.
  // (No braced lists at the call sites: g++ 12 cannot keep their arrays
  // across a co_await.)
  asio::awaitable<void> connect(ActorKey actor, std::string id, std::string metadata_json,
                                std::string tag = "") {
    // The metadata is JSON text, so a string value carries its own quotes: R"("three")" becomes
    // the string three, while "4" becomes a number.
    actor::ActorSocketConnection connection{std::move(id), json::parse_value(metadata_json), {}};
    if (!tag.empty()) connection.tags.push_back(std::move(tag));
    // connect is a plain function that builds the connection and then hands back the coroutine of
    // open_connection. The coroutine keeps a pointer to this node, so the node must stay in place
    // until the await is done.
    return open_connection(this, std::move(actor), std::move(connection));
  }
  // Takes its arguments by value so that they live in the coroutine frame across the await on the
  // directory. The steps are: claim the room, register the connection, then accept it.
  static asio::awaitable<void> open_connection(Node* node, ActorKey actor,
                                               actor::ActorSocketConnection connection) {
    // Asking for the owner of an unowned room claims it for this gateway. Without a claim in the
    // directory other gateways would not know to ask this one, so the fan-out tests would find
    // nothing here.
    auto owner = co_await node->gateway->room_owner(actor);
    EXPECT_TRUE(owner && owner->id == node->id()) << "the room is claimed here";
    auto [tx, rx] = sockets::outbound_queue();
    // Copied first, because the next statement moves the connection away and accept still needs
    // its id.
    const std::string id = connection.id;
    EXPECT_TRUE(node->gateway->registry().register_(actor, std::move(connection), std::move(tx)));
    node->gateway->registry().accept(actor, id);
    node->receivers.push_back(std::move(rx));
  }

  // Ends the gateway's authority, closes the listener, then waits for the serving task so that
  // nothing of the node still runs when the test's locals are destroyed. It is also called on
  // nodes whose token was cancelled earlier, where the second cancel changes nothing.
  asio::awaitable<void> stop() {
    run.cancel();
    server->stop();
    co_await serving->join();
  }
};

// Serves `routes` on a fresh loopback listener; `route` is its origin.
struct Listening {
  // The server and its task have to be kept together: the task runs a member function of the
  // server, and whoever stops the server then joins the task.
  std::string route;
  std::shared_ptr<http::Server> server;
  std::optional<async::TaskHandle<Status>> serving;
};
Listening serve_on_loopback(asio::any_io_executor executor, http::TcpListener listener, http::Router routes) {
  Listening out;
  // The port is read here because the listener is moved into serve() below. It was bound to port
  // 0, so the system chose a free port and this is the first place the number can be learned.
  out.route = "http://127.0.0.1:" + std::to_string(listener.port());
  out.server = std::make_shared<http::Server>(executor, std::move(routes));
  out.serving = async::spawn(executor, out.server->serve(std::move(listener)));
  return out;
}

// Brings a node up in a fixed order: bind, so that the port is known; start the keeper, which
// registers the route made from that port; then serve, because the router needs the keeper.
// `route_suffix` changes only the route written to the directory, not the address listened on.
asio::awaitable<Node> start_node(std::shared_ptr<SocketDirectory> directory,
                                 std::shared_ptr<const admin::AdminService> admin,
                                 std::string route_suffix = "") {
  const auto executor = co_await asio::this_coro::executor;
  auto listener = http::TcpListener::bind("127.0.0.1:0");
  EXPECT_TRUE(listener);
  Node node;
  const std::string route = "http://127.0.0.1:" + std::to_string(listener->port()) + route_suffix;
  auto keeper = co_await GatewayKeeper::start(route, directory, node.run, 64, true);
  EXPECT_TRUE(keeper) << keeper.error().to_string();
  node.keeper = *keeper;
  node.gateway = node.keeper->current();
  // The router gets the keeper and not the gateway, so the route is tied to whichever gateway the
  // keeper holds as current.
  auto listening = serve_on_loopback(executor, std::move(*listener), router(node.keeper, std::move(admin)));
  node.server = listening.server;
  node.serving = listening.serving;
  co_return node;
}

// An owner registered in the directory whose route answers with `handler`
// and which owns the room of `actor`.
struct FakeOwner {
  GatewayOwner owner;
  Listening listening;
};
// The directory is taken by reference and must outlive the await. The owner's id is fixed, so a
// directory can hold one fake owner at a time; the tests that need several make a new directory
// for each.
asio::awaitable<FakeOwner> fake_owner(MemorySocketDirectory& directory, ActorKey actor,
                                      http::Handler handler) {
  const auto executor = co_await asio::this_coro::executor;
  auto listener = http::TcpListener::bind("127.0.0.1:0");
  EXPECT_TRUE(listener);
  http::Router routes;
  EXPECT_TRUE(routes.add("POST", kInventoryPath, std::move(handler)));
  FakeOwner out;
  out.listening = serve_on_loopback(executor, std::move(*listener), std::move(routes));
  out.owner = GatewayOwner{"ffffffff-fake-owner", out.listening.route};
  EXPECT_TRUE(co_await directory.register_(out.owner, true));
  // The claim must return the fake owner itself. Had a real node claimed this room earlier,
  // another owner would come back and the check would fail, rather than the test going on without
  // a remote owner to ask.
  auto claimed = co_await directory.claim(actor, out.owner);
  EXPECT_TRUE(claimed && *claimed == out.owner);
  co_return out;
}

// The counterpart of Node::stop for a fake owner, which has no token to cancel. Where its handler
// waits at a gate, the tests open the gate first, so that no request is still held when the task
// is joined.
asio::awaitable<void> stop_listening(Listening& listening) {
  listening.server->stop();
  co_await listening.serving->join();
}

asio::awaitable<http::Response> answer_with(int status, std::string body) {
  co_return http::Response::json(status, std::move(body));
}
http::Handler answering(int status, std::string body) {
  // The lambda is not a coroutine itself: it passes copies to answer_with, whose frame then owns
  // them. A coroutine lambda would reach its captures through the closure, which may be gone by
  // the time it resumes.
  return [status, body](http::Request) { return answer_with(status, body); };
}

// The gate is borrowed, so the test must keep it alive until the server has been joined. The body
// is a valid empty list, which means that only the delay can make the asking side give up.
asio::awaitable<http::Response> answer_after(testing::Gate* gate) {
  co_await gate->wait();
  co_return http::Response::json(200, "[]");
}
http::Handler held_at(testing::Gate* gate) {
  return [gate](http::Request) { return answer_after(gate); };
}

// (Keys are made by functions: g++ 12 frees a braced temporary's strings
// wrongly when it is an argument of a co_await expression.)
ActorKey key_in(std::string project, std::string name, std::string id) {
  return ActorKey{std::move(project), std::move(name), std::move(id)};
}
// Project "p" is the one nearly every test asks for; key_in is for rooms that have to be left out.
ActorKey key(std::string name, std::string id) { return key_in("p", std::move(name), std::move(id)); }

// Flattens an inventory into lines such as "chat/r1: c1 c2". The lines are sorted, so the order in
// which gateways answer does not matter, but the connections within a line are not, so tests do
// check their order.
std::vector<std::string> listed_actors(const GatewayInventory& inventory) {
  std::vector<std::string> out;
  for (const auto& entry : inventory.actors) {
    std::string line = entry.actor.actor_name + "/" + entry.actor.actor_id + ":";
    for (const auto& connection : entry.connections) line += " " + connection.id;
    out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Takes any result type. A success gives "ok", so comparing the text with an expected error fails
// readably instead of reading an error that is not there. For a joined task the outer result is
// the join's and the inner one the inventory's.
std::string error_text(const auto& result) { return result ? "ok" : result.error().to_string(); }

// ---- Fan-out --------------------------------------------------------------------

asio::awaitable<void> gathers_every_owner(ManualTime*) {
  auto directory = std::make_shared<MemorySocketDirectory>();
  auto admin = inventory_admin(Secret(kSecret));
  Node a = co_await start_node(directory, admin);
  // Written with a trailing "/", which the request address drops.
  Node b = co_await start_node(directory, admin, "/");
  // c2 is opened before c1, yet the listing below expects "c1 c2": a gateway orders the
  // connections of a room by id, not by age.
  co_await a.connect(key("chat", "r1"), "c2", R"({"n":2})", "t");
  co_await a.connect(key("chat", "r1"), "c1", "null");
  co_await b.connect(key("chat", "r2"), "c3", R"("three")");
  co_await b.connect(key("board", "x"), "c4", "4");
  // A room of another project on the same gateway. c5 must not show up in the listing for "p".
  co_await b.connect(key_in("other", "chat", "r9"), "c5", "5");

  // The authorization is a whole header value. It is passed on to the other gateways, whose routes
  // check it against their own secret.
  auto gathered = co_await a.gateway->inventory("p", "Bearer " + std::string(kSecret));
  EXPECT_TRUE(gathered) << error_text(gathered);
  if (gathered) {
    EXPECT_TRUE(gathered->complete);
    EXPECT_EQ(listed_actors(*gathered),
              (std::vector<std::string>{"board/x: c4", "chat/r1: c1 c2", "chat/r2: c3"}));
    for (const auto& entry : gathered->actors)
      if (entry.actor.actor_id == "r1") {
        // Index 1 is c2 after ordering by id, the only connection opened with a tag.
        EXPECT_EQ(entry.connections[1].tags, std::vector<std::string>{"t"});
      }
  }
  // Both counts are taken before b gathers, since its own call below opens a connection to a.
  EXPECT_EQ(a.gateway->client()->connections_opened(), 1u) << "only the other gateway is asked over HTTP";
  EXPECT_EQ(b.gateway->client()->connections_opened(), 0u);

  // The other way round, b answers its own part locally and asks a.
  auto from_b = co_await b.gateway->inventory("p", "Bearer " + std::string(kSecret));
  EXPECT_TRUE(from_b && from_b->complete && listed_actors(*from_b) == listed_actors(*gathered));

  co_await a.stop();
  co_await b.stop();
}

TEST(SocketInventoryFanOut, GathersEveryOwnerAndAnswersItsOwnPartLocally) {
  async::test::run_on_manual_time(gathers_every_owner);
}

asio::awaitable<void> project_without_rooms(ManualTime*) {
  auto directory = std::make_shared<MemorySocketDirectory>();
  auto admin = inventory_admin(Secret(kSecret));
  Node a = co_await start_node(directory, admin);
  Node b = co_await start_node(directory, admin);
  // b does own a room, but in another project, so this shows that the owners to ask are picked by
  // project and not taken from the whole directory.
  co_await b.connect(key_in("other", "chat", "r1"), "c1", "1");
  auto gathered = co_await a.gateway->inventory("p", "");
  EXPECT_TRUE(gathered && gathered->complete && gathered->actors.empty()) << error_text(gathered);
  EXPECT_EQ(a.gateway->client()->connections_opened(), 0u) << "no request without rooms";
  co_await a.stop();
  co_await b.stop();
}

TEST(SocketInventoryFanOut, AProjectWithoutRoomsSendsNoRequest) {
  async::test::run_on_manual_time(project_without_rooms);
}

asio::awaitable<void> empty_authorization_without_secret(ManualTime*) {
  auto directory = std::make_shared<MemorySocketDirectory>();
  auto admin = inventory_admin(std::nullopt);
  Node a = co_await start_node(directory, admin);
  Node b = co_await start_node(directory, admin);
  // The room is on b, so its entry can reach a only through the route, and b has to accept the
  // request for the result to be complete.
  co_await b.connect(key("chat", "r2"), "c3", "3");
  auto gathered = co_await a.gateway->inventory("p", "");
  EXPECT_TRUE(gathered && gathered->complete) << error_text(gathered);
  if (gathered) {
    EXPECT_EQ(listed_actors(*gathered), std::vector<std::string>{"chat/r2: c3"});
  }
  co_await a.stop();
  co_await b.stop();
}

TEST(SocketInventoryFanOut, AnEmptyAuthorizationIsAcceptedWithoutASecret) {
  async::test::run_on_manual_time(empty_authorization_without_secret);
}

// a and b hold different secrets, so the header that a passes on is refused by b. A 403 is treated
// unlike the other bad answers: it fails the call, and a's own entries are not returned either.
asio::awaitable<void> forbidden_fails_everything(ManualTime*) {
  auto directory = std::make_shared<MemorySocketDirectory>();
  Node a = co_await start_node(directory, inventory_admin(Secret(kSecret)));
  Node b = co_await start_node(directory, inventory_admin(Secret("another-secret")));
  co_await a.connect(key("chat", "r1"), "c1", "1");
  co_await b.connect(key("chat", "r2"), "c2", "2");
  // Created after the nodes have started, so it sees just the messages of the gathering.
  testing::LogCapture logs;
  auto gathered = co_await a.gateway->inventory("p", "Bearer " + std::string(kSecret));
  EXPECT_FALSE(gathered);
  if (!gathered) {
    // The status travels with the error, so a caller can tell a refused credential from other
    // failures without parsing the text.
    EXPECT_EQ(gathered.error().upstream_status(), 403);
    EXPECT_EQ(gathered.error().to_string(),
              "POST " + b.gateway->owner().route + "/internal/socket-inventory answered HTTP 403");
  }
  EXPECT_TRUE(logs.messages("socket inventory gateway unavailable").empty());
  co_await a.stop();
  co_await b.stop();
}

TEST(SocketInventoryFanOut, AForbiddenAnswerFailsTheWholeInventory) {
  async::test::run_on_manual_time(forbidden_fails_everything);
}

// A gateway that cannot answer costs its entries only: one WARN each, and the
// flag is cleared.
asio::awaitable<void> unavailable_gateways(ManualTime*) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    const char* error;  // the end of the WARN's error
  };
  const Case cases[] = {
      {"503", 503, "socket gateway lease expired", "/internal/socket-inventory answered HTTP 503"},
      {"a body that is no list", 200, R"({"not":"a list"})", ""},
      {"404", 404, "", "/internal/socket-inventory answered HTTP 404"},
  };
  for (const Case& c : cases) {
    // Each case gets a new directory: the fake owner's id and its claim on chat/r2 would otherwise
    // carry over from the case before.
    auto directory = std::make_shared<MemorySocketDirectory>();
    Node a = co_await start_node(directory, inventory_admin(Secret(kSecret)));
    co_await a.connect(key("chat", "r1"), "c1", "1");
    FakeOwner other = co_await fake_owner(*directory, key("chat", "r2"), answering(c.status, c.body));
    testing::LogCapture logs;
    // This credential does not match a's secret, yet a's own room is still listed below: the local
    // part is read directly and does not pass through the route's check. The fake owner checks no
    // credential at all.
    auto gathered = co_await a.gateway->inventory("p", "Bearer x");
    EXPECT_TRUE(gathered) << c.name << ": " << error_text(gathered);
    if (gathered) {
      EXPECT_FALSE(gathered->complete) << c.name;
      EXPECT_EQ(listed_actors(*gathered), std::vector<std::string>{"chat/r1: c1"}) << c.name;
    }
    const auto warnings = logs.messages("socket inventory gateway unavailable");
    EXPECT_EQ(warnings.size(), 1u) << c.name;
    for (const auto& warning : warnings) {
      EXPECT_EQ(warning["level"], "WARN");
      // Read with a default, so a message without the field fails the checks below instead of
      // throwing.
      const std::string error = warning.value("error", "");
      EXPECT_NE(error.find("POST " + other.owner.route + "/internal/socket-inventory"), std::string::npos)
          << c.name << ": " << error;
      EXPECT_TRUE(error.ends_with(c.error)) << c.name << ": " << error;
    }
    co_await stop_listening(other.listening);
    co_await a.stop();
  }
}

TEST(SocketInventoryFanOut, AnUnavailableGatewayClearsTheFlag) {
  async::test::run_on_manual_time(unavailable_gateways);
}

asio::awaitable<void> silent_gateway(ManualTime* time) {
  auto directory = std::make_shared<MemorySocketDirectory>();
  Node a = co_await start_node(directory, inventory_admin(Secret(kSecret)));
  co_await a.connect(key("chat", "r1"), "c1", "1");
  testing::Gate never;
  FakeOwner other = co_await fake_owner(*directory, key("chat", "r2"), held_at(&never));
  testing::LogCapture logs;
  // Spawned rather than awaited, because the test has to move the clock while the request is still
  // out.
  auto task = async::spawn(co_await asio::this_coro::executor, a.gateway->inventory("p", "Bearer x"));
  // The two steps bracket the limit: at 4999 ms the call must still be waiting, and one more
  // millisecond brings it to 5000 ms and ends it.
  co_await time->advance(4999ms);
  EXPECT_FALSE(task.is_finished()) << "the bound is 5 s";
  co_await time->advance(1ms);
  auto gathered = co_await task.join();
  // Two layers are checked: the task was joined without failing, and the inventory inside it is a
  // success, because a timeout costs only the silent gateway's entries.
  EXPECT_TRUE(gathered && *gathered) << error_text(gathered);
  if (gathered && *gathered) {
    EXPECT_FALSE((*gathered)->complete);
    EXPECT_EQ(listed_actors(**gathered), std::vector<std::string>{"chat/r1: c1"});
  }
  const auto warnings = logs.messages("socket inventory gateway unavailable");
  EXPECT_EQ(warnings.size(), 1u);
  for (const auto& warning : warnings)
    EXPECT_EQ(warning.value("error", ""),
              "POST " + other.owner.route + "/internal/socket-inventory: timed out");
  // Lets the handler that is still waiting finish before its server is stopped and joined,
  // although the asking side gave up on it long ago.
  never.open();
  co_await stop_listening(other.listening);
  co_await a.stop();
}

TEST(SocketInventoryFanOut, AGatewaySilentFor5SecondsClearsTheFlag) {
  async::test::run_on_manual_time(silent_gateway);
}

asio::awaitable<void> lapse_during_fan_out(ManualTime*) {
  auto directory = std::make_shared<MemorySocketDirectory>();
  Node a = co_await start_node(directory, inventory_admin(Secret(kSecret)));
  co_await a.connect(key("chat", "r1"), "c1", "1");
  testing::Gate held;
  FakeOwner other = co_await fake_owner(*directory, key("chat", "r2"), held_at(&held));
  auto task = async::spawn(co_await asio::this_coro::executor, a.gateway->inventory("p", "Bearer x"));
  // Lets the request get on its way before the authority is lost. Cancelling at once would test
  // the check made before the fan-out, which is the second half of this test.
  co_await async::test::settle();
  a.run.cancel();  // the gateway loses its authority while the request is out
  held.open();
  auto gathered = co_await task.join();
  EXPECT_TRUE(gathered);
  if (gathered) {
    // The held owner does answer with a valid list, so the failure comes from a second look at the
    // lease after the answers are in, not from a bad answer.
    EXPECT_EQ(error_text(*gathered), "socket gateway lease expired") << "the answers are discarded";
  }

  // Lost before: nothing is asked.
  auto again = co_await a.gateway->inventory("p", "Bearer x");
  EXPECT_EQ(error_text(again), "socket gateway lease expired");
  co_await stop_listening(other.listening);
  co_await a.stop();
}

TEST(SocketInventoryFanOut, ALeaseLapseDuringTheFanOutDiscardsEverything) {
  async::test::run_on_manual_time(lapse_during_fan_out);
}

// Pins the wire format between gateways. Any number of trailing slashes is dropped from the route,
// the members keep a fixed order, and the actor list is written in the order given: b/1 stays
// ahead of a/2. Null metadata and empty lists are written out, not left out.
TEST(SocketInventoryRequest, AddressAndBody) {
  for (const char* route : {"http://127.0.0.1:7100", "http://127.0.0.1:7100/", "http://127.0.0.1:7100//"})
    EXPECT_EQ(inventory_url(route), "http://127.0.0.1:7100/internal/socket-inventory") << route;
  EXPECT_EQ(json::to_json(InventoryRequest{"p", "g"}), R"({"project":"p","gateway_id":"g"})");
  const std::vector<ActorSocketInventory> two{{key("b", "1"), {{"c", nullptr, {"t"}}}}, {key("a", "2"), {}}};
  EXPECT_EQ(host_leases::to_json(two),
            R"([{"actor":{"project_id":"p","actor_name":"b","actor_id":"1"},)"
            R"("connections":[{"id":"c","metadata":null,"tags":["t"]}]},)"
            R"({"actor":{"project_id":"p","actor_name":"a","actor_id":"2"},"connections":[]}])");
}

// ---- The route ------------------------------------------------------------------

struct Reply {
  // Zero is no HTTP status, so a request that failed in transport also fails the status check of
  // its case.
  int status = 0;
  std::string content_type;
  std::string body;
};

// Sends one request to the inventory route as another gateway would, but with each part open to
// tampering. A nullopt for either header leaves it out entirely, which is a different case from
// sending a wrong value.
asio::awaitable<Reply> post_inventory(const http::HttpClient& client, const std::string& route,
                                      std::string body, std::optional<std::string> content_type,
                                      std::optional<std::string> authorization) {
  http::ClientRequest request;
  request.method = "POST";
  request.origin = http::Origin::parse(route).value();
  request.target = std::string(kInventoryPath);
  if (content_type) request.headers.emplace_back("content-type", *content_type);
  if (authorization) request.secret_headers.emplace_back("authorization", Secret(*authorization));
  request.body = payload::Bytes::copy_of(body);
  auto reply = co_await client.send(std::move(request));
  EXPECT_TRUE(reply) << error_text(reply);
  if (!reply) co_return Reply{};
  co_return Reply{reply->status, reply->header("content-type").value_or(""), std::string(reply->body.view())};
}

asio::awaitable<void> route_status_table(ManualTime*) {
  auto directory = std::make_shared<MemorySocketDirectory>();
  Node a = co_await start_node(directory, inventory_admin(Secret(kSecret)));
  co_await a.connect(key("chat", "r1"), "c1", R"({"k":"v"})", "t");
  auto client = http::HttpClient::create().value();
  const std::string bearer = "Bearer " + std::string(kSecret);
  const std::string json_type = "application/json";
  // The route answers only when gateway_id is its own id, so the body has to be built from the
  // running node.
  const std::string good = R"({"project":"p","gateway_id":")" + a.id() + R"("})";
  const std::string answer = R"([{"actor":{"project_id":"p","actor_name":"chat","actor_id":"r1"},)"
                             R"("connections":[{"id":"c1","metadata":{"k":"v"},"tags":["t"]}]}])";
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> content_type;
    std::optional<std::string> authorization;
    int status;
    std::string reply;  // the whole body, or its start when it ends with "…"
  };
  // Rows with two faults fix the order of the checks. "text" lacks a credential too and gets 415,
  // so the content type comes first; "bad before project" gets 403, so the credential precedes the
  // project. "bad project" also names a foreign gateway and gets 400, so the project precedes the
  // gateway. Broken JSON is 400, while JSON of the wrong shape is 422. The "too large" body is one
  // byte over 2 MiB.
  const std::vector<Case> cases = {
      {"good", good, json_type, bearer, 200, answer},
      {"extra member", R"({"extra":1,"project":"p","gateway_id":")" + a.id() + R"("})", json_type, bearer,
       200, answer},
      {"array form", R"(["p",")" + a.id() + R"("])", json_type, bearer, 200, answer},
      {"other project", R"({"project":"q","gateway_id":")" + a.id() + R"("})", json_type, bearer, 200, "[]"},
      {"no content type", good, std::nullopt, bearer, 415,
       "Expected request with `Content-Type: application/json`"},
      {"text", good, "text/plain", std::nullopt, 415,
       "Expected request with `Content-Type: application/json`"},
      {"not JSON", "{", json_type, bearer, 400, "Failed to parse the request body as JSON: …"},
      {"missing member", R"({"project":"p"})", json_type, bearer, 422,
       "Failed to deserialize the JSON body into the target type: missing field `gateway_id`…"},
      {"duplicate member", R"({"project":"p","project":"p","gateway_id":"g"})", json_type, bearer, 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `project`…"},
      {"too large", std::string(2 * 1024 * 1024 + 1, ' '), json_type, bearer, 413, "length limit exceeded"},
      {"no credential", good, json_type, std::nullopt, 403,
       "admin credential must use Bearer authentication"},
      {"empty credential", good, json_type, "", 403, "admin credential must use Bearer authentication"},
      {"wrong secret", good, json_type, "Bearer nope", 403, "admin credential is invalid"},
      {"bad before project", R"({"project":"a/b","gateway_id":"g"})", json_type, std::nullopt, 403,
       "admin credential must use Bearer authentication"},
      // The credential is checked before any byte of the body is read.
      {"not JSON without a credential", "{", json_type, std::nullopt, 403,
       "admin credential must use Bearer authentication"},
      {"not JSON with a wrong secret", "{", json_type, "Bearer nope", 403, "admin credential is invalid"},
      {"bad project", R"({"project":"a/b","gateway_id":"g"})", json_type, bearer, 400,
       "project ID contains unsupported characters"},
      {"other gateway", R"({"project":"p","gateway_id":"g"})", json_type, bearer, 503,
       "gateway ownership changed"},
  };
  for (const Case& c : cases) {
    Reply reply =
        co_await post_inventory(*client, a.gateway->owner().route, c.body, c.content_type, c.authorization);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    if (c.reply.ends_with("…")) {
      // The mark takes several bytes in UTF-8, so its length is measured rather than taken as one
      // character. What follows the prefix is the parser's own detail, which the test leaves open.
      const std::string start = c.reply.substr(0, c.reply.size() - std::string("…").size());
      EXPECT_TRUE(reply.body.starts_with(start)) << c.name << ": " << reply.body;
    } else {
      EXPECT_EQ(reply.body, c.reply) << c.name;
    }
    // Compared by prefix, so that a charset parameter after the type is allowed. Errors are plain
    // text, not JSON.
    EXPECT_TRUE(reply.content_type.starts_with(c.status == 200 ? "application/json" : "text/plain"))
        << c.name << ": " << reply.content_type;
  }
  // Only the token is cancelled and the server keeps running, so the body and credential that gave
  // 200 above now reach a gateway without a lease.
  a.run.cancel();
  Reply lapsed = co_await post_inventory(*client, a.gateway->owner().route, good, json_type, bearer);
  EXPECT_EQ(lapsed.status, 503);
  EXPECT_EQ(lapsed.body, "socket gateway lease expired");
  co_await a.stop();
}

TEST(SocketInventoryRoute, StatusTable) { async::test::run_on_manual_time(route_status_table); }

// ---- The reader -----------------------------------------------------------------

ActorInventory storage_inventory() {
  // The classes are deliberately out of name order, chat before board, so that the tests can see
  // the merge sort them. The counts match the instances: chat has r1 live and r3 unknown, board
  // has x dormant. The empty but present waiting list on x must come through the merge as it is.
  ActorInventory inventory;
  inventory.actors = {
      ActorClass{.actor_name = "chat",
                 .live = 1,
                 .dormant = 0,
                 .unknown = 1,
                 .instances = {ActorInstance{.actor_id = "r1", .status = ActorStatus::live},
                               ActorInstance{.actor_id = "r3", .status = ActorStatus::unknown}}},
      ActorClass{.actor_name = "board",
                 .live = 0,
                 .dormant = 1,
                 .unknown = 0,
                 .instances = {ActorInstance{.actor_id = "x",
                                             .status = ActorStatus::dormant,
                                             .waiting = std::vector<host_leases::WaitingOperation>{}}}},
  };
  return inventory;
}

TEST(SocketInventoryMerge, WritesConnectionsIntoTheStorageInventory) {
  GatewayInventory sockets;
  // Covers each way an entry can land: r1 is an instance storage knows, r2 is a new instance in a
  // known class, and zoo and apple are classes that storage lacks.
  sockets.actors = {
      {key("chat", "r1"), {{"c1", {{"k", 1}}, {"t1"}}, {"c2", nullptr, {}}}},
      {key("chat", "r2"), {{"c3", "three", {"t"}}, {"c4", 4, {}}}},
      {key("zoo", "z"), {{"c5", 5, {}}}},
      {key("apple", "a"), {{"c6", 6, {}}}},
      {key("apple", "a"), {{"c7", 7, {}}}},  // a later entry replaces an earlier one
  };
  // Runs all four combinations of the two flags: the merged inventory is complete only if both
  // sides are.
  for (bool storage_complete : {true, false})
    for (bool gateways_complete : {true, false}) {
      ActorInventory storage = storage_inventory();
      storage.connections_complete = storage_complete;
      sockets.complete = gateways_complete;
      ActorInventory merged = merge_socket_inventory(storage, sockets);
      EXPECT_EQ(merged.connections_complete, storage_complete && gateways_complete);

      ActorInventory expected;
      expected.connections_complete = storage_complete && gateways_complete;
      // Classes are sorted by name, but instances are not: r2 is added after r3. An actor known
      // only from its sockets counts as dormant, so chat goes from 0 to 1 dormant while r1 stays
      // live. The later apple entry wins, leaving c7 without c6, and apple's dormant count stays
      // 1. Tags are not carried over.
      expected.actors = {
          ActorClass{.actor_name = "apple",
                     .dormant = 1,
                     .instances = {ActorInstance{.actor_id = "a",
                                                 .status = ActorStatus::dormant,
                                                 .connections = {InventoryConnection{"c7", 7}}}}},
          storage.actors[1],
          ActorClass{.actor_name = "chat",
                     .live = 1,
                     .dormant = 1,
                     .unknown = 1,
                     .instances = {ActorInstance{.actor_id = "r1",
                                                 .status = ActorStatus::live,
                                                 .connections = {InventoryConnection{"c1", {{"k", 1}}},
                                                                 InventoryConnection{"c2", nullptr}}},
                                   ActorInstance{.actor_id = "r3", .status = ActorStatus::unknown},
                                   ActorInstance{.actor_id = "r2",
                                                 .status = ActorStatus::dormant,
                                                 .connections = {InventoryConnection{"c3", "three"},
                                                                 InventoryConnection{"c4", 4}}}}},
          ActorClass{.actor_name = "zoo",
                     .dormant = 1,
                     .instances = {ActorInstance{.actor_id = "z",
                                                 .status = ActorStatus::dormant,
                                                 .connections = {InventoryConnection{"c5", 5}}}}},
      };
      EXPECT_EQ(merged, expected);
    }

  // No gateway entries: the storage inventory sorted by name, nothing else.
  ActorInventory alone = merge_socket_inventory(storage_inventory(), GatewayInventory{});
  // The expected value is the storage inventory with its two classes swapped into name order,
  // board before chat.
  ActorInventory sorted = storage_inventory();
  std::swap(sorted.actors[0], sorted.actors[1]);
  EXPECT_EQ(alone, sorted);
}

// Storage whose answer and timing the test controls. The answer is read only after the gate has
// opened, so it can be changed between calls and even while a call waits.
class FakeStorageReader final : public placement::ActorInventoryReader {
 public:
  asio::awaitable<Result<ActorInventory>> actor_inventory(std::string project_id) override {
    projects.push_back(project_id);
    if (gate) co_await gate->wait();
    co_return answer;
  }
  Result<ActorInventory> answer = storage_inventory();
  // Borrowed, not owned; null means that storage answers at once.
  testing::Gate* gate = nullptr;
  std::vector<std::string> projects;
};

asio::awaitable<void> reader_over_two_gateways(ManualTime*) {
  auto directory = std::make_shared<MemorySocketDirectory>();
  auto admin = inventory_admin(Secret(kSecret));
  Node a = co_await start_node(directory, admin);
  Node b = co_await start_node(directory, admin);
  co_await a.connect(key("chat", "r1"), "c1", "1", "tag");
  co_await b.connect(key("chat", "r2"), "c2", "2");
  auto storage = std::make_shared<FakeStorageReader>();
  // The keeper is a's, so a's part is read locally and b is asked over HTTP, with the credential
  // the reader makes from this secret.
  GatewayInventoryReader reader(storage, a.keeper, Secret(kSecret));
  auto inventory = co_await reader.actor_inventory("p");
  EXPECT_TRUE(inventory) << error_text(inventory);
  if (inventory) {
    EXPECT_TRUE(inventory->connections_complete);
    ActorInventory expected = storage_inventory();
    std::swap(expected.actors[0], expected.actors[1]);
    // Taken after the swap, so index 1 is chat. The reference stays valid because no class is
    // added to the list afterwards.
    ActorClass& chat = expected.actors[1];
    chat.dormant = 1;
    chat.instances[0].connections = {InventoryConnection{"c1", 1}};
    chat.instances.push_back(ActorInstance{
        .actor_id = "r2", .status = ActorStatus::dormant, .connections = {InventoryConnection{"c2", 2}}});
    EXPECT_EQ(*inventory, expected);
  }
  EXPECT_EQ(storage->projects, std::vector<std::string>{"p"});

  // A reader holding another secret is refused by b: the whole call fails.
  GatewayInventoryReader wrong(storage, a.keeper, Secret("other"));
  auto refused = co_await wrong.actor_inventory("p");
  // A success maps to 0 and an error without a status does too, so the check passes only for a
  // real 403.
  EXPECT_EQ(refused ? 0 : refused.error().upstream_status().value_or(0), 403) << error_text(refused);

  // Storage failing first ends the call while a gateway is still out, and the
  // gathering is abandoned.
  testing::Gate held;
  // A third owner in the same directory that will not answer. The gate is still shut when the next
  // call returns, so the storage error cannot have waited for it.
  FakeOwner silent = co_await fake_owner(*directory, key("chat", "r5"), held_at(&held));
  storage->answer = fail("storage unreachable");
  auto failed = co_await reader.actor_inventory("p");
  EXPECT_EQ(error_text(failed), "storage unreachable");

  // The gathering failing first ends the call while storage still waits.
  storage->answer = storage_inventory();
  // Now the roles are reversed: storage waits at the shut gate, and with a's token cancelled the
  // gathering fails first.
  storage->gate = &held;
  a.run.cancel();
  auto lapsed = co_await reader.actor_inventory("p");
  EXPECT_EQ(error_text(lapsed), "socket gateway lease expired");

  // Releases both the fake owner's handler and storage's wait before the servers are joined and
  // the gate goes out of scope.
  held.open();
  co_await stop_listening(silent.listening);
  co_await a.stop();
  co_await b.stop();
}

TEST(GatewayInventoryReader, MergesTheGatewaysIntoStorageAndStopsAtTheFirstFailure) {
  async::test::run_on_manual_time(reader_over_two_gateways);
}

// ---- Two control planes on one PostgreSQL directory -----------------------------

// Each control plane has its own listener, gateway and pool; they share the
// directory's database. Leases run on the database's clock, so a lapse is
// made with SQL.
// (Made outside the coroutine: g++ 12 destroys the temporaries of a default
// argument twice inside a co_await expression.)
std::shared_ptr<SocketDirectory> directory_with_own_pool(const std::string& url) {
  // Each call makes a database object of its own, so the two directories have only the rows in the
  // database in common.
  return std::make_shared<PostgresSocketDirectory>(postgres::PostgresDatabase::lazy(url).value());
}

asio::awaitable<void> two_control_planes(ManualTime*) {
  // A newly created database, so no gateway rows from another test can own rooms here or be asked.
  const std::string url = test::PostgresCluster::shared().create_database();
  auto admin = inventory_admin(Secret(kSecret));
  auto a_directory = directory_with_own_pool(url);
  auto b_directory = directory_with_own_pool(url);
  Node a = co_await start_node(a_directory, admin);
  Node b = co_await start_node(b_directory, admin);
  if (!a.gateway || !b.gateway) co_return;
  co_await a.connect(key("chat", "r1"), "c1", R"({"who":"a"})", "tag");
  co_await b.connect(key("chat", "r2"), "c2", R"({"who":"b"})");
  co_await b.connect(key("zoo", "z"), "c3", "3");

  auto storage = std::make_shared<FakeStorageReader>();
  GatewayInventoryReader reader(storage, a.keeper, Secret(kSecret));
  // Built up from the storage inventory in step with the merge: the classes are put in name order,
  // r2 is added to chat as dormant, and zoo goes last, giving board, chat, zoo.
  ActorInventory expected = storage_inventory();
  std::swap(expected.actors[0], expected.actors[1]);
  expected.actors[1].dormant = 1;
  expected.actors[1].instances[0].connections = {InventoryConnection{"c1", {{"who", "a"}}}};
  expected.actors[1].instances.push_back(
      ActorInstance{.actor_id = "r2",
                    .status = ActorStatus::dormant,
                    .connections = {InventoryConnection{"c2", {{"who", "b"}}}}});
  expected.actors.push_back(ActorClass{
      .actor_name = "zoo",
      .dormant = 1,
      .instances = {ActorInstance{
          .actor_id = "z", .status = ActorStatus::dormant, .connections = {InventoryConnection{"c3", 3}}}}});
  auto both = co_await reader.actor_inventory("p");
  EXPECT_TRUE(both) << error_text(both);
  if (both) {
    EXPECT_EQ(*both, expected);
  }

  // b stops without deregistering: its listener closes and its renewals end,
  // but its lease runs on, so a keeps asking it and reports a gap.
  co_await b.stop();
  testing::LogCapture logs;
  auto gap = co_await reader.actor_inventory("p");
  EXPECT_TRUE(gap) << error_text(gap);
  if (gap) {
    EXPECT_FALSE(gap->connections_complete);
    // The two classes are board and chat. zoo was known only through b's connection, so it
    // disappears along with b's answer; the cleared flag is what tells a caller that something may
    // be missing.
    EXPECT_EQ(gap->actors.size(), 2u) << "only storage's actors and a's connections";
  }
  EXPECT_EQ(logs.messages("socket inventory gateway unavailable").size(), 1u);

  // Once b's lease has ended it no longer owns rooms and is not asked.
  const std::string lapse =
      "UPDATE socket_gateways SET expires_at = clock_timestamp() - INTERVAL '1 second' WHERE id = $1";
  auto moved = test::PostgresCluster::shared().query(test::database_of(url), lapse, {b.id()});
  EXPECT_TRUE(moved) << error_text(moved);
  // A second capture, so that the warning from the gap above is not counted against this call.
  testing::LogCapture after;
  auto whole = co_await reader.actor_inventory("p");
  EXPECT_TRUE(whole) << error_text(whole);
  if (whole) {
    // b's connections are still absent, but this is no longer a gap: an owner whose lease has
    // ended has no rooms, so there is nobody left to ask.
    EXPECT_TRUE(whole->connections_complete);
    // Without b's answer r2 is not added, so chat keeps its dormant count of 0 and only r1 gains a
    // connection.
    ActorInventory only_a = storage_inventory();
    std::swap(only_a.actors[0], only_a.actors[1]);
    only_a.actors[1].instances[0].connections = {InventoryConnection{"c1", {{"who", "a"}}}};
    EXPECT_EQ(*whole, only_a);
  }
  EXPECT_TRUE(after.messages("socket inventory gateway unavailable").empty());
  co_await a.stop();
}

TEST(SocketInventoryPostgres, AStoppedControlPlaneLeavesAGapUntilItsLeaseEnds) {
  async::test::run_on_manual_time(two_control_planes);
}

}  // namespace socket_inventory_test
}  // namespace
}  // namespace ostrel::control_plane::socket_inventory
