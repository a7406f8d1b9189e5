// The commands a host sends to the control plane in the Execute call, and
// their replies. Each travels as one JSON text tagged by "type".
//
// Written forms (compact, "type" first, members in declared order):
//   {"type":"socket_operation","actor":{..},"operation":{..}}
//   {"type":"refresh_storage_access"}   {"type":"inventory_changed"}
//   {"type":"request_traces","traces":[..],"dropped":N}
//   {"type":"socket_operation","reply":{..}}
//   {"type":"storage_access","token":{..}|null,"replacement_token":".."}
//   {"type":"unit"}
//
// Reading takes one whole JSON document in two stages: "type" may stand
// anywhere in the object, then the variant's members are read from the kept
// members, undeclared ones ignored (failures of this stage carry no
// position). The positional form ["<type>", members...] is read as well but
// never written. An absent "token" reads as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "actor/protocol.hpp"
#include "bucket/persistence.hpp"
#include "core/error.hpp"
#include "core/secret.hpp"
#include "request_traces/record/trace.hpp"
#include "sockets/operations.hpp"

namespace ostrel::control_plane::protocol {

struct ControlPlaneCommand {
  // Run a socket operation on the actor's room; answered by a socket
  // operation reply.
  struct SocketOperation {
    actor::ActorKey actor;
    sockets::SocketOperation operation;
    friend bool operator==(const SocketOperation&, const SocketOperation&) = default;
  };
  // Ask for fresh storage credentials; answered by storage_access.
  struct RefreshStorageAccess {
    friend bool operator==(const RefreshStorageAccess&, const RefreshStorageAccess&) = default;
  };
  // The host's activation inventory changed; answered by unit.
  struct InventoryChanged {
    friend bool operator==(const InventoryChanged&, const InventoryChanged&) = default;
  };
  // A batch of traces and the number of traces discarded since the previous
  // batch; answered by unit.
  struct RequestTraces {
    std::vector<request_traces::RequestTrace> traces;
    std::uint64_t dropped = 0;
    friend bool operator==(const RequestTraces&, const RequestTraces&) = default;
  };

  std::variant<SocketOperation, RefreshStorageAccess, InventoryChanged, RequestTraces> value;

  // The "type" text of the variant held.
  std::string_view type() const;
  friend bool operator==(const ControlPlaneCommand&, const ControlPlaneCommand&) = default;
};

struct ControlPlaneCommandReply {
  struct SocketOperation {
    sockets::SocketOperationReply reply;
    friend bool operator==(const SocketOperation&, const SocketOperation&) = default;
  };
  // A down-scoped storage token for the host's actor (none for storage that
  // is not Google Cloud Storage), and the host token to present from now on.
  struct StorageAccess {
    std::optional<bucket::StorageToken> token;
    Secret replacement_token;
    friend bool operator==(const StorageAccess&, const StorageAccess&) = default;
  };
  struct Unit {
    friend bool operator==(const Unit&, const Unit&) = default;
  };

  std::variant<SocketOperation, StorageAccess, Unit> value;

  std::string_view type() const;
  friend bool operator==(const ControlPlaneCommandReply&, const ControlPlaneCommandReply&) = default;
};

// The JSON text. Fails only when the text would not be valid UTF-8 (a string
// member holding bytes that are not UTF-8).
Result<std::string> encode_command(ControlPlaneCommand command);
Result<std::string> encode_reply(ControlPlaneCommandReply reply);

// One complete JSON document (UTF-8); the error is the JSON reader's
// (kind invalid_data), with " at line L column C" where the text gives one.
Result<ControlPlaneCommand> decode_command(std::string_view bytes);
Result<ControlPlaneCommandReply> decode_reply(std::string_view bytes);

// The control-plane service's answers when decode_command fails
// (INVALID_ARGUMENT, "invalid command: <reader's text>") and when
// encode_reply fails (INTERNAL, the error's text), as gRPC status errors.
Error invalid_command(const Error& decode_error);
Error reply_encoding_failed(const Error& encode_error);

}  // namespace ostrel::control_plane::protocol
