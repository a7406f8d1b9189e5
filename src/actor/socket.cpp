/*
 * Reads, checks, writes and describes the socket events delivered to an actor and the effects it
 * sends back. Both are variants: the JSON declarations choose the alternative by its "type" member
 * when reading, and std::visit chooses the matching overload when checking, writing or describing
 * effects. Reading does not apply the limits, so validate_socket_effects has to be called on
 * effects after they are read. The declarations are function-local statics, built on first use and
 * then shared by later calls. Effects are written by hand in EffectWriter, so its member names
 * must stay in step with effect_declaration.
 */
#include "actor/socket.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "core/utf8.hpp"
#include "json/base64.hpp"
#include "json/record.hpp"
#include "json/value.hpp"

namespace ostrel::actor {

namespace {

// Indexed by the variant's active alternative, so the order must follow the alternatives of
// ActorSocketEvent::value.
constexpr std::array<std::string_view, 3> kEventTypes = {"connect", "message", "disconnect"};
// The order must follow the alternatives of ActorSocketEffect::value. write_json sends these names
// as "type", while reading uses the names in effect_declaration, so a name changed in one place
// must be changed in the other.
constexpr std::array<std::string_view, 9> kEffectTypes = {
    "set_auto_response", "state_snapshot", "state_update", "send",  "broadcast",
    "close",             "reject",         "set_metadata", "set_tags"};

std::unexpected<Error> violation(std::string message) {
  return fail(std::move(message), ErrorKind::invalid_input);
}

// Only emptiness and the length in bytes are checked; any characters are accepted.
Status check_connection_id(std::string_view id) {
  if (id.empty()) return violation("socket connection ID is empty");
  if (id.size() > 128) return violation("socket connection ID exceeds 128 bytes");
  return {};
}

// An empty list passes, and the first bad ID ends the check.
Status check_connection_ids(std::span<const std::string> ids) {
  for (const auto& id : ids) TRY(check_connection_id(id));
  return {};
}

Status check_message(const ActorSocketMessage& message) {
  // Text messages have no rule here. Binary data is held as base64 text, and the check leaves it
  // in that form.
  if (message.kind != ActorSocketMessage::Kind::binary) return {};
  auto checked = check_standard_base64(message.data);
  if (!checked) {
    // The decoder's error is kept and given context, but its kind is replaced, so that bad base64
    // is reported as invalid input like the other violations.
    Error error = std::move(checked).error();
    error.context("socket binary message is not valid base64");
    return std::unexpected(std::move(error).with_kind(ErrorKind::invalid_input));
  }
  return {};
}

Status check_close(std::string_view connection_id, std::uint16_t code, std::string_view reason) {
  TRY(check_connection_id(connection_id));
  // Both ends of the range are allowed: 1000, 3000 and 4999 pass, while 1001 and 5000 fail.
  if (code != 1000 && (code < 3000 || code > 4999))
    return violation("socket close code must be 1000 or between 3000 and 4999");
  // Counted in bytes, not characters: 62 two-byte characters make 124 bytes and are refused.
  if (reason.size() > 123) return violation("socket close reason exceeds 123 bytes");
  return {};
}

Status check_public_state(const nlohmann::json& state) {
  // Arrays, scalars and null are refused; an empty object passes.
  if (!state.is_object()) return violation("public state must be a JSON object");
  return {};
}

// An absent text passes, and so does an empty one. The limit counts characters, so 2048 characters
// of several bytes each still fit.
Status check_auto_response_text(const std::optional<std::string>& text) {
  if (text && utf8_char_count(*text) > 2048)
    return violation("automatic response exceeds 2048 characters");
  return {};
}

// The rules for each kind of effect, one overload per alternative. std::visit needs a match for
// every alternative, so adding one to the variant without a rule here fails to compile.
struct EffectCheck {
  Status operator()(const ActorSocketEffect::SetAutoResponse& e) const {
    // Either both texts are present or neither is; an effect with both absent is valid.
    if (e.request.has_value() != e.response.has_value())
      return violation("automatic response requires both request and response");
    TRY(check_auto_response_text(e.request));
    return check_auto_response_text(e.response);
  }
  Status operator()(const ActorSocketEffect::StateSnapshot& e) const {
    TRY(check_connection_id(e.connection_id));
    return check_public_state(e.state);
  }
  Status operator()(const ActorSocketEffect::StateUpdate& e) const {
    // Comes before the overlap check, which looks names up as object members.
    TRY(check_public_state(e.changes));
    // A field may be changed or removed in one update, not both: changes {"a": 1} with removed
    // ["a"] is refused, as the result would depend on which was applied first.
    for (const auto& name : e.removed)
      if (e.changes.contains(name)) return violation("state field is both changed and removed");
    return check_connection_ids(e.except_connection_ids);
  }
  Status operator()(const ActorSocketEffect::Send& e) const {
    TRY(check_connection_id(e.connection_id));
    return check_message(e.message);
  }
  Status operator()(const ActorSocketEffect::Broadcast& e) const {
    TRY(check_connection_ids(e.except_connection_ids));
    // An empty tag list passes here, and `tag_match` is not checked against it.
    TRY(validate_tags(e.tags));
    return check_message(e.message);
  }
  Status operator()(const ActorSocketEffect::Close& e) const {
    return check_close(e.connection_id, e.code, e.reason);
  }
  // A rejection obeys the same code and reason limits as a close.
  Status operator()(const ActorSocketEffect::Reject& e) const {
    return check_close(e.connection_id, e.code, e.reason);
  }
  Status operator()(const ActorSocketEffect::SetMetadata& e) const {
    TRY(check_connection_id(e.connection_id));
    return validate_metadata(e.metadata);
  }
  Status operator()(const ActorSocketEffect::SetTags& e) const {
    TRY(check_connection_id(e.connection_id));
    return validate_tags(e.tags);
  }
};

}  // namespace

std::string_view ActorSocketEvent::type() const { return kEventTypes[value.index()]; }
std::string_view ActorSocketEffect::type() const { return kEffectTypes[value.index()]; }

Status validate_tags(std::span<const std::string> tags) {
  // Counts entries as given, so a repeated tag counts twice. Ten tags pass and eleven fail.
  if (tags.size() > 10) return violation("socket tags exceed 10 entries");
  for (const auto& tag : tags) {
    if (tag.empty()) return violation("socket tag is empty");
    // Measured in characters, unlike connection IDs, which are measured in bytes.
    if (utf8_char_count(tag) > 256) return violation("socket tag exceeds 256 characters");
  }
  return {};
}

namespace {

// How many arrays and objects nest at the deepest point of `value`, counted
// without recursion.
std::size_t metadata_depth(const nlohmann::json& value) {
  std::size_t deepest = 0;
  // Holds the values still to visit, each with the number of containers around it. The pointers
  // refer into `value`, which must not change during the walk.
  std::vector<std::pair<const nlohmann::json*, std::size_t>> open{{&value, 0}};
  while (!open.empty()) {
    // Copies the entry before it is popped; a reference would dangle after pop_back.
    auto [at, depth] = open.back();
    open.pop_back();
    // Scalars add no level, so a lone number has depth 0 while an empty object has depth 1.
    if (!at->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    // For {"a": [1]} the object is taken at depth 0 and sets 1, the array at depth 1 sets 2, and
    // the number is skipped, giving 2.
    for (const nlohmann::json& item : *at) open.emplace_back(&item, depth + 1);
  }
  return deepest;
}

}  // namespace

Status validate_metadata(const nlohmann::json& metadata) {
  // The size counts the text the system writes: compact, members in byte
  // order, floats by the writer's rule.
  const std::string text = json::dump(metadata);
  // The limit applies to the serialized text with its quotes and punctuation, not to the sum of
  // the values. Exactly 16384 bytes pass.
  if (text.size() > 16384) return violation("socket metadata exceeds 16384 bytes");
  if (metadata_depth(metadata) > kMaxMetadataDepth)
    return violation("socket metadata exceeds " + std::to_string(kMaxMetadataDepth) + " levels of nesting");
  return {};
}

Status validate_socket_effects(std::span<const ActorSocketEffect> effects) {
  // Stops at the first effect that breaks a rule. The error does not say which position in the
  // list it came from.
  for (const auto& effect : effects) TRY(std::visit(EffectCheck{}, effect.value));
  return {};
}

// Decodes the whole text and discards the result, so the cost grows with the message. The
// decoder's error is passed on as it is; check_message adds the context.
Status check_standard_base64(std::string_view text) {
  auto decoded = json::base64_decode(text);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  return {};
}

// ---- JSON ------------------------------------------------------------------

namespace {

using json::Decoder;
using json::Writer;

// Both forms carry a single string, but they need distinct types so that the variant can be told
// apart by type in read_json.
struct TextMessage {
  std::string data;
};
struct BinaryMessage {
  std::string data;
};
using MessageVariant = std::variant<TextMessage, BinaryMessage>;

const json::Tagged<MessageVariant>& message_json() {
  // Undeclared members are ignored in either form, so a sender may add members without failing the
  // read.
  static const auto tagged = json::Tagged<MessageVariant>("ActorSocketMessage")
                                 .variant<TextMessage>("text", json::Record<TextMessage>("Text")
                                                                   .field("data", &TextMessage::data)
                                                                   .ignore_unknown())
                                 .variant<BinaryMessage>("binary", json::Record<BinaryMessage>("Binary")
                                                                       .field("data", &BinaryMessage::data)
                                                                       .ignore_unknown());
  return tagged;
}

const json::Record<ActorSocketConnection>& connection_json() {
  static const auto record = json::Record<ActorSocketConnection>("ActorSocketConnection")
                                 .field("id", &ActorSocketConnection::id)
                                 .field("metadata", &ActorSocketConnection::metadata)
                                 .field("tags", &ActorSocketConnection::tags)
                                 .ignore_unknown();
  return record;
}

using EventVariant = decltype(ActorSocketEvent::value);
using Connect = ActorSocketEvent::Connect;
using MessageEvent = ActorSocketEvent::Message;
using Disconnect = ActorSocketEvent::Disconnect;

const json::Tagged<EventVariant>& event_json() {
  // Each tag is tied to its own record, and the member set depends on the tag: a disconnect
  // carries the whole connection, while a message carries only its ID.
  static const auto tagged =
      json::Tagged<EventVariant>("ActorSocketEvent")
          .variant<Connect>("connect",
                            json::Record<Connect>("Connect").field("connection", &Connect::connection).ignore_unknown())
          .variant<MessageEvent>("message", json::Record<MessageEvent>("Message")
                                                .field("connection_id", &MessageEvent::connection_id)
                                                .field("message", &MessageEvent::message)
                                                .ignore_unknown())
          .variant<Disconnect>("disconnect", json::Record<Disconnect>("Disconnect")
                                                 .field("connection", &Disconnect::connection)
                                                 .field("code", &Disconnect::code)
                                                 .field("reason", &Disconnect::reason)
                                                 .field("was_clean", &Disconnect::was_clean)
                                                 .ignore_unknown());
  return tagged;
}

// The words for a tag match, used both for reading and by EffectWriter, so the two directions
// cannot drift apart.
const json::Variants<ActorSocketTagMatch>& tag_match_json() {
  static const auto variants = json::Variants<ActorSocketTagMatch>("ActorSocketTagMatch")
                                   .value("all", ActorSocketTagMatch::all)
                                   .value("any", ActorSocketTagMatch::any);
  return variants;
}

using EffectVariant = decltype(ActorSocketEffect::value);

// Builds the declaration for one of the two JSON shapes an effect may take. They differ only in
// set_auto_response, whose two members are marked required in the array form, where values are
// known by position and not by name.
json::Tagged<EffectVariant> effect_declaration(bool array_form) {
  using E = ActorSocketEffect;
  auto auto_response = json::Record<E::SetAutoResponse>("SetAutoResponse")
                           .field("request", &E::SetAutoResponse::request)
                           .field("response", &E::SetAutoResponse::response)
                           .ignore_unknown();
  // Has to happen before the record is moved into the tagged declaration below.
  if (array_form) detail::require_in_array_form(auto_response.mutable_spec(), {"request", "response"});
  // Members declared optional may be left out by the sender. They include those EffectWriter omits
  // when absent or empty, so written effects can be read back.
  return json::Tagged<EffectVariant>("ActorSocketEffect")
          .variant<E::SetAutoResponse>("set_auto_response", std::move(auto_response))
          .variant<E::StateSnapshot>("state_snapshot", json::Record<E::StateSnapshot>("StateSnapshot")
                                                           .field("connection_id", &E::StateSnapshot::connection_id)
                                                           .field("state", &E::StateSnapshot::state)
                                                           .optional("version", &E::StateSnapshot::version)
                                                           .ignore_unknown())
          .variant<E::StateUpdate>("state_update",
                                   json::Record<E::StateUpdate>("StateUpdate")
                                       .field("changes", &E::StateUpdate::changes)
                                       .field("removed", &E::StateUpdate::removed)
                                       .optional("except_connection_ids", &E::StateUpdate::except_connection_ids)
                                       .optional("version", &E::StateUpdate::version)
                                       .ignore_unknown())
          .variant<E::Send>("send", json::Record<E::Send>("Send")
                                        .field("connection_id", &E::Send::connection_id)
                                        .field("message", &E::Send::message)
                                        .ignore_unknown())
          .variant<E::Broadcast>("broadcast",
                                 json::Record<E::Broadcast>("Broadcast")
                                     .field("message", &E::Broadcast::message)
                                     .field("except_connection_ids", &E::Broadcast::except_connection_ids)
                                     .field("tags", &E::Broadcast::tags)
                                     .optional("tag_match", &E::Broadcast::tag_match, tag_match_json())
                                     .ignore_unknown())
          .variant<E::Close>("close", json::Record<E::Close>("Close")
                                          .field("connection_id", &E::Close::connection_id)
                                          .field("code", &E::Close::code)
                                          .field("reason", &E::Close::reason)
                                          .ignore_unknown())
          .variant<E::Reject>("reject", json::Record<E::Reject>("Reject")
                                            .field("connection_id", &E::Reject::connection_id)
                                            .field("code", &E::Reject::code)
                                            .field("reason", &E::Reject::reason)
                                            .ignore_unknown())
          .variant<E::SetMetadata>("set_metadata", json::Record<E::SetMetadata>("SetMetadata")
                                                       .field("connection_id", &E::SetMetadata::connection_id)
                                                       .field("metadata", &E::SetMetadata::metadata)
                                                       .ignore_unknown())
          .variant<E::SetTags>("set_tags", json::Record<E::SetTags>("SetTags")
                                               .field("connection_id", &E::SetTags::connection_id)
                                               .field("tags", &E::SetTags::tags)
                                               .ignore_unknown());
}

// Picks the declaration by the shape of the next value. Peeking leaves that value in place for the
// chosen declaration to read.
bool read_effect(Decoder& d, EffectVariant& out) {
  static const auto object_form = effect_declaration(false);
  static const auto array_form = effect_declaration(true);
  const bool array = d.peek() == Decoder::Kind::array;
  return (array ? array_form : object_form).read(d, out);
}

// Unknown members are ignored at this level, but the nested actor key keeps its own stricter rule
// and rejects them.
const json::Record<ActorSocketInvocation>& invocation_json() {
  static const auto record = json::Record<ActorSocketInvocation>("ActorSocketInvocation")
                                 .field("request_id", &ActorSocketInvocation::request_id)
                                 .field("actor", &ActorSocketInvocation::actor)
                                 .field("event", &ActorSocketInvocation::event)
                                 .field("connections", &ActorSocketInvocation::connections)
                                 .ignore_unknown();
  return record;
}

// Unlike the socket records above, this one does not ignore unknown members. In the array form the
// tag is marked required as well.
json::Record<SocketQuery> query_declaration(bool array_form) {
  auto record = json::Record<SocketQuery>("SocketQuery")
                    .field("tag", &SocketQuery::tag)
                    .optional("countOnly", &SocketQuery::count_only);
  if (array_form) detail::require_in_array_form(record.mutable_spec(), {"tag"});
  return record;
}

void write_strings(Writer& w, std::string_view name, const std::vector<std::string>& values) {
  w.key(name);
  json::write_json(w, values);
}

// An absent string is written as an explicit null, so the member is present either way.
void write_optional_string(Writer& w, std::string_view name, const std::optional<std::string>& value) {
  w.key(name);
  if (value) {
    w.string(*value);
  } else {
    w.null();
  }
}

// Writes the members of one effect into an object that write_json has already opened and given its
// "type". The overloads must neither open nor close that object.
struct EffectWriter {
  Writer& w;
  using E = ActorSocketEffect;

  void operator()(const E::SetAutoResponse& e) const {
    write_optional_string(w, "request", e.request);
    write_optional_string(w, "response", e.response);
  }
  void operator()(const E::StateSnapshot& e) const {
    w.key("connection_id");
    w.string(e.connection_id);
    w.key("state");
    json::write_json(w, e.state);
    // An absent version is left out rather than written as null.
    if (e.version) {
      w.key("version");
      w.u64(*e.version);
    }
  }
  void operator()(const E::StateUpdate& e) const {
    w.key("changes");
    json::write_json(w, e.changes);
    write_strings(w, "removed", e.removed);
    // Left out when empty, which the reader allows for this effect. A broadcast writes the same
    // list even when it is empty, because its declaration does not mark the member optional.
    if (!e.except_connection_ids.empty()) write_strings(w, "except_connection_ids", e.except_connection_ids);
    if (e.version) {
      w.key("version");
      w.u64(*e.version);
    }
  }
  void operator()(const E::Send& e) const {
    w.key("connection_id");
    w.string(e.connection_id);
    w.key("message");
    write_json(w, e.message);
  }
  void operator()(const E::Broadcast& e) const {
    w.key("message");
    write_json(w, e.message);
    write_strings(w, "except_connection_ids", e.except_connection_ids);
    write_strings(w, "tags", e.tags);
    // Written for both settings, though the reader accepts a broadcast without it.
    w.key("tag_match");
    tag_match_json().write(w, e.tag_match);
  }
  // Close and reject have the same members; only the "type" written beforehand tells them apart.
  void close_like(const std::string& id, std::uint16_t code, const std::string& reason) const {
    w.key("connection_id");
    w.string(id);
    w.key("code");
    w.u64(code);
    w.key("reason");
    w.string(reason);
  }
  void operator()(const E::Close& e) const { close_like(e.connection_id, e.code, e.reason); }
  void operator()(const E::Reject& e) const { close_like(e.connection_id, e.code, e.reason); }
  void operator()(const E::SetMetadata& e) const {
    w.key("connection_id");
    w.string(e.connection_id);
    w.key("metadata");
    json::write_json(w, e.metadata);
  }
  void operator()(const E::SetTags& e) const {
    w.key("connection_id");
    w.string(e.connection_id);
    write_strings(w, "tags", e.tags);
  }
};

// Diagnostic text: the alternative's name and its fields in order.
struct EffectDescriber {
  using E = ActorSocketEffect;
  // A reference, so the const overloads below can still append to the caller's string.
  std::string& out;

  // The `field` overloads render one member each, chosen by the member's type. `first` picks the
  // separator, a space after the opening brace or a comma between members, and each overload must
  // clear it for the next one.
  void field(std::string_view name, const std::string& v, bool& first) const {
    out.append(first ? " " : ", ").append(name).append(": ");
    json::append_quoted(out, v);
    first = false;
  }
  // Shows presence explicitly, so an absent string reads as None and cannot be confused with an
  // empty one.
  void field(std::string_view name, const std::optional<std::string>& v, bool& first) const {
    if (v) {
      out.append(first ? " " : ", ").append(name).append(": Some(");
      json::append_quoted(out, *v);
      out.append(")");
    } else {
      out.append(first ? " " : ", ").append(name).append(": None");
    }
    first = false;
  }
  void field(std::string_view name, const std::optional<std::uint64_t>& v, bool& first) const {
    out.append(first ? " " : ", ").append(name).append(": ");
    out.append(v ? "Some(" + std::to_string(*v) + ")" : "None");
    first = false;
  }
  void field(std::string_view name, std::uint64_t v, bool& first) const {
    out.append(first ? " " : ", ").append(name).append(": ").append(std::to_string(v));
    first = false;
  }
  void field(std::string_view name, const nlohmann::json& v, bool& first) const {
    out.append(first ? " " : ", ").append(name).append(": ").append(json::dump(v));
    first = false;
  }
  void field(std::string_view name, const std::vector<std::string>& v, bool& first) const {
    out.append(first ? " " : ", ").append(name).append(": [");
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out.append(", ");
      json::append_quoted(out, v[i]);
    }
    out.append("]");
    first = false;
  }
  // Binary data is shown as its base64 text, not decoded.
  void field(std::string_view name, const ActorSocketMessage& m, bool& first) const {
    out.append(first ? " " : ", ").append(name).append(m.kind == ActorSocketMessage::Kind::text ? ": Text(" : ": Binary(");
    json::append_quoted(out, m.data);
    out.append(")");
    first = false;
  }
  void field(std::string_view name, ActorSocketTagMatch m, bool& first) const {
    out.append(first ? " " : ", ").append(name).append(m == ActorSocketTagMatch::all ? ": All" : ": Any");
    first = false;
  }
  // Renders the name and then the members in the order they are passed, since the fold over the
  // comma operator runs left to right. A send of text "hi" to c1 gives Send { connection_id: "c1",
  // message: Text("hi") }.
  template <class... Fields>
  void record(std::string_view name, const Fields&... fields) const {
    out.append(name).append(" {");
    bool first = true;
    (field(fields.first, fields.second, first), ...);
    // Without members the brace closes at once, giving "Name {}"; otherwise a space goes before
    // it.
    out.append(first ? "}" : " }");
  }
  // Pairs a name with a reference, so nothing is copied and the exact type is kept for choosing
  // the `field` overload. The value must outlive the `record` call.
  template <class V>
  static std::pair<std::string_view, const V&> f(std::string_view n, const V& v) {
    return {n, v};
  }

  void operator()(const E::SetAutoResponse& e) const {
    record("SetAutoResponse", f("request", e.request), f("response", e.response));
  }
  void operator()(const E::StateSnapshot& e) const {
    record("StateSnapshot", f("connection_id", e.connection_id), f("state", e.state), f("version", e.version));
  }
  void operator()(const E::StateUpdate& e) const {
    record("StateUpdate", f("changes", e.changes), f("removed", e.removed),
           f("except_connection_ids", e.except_connection_ids), f("version", e.version));
  }
  void operator()(const E::Send& e) const {
    record("Send", f("connection_id", e.connection_id), f("message", e.message));
  }
  void operator()(const E::Broadcast& e) const {
    record("Broadcast", f("message", e.message), f("except_connection_ids", e.except_connection_ids),
           f("tags", e.tags), f("tag_match", e.tag_match));
  }
  void operator()(const E::Close& e) const {
    // Widened to the type of the plain number overload. The local stays alive while `record` uses
    // the reference to it.
    const std::uint64_t code = e.code;
    record("Close", f("connection_id", e.connection_id), f("code", code), f("reason", e.reason));
  }
  void operator()(const E::Reject& e) const {
    const std::uint64_t code = e.code;
    record("Reject", f("connection_id", e.connection_id), f("code", code), f("reason", e.reason));
  }
  void operator()(const E::SetMetadata& e) const {
    record("SetMetadata", f("connection_id", e.connection_id), f("metadata", e.metadata));
  }
  void operator()(const E::SetTags& e) const {
    record("SetTags", f("connection_id", e.connection_id), f("tags", e.tags));
  }
};

}  // namespace

// Reads into a temporary variant first, so `out` is left untouched when the read fails.
bool read_json(Decoder& d, ActorSocketMessage& out) {
  MessageVariant value;
  if (!message_json().read(d, value)) return false;
  if (auto* text = std::get_if<TextMessage>(&value)) {
    out = ActorSocketMessage::text(std::move(text->data));
  } else {
    out = ActorSocketMessage::binary(std::move(std::get<BinaryMessage>(value).data));
  }
  return true;
}

void write_json(Writer& w, const ActorSocketMessage& message) {
  w.begin_object();
  w.key("type");
  // These names and "data" must match message_json, which reads the message back.
  w.string(message.kind == ActorSocketMessage::Kind::text ? "text" : "binary");
  w.key("data");
  w.string(message.data);
  w.end_object();
}

bool read_json(Decoder& d, ActorSocketConnection& out) { return connection_json().read(d, out); }
void write_json(Writer& w, const ActorSocketConnection& connection) { connection_json().write(w, connection); }

bool read_json(Decoder& d, ActorSocketEvent& out) { return event_json().read(d, out.value); }
void write_json(Writer& w, const ActorSocketEvent& event) { event_json().write(w, event.value); }

bool read_json(Decoder& d, ActorSocketEffect& out) { return read_effect(d, out.value); }
// Writes "type" first and lets the visitor add the members to the same object. Events, by
// contrast, are written through the declaration that also reads them.
void write_json(Writer& w, const ActorSocketEffect& effect) {
  w.begin_object();
  w.key("type");
  w.string(effect.type());
  std::visit(EffectWriter{w}, effect.value);
  w.end_object();
}

bool read_json(Decoder& d, ActorSocketInvocation& out) { return invocation_json().read(d, out); }
void write_json(Writer& w, const ActorSocketInvocation& invocation) { invocation_json().write(w, invocation); }

// Chooses between two declarations by the shape of the next value, as read_effect does.
bool read_json(Decoder& d, SocketQuery& out) {
  static const auto object_form = query_declaration(false);
  static const auto array_form = query_declaration(true);
  const bool array = d.peek() == Decoder::Kind::array;
  return (array ? array_form : object_form).read(d, out);
}

// Marks members as required by name. A name the record does not have is passed over silently, so
// renaming a field means changing the lists at the call sites too. It is called while a
// declaration is being built, before that declaration is shared.
void detail::require_in_array_form(json::detail::RecordSpec& spec, std::initializer_list<std::string_view> names) {
  for (auto& member : spec.members)
    for (std::string_view name : names)
      if (member.name == name) member.required = true;
}

bool deserialize_socket_effects(Decoder& d, std::vector<ActorSocketEffect>& out) {
  return json::read_json(d, out);
}

// Adds one member to an object the caller has already opened; an empty span gives an empty array.
void serialize_socket_effects(Writer& w, std::string_view name, std::span<const ActorSocketEffect> effects) {
  w.key(name);
  w.begin_array();
  for (const auto& effect : effects) write_json(w, effect);
  w.end_array();
}

// Appends one member to an object that is being built as plain text in `out`. The caller passes
// `first` as false when a member precedes it: an empty list named "effects" then adds
// ,"effects":[] to the text.
Status serialize_socket_effects_into(std::string& out, bool first, std::string_view name,
                                     std::span<const ActorSocketEffect> effects) {
  // Built apart from `out`, so a failure leaves the caller's text exactly as it was.
  std::string member;
  if (!first) member.push_back(',');
  json::append_quoted(member, name);
  member.push_back(':');
  // The writer starts after the hand-written name and colon and so produces just the array value.
  Writer w(member);
  w.begin_array();
  for (const auto& effect : effects) write_json(w, effect);
  w.end_array();
  // Compares with the room left rather than adding the sizes, which could overflow. The
  // subtraction cannot wrap, because a string's size never exceeds its max_size.
  if (member.size() > out.max_size() - out.size())
    return fail("socket effects do not fit the output buffer", ErrorKind::resource_exhausted);
  out.append(member);
  return {};
}

void serialize_socket_message(Writer& w, std::string_view name, const ActorSocketMessage& message) {
  w.key(name);
  write_json(w, message);
}

void serialize_socket_event(Writer& w, const ActorSocketEvent& event) {
  w.key("event");
  write_json(w, event);
}

// Like the event writer above, this needs an object that is already open and leaves it open.
void serialize_socket_connections(Writer& w, std::span<const ActorSocketConnection> connections) {
  w.key("connections");
  w.begin_array();
  for (const auto& connection : connections) write_json(w, connection);
  w.end_array();
}

Result<ActorSocketConnection> deserialize_socket_connection(const nlohmann::json& value) {
  // The parsed value goes through text again so that the same declaration reads it as in the
  // overload taking text. `text` has to stay alive until decoding is done.
  const std::string text = json::dump(value);
  auto connection = json::decode_buffered<ActorSocketConnection>(text, connection_json());
  if (!connection) return std::unexpected(connection.error().to_error());
  return std::move(*connection);
}

Result<ActorSocketConnection> deserialize_socket_connection(std::string_view text) {
  return json::read<ActorSocketConnection>(text, connection_json());
}

Result<ActorSocketInvocation> deserialize_socket_invocation(std::string_view text) {
  // Asks the reader to track the path, which the other readers here leave at its default.
  return json::read<ActorSocketInvocation>(text, invocation_json(), json::ReadOptions{.track_path = true});
}

Result<std::vector<ActorSocketEffect>> deserialize_socket_effects(std::string_view text) {
  return json::read<std::vector<ActorSocketEffect>>(text);
}

// Produces a bare array with no member name, the form that deserialize_socket_effects reads from
// text.
std::string socket_effects_to_json(std::span<const ActorSocketEffect> effects) {
  std::string out;
  Writer w(out);
  w.begin_array();
  for (const auto& effect : effects) write_json(w, effect);
  w.end_array();
  return out;
}

// Meant for people to read: the output is not JSON, and the readers here do not accept it.
std::string describe(const ActorSocketEffect& effect) {
  std::string out;
  std::visit(EffectDescriber{out}, effect.value);
  return out;
}

// Joins the single descriptions with commas inside brackets; no effects give "[]".
std::string describe(std::span<const ActorSocketEffect> effects) {
  std::string out = "[";
  for (std::size_t i = 0; i < effects.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(describe(effects[i]));
  }
  out.append("]");
  return out;
}

}  // namespace ostrel::actor
