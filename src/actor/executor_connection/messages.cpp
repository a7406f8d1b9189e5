/*
 * Turns protocol messages into JSON lines and JSON lines back into messages. Outgoing messages
 * pass through write_message, which picks the members by the variant's alternative; the finished
 * line then gets its line feed and one UTF-8 check over the whole text. Incoming lines are read
 * against two static tables, one for the client messages and one for the reply nested in a "reply"
 * message. A failed reply is then parsed a second time just for its stack, and a reading error
 * without a position is given one before it leaves.
 */
#include "actor/executor_connection/messages.hpp"

#include <type_traits>

#include "core/utf8.hpp"
#include "json/record.hpp"
#include "json/text.hpp"
#include "json/value.hpp"

namespace ostrel::actor::executor_connection {

namespace {

using Msg = ActorExecutorClientMessage;
using Reply = ExecutorReply;

// Gives the socket module's reader the shape a record field expects, so that replies and
// socket_effects messages read their effects in the same way.
bool read_effects(json::Decoder& d, std::vector<ActorSocketEffect>& out) {
  return deserialize_socket_effects(d, out);
}

// Reads the member's value straight into the inner SqliteState, because the wire has no object for
// ActorState itself: "sqlite":{"txid":7,"path":"/db"} sets state.sqlite.txid to 7.
bool read_state(json::Decoder& d, ActorState& out) { return read_json(d, out.sqlite); }

bool read_value(json::Decoder& d, nlohmann::json& out) { return json::read_json(d, out); }

// The table is a function-local static, built on the first call and shared afterwards; C++ makes
// that first construction thread-safe. "effects" is declared optional for an invoked reply but as
// a plain field for websocket_handled, and these two records opt out of the positional form while
// Failed does not.
const json::Tagged<Reply::Value>& executor_reply_json() {
  static const auto tagged =
      json::Tagged<Reply::Value>("ExecutorReply")
          .unit<Reply::Hydrated>("hydrated", "Hydrated")
          .unit<Reply::StateRequired>("state_required", "StateRequired")
          .variant<Reply::Invoked>("invoked", json::Record<Reply::Invoked>("Invoked")
                                                  .field("result", &Reply::Invoked::result, read_value)
                                                  .field("sequence", &Reply::Invoked::sequence)
                                                  .optional("effects", &Reply::Invoked::effects, read_effects)
                                                  .field("sqlite", &Reply::Invoked::state, read_state)
                                                  .ignore_unknown()
                                                  .no_positional())
          .variant<Reply::WebsocketHandled>("websocket_handled",
                                            json::Record<Reply::WebsocketHandled>("WebsocketHandled")
                                                .field("sequence", &Reply::WebsocketHandled::sequence)
                                                .field("effects", &Reply::WebsocketHandled::effects, read_effects)
                                                .field("sqlite", &Reply::WebsocketHandled::state, read_state)
                                                .ignore_unknown()
                                                .no_positional())
          .variant<Reply::Failed>("failed", json::Record<Reply::Failed>("Failed")
                                                .field("code", &Reply::Failed::code)
                                                .field("message", &Reply::Failed::message)
                                                .ignore_unknown())
          .unit<Reply::Evicted>("evicted", "Evicted");
  return tagged;
}

// Fills the variant alone. commit_report is no part of the wire form and stays empty here until
// the driver sets it.
bool read_reply(json::Decoder& d, ExecutorReply& out) { return executor_reply_json().read(d, out.value); }

bool read_names(json::Decoder& d, std::vector<std::string>& out) { return json::read_json(d, out); }

// Msg::Reply is the envelope with the message_id, while the plain alias Reply is the ExecutorReply
// inside it; read_reply links the two by running the other table on the "reply" member. A new
// alternative needs an entry here as well as a place in the Value variant, or its tag has nothing
// to select.
const json::Tagged<Msg::Value>& client_message_json() {
  static const auto tagged =
      json::Tagged<Msg::Value>("ActorExecutorClientMessage")
          .variant<Msg::CommitSqlite>("commit_sqlite", json::Record<Msg::CommitSqlite>("CommitSqlite")
                                                           .field("message_id", &Msg::CommitSqlite::message_id)
                                                           .ignore_unknown())
          .variant<Msg::Warm>("warm",
                              json::Record<Msg::Warm>("Warm").field("protocol", &Msg::Warm::protocol).ignore_unknown())
          .variant<Msg::Residency>("residency", json::Record<Msg::Residency>("Residency")
                                                    .field("actors", &Msg::Residency::actors)
                                                    .ignore_unknown())
          .variant<Msg::GetConnections>("get_connections",
                                        json::Record<Msg::GetConnections>("GetConnections")
                                            .field("message_id", &Msg::GetConnections::message_id)
                                            .optional("query", &Msg::GetConnections::query)
                                            .ignore_unknown())
          .variant<Msg::ReadyForInvocation>("ready_for_invocation",
                                            json::Record<Msg::ReadyForInvocation>("ReadyForInvocation")
                                                .field("message_id", &Msg::ReadyForInvocation::message_id)
                                                .ignore_unknown())
          .variant<Msg::SocketEffects>("socket_effects", json::Record<Msg::SocketEffects>("SocketEffects")
                                                             .field("message_id", &Msg::SocketEffects::message_id)
                                                             .field("effects", &Msg::SocketEffects::effects,
                                                                    read_effects)
                                                             .ignore_unknown())
          .variant<Msg::Attach>("attach", json::Record<Msg::Attach>("Attach")
                                              .field("protocol", &Msg::Attach::protocol)
                                              .field("actor_names", &Msg::Attach::actor_names, read_names)
                                              .ignore_unknown())
          .variant<Msg::Reply>("reply", json::Record<Msg::Reply>("Reply")
                                            .field("message_id", &Msg::Reply::message_id)
                                            .field("reply", &Msg::Reply::reply, read_reply)
                                            .ignore_unknown());
  return tagged;
}

// A failure found in the buffered second reading of a message has no
// position of its own: it is reported where the reader stood, at the end of
// the message.
json::Position position_at(std::string_view text, std::size_t offset) {
  // Lines count from 1, and the column is the number of bytes since the last line feed, not of
  // characters.
  json::Position p{1, 0};
  std::size_t line_start = 0;
  // The second bound keeps the scan inside the text should the offset lie beyond its end.
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  p.column = static_cast<std::uint32_t>(offset - line_start);
  return p;
}

// Runs once on a finished line instead of on each string, so it covers keys, values and an
// invocation's arguments together. A failure means the whole line is dropped and nothing of it is
// sent.
Status check_utf8(const std::string& line) {
  if (!is_valid_utf8(line)) return fail("executor message text is not valid UTF-8", ErrorKind::invalid_input);
  return {};
}

// Writes members without the braces: the caller has opened the object and adds "sqlite" and
// "resident_only" to it afterwards. The last branch stands for Evict without testing for it, so a
// new alternative that also has an actor member would compile and go out as "evict" unless it gets
// a branch of its own.
void write_command_members(json::Writer& w, const ExecutorCommand& command) {
  std::visit(
      [&w](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, ExecutorCommand::Hydrate>) {
          w.key("type");
          w.string("hydrate");
          w.key("actor");
          write_json(w, c.actor);
        } else if constexpr (std::is_same_v<C, ExecutorCommand::Invoke>) {
          w.key("type");
          w.string("invoke");
          w.key("request_id");
          w.string(c.invocation.request_id);
          w.key("actor");
          write_json(w, c.invocation.actor);
          w.key("method");
          w.string(c.invocation.method);
          w.key("args");
          write_json(w, c.invocation.arguments);
        } else if constexpr (std::is_same_v<C, ExecutorCommand::WebsocketEvent>) {
          w.key("type");
          w.string("websocket_event");
          w.key("request_id");
          w.string(c.invocation.request_id);
          w.key("actor");
          write_json(w, c.invocation.actor);
          // No key is written for these two calls, so they have to supply their own member names
          // inside the object that is already open.
          serialize_socket_event(w, c.invocation.event);
          serialize_socket_connections(w, c.invocation.connections);
        } else {
          w.key("type");
          w.string("evict");
          w.key("actor");
          write_json(w, c.actor);
        }
      },
      command.value);
}

// Without an error the member is left out, not written as null. An error that holds an empty
// string is still written.
void write_error(json::Writer& w, const std::optional<std::string>& error) {
  if (!error) return;
  w.key("error");
  w.string(*error);
}

// Needs a non-null `command` in a Command message, since it is dereferenced without a test. As in
// write_command_members, the last branch takes whatever the earlier ones did not name, here
// SocketEffectsPublished.
void write_message(json::Writer& w, const ServerMessage& message) {
  w.begin_object();
  std::visit(
      [&w](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, ServerMessage::Command>) {
          w.key("type");
          w.string("command");
          w.key("message_id");
          w.u64(m.message_id);
          w.key("command");
          w.begin_object();
          write_command_members(w, *m.command);
          // The state goes inside the nested command object, beside "actor", not next to
          // "message_id". An evict without a state becomes
          // {"type":"command","message_id":3,"command":{"type":"evict","actor":…,"resident_only":false}}.
          if (m.sqlite != nullptr) {
            w.key("sqlite");
            write_json(w, *m.sqlite);
          }
          w.key("resident_only");
          w.boolean(m.resident_only);
          w.end_object();
        } else if constexpr (std::is_same_v<M, ServerMessage::Attached>) {
          w.key("type");
          w.string("attached");
          w.key("supports_residency");
          w.boolean(true);
          w.key("protocol");
          w.u64(kProtocolVersion);
        } else if constexpr (std::is_same_v<M, ServerMessage::SqliteCommitted>) {
          w.key("type");
          w.string("sqlite_committed");
          w.key("message_id");
          w.u64(m.message_id);
          // Tests for presence, not for a nonzero value: a txid of 0 is written as 0, and an
          // absent one leaves the member out.
          if (m.txid) {
            w.key("txid");
            w.u64(*m.txid);
          }
          write_error(w, m.error);
        } else if constexpr (std::is_same_v<M, ServerMessage::SocketConnections>) {
          w.key("type");
          w.string("socket_connections");
          w.key("message_id");
          w.u64(m.message_id);
          w.key("connections");
          // The key is already written, so exactly one value must follow: an array for a list of
          // connections or a bare number for the other alternative. An empty list gives [], which
          // stays distinct from 0.
          if (const auto* list = std::get_if<std::vector<ActorSocketConnection>>(&m.connections)) {
            w.begin_array();
            for (const auto& c : *list) write_json(w, c);
            w.end_array();
          } else {
            w.u64(std::get<std::uint64_t>(m.connections));
          }
          write_error(w, m.error);
        } else {
          w.key("type");
          w.string("socket_effects_published");
          w.key("message_id");
          w.u64(m.message_id);
          write_error(w, m.error);
        }
      },
      message.value);
  w.end_object();
}

}  // namespace

// The reference points into this command, so it holds only while the command lives and `value` is
// not reassigned.
const ActorKey& ExecutorCommand::actor() const {
  return std::visit(
      [](const auto& c) -> const ActorKey& {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Hydrate> || std::is_same_v<C, Evict>) {
          return c.actor;
        } else {
          return c.invocation.actor;
        }
      },
      value);
}

bool ExecutorCommand::is_invocation() const {
  return std::holds_alternative<Invoke>(value) || std::holds_alternative<WebsocketEvent>(value);
}

// get_if yields null for the other alternatives, and the test for null comes first so that the
// event is looked at only in a websocket_event.
bool ExecutorCommand::is_connect_event() const {
  const auto* event = std::get_if<WebsocketEvent>(&value);
  return event != nullptr && std::holds_alternative<ActorSocketEvent::Connect>(event->invocation.event.value);
}

// Gives null for hydrated, state_required, failed and evicted replies. Otherwise the pointer leads
// into this reply and ends with it or with the next assignment to `value`.
const ActorState* ExecutorReply::state() const {
  if (const auto* invoked = std::get_if<Invoked>(&value)) return &invoked->state;
  if (const auto* handled = std::get_if<WebsocketHandled>(&value)) return &handled->state;
  return nullptr;
}

Result<std::string> encode_server_message(const ServerMessage& message) {
  std::string line;
  // An invocation's arguments may be most of the line: room for them at
  // once, so that the line is not copied as it grows.
  std::size_t expected = 128;
  // Only an invoke raises the estimate: 10,000 bytes of arguments reserve 128 + 10,000 + 4,096 =
  // 14,224. It is a hint and no limit, as a longer line simply makes the string grow.
  if (const auto* command = std::get_if<ServerMessage::Command>(&message.value)) {
    if (const auto* invoke = std::get_if<ExecutorCommand::Invoke>(&command->command->value))
      expected += invoke->invocation.arguments.text().size() + 4096;
  }
  line.reserve(expected);
  // The writer appends to `line` itself, so the line feed pushed below lands directly after the
  // closing brace.
  json::Writer w(line);
  write_message(w, message);
  line.push_back('\n');
  TRY(check_utf8(line));
  return line;
}

// The sorted order comes from two places: std::map yields the environment by name, while the outer
// members are sorted by hand, which puts "type" last. A new outer member has to be inserted at its
// alphabetical place.
Result<std::string> encode_load_message(std::string_view entrypoint,
                                        const std::map<std::string, std::string>& environment) {
  std::string line;
  line.reserve(128);
  json::Writer w(line);
  w.begin_object();
  w.key("entrypoint");
  w.string(entrypoint);
  w.key("environment");
  w.begin_object();
  for (const auto& [name, value] : environment) {
    w.key(name);
    w.string(value);
  }
  w.end_object();
  w.key("type");
  w.string("load");
  w.end_object();
  line.push_back('\n');
  TRY(check_utf8(line));
  return line;
}

namespace {

// The stack of a failed reply, read apart from the record: the record takes
// "code" and "message" and ignores every other member, whatever its value.
void read_failure_stack(std::string_view line, ActorExecutorClientMessage& message) {
  auto* reply = std::get_if<Msg::Reply>(&message.value);
  auto* failed = reply ? std::get_if<Reply::Failed>(&reply->reply.value) : nullptr;
  // A cheap search that spares most failed replies without a stack the second parse. A false hit,
  // such as "code":"stack", does no harm because the lookups below go by structure.
  if (failed == nullptr || line.find("\"stack\"") == std::string_view::npos) return;
  // The message has been accepted by now, so trouble here costs the stack and not the message. A
  // discarded parse is no object and ends here, as does a message in array form, which has no
  // "reply" member to find.
  const nlohmann::json document = json::parse_value_or_discarded(line);
  if (!document.is_object()) return;
  const auto inner = document.find("reply");
  if (inner == document.end() || !inner->is_object()) return;
  const auto stack = inner->find("stack");
  if (stack != inner->end() && stack->is_string()) failed->stack = stack->get<std::string>();
}

}  // namespace

// finish() is asked only after a successful read, and the stack is looked for only after both. On
// failure the partly filled message is dropped and the decoder's error is returned in its place.
Result<ActorExecutorClientMessage> decode_client_message(std::string_view line) {
  json::Decoder d(line);
  ActorExecutorClientMessage message;
  if (client_message_json().read(d, message.value) && d.finish()) {
    read_failure_stack(line, message);
    return message;
  }
  json::DecodeError error = d.take_error();
  // An error that already knows its position keeps it, being nearer to the cause than the
  // decoder's current offset.
  if (!error.position) error.position = position_at(line, d.offset());
  return std::unexpected(error.to_error());
}

// Returns a view into the same bytes, so the caller's buffer must outlive it. "{}\r\n" shrinks
// from 4 bytes to 2, and input made up of these blanks alone gives an empty view.
std::string_view trim_ascii_end(std::string_view bytes) {
  std::size_t n = bytes.size();
  while (n > 0) {
    char c = bytes[n - 1];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') break;
    --n;
  }
  return bytes.substr(0, n);
}

}  // namespace ostrel::actor::executor_connection
