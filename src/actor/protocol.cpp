/*
 * Turns actor keys, calls and route parameters from text into records, checks their limits and
 * writes them back. Reading and checking are separate steps: the JSON and path readers fill the
 * fields as given, and a caller must call validate() before it relies on the ranges. Call
 * arguments take another path: read_arguments_text finds where the array lies, of_body turns that
 * range into a slice of the body, and write_json puts the same text out again. The values are
 * parsed only when values() is asked for them.
 */
#include "actor/protocol.hpp"

#include <array>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "actor_state/storage_key.hpp"
#include "json/record.hpp"
#include "json/value.hpp"

namespace ostrel::actor {

namespace {

// Explicit ranges keep the test independent of the locale. The colon is not accepted, so in the
// storage key of a validated actor the two colons can only be separators.
bool is_identifier_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

constexpr std::string_view kKeyFieldList = "one of `project_id`, `actor_name`, `actor_id`";

std::unexpected<Error> duplicate_field(std::string_view name) {
  return fail("duplicate field `" + std::string(name) + "`", ErrorKind::invalid_input);
}

std::unexpected<Error> missing_field(std::string_view name) {
  return fail("missing field `" + std::string(name) + "`", ErrorKind::invalid_input);
}

// Fills the named fields from path parameters in order; `reject_unknown`
// decides whether a name outside `names` fails or is skipped.
template <std::size_t N>
Status fill_path_fields(std::span<const PathParam> params,
                        const std::array<std::string_view, N>& names,
                        const std::array<std::string*, N>& fields, bool reject_unknown,
                        std::string_view expected_list) {
  // Remembers which names were met, by their index in `names`, so that an empty value still counts
  // as present.
  std::array<bool, N> set{};
  for (const auto& [name, value] : params) {
    bool known = false;
    for (std::size_t i = 0; i < N; ++i) {
      if (name != names[i]) continue;
      known = true;
      // A second occurrence fails even when it repeats the same value. Fields filled before a
      // failure stay filled, so callers drop the record on error.
      if (set[i]) return duplicate_field(name);
      set[i] = true;
      *fields[i] = value;
      break;
    }
    if (!known && reject_unknown)
      return fail("unknown field `" + name + "`, expected " + std::string(expected_list),
                  ErrorKind::invalid_input);
  }
  // Runs after the whole scan, so a duplicate or rejected unknown name is reported before a
  // missing one. With several missing, the first in `names` order is named.
  for (std::size_t i = 0; i < N; ++i)
    if (!set[i]) return missing_field(names[i]);
  return {};
}

constexpr std::array<std::string_view, 3> kKeyNames = {"project_id", "actor_name", "actor_id"};

}  // namespace

static const json::Record<ActorKey>& actor_key_record() {
  static const auto record = json::Record<ActorKey>("ActorKey")
                                 .field("project_id", &ActorKey::project_id)
                                 .field("actor_name", &ActorKey::actor_name)
                                 .field("actor_id", &ActorKey::actor_id);
  return record;
}

bool read_json(json::Decoder& d, ActorKey& out) { return actor_key_record().read(d, out); }
void write_json(json::Writer& w, const ActorKey& key) { actor_key_record().write(w, key); }

Result<ActorKey> actor_key_from_json(std::string_view text) { return json::read<ActorKey>(text, actor_key_record()); }
std::string actor_key_to_json(const ActorKey& key) { return json::write(key, actor_key_record()); }

Status validate_identifier(std::string_view label, std::string_view value, std::size_t max_bytes) {
  if (value.empty()) return fail(std::string(label) + " must not be empty", ErrorKind::invalid_input);
  // Exactly `max_bytes` bytes still passes: a project ID of 64 bytes is accepted and one of 65 is
  // refused.
  if (value.size() > max_bytes)
    return fail(std::string(label) + " must be at most " + std::to_string(max_bytes) + " bytes",
                ErrorKind::invalid_input);
  for (char c : value) {
    if (!is_identifier_byte(c))
      return fail(std::string(label) + " may contain only ASCII letters, digits, '.', '-', and '_'",
                  ErrorKind::invalid_input);
  }
  return {};
}

Status ActorKey::validate() const {
  TRY(validate_identifier("project ID", project_id, 64));
  TRY(validate_identifier("actor name", actor_name, 48));
  TRY(validate_identifier("actor ID", actor_id, 128));
  // The parts are checked first so that their errors name the field; the joined key must then also
  // satisfy the storage layer's own rule.
  return actor_state::ActorStorageKey::validate(storage_key());
}

std::string ActorKey::storage_key() const {
  std::string key;
  // 10 is the length of "object.v4." and 2 covers the colons, so the longest valid key takes 10 +
  // 64 + 48 + 128 + 2 = 252 bytes.
  key.reserve(10 + project_id.size() + actor_name.size() + actor_id.size() + 2);
  key.append("object.v4.").append(project_id).append(":").append(actor_name).append(":").append(actor_id);
  return key;
}

namespace {

// One "[]" is built on first use and shared by every call without arguments.
const payload::Bytes& no_arguments_text() {
  static const payload::Bytes text = payload::Bytes::copy_of("[]");
  return text;
}

payload::Bytes values_text(const std::vector<nlohmann::json>& values) {
  std::string text;
  json::Writer w(text);
  w.begin_array();
  for (const nlohmann::json& value : values) json::write_json(w, value);
  w.end_array();
  return payload::Bytes::copy_of(text);
}

}  // namespace

InvocationArguments::InvocationArguments() : bytes_(no_arguments_text()) {}
InvocationArguments::InvocationArguments(std::vector<nlohmann::json> values)
    : bytes_(values.empty() ? no_arguments_text() : values_text(values)) {}
InvocationArguments::InvocationArguments(std::initializer_list<nlohmann::json> values)
    : InvocationArguments(std::vector<nlohmann::json>(values)) {}

InvocationArguments InvocationArguments::of_body(const payload::Bytes& body, ArgumentsRange range) {
  // The offset is compared first so that the subtraction cannot wrap below zero. For a body of 10
  // bytes, offset 8 and size 3 fail because only 2 bytes remain. A default, empty range is refused
  // too, since even "[]" takes two bytes.
  if (range.size == 0 || range.offset > body.size() || range.size > body.size() - range.offset)
    throw std::logic_error("invocation arguments outside their body");
  return InvocationArguments(body.slice(range.offset, range.size));
}

std::vector<nlohmann::json> InvocationArguments::values() const {
  std::vector<nlohmann::json> out;
  // Parses afresh on each call and keeps nothing, so a caller that needs the values repeatedly
  // should hold on to the result.
  json::Decoder d(text());
  // The text is an array the strict reader accepted (or wrote) before.
  if (!json::read_json(d, out)) throw std::logic_error("invocation arguments: " + d.error().text());
  return out;
}

// `range` is set only on success. If the captured text is 5 bytes long and the decoder then stands
// at 20, the array starts at 15.
bool read_arguments_text(json::Decoder& d, ArgumentsRange& range) {
  // Fails with the list reader's own texts on anything but an array.
  if (d.peek() != json::Decoder::Kind::array) return d.begin_array();
  std::string_view text;
  if (!d.capture(text)) return false;
  // The capture ends where the reader stands.
  range = ArgumentsRange{d.offset() - text.size(), text.size()};
  return true;
}

void write_json(json::Writer& w, const InvocationArguments& arguments) {
  std::string& out = w.output();
  // Only the text appended here is rewritten; what the writer already held stays as it was. Each
  // replacement is one byte for one, so the length does not change.
  const std::size_t from = out.size();
  w.raw(arguments.text());
  for (std::size_t i = from; i < out.size(); ++i) {
    if (out[i] == '\n' || out[i] == '\r') out[i] = ' ';
  }
}

ActorInvocation::ActorInvocation() = default;
ActorInvocation::ActorInvocation(std::string request_id_, ActorKey actor_, std::string method_,
                                 InvocationArguments arguments_)
    : request_id(std::move(request_id_)),
      actor(std::move(actor_)),
      method(std::move(method_)),
      arguments(std::move(arguments_)) {}
ActorInvocation::ActorInvocation(const ActorInvocation&) = default;
ActorInvocation::ActorInvocation(ActorInvocation&&) noexcept = default;
ActorInvocation& ActorInvocation::operator=(const ActorInvocation&) = default;
ActorInvocation& ActorInvocation::operator=(ActorInvocation&&) noexcept = default;
ActorInvocation::~ActorInvocation() = default;

Status ActorInvocation::validate() const {
  // The request ID is limited in length only, and the arguments are not looked at. The first
  // violation found is the one returned.
  if (request_id.empty()) return fail("request ID must not be empty", ErrorKind::invalid_input);
  if (request_id.size() > 255)
    return fail("request ID must be at most 255 bytes", ErrorKind::invalid_input);
  TRY(actor.validate());
  return validate_identifier("actor method", method, 128);
}

ActorInvocationFailure ActorInvocationFailure::outcome_unknown_after_execution() {
  return {failure_code::kOutcomeUnknown,
          "actor execution completed, but its durable publication outcome could not be confirmed"};
}

Result<ProjectPath> read_project_path(std::span<const PathParam> params) {
  ProjectPath path;
  // The size is given explicitly because it cannot be deduced from braced lists.
  TRY(fill_path_fields<1>(params, {"project_id"}, {&path.project_id}, false, "`project_id`"));
  return path;
}

Result<ActorPath> read_actor_path(std::span<const PathParam> params) {
  ActorPath path;
  TRY(fill_path_fields<3>(params, kKeyNames, {&path.project_id, &path.actor_name, &path.actor_id},
                          false, kKeyFieldList));
  return path;
}

Result<ActorKey> read_actor_key_path(std::span<const PathParam> params) {
  ActorKey key;
  TRY(fill_path_fields<3>(params, kKeyNames, {&key.project_id, &key.actor_name, &key.actor_id}, true,
                          kKeyFieldList));
  return key;
}

}  // namespace ostrel::actor
