// The executor protocol's messages, both directions.
//
// Host to executor: `ServerMessage` (command, attached, sqlite_committed,
// socket_connections, socket_effects_published), written by
// encode_server_message as one compact JSON line, "type" first and members
// in declared order; and the load message of a prewarmed executor
// (encode_load_message), whose members are sorted by name.
//
// Executor to host: `ActorExecutorClientMessage` (commit_sqlite, warm,
// residency, get_connections, ready_for_invocation, socket_effects, attach,
// reply), read by decode_client_message from one line. The tag may stand
// anywhere in the object; undeclared members are ignored; the array form
// (tag, then the fields in order) is accepted. Every failure's text ends in
// " at line 1 column N". The reply record, `ExecutorReply`, also takes its
// alternative's number as its tag.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "actor/protocol.hpp"
#include "actor/socket.hpp"
#include "core/error.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "walship/storage.hpp"

namespace ostrel::actor::executor_connection {

// The one protocol version the host speaks.
inline constexpr std::uint32_t kProtocolVersion = 24;

// The position of an actor's SQLite database (the replication record):
// JSON {"txid":7,"path":"/db"}; reading ignores undeclared members and takes
// [txid, path?] too.
using SqliteState = walship::SqliteState;

// ---- Host to executor ----------------------------------------------------------

struct ExecutorCommand {
  struct Hydrate {
    ActorKey actor;
  };
  struct Invoke {
    ActorInvocation invocation;
  };
  struct WebsocketEvent {
    ActorSocketInvocation invocation;
  };
  struct Evict {
    ActorKey actor;
  };
  std::variant<Hydrate, Invoke, WebsocketEvent, Evict> value;

  // The one actor the command names.
  const ActorKey& actor() const;
  // Invoke or websocket_event: the commands that may commit and interleave.
  bool is_invocation() const;
  bool is_evict() const { return std::holds_alternative<Evict>(value); }
  bool is_hydrate() const { return std::holds_alternative<Hydrate>(value); }
  // A websocket_event carrying a connect event.
  bool is_connect_event() const;
};

struct ServerMessage {
  // A command for the executor. A view: `command` and `sqlite` must outlive
  // the encoding.
  struct Command {
    std::uint64_t message_id = 0;
    const ExecutorCommand* command = nullptr;
    const SqliteState* sqlite = nullptr;  // left out when null
    bool resident_only = false;
  };
  struct Attached {};  // supports_residency true, protocol 24
  struct SqliteCommitted {
    std::uint64_t message_id = 0;
    std::optional<std::uint64_t> txid;
    std::optional<std::string> error;
  };
  struct SocketConnections {
    std::uint64_t message_id = 0;
    SocketQueryResult connections;
    std::optional<std::string> error;
  };
  struct SocketEffectsPublished {
    std::uint64_t message_id = 0;
    std::optional<std::string> error;
  };
  std::variant<Command, Attached, SqliteCommitted, SocketConnections, SocketEffectsPublished> value;
};

// The message as one line: compact JSON and a final line feed. Fails when a
// text to be written is not valid UTF-8.
Result<std::string> encode_server_message(const ServerMessage& message);

// {"entrypoint":"…","environment":{…},"type":"load"} and a line feed, the
// environment's members sorted by name.
Result<std::string> encode_load_message(std::string_view entrypoint,
                                        const std::map<std::string, std::string>& environment);

// ---- Executor replies -------------------------------------------------------------

// The actor's state after a call; on the wire its "sqlite" member stands in
// the reply object itself.
struct ActorState {
  SqliteState sqlite;

  friend bool operator==(const ActorState&, const ActorState&) = default;
};

// How the host served the commit report of one call (measured on the host,
// never on the wire): from reading the executor's commit_sqlite line to
// writing the answer; of that, the capture's own run, and of the capture the
// publication of its files when the capture tells it.
struct CommitReportTimes {
  std::chrono::nanoseconds report{0};
  std::chrono::nanoseconds capture{0};
  std::optional<std::chrono::nanoseconds> publication;

  friend bool operator==(const CommitReportTimes&, const CommitReportTimes&) = default;
};

struct ExecutorReply {
  struct Hydrated {
    friend bool operator==(const Hydrated&, const Hydrated&) = default;
  };
  struct StateRequired {
    friend bool operator==(const StateRequired&, const StateRequired&) = default;
  };
  struct Invoked {
    nlohmann::json result;
    std::optional<std::uint64_t> sequence;
    std::vector<ActorSocketEffect> effects;
    ActorState state;
    friend bool operator==(const Invoked&, const Invoked&) = default;
  };
  struct WebsocketHandled {
    std::optional<std::uint64_t> sequence;
    std::vector<ActorSocketEffect> effects;
    ActorState state;
    friend bool operator==(const WebsocketHandled&, const WebsocketHandled&) = default;
  };
  struct Failed {
    std::string code;
    std::string message;
    // A "stack" member of the reply when it is a string: the executor's
    // trace of the failure, kept for the host's log (the reply's other
    // undeclared members are ignored).
    std::optional<std::string> stack{};
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  struct Evicted {
    friend bool operator==(const Evicted&, const Evicted&) = default;
  };
  using Value = std::variant<Hydrated, StateRequired, Invoked, WebsocketHandled, Failed, Evicted>;
  Value value;
  // Set by the driver on the reply of a call whose commit it captured.
  std::optional<CommitReportTimes> commit_report;

  // The SQLite state of an invoked or websocket_handled reply.
  const ActorState* state() const;

  friend bool operator==(const ExecutorReply&, const ExecutorReply&) = default;
};

struct ActorInterleavedOutcome {
  std::uint64_t sequence = 0;
  nlohmann::json result;
  ActorState state;
  std::vector<ActorSocketEffect> effects;

  friend bool operator==(const ActorInterleavedOutcome&, const ActorInterleavedOutcome&) = default;
};

// The outcome of an invocation or a socket event as the executor reports it.
// A socket event has no result of its own: its outcomes carry JSON null.
struct ActorExecutionOutcome {
  struct Completed {
    nlohmann::json result;
    ActorState state;
    std::vector<ActorSocketEffect> effects;
    friend bool operator==(const Completed&, const Completed&) = default;
  };
  std::variant<ActorInterleavedOutcome, Completed, ActorInvocationFailure> value;
  // How the host served the call's commit report, when it made one.
  std::optional<CommitReportTimes> commit_report;
  // With a failure: the stack the executor sent with it, if any.
  std::optional<std::string> stack{};

  friend bool operator==(const ActorExecutionOutcome&, const ActorExecutionOutcome&) = default;
};

// ---- Executor to host ----------------------------------------------------------------

// The alternatives of an executor message (declared outside the message so
// that they are complete, and default-constructible, inside it).
namespace client {
struct CommitSqlite {
  std::uint64_t message_id = 0;
};
struct Warm {
  std::uint32_t protocol = 0;
};
struct Residency {
  std::vector<ActorKey> actors;
};
struct GetConnections {
  std::uint64_t message_id = 0;
  SocketQuery query;
};
struct ReadyForInvocation {
  std::uint64_t message_id = 0;
};
struct SocketEffects {
  std::uint64_t message_id = 0;
  std::vector<ActorSocketEffect> effects;
};
struct Attach {
  std::uint32_t protocol = 0;
  std::vector<std::string> actor_names;
};
struct Reply {
  std::uint64_t message_id = 0;
  ExecutorReply reply;
};
}  // namespace client

struct ActorExecutorClientMessage {
  using CommitSqlite = client::CommitSqlite;
  using Warm = client::Warm;
  using Residency = client::Residency;
  using GetConnections = client::GetConnections;
  using ReadyForInvocation = client::ReadyForInvocation;
  using SocketEffects = client::SocketEffects;
  using Attach = client::Attach;
  using Reply = client::Reply;
  using Value =
      std::variant<CommitSqlite, Warm, Residency, GetConnections, ReadyForInvocation, SocketEffects, Attach, Reply>;
  Value value;
};

// Decodes one line (without its line feed and trailing whitespace).
Result<ActorExecutorClientMessage> decode_client_message(std::string_view line);

// `bytes` without trailing space, tab, line feed, form feed and carriage
// return; a vertical tab or any byte above 0x20 stops the trimming.
std::string_view trim_ascii_end(std::string_view bytes);

}  // namespace ostrel::actor::executor_connection
