/*
 * Converts socket operations and their replies between C++ variants and tagged JSON. Each
 * declaration is built on first use, kept in a function-local static and shared by reading and
 * writing. Operations need two declarations, because "tag" may be left out of an object but not
 * out of an array, so reading looks at the kind of the incoming value before it picks one. The
 * type names stand both in the declarations and in the index tables behind type(), and the two
 * must agree.
 */
#include "sockets/operations.hpp"

#include <array>

#include "json/record.hpp"

namespace ostrel::sockets {

namespace {

using Op = SocketOperation;
using Reply = SocketOperationReply;

json::Tagged<decltype(Op::value)> operation_declaration(bool array_form) {
  auto connections = json::Record<Op::Connections>("Connections").field("tag", &Op::Connections::tag).ignore_unknown();
  // In the array form even "tag" must be given (null for none).
  if (array_form) actor::detail::require_in_array_form(connections.mutable_spec(), {"tag"});
  // The first argument of each entry is the tag as it is written, so changing one changes the wire
  // form. Count has no members, hence a unit instead of a record.
  return json::Tagged<decltype(Op::value)>("SocketOperation")
          .variant<Op::Publish>("publish", json::Record<Op::Publish>("Publish")
                                               .field("effects", &Op::Publish::effects)
                                               .ignore_unknown())
          .variant<Op::Connections>("connections", std::move(connections))
          .unit<Op::Count>("count", "Count");
}

const json::Tagged<decltype(Op::value)>& operation_json(bool array_form) {
  // Both statics are built on the first call for that form or the other, and C++ makes their
  // initialisation thread-safe.
  static const auto object_form = operation_declaration(false);
  static const auto positional = operation_declaration(true);
  return array_form ? positional : object_form;
}

const json::Tagged<decltype(Reply::value)>& reply_json() {
  // No reply member is optional, so one declaration serves the object and the array form.
  static const auto tagged =
      json::Tagged<decltype(Reply::value)>("SocketOperationReply")
          .unit<Reply::Published>("published", "Published")
          .variant<Reply::Connections>("connections", json::Record<Reply::Connections>("Connections")
                                                          .field("connections", &Reply::Connections::connections)
                                                          .ignore_unknown())
          .variant<Reply::Count>("count", json::Record<Reply::Count>("Count")
                                              .field("count", &Reply::Count::count)
                                              .ignore_unknown());
  return tagged;
}

// Looked up by the variant's index(), so the order must follow the alternatives of
// SocketOperation::value: Connections has index 1 and gives "connections". Reordering one side
// alone still compiles but returns wrong names.
constexpr std::array<std::string_view, 3> kOperationTypes = {"publish", "connections", "count"};
constexpr std::array<std::string_view, 3> kReplyTypes = {"published", "connections", "count"};

}  // namespace

std::string_view SocketOperation::type() const { return kOperationTypes[value.index()]; }
std::string_view SocketOperationReply::type() const { return kReplyTypes[value.index()]; }

void write_json(json::Writer& w, const SocketOperation& operation) { operation_json(false).write(w, operation.value); }
void write_json(json::Writer& w, const SocketOperationReply& reply) { reply_json().write(w, reply.value); }
bool read_json(json::Decoder& d, SocketOperation& out) {
  const bool array = d.peek() == json::Decoder::Kind::array;
  return operation_json(array).read(d, out.value);
}
bool read_json(json::Decoder& d, SocketOperationReply& out) { return reply_json().read(d, out.value); }

std::string to_json(const SocketOperation& operation) { return json::write(operation.value, operation_json(false)); }
std::string to_json(const SocketOperationReply& reply) { return json::write(reply.value, reply_json()); }

Result<SocketOperation> socket_operation_from_json(std::string_view text) {
  return json::read<SocketOperation>(text);
}

Result<SocketOperationReply> socket_operation_reply_from_json(std::string_view text) {
  return json::read<SocketOperationReply>(text);
}

}  // namespace ostrel::sockets
