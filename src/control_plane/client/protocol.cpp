/*
 * Defines the JSON form of the commands hosts send and of the replies they get, and converts both
 * ways. One tagged table for commands and one for replies each serve the writer and the reader, so
 * the two directions cannot drift apart. Encoding writes the variant through its table and then
 * checks the text as UTF-8; decoding runs the same table over the received bytes. Two helpers turn
 * decoding and encoding failures into gRPC errors.
 */
#include "control_plane/client/protocol.hpp"

#include "bucket/persistence_json.hpp"
#include "core/utf8.hpp"
#include "http/grpc_envelope.hpp"
#include "json/record.hpp"

namespace ostrel::control_plane::protocol {
namespace {

using Command = ControlPlaneCommand;
using Reply = ControlPlaneCommandReply;

// Puts the secret into the output in clear, so the text of an encoded reply must be handled as a
// secret itself and kept out of logs and errors.
void write_secret(json::Writer& w, const Secret& secret) { w.string(secret.reveal()); }

// {"accessToken":..,"expiresAtMs":..}; read by the bucket module's reader.
void write_storage_token(json::Writer& w, const bucket::StorageToken& token) {
  w.begin_object();
  w.key("accessToken");
  write_secret(w, token.access_token);
  w.key("expiresAtMs");
  w.u64(token.expires_at_ms);
  w.end_object();
}

// Ties each alternative of the command variant to its tag and its members. The tags are wire names
// shared with the peer and are repeated in ControlPlaneCommand::type(), so a rename has to be made
// in both places. ignore_unknown() lets these records carry members this side does not know.
const json::Tagged<decltype(Command::value)>& command_json() {
  static const auto tagged =
      json::Tagged<decltype(Command::value)>("ControlPlaneCommand")
          .variant<Command::SocketOperation>("socket_operation",
                                             json::Record<Command::SocketOperation>("SocketOperation")
                                                 .field("actor", &Command::SocketOperation::actor)
                                                 .field("operation", &Command::SocketOperation::operation)
                                                 .ignore_unknown())
          .unit<Command::RefreshStorageAccess>("refresh_storage_access", "RefreshStorageAccess")
          .unit<Command::InventoryChanged>("inventory_changed", "InventoryChanged")
          .variant<Command::RequestTraces>("request_traces",
                                           json::Record<Command::RequestTraces>("RequestTraces")
                                               .field("traces", &Command::RequestTraces::traces)
                                               .field("dropped", &Command::RequestTraces::dropped)
                                               .ignore_unknown());
  return tagged;
}

// Each written_by() supplies the writer for the field registered just before it, so the pairs must
// stay together. The storage token and the replacement token need one because they hold secrets,
// which are written through write_secret().
const json::Tagged<decltype(Reply::value)>& reply_json() {
  static const auto tagged =
      json::Tagged<decltype(Reply::value)>("ControlPlaneCommandReply")
          .variant<Reply::SocketOperation>("socket_operation", json::Record<Reply::SocketOperation>("SocketOperation")
                                                                   .field("reply", &Reply::SocketOperation::reply)
                                                                   .ignore_unknown())
          .variant<Reply::StorageAccess>(
              "storage_access",
              json::Record<Reply::StorageAccess>("StorageAccess")
                  .field("token", &Reply::StorageAccess::token,
                         json::nullable<bucket::StorageToken>(json::DefaultReader<bucket::StorageToken>{}))
                  .written_by([](json::Writer& w, const Reply::StorageAccess& access) {
                    // An absent token is written as an explicit null, not left out, and nullable()
                    // on the reading side turns that null back into an empty optional.
                    if (access.token) {
                      write_storage_token(w, *access.token);
                    } else {
                      w.null();
                    }
                  })
                  .field("replacement_token", &Reply::StorageAccess::replacement_token, bucket::read_secret)
                  .written_by([](json::Writer& w, const Reply::StorageAccess& access) {
                    write_secret(w, access.replacement_token);
                  })
                  .ignore_unknown())
          .unit<Reply::Unit>("unit", "Unit");
  return tagged;
}

// The written text, refused when a string member held bytes that are not
// UTF-8: the receiving reader would reject it.
Result<std::string> checked_text(std::string text, std::string_view what) {
  // Checks the finished text once, which covers the strings of every nested record without a test
  // at each write. The error names what was being encoded but does not quote the text, which may
  // hold tokens.
  if (!is_valid_utf8(text)) return fail("encode " + std::string(what) + ": a string is not valid UTF-8");
  return text;
}

// Picks the tag at the position of the alternative the variant holds: index() 1 gives the second
// tag. The list must name every alternative in the variant's own order, as the index is not
// checked against its length. The returned view stays valid after the list is gone because the
// callers pass string literals.
template <class V>
std::string_view tag_of(const V& value, std::initializer_list<std::string_view> tags) {
  return *(tags.begin() + value.index());
}

}  // namespace

std::string_view ControlPlaneCommand::type() const {
  return tag_of(value, {"socket_operation", "refresh_storage_access", "inventory_changed", "request_traces"});
}

std::string_view ControlPlaneCommandReply::type() const {
  return tag_of(value, {"socket_operation", "storage_access", "unit"});
}

Result<std::string> encode_command(ControlPlaneCommand command) {
  return checked_text(json::write(command.value, command_json()), "control-plane command");
}

Result<std::string> encode_reply(ControlPlaneCommandReply reply) {
  return checked_text(json::write(reply.value, reply_json()), "control-plane reply");
}

Result<ControlPlaneCommand> decode_command(std::string_view bytes) {
  auto value = TRY(json::read<decltype(Command::value)>(bytes, command_json()));
  return ControlPlaneCommand{std::move(value)};
}

Result<ControlPlaneCommandReply> decode_reply(std::string_view bytes) {
  auto value = TRY(json::read<decltype(Reply::value)>(bytes, reply_json()));
  return ControlPlaneCommandReply{std::move(value)};
}

// Reports undecodable command bytes as invalid_argument, which places the failure with the sender,
// while reply_encoding_failed() uses internal for a reply this side could not write.
Error invalid_command(const Error& decode_error) {
  return http::grpc_error(http::GrpcCode::invalid_argument, "invalid command: " + decode_error.to_string());
}

Error reply_encoding_failed(const Error& encode_error) {
  return http::grpc_error(http::GrpcCode::internal, encode_error.to_string());
}

}  // namespace ostrel::control_plane::protocol
