// Error values with a chain of context messages, and the Result type.
#pragma once

#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace ostrel {

// What class of failure an error is, where a caller needs to branch on it.
enum class ErrorKind {
  other,
  invalid_input,   // a caller's value broke a rule
  invalid_trace_query,  // a caller's request-trace query is invalid or incompatible
  invalid_data,    // bytes read from somewhere are malformed
  not_found,
  already_exists,
  conflict,        // a precondition (generation, epoch, version) failed
  permission_denied,
  unauthenticated,
  timed_out,
  cancelled,
  unavailable,     // a peer or service cannot be reached right now
  host_not_ready,  // an actor host is not (or no longer) ready to serve
  region_conflict, // an actor's placement and its requested regions cannot both hold
  resource_exhausted,
  io,              // an operating-system call failed
  internal,
};

std::string_view to_string(ErrorKind kind);

// An error is its root message plus the contexts wrapped around it. It renders
// outermost context first, each cause joined by ": " ("bind ostrel control
// plane: Address already in use (os error 98)"). Functions return Result<T>;
// TRY and CO_TRY propagate. Validation returns the first violation as one
// lower-case sentence. Exceptions are caught where a library throws them and
// become errors; only the process entry turns an error into an exit status.
//
// Adding a new kind of failure (an invalid trace query, a region conflict, a
// host that is not ready):
// - If callers branch on it, first see whether an existing ErrorKind already
//   says it (`unavailable` means retry the call, `conflict` a failed
//   precondition to re-read, `invalid_input` a caller's value). Only a new
//   class of failure gets a new ErrorKind: add it above with its to_string
//   text and a row in tests/core/error_test.cpp. Never branch on message
//   texts.
// - If it is written on the wire as a code (as an invocation's
//   "actor_error"), the code is a named constant beside the record that
//   carries it (actor::failure_code in actor/protocol.hpp), used wherever the
//   code is written or compared; tests may spell the text out.
// - If it is answered with a fixed HTTP status or gRPC code, attach it with
//   with_http_status / with_grpc_code where the error is made; the edge (the
//   HTTP router, the gRPC service) reads it and nothing else does.
// - The root message is the exact lower-case text the behaviour fixes;
//   callers add context with context() / TRY_CTX, never baked into the root.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::other);

  // An operating-system error; the message is the system's text for it.
  static Error from_errno(int err);
  static Error from_error_code(const std::error_code& ec);
  // An operating-system error under a context ("open /x: No such file or directory").
  static Error io(std::string context, int err);

  // Wraps the error in one more context message (the new outermost one).
  Error& context(std::string message) &;
  Error&& context(std::string message) &&;

  // The root cause's message, without contexts.
  const std::string& message() const { return root_; }
  // The contexts, outermost first.
  std::vector<std::string> contexts() const;
  // The whole chain on one line.
  std::string to_string() const;

  ErrorKind kind() const { return kind_; }
  Error& with_kind(ErrorKind kind) & { kind_ = kind; return *this; }
  Error&& with_kind(ErrorKind kind) && { kind_ = kind; return std::move(*this); }

  // The operating-system error number, when the root cause came from one.
  std::optional<int> os_error() const { return os_error_; }

  // Three kinds of status can travel with an error; each has its own
  // accessor so that one is never read as another.
  //
  // The HTTP status this program answers the failure with, where the reply
  // is fixed (413 for a body over its limit, 415 for a body that is not JSON).
  std::optional<int> http_status() const { return http_status_; }
  Error& with_http_status(int status) & { http_status_ = status; return *this; }
  Error&& with_http_status(int status) && { http_status_ = status; return std::move(*this); }

  // The gRPC status code of a failed call (grpc::StatusCode's numbering),
  // answered by the command service or received by its client.
  std::optional<int> grpc_code() const { return grpc_code_; }
  Error& with_grpc_code(int code) & { grpc_code_ = code; return *this; }
  Error&& with_grpc_code(int code) && { grpc_code_ = code; return std::move(*this); }

  // The HTTP status of a response from a service this program called
  // (Cloud Storage, a token endpoint, the metadata server) that the failure
  // stands for: a caller branches on 404 or 412 without parsing the message.
  std::optional<int> upstream_status() const { return upstream_status_; }
  Error& with_upstream_status(int status) & { upstream_status_ = status; return *this; }
  Error&& with_upstream_status(int status) && { upstream_status_ = status; return std::move(*this); }

  bool is(ErrorKind kind) const { return kind_ == kind; }

 private:
  std::string root_;
  std::vector<std::string> contexts_;  // innermost first
  ErrorKind kind_ = ErrorKind::other;
  std::optional<int> os_error_;
  std::optional<int> http_status_;
  std::optional<int> grpc_code_;
  std::optional<int> upstream_status_;
};

// A value or the error that stands in its place. It is std::expected in
// every respect but one: a Result cannot be dropped unread by accident
// (cast to void where dropping one is really meant, and say why).
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result() = default;
  Result(const std::expected<T, Error>& other) : std::expected<T, Error>(other) {}
  Result(std::expected<T, Error>&& other) : std::expected<T, Error>(std::move(other)) {}
};

using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::other) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// The text of a caught exception ("unknown exception" for a non-standard one).
std::string describe_exception(std::exception_ptr error);

// Adds a context to the error of a result, leaving a value untouched.
template <class T>
Result<T> with_context(Result<T> result, std::string context) {
  if (!result) result.error().context(std::move(context));
  return result;
}

}  // namespace ostrel

#define OSTREL_CONCAT_INNER(a, b) a##b
#define OSTREL_CONCAT(a, b) OSTREL_CONCAT_INNER(a, b)

// TRY(expr): evaluates a Result; returns its error from the enclosing function,
// otherwise yields the value (GNU statement expression).
#define TRY(...)                                                             \
  ({                                                                         \
    auto&& ostrel_try_result_ = (__VA_ARGS__);                               \
    if (!ostrel_try_result_) return ::std::unexpected(std::move(ostrel_try_result_).error()); \
    std::move(ostrel_try_result_).value();                                   \
  })

// TRY_CTX(expr, context): as TRY, wrapping the error in a context message.
#define TRY_CTX(expr, ctx)                                                   \
  ({                                                                         \
    auto&& ostrel_try_result_ = (expr);                                      \
    if (!ostrel_try_result_)                                                 \
      return ::std::unexpected(std::move(ostrel_try_result_).error().context(ctx)); \
    std::move(ostrel_try_result_).value();                                   \
  })

// Coroutines cannot use statement expressions with co_return; these declare.
//   CO_TRY(auto value, co_await op());
//   CO_TRY_VOID(co_await op());
#define CO_TRY(decl, ...)                                                    \
  auto OSTREL_CONCAT(ostrel_co_try_, __LINE__) = (__VA_ARGS__);              \
  if (!OSTREL_CONCAT(ostrel_co_try_, __LINE__))                              \
    co_return ::std::unexpected(std::move(OSTREL_CONCAT(ostrel_co_try_, __LINE__)).error()); \
  decl = std::move(OSTREL_CONCAT(ostrel_co_try_, __LINE__)).value()

#define CO_TRY_VOID(...)                                                     \
  do {                                                                       \
    auto ostrel_co_try_void_ = (__VA_ARGS__);                                \
    if (!ostrel_co_try_void_)                                                \
      co_return ::std::unexpected(std::move(ostrel_co_try_void_).error());   \
  } while (0)

#define CO_TRY_CTX(decl, ctx, ...)                                           \
  auto OSTREL_CONCAT(ostrel_co_try_, __LINE__) = (__VA_ARGS__);              \
  if (!OSTREL_CONCAT(ostrel_co_try_, __LINE__))                              \
    co_return ::std::unexpected(std::move(OSTREL_CONCAT(ostrel_co_try_, __LINE__)).error().context(ctx)); \
  decl = std::move(OSTREL_CONCAT(ostrel_co_try_, __LINE__)).value()
