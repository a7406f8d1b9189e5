// Actor keys, invocations and invocation failures: the records that name an
// actor and a call of one of its methods, with their validation rules.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "payload/spool.hpp"

namespace ostrel::actor {

// Fails with "<label> must not be empty", "<label> must be at most <max> bytes"
// or "<label> may contain only ASCII letters, digits, '.', '-', and '_'", in
// that order of checks.
Status validate_identifier(std::string_view label, std::string_view value, std::size_t max_bytes);

struct ActorKey {
  std::string project_id;  // 1..64 bytes, "project ID"
  std::string actor_name;  // 1..48 bytes, "actor name"
  std::string actor_id;    // 1..128 bytes, "actor ID"

  // The first violation of the key rules; reading never validates.
  Status validate() const;
  // "object.v4.<project_id>:<actor_name>:<actor_id>", nothing escaped.
  std::string storage_key() const;

  friend bool operator==(const ActorKey&, const ActorKey&) = default;
};

// JSON: {"project_id","actor_name","actor_id"} in that order; the reader also
// takes the array form [project_id, actor_name, actor_id] and rejects members
// it does not declare. Reading does not validate.
bool read_json(json::Decoder& d, ActorKey& out);
void write_json(json::Writer& w, const ActorKey& key);
Result<ActorKey> actor_key_from_json(std::string_view text);
std::string actor_key_to_json(const ActorKey& key);

// Where the arguments lie in the text a decoder read: the offset of their
// first byte and their length. An offset rather than a view, so that a
// record holding it never points into a body that is gone.
struct ArgumentsRange {
  std::size_t offset = 0;
  std::size_t size = 0;
};

// The arguments of one call: the JSON text of one array, held as shared
// bytes. Arguments that arrive in a request body stay the body's own bytes
// (a slice of its spool), so a process that only passes them on neither
// parses nor copies them; arguments made from values are written once.
// Copies share the bytes, which never change.
class InvocationArguments {
 public:
  // No arguments: "[]".
  InvocationArguments();
  // The values as one compact array (objects' members in byte order).
  InvocationArguments(std::vector<nlohmann::json> values);  // NOLINT: implicit, as a list of values
  InvocationArguments(std::initializer_list<nlohmann::json> values);
  // The array read_arguments_text found at `range` of the text it read,
  // when that text was `body`: the bytes are shared with `body`. REQUIRES:
  // the range lies within `body` (std::logic_error otherwise).
  static InvocationArguments of_body(const payload::Bytes& body, ArgumentsRange range);

  // The array's JSON text as it arrived, white space included.
  std::string_view text() const { return bytes_.view(); }
  const payload::Bytes& bytes() const { return bytes_; }
  // The values, read from the text (for the few callers that look at them).
  std::vector<nlohmann::json> values() const;

 private:
  explicit InvocationArguments(payload::Bytes bytes) : bytes_(std::move(bytes)) {}
  payload::Bytes bytes_;
};

// Reads one JSON array without building it: its elements are checked as the
// strict reader checks any value (nesting, UTF-8, numbers) and skipped, and
// `range` is where the array lies in the decoder's text. Any other value
// fails as a list of values does ("invalid type: ..., expected a sequence").
bool read_arguments_text(json::Decoder& d, ArgumentsRange& range);

// The arguments' text as one JSON value, each line break in it (white space
// between tokens: a JSON string holds none) written as a space, so the value
// fits on one line of a line-delimited protocol.
void write_json(json::Writer& w, const InvocationArguments& arguments);

// One call of a method on an actor. `arguments` travels as "args".
struct ActorInvocation {
  std::string request_id;                // 1..255 bytes, any characters
  ActorKey actor;
  std::string method;                    // 1..128 identifier bytes, "actor method"
  InvocationArguments arguments;         // never inspected

  ActorInvocation();
  ActorInvocation(std::string request_id, ActorKey actor, std::string method, InvocationArguments arguments);
  ActorInvocation(const ActorInvocation&);
  ActorInvocation(ActorInvocation&&) noexcept;
  ActorInvocation& operator=(const ActorInvocation&);
  ActorInvocation& operator=(ActorInvocation&&) noexcept;
  ~ActorInvocation();

  Status validate() const;
};

// The failure codes of an ActorInvocationFailure that this system writes or
// branches on, each named once. An executor may send other codes; they are
// passed on as they are.
namespace failure_code {
inline constexpr char kActorError[] = "actor_error";
inline constexpr char kResourceExhausted[] = "resource_exhausted";
inline constexpr char kOutcomeUnknown[] = "outcome_unknown";
inline constexpr char kForbidden[] = "forbidden";
// Sent by executors for a failure of the method itself.
inline constexpr char kMethodNotFound[] = "method_not_found";
inline constexpr char kActorMethodFailed[] = "actor_method_failed";
inline constexpr char kActorSocketFailed[] = "actor_socket_failed";
inline constexpr char kMethodNotCallable[] = "method_not_callable";
}  // namespace failure_code

struct ActorInvocationFailure {
  std::string code;
  std::string message;

  // "outcome_unknown": execution may have completed but its durable
  // publication could not be confirmed.
  static ActorInvocationFailure outcome_unknown_after_execution();

  friend bool operator==(const ActorInvocationFailure&, const ActorInvocationFailure&) = default;
};

// Path-parameter records, filled from an HTTP route's named segments (name,
// percent-decoded value) in path order. None of them validates the values.
using PathParam = std::pair<std::string, std::string>;

struct ProjectPath {
  std::string project_id;
};

struct ActorPath {
  std::string project_id;
  std::string actor_name;
  std::string actor_id;

  ActorKey key() const { return {project_id, actor_name, actor_id}; }
};

// Public routes: unknown parameter names are skipped.
Result<ProjectPath> read_project_path(std::span<const PathParam> params);
Result<ActorPath> read_actor_path(std::span<const PathParam> params);
// The host's routes: an unknown parameter name is rejected.
Result<ActorKey> read_actor_key_path(std::span<const PathParam> params);

}  // namespace ostrel::actor

template <>
struct std::hash<ostrel::actor::ActorKey> {
  std::size_t operator()(const ostrel::actor::ActorKey& key) const noexcept {
    std::size_t h = std::hash<std::string>{}(key.project_id);
    h = h * 31 + std::hash<std::string>{}(key.actor_name);
    return h * 31 + std::hash<std::string>{}(key.actor_id);
  }
};
