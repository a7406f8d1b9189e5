// The observe API's answers against the API document the server itself
// serves at /openapi.yaml: `ostrel dev` (the real binary) on a copy of the
// example's Python project, with invocations (one of them failing) and a
// browser WebSocket session in the chat room, then every observe route, its
// pages and its two streams, each body checked against the schema the
// document gives for that route and status. The check is strict where the
// document is: required members, no undeclared members where it says so,
// types, enumerations and bounds.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <yaml-cpp/yaml.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <initializer_list>
#include <regex>
#include <set>

#include "control_plane/local/dev_server.hpp"

namespace ostrel::control_plane::local::dev_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

// The document as a JSON value: quoted scalars are strings, plain ones
// booleans, null or numbers where they read as such.
nlohmann::json to_json(const YAML::Node& node) {
  if (node.IsMap()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& entry : node) out[entry.first.as<std::string>()] = to_json(entry.second);
    return out;
  }
  if (node.IsSequence()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : node) out.push_back(to_json(item));
    return out;
  }
  if (!node.IsScalar()) return nullptr;
  const std::string text = node.Scalar();
  if (node.Tag() == "!") return text;
  if (text == "true" || text == "false") return text == "true";
  if (text == "null" || text == "~") return nullptr;
  static const std::regex integer(R"(-?[0-9]+)"), number(R"(-?[0-9]+(\.[0-9]+)?([eE][-+]?[0-9]+)?)");
  if (std::regex_match(text, integer)) return std::stoll(text);
  if (std::regex_match(text, number)) return std::stod(text);
  return text;
}

// The subset of JSON Schema the document uses, over the document as JSON.
class SchemaCheck {
 public:
  explicit SchemaCheck(nlohmann::json document) : document_(std::move(document)) {}

  // Every way `value` breaks `schema`, each with its JSON path; none when it conforms.
  std::vector<std::string> violations(const nlohmann::json& schema, const nlohmann::json& value) const {
    std::vector<std::string> out;
    check(schema, value, "$", out);
    return out;
  }

  // What a "#/a/b" reference names.
  const nlohmann::json& resolve(const std::string& ref) const {
    if (!ref.starts_with("#/")) throw std::runtime_error("unsupported reference " + ref);
    return document_.at(nlohmann::json::json_pointer(ref.substr(1)));
  }

  // The member at a path of names, or null when any is missing.
  nlohmann::json at(std::initializer_list<std::string> names) const {
    const nlohmann::json* node = &document_;
    for (const std::string& name : names) {
      if (!node->is_object() || !node->contains(name)) return nullptr;
      node = &(*node)[name];
    }
    return *node;
  }

  const nlohmann::json& document() const { return document_; }

 private:
  static bool has_type(const nlohmann::json& value, const std::string& type) {
    if (type == "object") return value.is_object();
    if (type == "array") return value.is_array();
    if (type == "string") return value.is_string();
    if (type == "integer") return value.is_number_integer();
    if (type == "number") return value.is_number();
    if (type == "boolean") return value.is_boolean();
    if (type == "null") return value.is_null();
    throw std::runtime_error("unknown schema type " + type);
  }

  void check(const nlohmann::json& schema, const nlohmann::json& value, const std::string& at,
             std::vector<std::string>& out) const {
    if (schema.contains("$ref")) return check(resolve(schema["$ref"].get<std::string>()), value, at, out);
    if (schema.contains("oneOf")) {
      int matching = 0;
      for (const auto& alternative : schema["oneOf"]) matching += violations(alternative, value).empty() ? 1 : 0;
      if (matching != 1) out.push_back(at + ": matches " + std::to_string(matching) + " of the oneOf alternatives");
    }
    if (schema.contains("type")) {
      const nlohmann::json types = schema["type"].is_array() ? schema["type"] : nlohmann::json::array({schema["type"]});
      bool any = false;
      for (const auto& type : types) any = any || has_type(value, type.get<std::string>());
      if (!any) {
        out.push_back(at + ": " + value.dump() + " is not of type " + schema["type"].dump());
        return;
      }
    }
    if (schema.contains("const") && value != schema["const"]) {
      out.push_back(at + ": " + value.dump() + " is not " + schema["const"].dump());
    }
    if (schema.contains("enum") && std::find(schema["enum"].begin(), schema["enum"].end(), value) == schema["enum"].end()) {
      out.push_back(at + ": " + value.dump() + " is not one of " + schema["enum"].dump());
    }
    if (value.is_number()) {
      if (schema.contains("minimum") && value.get<double>() < schema["minimum"].get<double>())
        out.push_back(at + ": " + value.dump() + " is below the minimum");
      if (schema.contains("maximum") && value.get<double>() > schema["maximum"].get<double>())
        out.push_back(at + ": " + value.dump() + " is above the maximum");
    }
    if (value.is_string()) {
      const std::string text = value.get<std::string>();
      if (schema.contains("minLength") && text.size() < schema["minLength"].get<std::size_t>())
        out.push_back(at + ": shorter than its minimum length");
      if (schema.contains("maxLength") && text.size() > schema["maxLength"].get<std::size_t>())
        out.push_back(at + ": longer than its maximum length");
      if (schema.contains("pattern") && !std::regex_search(text, std::regex(schema["pattern"].get<std::string>())))
        out.push_back(at + ": " + value.dump() + " does not match " + schema["pattern"].dump());
    }
    if (value.is_object()) {
      for (const auto& name : schema.value("required", nlohmann::json::array())) {
        if (!value.contains(name.get<std::string>())) out.push_back(at + ": the member " + name.dump() + " is missing");
      }
      const nlohmann::json properties = schema.value("properties", nlohmann::json::object());
      const bool closed = schema.value("additionalProperties", nlohmann::json(true)) == false;
      for (const auto& [name, member] : value.items()) {
        if (properties.contains(name)) {
          check(properties[name], member, at + "." + name, out);
        } else if (closed) {
          out.push_back(at + ": the member " + name + " is not in the document");
        }
      }
    }
    if (value.is_array()) {
      if (schema.contains("maxItems") && value.size() > schema["maxItems"].get<std::size_t>())
        out.push_back(at + ": more items than its maximum");
      if (schema.contains("items")) {
        for (std::size_t i = 0; i < value.size(); ++i) check(schema["items"], value[i], at + "[" + std::to_string(i) + "]", out);
      }
    }
  }

  nlohmann::json document_;
};

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

const std::string kObserve = "/v1/projects/{project_id}/observe/";

// A browser in the room Room/r1: it joins with the ticket's URL, gets the
// room's state, sends one message, sees it broadcast, and leaves.
void chat_once(const DevServer& dev) {
  const testing::RawResponse grant = dev.send(
      "POST", "/v1/projects/local/actors/Room/r1/find-websocket", {{"metadata", {{"user", "alice"}}}});
  ASSERT_EQ(grant.status, 200) << grant.body;
  const std::string url = json::parse_value(grant.body).at("websocketUrl").get<std::string>();
  const std::string prefix = "ws://127.0.0.1:" + std::to_string(dev.port);
  ASSERT_TRUE(url.starts_with(prefix + "/")) << url;

  asio::io_context io;
  beast::websocket::stream<asio::ip::tcp::socket> ws(io);
  ws.next_layer().connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), dev.port));
  // A read that waits this long fails instead of hanging the test.
  const timeval bound{static_cast<time_t>(std::chrono::seconds(kBound).count()), 0};
  ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ws.handshake("127.0.0.1", url.substr(prefix.size()));
  const auto read = [&ws] {
    beast::flat_buffer buffer;
    ws.read(buffer);
    return beast::buffers_to_string(buffer.data());
  };
  EXPECT_NE(read().find("\"type\":\"state\""), std::string::npos);
  ws.write(asio::buffer(std::string("hello")));
  for (std::string message = read(); message.find("\"type\":\"message\"") == std::string::npos; message = read()) {
  }
  ws.close(beast::websocket::close_code::normal);
  // The server's close frame ends the session on both sides.
  beast::flat_buffer rest;
  boost::system::error_code ec;
  while (!ec) ws.read(rest, ec);
}

// The JSON body of a 200 page: its status, content type and cache header
// checked as the document states them.
nlohmann::json page(const DevServer& dev, const SchemaCheck& doc, const std::string& route, const std::string& query) {
  const testing::RawResponse answer = dev.get("/v1/projects/local/observe/" + route + query);
  EXPECT_EQ(answer.status, 200) << route << ": " << answer.body;
  EXPECT_EQ(answer.header("content-type"), "application/json") << route;
  if (!doc.at({"paths", kObserve + route, "get", "responses", "200", "headers", "Cache-Control"}).is_null()) {
    EXPECT_EQ(answer.header("cache-control"), "no-store") << route;
  }
  const nlohmann::json schema = doc.at({"paths", kObserve + route, "get", "responses", "200", "content",
                                        "application/json", "schema"});
  EXPECT_FALSE(schema.is_null()) << route << ": no JSON schema documented";
  const nlohmann::json body = json::parse_value_or_discarded(answer.body);
  EXPECT_EQ(joined(doc.violations(schema, body)), "") << route << query << ": " << answer.body;
  return body;
}

// The first event of a stream, its data checked against the schema the
// document names for that event.
nlohmann::json first_event(const DevServer& dev, const SchemaCheck& doc, const std::string& route,
                           const std::string& event) {
  testing::StreamClient stream(dev.port, "GET /v1/projects/local/observe/" + route +
                                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  const testing::RawResponse head = stream.head();
  EXPECT_EQ(head.status, 200) << route;
  EXPECT_EQ(head.header("content-type"), "text/event-stream") << route;
  EXPECT_EQ(head.header("cache-control"), "no-store") << route;
  const nlohmann::json events =
      doc.at({"paths", kObserve + route, "get", "responses", "200", "content", "text/event-stream", "x-events"});
  std::string pending;
  for (;;) {
    std::optional<std::string> chunk = stream.next_chunk();
    if (!chunk) {
      ADD_FAILURE() << route << ": the stream ended before a " << event << " event";
      return nullptr;
    }
    pending += *chunk;
    for (auto end = pending.find("\n\n"); end != std::string::npos; end = pending.find("\n\n")) {
      const testing::SseFrame frame = testing::parse_sse(pending.substr(0, end + 2));
      pending.erase(0, end + 2);
      if (frame.comment) continue;
      EXPECT_TRUE(events.is_object() && events.contains(frame.event))
          << route << ": the event " << frame.event << " is not documented";
      if (frame.event != event) continue;
      const nlohmann::json data = json::parse_value_or_discarded(frame.data);
      EXPECT_EQ(joined(doc.violations(events[event], data)), "") << route << ": " << frame.data;
      return data;
    }
  }
}

TEST(ObserveDocument, EveryObserveAnswerHasTheDocumentedShape) {
  ProjectCopy project("examples/counter-chat/python");
  DevServer dev(dev_command(project.dir()));
  const testing::RawResponse served = dev.get("/openapi.yaml");
  ASSERT_EQ(served.status, 200);
  const SchemaCheck doc(to_json(YAML::Load(served.body)));

  // Traffic for every page: calls that complete, one that fails, and a
  // WebSocket session with a message.
  const auto invoke = [&](const std::string& request_id, const std::string& method, nlohmann::json args) {
    const testing::RawResponse answer =
        dev.send("POST", "/v1/projects/local/actors/Counter/c1/invoke",
                 {{"requestId", request_id}, {"method", method}, {"args", std::move(args)}});
    EXPECT_EQ(answer.status, 200) << answer.body << dev.output();
  };
  invoke("r1", "increment", {1});
  invoke("r2", "increment", {2});
  invoke("r3", "get", nlohmann::json::array());
  invoke("r4", "no_such_method", nlohmann::json::array());
  chat_once(dev);

  // Traces reach the store in batches: wait until the session's last event is there.
  nlohmann::json listed;
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  for (;;) {
    listed = json::parse_value_or_discarded(dev.get("/v1/projects/local/observe/requests?limit=500").body);
    std::set<std::string> operations;
    for (const auto& record : listed.value("records", nlohmann::json::array()))
      operations.insert(record.value("operation", ""));
    if (operations.contains("onDisconnect") && operations.contains("no_such_method")) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "traces never arrived: " << listed.dump();
    ::usleep(100'000);
  }

  // Every documented observe route is looked at below.
  std::set<std::string> documented;
  for (const auto& [path, operations] : doc.document().at("paths").items()) {
    if (path.starts_with(kObserve)) documented.insert(path.substr(kObserve.size()));
  }
  EXPECT_EQ(documented, (std::set<std::string>{"actors", "events", "state", "state/history", "requests",
                                               "requests/events", "metrics", "queue-waits", "websockets"}));

  // The pages, with content to check (an empty list would prove little).
  const nlohmann::json actors = page(dev, doc, "actors", "");
  EXPECT_EQ(actors["actors"].size(), 2u) << actors.dump();
  const nlohmann::json state = page(dev, doc, "state", "?actorName=Counter&actorId=c1");
  EXPECT_TRUE(state["snapshot"].is_object()) << state.dump();
  EXPECT_TRUE(page(dev, doc, "state", "?actorName=Counter&actorId=never")["snapshot"].is_null());
  const nlohmann::json history = page(dev, doc, "state/history", "?actorName=Counter&actorId=c1&limit=1");
  EXPECT_EQ(history["records"].size(), 1u) << history.dump();
  EXPECT_TRUE(history["nextBefore"].is_number()) << history.dump();
  const nlohmann::json first = page(dev, doc, "requests", "?limit=2");
  EXPECT_EQ(first["records"].size(), 2u) << first.dump();
  ASSERT_TRUE(first["nextCursor"].is_string()) << first.dump();
  const nlohmann::json failed = page(dev, doc, "requests", "?outcome=failed");
  EXPECT_EQ(failed["records"].size(), 1u) << failed.dump();
  page(dev, doc, "requests", "?limit=2&cursor=" + first["nextCursor"].get<std::string>());
  const nlohmann::json metrics = page(dev, doc, "metrics", "");
  EXPECT_EQ(metrics["classes"].size(), 2u) << metrics.dump();
  EXPECT_FALSE(page(dev, doc, "queue-waits", "").empty());
  const nlohmann::json sessions = page(dev, doc, "websockets", "");
  ASSERT_EQ(sessions.size(), 1u) << sessions.dump();
  EXPECT_EQ(sessions[0]["messages"], 1) << sessions.dump();

  // The streams' first events.
  EXPECT_EQ(first_event(dev, doc, "events", "inventory")["actors"].size(), 2u);
  EXPECT_FALSE(first_event(dev, doc, "requests/events", "requests")["records"].empty());

  // Refusals: the error body the document gives for a 400, on every route.
  for (const std::string& route : documented) {
    SCOPED_TRACE(route);
    // (The query is read before the project ID is checked.)
    const std::string query = route.starts_with("state") ? "?actorName=Counter&actorId=c1" : "";
    const testing::RawResponse refused = dev.get("/v1/projects/bad!project/observe/" + route + query);
    EXPECT_EQ(refused.status, 400) << refused.body;
    const nlohmann::json response = doc.at({"paths", kObserve + route, "get", "responses", "400", "$ref"});
    ASSERT_TRUE(response.is_string()) << "no documented 400";
    const nlohmann::json schema = doc.resolve(response.get<std::string>()).at("content").at("application/json").at("schema");
    const nlohmann::json body = json::parse_value_or_discarded(refused.body);
    EXPECT_EQ(joined(doc.violations(schema, body)), "") << refused.body;
    EXPECT_EQ(body["error"]["message"], "project ID contains unsupported characters") << refused.body;
  }
  // A path the document does not list: the empty 404 the document describes.
  const testing::RawResponse unknown = dev.get("/v1/projects/local/observe/nothing");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "");
}

}  // namespace
}  // namespace ostrel::control_plane::local::dev_test
