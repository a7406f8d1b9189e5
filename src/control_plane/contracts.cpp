/*
 * Turns a submitted JSON contract into a checked, fingerprinted value and reads typed parts back
 * out of it. Static record tables describe the JSON objects and drive decoding, and for sandbox
 * options writing as well. Creation decodes the document into structs, checks them from the
 * TypeScript part down through each actor's sandbox, socket schema and RPC methods, stops at the
 * first refusal, and then hashes the free-form value, not the structs. Later accessors decode that
 * kept value again, so the structs live only as long as one call.
 */
#include "control_plane/contracts.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_set>

#include "core/component.hpp"
#include "core/hex.hpp"
#include "core/sha256.hpp"

namespace ostrel::control_plane::contracts {

// ---- Records ----------------------------------------------------------------------

namespace {

template <class T>
bool is_absent(const std::optional<T>& v) {
  return !v.has_value();
}

// One table serves both directions: decoding an actor's "sandbox" and writing the sandbox map. The
// order of the fields here is their order in the written text, so moving one changes that text.
// Each omit_if drops an unset member, so options with only a memory of 512 are written as
// {"memoryMiB":512}.
const json::Record<SandboxOptions>& sandbox_options_record() {
  static const auto record = json::Record<SandboxOptions>("SandboxOptions")
                                 .field("cpu", &SandboxOptions::cpu)
                                 .omit_if([](const SandboxOptions& o) { return is_absent(o.cpu); })
                                 .field("memoryMiB", &SandboxOptions::memory_mib)
                                 .omit_if([](const SandboxOptions& o) { return is_absent(o.memory_mib); })
                                 .field("regions", &SandboxOptions::regions)
                                 .omit_if([](const SandboxOptions& o) { return is_absent(o.regions); })
                                 .field("idleTimeoutMs", &SandboxOptions::idle_timeout_ms)
                                 .omit_if([](const SandboxOptions& o) { return is_absent(o.idle_timeout_ms); })
                                 .no_positional();
  return record;
}

const json::Record<TypeReference>& type_reference_record() {
  static const auto record =
      json::Record<TypeReference>("TypeReference").field("$ref", &TypeReference::ref).no_positional();
  return record;
}

// A plain function, so that it can be passed as the field reader for the "type" of both a
// parameter and a value result.
bool read_type_reference(json::Decoder& d, TypeReference& out) { return type_reference_record().read(d, out); }

const json::Record<RpcParameter>& rpc_parameter_record() {
  static const auto record = json::Record<RpcParameter>("RpcParameter")
                                 .field("name", &RpcParameter::name)
                                 .field("optional", &RpcParameter::optional)
                                 .field("rest", &RpcParameter::rest)
                                 .field("type", &RpcParameter::type, read_type_reference)
                                 .no_positional();
  return record;
}

// Only the object form: the tag reader alone would also take an array.
bool read_rpc_result(json::Decoder& d, RpcResult& out) {
  static const auto tagged =
      json::Tagged<RpcResult>("RpcResult", "kind")
          .unit<RpcVoid>("void", "Void")
          .variant<RpcValue>("value", json::Record<RpcValue>("Value")
                                          .field("type", &RpcValue::type, read_type_reference)
                                          .no_positional());
  if (d.peek() != json::Decoder::Kind::object) {
    // A failed peek has already recorded its own error, which must stand; only a readable value of
    // another kind gets the type error below.
    if (d.failed()) return false;
    return d.fail_invalid_type("internally tagged enum RpcResult");
  }
  return tagged.read(d, out);
}

const json::Record<RpcMethod>& rpc_method_record() {
  static const auto record =
      json::Record<RpcMethod>("RpcMethod")
          .field("name", &RpcMethod::name)
          .field("description", &RpcMethod::description)
          .field("parameters", &RpcMethod::parameters, json::list<RpcParameter>(rpc_parameter_record()))
          .field("result", &RpcMethod::result, read_rpc_result)
          .no_positional();
  return record;
}

const json::Record<RpcContract>& rpc_contract_record() {
  static const auto record = json::Record<RpcContract>("RpcContract")
                                 .field("schema", &RpcContract::schema)
                                 .field("methods", &RpcContract::methods, json::list<RpcMethod>(rpc_method_record()))
                                 .no_positional();
  return record;
}

const json::Record<SocketContract>& socket_contract_record() {
  static const auto record = json::Record<SocketContract>("SocketContract")
                                 .field("version", &SocketContract::version)
                                 .field("actorName", &SocketContract::actor_name)
                                 .field("schema", &SocketContract::schema)
                                 .field("emittable", &SocketContract::emittable)
                                 .no_positional();
  return record;
}

const json::Record<ActorApi>& actor_api_record() {
  static const auto record =
      json::Record<ActorApi>("ActorApi")
          .field("actorName", &ActorApi::actor_name)
          .field("description", &ActorApi::description)
          .field("sandbox", &ActorApi::sandbox, json::nullable<SandboxOptions>(sandbox_options_record()))
          .field("socket", &ActorApi::socket, socket_contract_record())
          .field("rpc", &ActorApi::rpc, rpc_contract_record())
          .no_positional();
  return record;
}

const json::Record<TypeScriptContract>& typescript_record() {
  static const auto record = json::Record<TypeScriptContract>("TypeScriptContract")
                                 .field("declarations", &TypeScriptContract::declarations)
                                 .field("dependencies", &TypeScriptContract::dependencies)
                                 .no_positional();
  return record;
}

// The root of the record tables. Each accessor builds its record on the first call and keeps it
// from then on; outer records fetch the inner ones through their accessors while being built, so
// the nested records exist first.
const json::Record<ContractDocument>& contract_document_record() {
  static const auto record =
      json::Record<ContractDocument>("ContractDocument")
          .field("version", &ContractDocument::version)
          .field("actors", &ContractDocument::actors, json::list<ActorApi>(actor_api_record()))
          .field("typescript", &ContractDocument::typescript, json::nullable<TypeScriptContract>(typescript_record()))
          .no_positional();
  return record;
}

}  // namespace

Result<ContractDocument> decode_contract_document(const json::ExactValue& value) {
  auto doc = json::decode_exact<ContractDocument>(value, contract_document_record());
  if (!doc) return fail(doc.error().to_error());
  return std::move(*doc);
}

std::string write_sandbox_map(const SandboxMap& map) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  // std::map iterates in ascending name order, so equal maps give the same text however they were
  // filled.
  for (const auto& [name, options] : map) {
    w.key(name);
    sandbox_options_record().write(w, options);
  }
  w.end_object();
  return out;
}

Result<SandboxMap> read_sandbox_map(std::string_view text) {
  return json::read<SandboxMap>(text, json::map<SandboxOptions>(sandbox_options_record()),
                                json::ReadOptions{.track_path = true});
}

// ---- Sandbox limits ------------------------------------------------------------------

Status SandboxOptions::validate() const {
  if (cpu) {
    // Most thousandths have no exact double, so the step is tested by the distance to the nearest
    // integer after scaling. 1.234 becomes 1234 give or take a rounding error far below 1e-8 and
    // passes; 0.1005 becomes about 100.5, half a step off, and is refused.
    const double x = cpu->to_double();
    const double thousandths = x * 1000;
    // The range is a negated conjunction so that a NaN, for which both comparisons are false,
    // would be refused as well.
    if (!(x >= 0.1 && x <= 64) || std::abs(thousandths - std::round(thousandths)) > 1e-8) {
      return fail("sandbox CPU must be 0.1–64 cores in increments of 0.001", ErrorKind::invalid_input);
    }
  }
  if (memory_mib && (*memory_mib < 128 || *memory_mib > 262144)) {
    return fail("sandbox memory must be 128–262144 MiB", ErrorKind::invalid_input);
  }
  if (idle_timeout_ms && (*idle_timeout_ms < 1 || *idle_timeout_ms > 86400000)) {
    return fail("sandbox idle timeout must be 1–86400000 ms", ErrorKind::invalid_input);
  }
  // An absent list is accepted, but an empty one starts with `ok` false and is refused. The loop
  // stops at the first bad entry: for "canada" twice, the second insert reports a duplicate and
  // clears `ok`. The set holds views into the list's own strings, which stay unchanged meanwhile.
  if (regions) {
    std::unordered_set<std::string_view> seen;
    bool ok = !regions->empty();
    for (const std::string& r : *regions) {
      if (!ok) break;
      const bool supported = std::find(std::begin(kComputeRegions), std::end(kComputeRegions), r) !=
                             std::end(kComputeRegions);
      ok = supported && seen.insert(r).second;
    }
    if (!ok) {
      return fail("sandbox regions must be a nonempty list of unique supported regions", ErrorKind::invalid_input);
    }
  }
  return {};
}

// ---- Canonical text and fingerprint --------------------------------------------------

std::string canonical_text(const json::ExactValue& value) { return json::to_text(value); }

std::string contract_hash(const json::ExactValue& value) {
  const auto digest = sha256(canonical_text(value));
  return "sha256:" + to_hex(digest);
}

// ---- Validation -----------------------------------------------------------------------

namespace {

// Gives the checks below one error kind, so that each supplies only its message.
std::unexpected<Error> refuse(std::string message) { return fail(std::move(message), ErrorKind::invalid_input); }

// The size must follow the list: a surplus word fails to compile, but a missing one would silently
// leave an empty view at the end. The comparison is case-sensitive, so "Class" is not reserved
// while "class" is.
constexpr std::array<std::string_view, 84> kReservedTypeScriptWords = {
    "abstract",  "accessor",   "any",       "as",        "asserts",  "assert",    "bigint",    "boolean",
    "break",     "case",       "catch",     "class",     "continue", "const",     "constructor", "debugger",
    "declare",   "default",    "defer",     "delete",    "do",       "else",      "enum",      "export",
    "extends",   "false",      "finally",   "for",       "from",     "function",  "get",       "if",
    "implements", "import",    "in",        "infer",     "instanceof", "interface", "intrinsic", "is",
    "keyof",     "let",        "module",    "namespace", "never",    "new",       "null",      "number",
    "object",    "package",    "private",   "protected", "public",   "override",  "out",       "readonly",
    "require",   "global",     "return",    "satisfies", "set",      "static",    "string",    "super",
    "switch",    "symbol",     "this",      "throw",     "true",     "try",       "type",      "typeof",
    "undefined", "unique",     "unknown",   "using",     "var",      "void",      "while",     "with",
    "yield",     "async",      "await",     "of"};

// Compared exactly and in addition to the duplicate check. In JavaScript, await treats an object
// with a "then" method as a promise and calls that method.
constexpr std::array<std::string_view, 7> kReservedMethods = {"then",        "connect",  "broadcast",   "onConnect",
                                                              "onMessage",   "constructor", "onDisconnect"};

// Definitions that each actor's socket schema must contain; validate_emittable also looks up
// "State" among them.
constexpr std::array<std::string_view, 4> kSocketTypes = {"Metadata", "Incoming", "Outgoing", "State"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view s) {
  return std::find(table.begin(), table.end(), s) != table.end();
}

// Explicit ranges keep the answer independent of the C locale and well defined for negative char
// values.
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Accepts an ASCII subset of what TypeScript allows: "$" and letters beyond ASCII are refused.
// "Room_2" passes; "2Room" fails on its first character and "class" on the reserved table.
bool is_typescript_identifier(std::string_view name) {
  if (name.empty() || !(is_ascii_letter(name[0]) || name[0] == '_')) return false;
  for (char c : name.substr(1)) {
    if (!(is_ascii_letter(c) || is_ascii_digit(c) || c == '_')) return false;
  }
  return !contains(kReservedTypeScriptWords, name);
}

// The Unicode White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at `s[i]` of valid UTF-8 text, and its length.
char32_t code_point_at(std::string_view s, std::size_t i, std::size_t& length) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte alone gives the length. This relies on valid UTF-8, since a stray continuation
  // byte would count as the start of a two-byte sequence.
  length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  // A sequence cut short by the end of the text counts as one raw byte, so the loop below never
  // reads past the view and the caller still advances.
  if (i + length > s.size()) {
    length = 1;
    return b;
  }
  // The lead byte gives its low bits and each continuation byte six more. For E3 80 80, the lead
  // gives 3, then 3 << 6 is 0xC0, then 0xC0 << 6 is 0x3000, the ideographic space.
  char32_t c = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return c;
}

// Steps by whole code points, because a space such as U+00A0 takes two bytes (C2 A0) that mean
// nothing singly. Empty text is blank too.
bool is_blank(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t length = 1;
    if (!is_unicode_space(code_point_at(s, i, length))) return false;
    i += length;
  }
  return true;
}

bool is_package_part(std::string_view part) {
  if (part.empty()) return false;
  return std::all_of(part.begin(), part.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || is_ascii_digit(c) || c == '-' || c == '.' || c == '_';
  });
}

// Accepts "name" or "@scope/name" with a non-empty version. The "@" is removed first and the rest
// split at slashes: "@types/node" gives two parts and passes, while "@types" gives one and "a/b"
// two without a scope, so both fail. A trailing slash leaves an empty last part, which
// is_package_part refuses.
bool is_valid_dependency(std::string_view package, std::string_view version) {
  if (version.empty()) return false;
  const bool scoped = !package.empty() && package[0] == '@';
  if (scoped) package.remove_prefix(1);
  std::size_t parts = 0;
  for (std::size_t start = 0;;) {
    const std::size_t slash = package.find('/', start);
    const std::string_view part = package.substr(start, slash == std::string_view::npos ? package.size() - start
                                                                                        : slash - start);
    if (!is_package_part(part)) return false;
    ++parts;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts == (scoped ? 2u : 1u);
}

Status validate_typescript(const TypeScriptContract& ts) {
  // Trimming white space from both ends leaves nothing exactly when all of
  // it is white space.
  if (is_blank(ts.declarations)) return refuse("public TypeScript declarations are required");
  for (const auto& [package, version] : ts.dependencies) {
    if (!is_valid_dependency(package, version)) return refuse("invalid public type dependency");
  }
  return {};
}

// One token of a JSON Pointer with "~1" and "~0" undone; nullopt for a "~"
// followed by anything else.
std::optional<std::string> unescape_pointer_token(std::string_view token) {
  std::string out;
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] != '~') {
      out += token[i];
      continue;
    }
    if (i + 1 == token.size()) return std::nullopt;
    // Both characters are consumed in one left-to-right pass, so an unescaped "~" is never read
    // again: "~01" becomes "~1", not "/". Two separate replacements could get this wrong.
    const char next = token[++i];
    if (next == '1') {
      out += '/';
    } else if (next == '0') {
      out += '~';
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// An array index token: "0" or digits without a leading zero.
std::optional<std::size_t> pointer_index(std::string_view token) {
  // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so with a 64-bit
  // size_t the sum below cannot wrap. The "-" token of JSON Pointer fails the digit test and names
  // nothing.
  if (token.empty() || token.size() > 19 || (token.size() > 1 && token[0] == '0')) return std::nullopt;
  std::size_t index = 0;
  for (char c : token) {
    if (!is_ascii_digit(c)) return std::nullopt;
    index = index * 10 + static_cast<std::size_t>(c - '0');
  }
  return index;
}

// The value `pointer` (RFC 6901, "" for the whole document) names in
// `document`, or nullptr.
const json::ExactValue* evaluate_pointer(std::string_view pointer, const json::ExactValue& document) {
  const json::ExactValue* at = &document;
  while (!pointer.empty()) {
    if (pointer[0] != '/') return nullptr;
    pointer.remove_prefix(1);
    // find gives npos when no slash follows; the minimum clamps that to the end, so the last token
    // takes the rest.
    const std::size_t end = std::min(pointer.find('/'), pointer.size());
    // The text is split before it is unescaped, so an escaped slash stays part of a name:
    // "/definitions/a~1b" looks up the member "a/b".
    const auto token = unescape_pointer_token(pointer.substr(0, end));
    pointer.remove_prefix(end);
    if (!token) return nullptr;
    if (at->is_object()) {
      at = at->find(*token);
    } else if (at->is_array()) {
      const auto index = pointer_index(*token);
      if (!index || *index >= at->as_array().size()) return nullptr;
      at = &at->as_array()[*index];
    } else {
      return nullptr;
    }
    // A missing member ends the search here, before the next round would dereference the null.
    if (at == nullptr) return nullptr;
  }
  return at;
}

constexpr std::string_view kLocalDefinitions = "#/definitions/";

// Dropping the "#" turns "#/definitions/Move" into the pointer "/definitions/Move". Deeper paths
// such as "#/definitions/Move/properties/x" resolve as well, provided they end at an object or
// boolean, the two forms a schema can take. The returned pointer borrows from `schema`.
Result<const json::ExactValue*> resolve_type_reference(std::string_view ref, const json::ExactValue& schema) {
  if (!ref.starts_with(kLocalDefinitions)) return refuse("contract type references must be local definitions");
  const json::ExactValue* target = evaluate_pointer(ref.substr(1), schema);
  if (target == nullptr || !(target->is_object() || target->is_boolean())) {
    return refuse("contract type reference is missing: " + std::string(ref));
  }
  return target;
}

// Walks a schema node; `root` is the schema document the walk began at.
// Recursion follows the nesting of the value, which decoding bounded.
Status validate_schema(const json::ExactValue& node, const json::ExactValue& root) {
  if (node.is_boolean()) return {};
  if (!node.is_object()) return refuse("contract schema must be an object or boolean");
  // In JSON Schema an identifier such as "$id" changes the base that references resolve against,
  // so "#/definitions/X" below it could mean something other than the definition looked up from
  // `root`.
  for (std::string_view key : {"$id", "id", "tsType"}) {
    if (node.find(key) != nullptr) return refuse("contract schemas cannot override type resolution");
  }
  if (const json::ExactValue* ref = node.find("$ref")) {
    if (!ref->is_string()) return refuse("schema $ref must be a string");
    // The reference is checked but not followed, so a type that refers to itself cannot make the
    // walk endless.
    TRY(resolve_type_reference(ref->as_string(), root));
  }
  // These hold maps from names to schemas. The names are not treated as keywords, so a property
  // called "id" is allowed, while its value is walked as a node of its own.
  for (std::string_view key : {"definitions", "properties", "patternProperties"}) {
    const json::ExactValue* map = node.find(key);
    if (map == nullptr) continue;
    if (!map->is_object()) return refuse("schema properties must be an object");
    for (const auto& member : map->members()) TRY(validate_schema(member.value, root));
  }
  // Handles a single schema and a list alike, since "items", for one, may be either. Keywords
  // outside these lists are not entered: data under "default" may contain an "id" member without
  // being refused.
  for (std::string_view key : {"items", "additionalItems", "additionalProperties", "contains", "propertyNames", "not",
                               "if", "then", "else", "allOf", "anyOf", "oneOf"}) {
    const json::ExactValue* sub = node.find(key);
    if (sub == nullptr) continue;
    if (sub->is_array()) {
      for (const auto& element : sub->as_array()) TRY(validate_schema(element, root));
    } else {
      TRY(validate_schema(*sub, root));
    }
  }
  if (const json::ExactValue* dependencies = node.find("dependencies")) {
    if (!dependencies->is_object()) return refuse("schema dependencies must be an object");
    for (const auto& member : dependencies->members()) {
      // An array here lists the names of required properties and holds no schema; any other value
      // must be one.
      if (!member.value.is_array()) TRY(validate_schema(member.value, root));
    }
  }
  return {};
}

// The schema's "definitions" object, or nullptr when the schema is not an
// object with one.
const json::ExactValue* definitions_of(const json::ExactValue& schema) {
  const json::ExactValue* definitions = schema.find("definitions");
  return definitions != nullptr && definitions->is_object() ? definitions : nullptr;
}

Status validate_emittable(const SocketContract& socket, const json::ExactValue& definitions) {
  // Only the direct "properties" of "State" count; a field that is reachable just through a "$ref"
  // or "allOf" there is refused. Without "properties", an empty emittable list still passes.
  const json::ExactValue* state = definitions.find("State");
  const json::ExactValue* properties = state != nullptr ? state->find("properties") : nullptr;
  std::unordered_set<std::string_view> seen;
  for (const std::string& field : socket.emittable) {
    if (!seen.insert(field).second) return refuse("duplicate emittable field " + field);
    if (properties == nullptr || properties->find(field) == nullptr) {
      return refuse("emittable field " + field + " is not public state");
    }
  }
  return {};
}

// Checks parameters in one pass, carrying only whether an optional one has been seen. (a, b?,
// ...c) passes, while (a?, b) is refused at b.
Status validate_method(const RpcMethod& method, const json::ExactValue& schema) {
  bool after_optional = false;
  for (std::size_t i = 0; i < method.parameters.size(); ++i) {
    const RpcParameter& p = method.parameters[i];
    if (p.name.empty()) return refuse("RPC parameter name must not be empty");
    const json::ExactValue* target = TRY(resolve_type_reference(p.type.ref, schema));
    // Looks at the referenced definition itself, whose "type" must be the string "array". "items"
    // may be missing or a single schema; a list of schemas describes a tuple and is refused.
    if (p.rest) {
      const json::ExactValue* type = target->find("type");
      const json::ExactValue* items = target->find("items");
      const bool array_type = type != nullptr && type->is_string() && type->as_string() == "array";
      if (p.optional || i + 1 != method.parameters.size() || !array_type || (items != nullptr && items->is_array())) {
        return refuse("rest parameter must be a final, required array parameter");
      }
    }
    // A rest parameter is exempt: it may not be optional itself, yet may follow optional ones.
    if (after_optional && !p.optional && !p.rest) return refuse("required parameter follows optional parameter");
    after_optional = after_optional || p.optional;
  }
  // A void result names no type, so there is nothing to resolve.
  if (const auto* value = std::get_if<RpcValue>(&method.result)) {
    TRY(resolve_type_reference(value->type.ref, schema));
  }
  return {};
}

// `actor_names` is shared by the calls for one document, which is how duplicates across actors are
// found. It stores views into the actors' names, so the decoded document must outlive it and stay
// unchanged.
Status validate_actor(const ActorApi& actor, std::unordered_set<std::string_view>& actor_names) {
  if (actor.sandbox) TRY(actor.sandbox->validate());
  TRY(validate_component("actor name", actor.actor_name, 255));
  if (!is_typescript_identifier(actor.actor_name)) {
    return refuse("actor name " + actor.actor_name + " cannot be emitted as a TypeScript identifier");
  }
  if (!actor_names.insert(actor.actor_name).second) return refuse("duplicate actor name " + actor.actor_name);
  // The socket contract repeats the actor's name; the two must agree byte for byte, and version 1
  // is the one accepted.
  if (actor.socket.version != 1 || actor.socket.actor_name != actor.actor_name) {
    return refuse("actor and socket contract must match");
  }

  const json::ExactValue& socket_schema = actor.socket.schema;
  const json::ExactValue* socket_definitions = definitions_of(socket_schema);
  // This must come before the lookups below, which use the pointer unchecked.
  if (socket_definitions == nullptr) return refuse("contract schema must contain definitions");
  TRY(validate_schema(socket_schema, socket_schema));
  for (std::string_view type : kSocketTypes) {
    if (socket_definitions->find(type) == nullptr) return refuse("missing socket type " + std::string(type));
  }
  TRY(validate_emittable(actor.socket, *socket_definitions));

  // The RPC schema is a document of its own and serves as its own root, so a reference in it
  // cannot reach a definition that exists only in the socket schema.
  const json::ExactValue& rpc_schema = actor.rpc.schema;
  if (definitions_of(rpc_schema) == nullptr) return refuse("contract schema must contain definitions");
  TRY(validate_schema(rpc_schema, rpc_schema));
  // Filled anew for each actor, so two actors may have methods of the same name.
  std::unordered_set<std::string_view> method_names;
  for (const RpcMethod& method : actor.rpc.methods) {
    TRY(validate_component("actor method", method.name, 255));
    if (!method_names.insert(method.name).second) return refuse("duplicate actor method " + method.name);
    if (contains(kReservedMethods, method.name)) return refuse("reserved actor method " + method.name);
    // Runs after the schema walk, so a fault in the schema itself is reported before one in a
    // parameter or result that refers to it.
    TRY(validate_method(method, rpc_schema));
  }
  return {};
}

}  // namespace

Result<PublicActorContract> PublicActorContract::create(json::ExactValue submitted) {
  auto decoded = decode_contract_document(submitted);
  // Decoding failures get the context prefix and are moved to the same error kind as the later
  // refusals, so a caller sees one kind for both.
  if (!decoded) {
    return fail(std::move(decoded.error()).context("invalid public actor contract").with_kind(ErrorKind::invalid_input));
  }
  const ContractDocument& doc = *decoded;
  // The TypeScript part is checked before the version: a document with blank declarations and
  // version 2 is refused for its declarations.
  if (doc.typescript) TRY(validate_typescript(*doc.typescript));
  if (doc.version != 1) return refuse("unsupported public actor contract version " + std::to_string(doc.version));
  std::unordered_set<std::string_view> actor_names;
  for (const ActorApi& actor : doc.actors) TRY(validate_actor(actor, actor_names));

  // Objects are held with their members in byte order, so the value already
  // is its canonical form.
  std::string hash = contracts::contract_hash(submitted);
  return PublicActorContract(std::move(hash), std::move(submitted));
}

// Decodes the kept value into a local copy, so names and options can be moved out without touching
// the contract. emplace would keep the first of two equal names, but create has already refused
// duplicates.
Result<SandboxMap> PublicActorContract::sandboxes() const {
  ContractDocument doc = TRY(decode_contract_document(contract_));
  SandboxMap map;
  for (ActorApi& actor : doc.actors) {
    if (actor.sandbox) map.emplace(std::move(actor.actor_name), std::move(*actor.sandbox));
  }
  return map;
}

// Decodes the stored document on each call without repeating the checks of create. An actor
// without methods gives an empty list, which is distinct from the not_found error for an unknown
// actor.
Result<std::vector<std::string>> PublishedContract::rpc_methods(std::string_view actor_name) const {
  ContractDocument doc = TRY(decode_contract_document(contract));
  for (ActorApi& actor : doc.actors) {
    if (actor.actor_name != actor_name) continue;
    std::vector<std::string> names;
    names.reserve(actor.rpc.methods.size());
    for (RpcMethod& method : actor.rpc.methods) names.push_back(std::move(method.name));
    return names;
  }
  return fail("actor is not in the published contract", ErrorKind::not_found);
}

}  // namespace ostrel::control_plane::contracts
