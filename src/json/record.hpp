// Declarative record readers and writers over the strict reader.
//
// A record's JSON form is declared once, as a table of members with their
// readers; the framework does the parsing, tracks the member path, and
// produces the fixed failure texts ("missing field `x`", "unknown field `y`,
// expected one of ...", "duplicate field `x`", "invalid type: ..., expected
// struct Foo", "invalid length 2, expected struct Foo with 3 elements").
// The same declaration writes the record, members in declared order.
//
// Usage:
//
//   struct ActorKey { std::string project_id, actor_name, actor_id; };
//   // Declared in the record's header (light: reader.hpp / writer.hpp only):
//   bool read_json(json::Decoder& d, ActorKey& out);
//   void write_json(json::Writer& w, const ActorKey& key);
//
//   // In the record's .cpp:
//   const json::Record<ActorKey>& actor_key_json() {
//     static const auto record = json::Record<ActorKey>("ActorKey")
//         .field("project_id", &ActorKey::project_id)    // required
//         .field("actor_name", &ActorKey::actor_name)
//         .field("actor_id", &ActorKey::actor_id);       // undeclared: rejected
//     return record;
//   }
//   bool read_json(json::Decoder& d, ActorKey& out) { return actor_key_json().read(d, out); }
//   void write_json(json::Writer& w, const ActorKey& k) { actor_key_json().write(w, k); }
//
//   struct SocketEventRequest { std::optional<HostState> host_state; std::uint64_t owner_epoch = 0;
//                               std::vector<std::string> tags; };
//   json::Record<SocketEventRequest>("SocketEventRequest")
//       .field("host_state", &SocketEventRequest::host_state)  // std::optional: may be absent or null
//       .field("owner_epoch", &SocketEventRequest::owner_epoch,
//              json::checked<std::uint64_t>([](std::uint64_t v) -> std::optional<std::string> {
//                if (v == 0) return "owner epoch must be positive";   // custom validator
//                return std::nullopt;
//              }))
//       .optional("tags", &SocketEventRequest::tags)  // absent: keeps the default
//       .ignore_unknown();                            // undeclared members skipped
//
//   // A "type"-tagged enum (two-stage read: the tag may stand anywhere; the
//   // variant's members are then read from a buffered copy):
//   struct Unit {}; struct Traces { std::vector<Trace> traces; std::uint64_t dropped = 0; };
//   using Command = std::variant<Unit, Traces>;
//   static const auto command = json::Tagged<Command>("ControlPlaneCommand")   // tag "type"
//       .unit<Unit>("unit", "Unit")
//       .variant<Traces>("request_traces", json::Record<Traces>("RequestTraces")
//           .field("traces", &Traces::traces).field("dropped", &Traces::dropped)
//           .ignore_unknown());
//   Result<Command> c = json::read<Command>(text, command);   // whole document
//   std::string text = json::write(c.value(), command);       // {"type":"unit"}
//
//   // A plain enum read from a string:
//   json::Variants<HostState>("HostState").value("cold", HostState::cold).value("warm", HostState::warm);
//
// Also: Untagged<T> (alternatives tried in order on a buffered copy),
// list<T>(reader), map<T>(reader), nullable<T>(reader) to compose member
// readers, Record::written_by / omit_if for writing, Record::check for a
// whole-record validator, decode_buffered / decode_value for text or values
// already held in memory, http_body.hpp for request bodies and queries.
//
// Readers are callables `bool(Decoder&, T&)`; writers `void(Writer&, const T&)`.
// A type's default reader and writer are found by argument-dependent lookup
// as `read_json(Decoder&, T&)` and `write_json(Writer&, const T&)`. The
// declarations are immutable once built and may be shared by any threads.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace ostrel::json {

// ---- Default readers --------------------------------------------------------

bool read_json(Decoder& d, std::string& out);
bool read_json(Decoder& d, bool& out);
bool read_json(Decoder& d, double& out);
bool read_json(Decoder& d, std::uint64_t& out);
bool read_json(Decoder& d, std::uint32_t& out);
bool read_json(Decoder& d, std::uint16_t& out);
bool read_json(Decoder& d, std::uint8_t& out);
bool read_json(Decoder& d, std::int64_t& out);
bool read_json(Decoder& d, std::int32_t& out);

template <class T>
concept Readable = requires(Decoder& d, T& v) {
  { read_json(d, v) } -> std::same_as<bool>;
};

template <Readable T>
bool read_json(Decoder& d, std::optional<T>& out);
template <Readable T>
bool read_json(Decoder& d, std::vector<T>& out);
template <Readable T>
bool read_json(Decoder& d, std::map<std::string, T>& out);

// The default reader of T as a callable.
template <class T>
struct DefaultReader {
  bool operator()(Decoder& d, T& out) const { return read_json(d, out); }
};

// A list read element by element with `element` (path "[i]").
template <class T, class R>
auto list(R element) {
  return [element = std::move(element)](Decoder& d, std::vector<T>& out) {
    if (!d.begin_array()) return false;
    out.clear();
    for (;;) {
      bool has = false;
      if (!d.next_element(has)) return false;
      if (!has) return true;
      T value{};
      if (!element(d, value)) return false;
      out.push_back(std::move(value));
    }
  };
}

// A map of string keys (path ".key"); a repeated key keeps the last value.
template <class T, class R>
auto map(R value_reader) {
  return [value_reader = std::move(value_reader)](Decoder& d, std::map<std::string, T>& out) {
    if (!d.begin_object()) return false;
    out.clear();
    std::string key;
    for (;;) {
      bool has = false;
      if (!d.next_member(has, key)) return false;
      if (!has) return true;
      T value{};
      if (!value_reader(d, value)) return false;
      out.insert_or_assign(key, std::move(value));
    }
  };
}

// A nullable value: null reads as nullopt.
template <class T, class R>
auto nullable(R inner) {
  return [inner = std::move(inner)](Decoder& d, std::optional<T>& out) {
    if (d.take_null()) {
      out.reset();
      return !d.failed();
    }
    if (d.failed()) return false;
    T value{};
    if (!inner(d, value)) return false;
    out = std::move(value);
    return true;
  };
}

// A value read by its default reader, then checked: a returned message fails
// the reading as a data error at the value's end.
template <class T, class Check>
auto checked(Check check) {
  return [check = std::move(check)](Decoder& d, T& out) {
    if (!read_json(d, out)) return false;
    if (std::optional<std::string> message = check(std::as_const(out))) return d.fail(std::move(*message));
    return true;
  };
}

template <Readable T>
bool read_json(Decoder& d, std::optional<T>& out) {
  return nullable<T>(DefaultReader<T>{})(d, out);
}
template <Readable T>
bool read_json(Decoder& d, std::vector<T>& out) {
  return list<T>(DefaultReader<T>{})(d, out);
}
template <Readable T>
bool read_json(Decoder& d, std::map<std::string, T>& out) {
  return map<T>(DefaultReader<T>{})(d, out);
}

// ---- The type-erased core -----------------------------------------------------

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

struct MemberSpec {
  std::string name;
  bool required = true;      // the object form must give it
  bool has_default = false;  // declared with optional(): the array form may end before it (unless required)
  std::function<bool(Decoder&, void* record)> read;
  std::function<void(Writer&, const void* record)> write;  // empty: not written
  std::function<bool(const void* record)> omit;             // true: left out of this record's text
  bool positional = true;  // false: in the object form only (the array form has no place for it)
};

struct RecordSpec {
  std::string name;        // "ActorKey"
  std::string expecting;   // "struct ActorKey"
  std::vector<MemberSpec> members;
  bool reject_unknown = true;
  bool positional = true;  // the array form is accepted
  std::function<std::optional<std::string>(const void* record)> check;
};

// Reads a record (object or, when allowed, array form) into `out`, whose
// members start at their defaults. `skip_name` names a member to pass over
// (the tag of a tagged record); `skip_first` passes over the first element.
bool read_record(Decoder& d, const RecordSpec& spec, void* out,
                 std::string_view skip_name = {}, bool skip_first = false);
void write_record_members(Writer& w, const RecordSpec& spec, const void* record);

struct VariantSpec {
  std::string tag;   // "socket_operation"
  bool unit = false;
  const RecordSpec* record = nullptr;  // struct variants
  std::function<bool(Decoder&, void* out, std::string_view tag_name, bool positional)> read;
};

struct TaggedSpec {
  std::string name;       // "ControlPlaneCommand"
  std::string tag_name;   // "type"
  std::string expecting;  // "internally tagged enum ControlPlaneCommand"
  std::vector<const VariantSpec*> variants;
  std::vector<std::string> tags;  // the variants' tags, in order
};

bool read_tagged(Decoder& d, const TaggedSpec& spec, void* out);
// Reads a variant identifier (string; an index too in a buffered copy):
// "unknown variant `x`, expected ..." when it names none of `names`.
bool read_variant_index(Decoder& d, const std::vector<std::string>& names, std::size_t& index,
                        bool stream_requires_string);

}  // namespace detail

// ---- Records -----------------------------------------------------------------

template <class T>
class Record {
 public:
  // `name` is the record's type name, as in "struct <name>".
  explicit Record(std::string name) {
    spec_.expecting = "struct " + name;
    spec_.name = std::move(name);
  }

  // A member read by `reader`. Required unless M is a std::optional (absent
  // or null gives nullopt). In the array form every such member must be
  // given, std::optional ones included.
  template <class M, class R>
  Record& field(std::string name, M T::*member, R reader) {
    detail::MemberSpec m;
    m.name = std::move(name);
    m.required = !detail::IsOptional<M>::value;
    m.read = [member, reader = std::move(reader)](Decoder& d, void* record) {
      return reader(d, static_cast<T*>(record)->*member);
    };
    if constexpr (Writable<M>) {
      m.write = [member](Writer& w, const void* record) { write_json(w, static_cast<const T*>(record)->*member); };
    }
    spec_.members.push_back(std::move(m));
    return *this;
  }
  template <class M>
  Record& field(std::string name, M T::*member) {
    return field(std::move(name), member, DefaultReader<M>{});
  }
  // A member that may be absent, in the object form and at the end of the
  // array form: the record's default value is kept.
  template <class M, class R>
  Record& optional(std::string name, M T::*member, R reader) {
    field(std::move(name), member, std::move(reader));
    spec_.members.back().required = false;
    spec_.members.back().has_default = true;
    return *this;
  }
  template <class M>
  Record& optional(std::string name, M T::*member) {
    return optional(std::move(name), member, DefaultReader<M>{});
  }
  // A member written by `writer` instead of its default writer.
  template <class W>
  Record& written_by(W writer) {
    spec_.members.back().write = [writer = std::move(writer)](Writer& w, const void* record) {
      writer(w, *static_cast<const T*>(record));
    };
    return *this;
  }
  // The last member is left out when writing a record for which `omit`
  // returns true (for example an empty optional member).
  template <class Pred>
  Record& omit_if(Pred omit) {
    spec_.members.back().omit = [omit = std::move(omit)](const void* record) {
      return omit(*static_cast<const T*>(record));
    };
    return *this;
  }
  // The last member is read in the object form only: the array form keeps
  // the elements of the members before it (a member added to a record that
  // has an array form of fixed length).
  Record& object_only() {
    spec_.members.back().positional = false;
    return *this;
  }
  // Undeclared members are skipped (they must still be well-formed JSON)
  // instead of failing with "unknown field".
  Record& ignore_unknown() {
    spec_.reject_unknown = false;
    return *this;
  }
  // The array form ("struct <name> with N elements") is not accepted.
  Record& no_positional() {
    spec_.positional = false;
    return *this;
  }
  // A check of the whole record after its members were read: a returned
  // message fails the reading as a data error at the record's end.
  template <class Check>
  Record& check(Check check) {
    spec_.check = [check = std::move(check)](const void* record) -> std::optional<std::string> {
      return check(*static_cast<const T*>(record));
    };
    return *this;
  }
  // Replaces the expectation text ("struct <name>").
  Record& expecting(std::string text) {
    spec_.expecting = std::move(text);
    return *this;
  }

  bool read(Decoder& d, T& out) const {
    T value{};
    if (!detail::read_record(d, spec_, &value)) return false;
    out = std::move(value);
    return true;
  }
  bool operator()(Decoder& d, T& out) const { return read(d, out); }
  // Writes the record as an object, members in declared order.
  void write(Writer& w, const T& value) const {
    w.begin_object();
    detail::write_record_members(w, spec_, &value);
    w.end_object();
  }
  void operator()(Writer& w, const T& value) const { write(w, value); }

  const detail::RecordSpec& spec() const { return spec_; }
  detail::RecordSpec& mutable_spec() { return spec_; }

 private:
  detail::RecordSpec spec_;
};

// ---- Enums tagged by a member ("type") ---------------------------------------

// T is a std::variant (or any type assignable from each variant's type).
// Reading: the value must be an object (the tag anywhere in it) or an array
// whose first element is the tag and whose further elements are the
// variant's members in order. Unit variants ignore all other members.
template <class T>
class Tagged {
 public:
  explicit Tagged(std::string name, std::string tag_name = "type") {
    spec_.expecting = "internally tagged enum " + name;
    spec_.name = std::move(name);
    spec_.tag_name = std::move(tag_name);
  }

  // A variant with members. Its record's expectation becomes "struct variant
  // <Enum>::<record name>".
  template <class V>
  Tagged& variant(std::string tag, Record<V> record) {
    record.expecting("struct variant " + spec_.name + "::" + record.spec().name);
    return add<V>(std::move(tag), std::move(record), false);
  }
  // A variant without members (V default-constructed); `variant_name` is its
  // type name in messages (the tag when empty).
  template <class V>
  Tagged& unit(std::string tag, std::string variant_name = {}) {
    Record<V> record(variant_name.empty() ? tag : std::move(variant_name));
    record.ignore_unknown();
    record.expecting("unit variant " + spec_.name + "::" + record.spec().name);
    return add<V>(std::move(tag), std::move(record), true);
  }
  // A variant whose content is a record of its own (expectation "struct V").
  template <class V>
  Tagged& newtype(std::string tag, Record<V> record) {
    return add<V>(std::move(tag), std::move(record), false);
  }

  bool read(Decoder& d, T& out) const { return detail::read_tagged(d, spec_, &out); }
  bool operator()(Decoder& d, T& out) const { return read(d, out); }
  // Writes {"<tag name>":"<tag>", members...}: the tag first, then the
  // variant's members in declared order.
  void write(Writer& w, const T& value) const {
    for (const auto& entry : entries_) {
      if (entry->write(w, value)) return;
    }
    w.null();
  }
  void operator()(Writer& w, const T& value) const { write(w, value); }

 private:
  struct Entry {
    detail::VariantSpec variant;
    detail::RecordSpec record;
    std::function<bool(Writer&, const T&)> write;
  };

  template <class V>
  Tagged& add(std::string tag, Record<V> record, bool unit) {
    auto entry = std::make_shared<Entry>();
    entry->record = record.spec();
    entry->variant.tag = std::move(tag);
    entry->variant.unit = unit;
    const detail::RecordSpec* spec = &entry->record;
    entry->variant.record = spec;
    entry->variant.read = [spec](Decoder& d, void* out, std::string_view tag_name, bool positional) {
      V value{};
      if (!detail::read_record(d, *spec, &value, tag_name, positional)) return false;
      *static_cast<T*>(out) = std::move(value);
      return true;
    };
    const std::string* tag_text = &entry->variant.tag;
    const std::string* tag_name = &spec_.tag_name;
    entry->write = [spec, tag_text, tag_name = *tag_name](Writer& w, const T& value) {
      const V* v = std::get_if<V>(&value);
      if (v == nullptr) return false;
      w.begin_object();
      w.key(tag_name);
      w.string(*tag_text);
      detail::write_record_members(w, *spec, v);
      w.end_object();
      return true;
    };
    spec_.variants.push_back(&entry->variant);
    spec_.tags.push_back(entry->variant.tag);
    entries_.push_back(std::move(entry));
    return *this;
  }

  detail::TaggedSpec spec_;
  std::vector<std::shared_ptr<const Entry>> entries_;  // shared by copies; never changed once added
};

// ---- Enums read from a string -----------------------------------------------

template <class E>
class Variants {
 public:
  explicit Variants(std::string name) : name_(std::move(name)) {}
  Variants& value(std::string text, E v) {
    texts_.push_back(std::move(text));
    values_.push_back(v);
    return *this;
  }
  bool read(Decoder& d, E& out) const {
    std::size_t index = 0;
    if (!detail::read_variant_index(d, texts_, index, false)) return false;
    out = values_[index];
    return true;
  }
  bool operator()(Decoder& d, E& out) const { return read(d, out); }
  void write(Writer& w, E v) const {
    for (std::size_t i = 0; i < values_.size(); ++i) {
      if (values_[i] == v) return w.string(texts_[i]);
    }
    w.null();
  }
  void operator()(Writer& w, E v) const { write(w, v); }
  // The text of a value ("" when undeclared).
  std::string_view text(E v) const {
    for (std::size_t i = 0; i < values_.size(); ++i) {
      if (values_[i] == v) return texts_[i];
    }
    return {};
  }

 private:
  std::string name_;
  std::vector<std::string> texts_;
  std::vector<E> values_;
};

// ---- Untagged enums -----------------------------------------------------------

// Tries each alternative on a buffered copy of the value, in order; none
// fits: "data did not match any variant of untagged enum <name>".
template <class T>
class Untagged {
 public:
  explicit Untagged(std::string name) : name_(std::move(name)) {}
  template <class V, class R>
  Untagged& alternative(R reader) {
    alternatives_.push_back([reader = std::move(reader)](Decoder& d, T& out) {
      V value{};
      if (!reader(d, value)) return false;
      out = std::move(value);
      return true;
    });
    return *this;
  }
  template <class V>
  Untagged& alternative() {
    return alternative<V>(DefaultReader<V>{});
  }
  bool read(Decoder& d, T& out) const {
    std::string_view text;
    if (!d.capture(text)) return false;
    for (const auto& alternative : alternatives_) {
      Decoder copy = d.buffered(text);
      if (alternative(copy, out) && copy.finish()) return true;
    }
    // Found on the buffered copy: no position.
    Decoder copy = d.buffered(text);
    copy.fail("data did not match any variant of untagged enum " + name_);
    return d.fail_with(copy.take_error());
  }
  bool operator()(Decoder& d, T& out) const { return read(d, out); }

 private:
  std::string name_;
  std::vector<std::function<bool(Decoder&, T&)>> alternatives_;
};

// ---- Whole documents -----------------------------------------------------------

// Reads `text` as one complete JSON document with `reader`: leading and
// trailing whitespace allowed, anything else after the value fails with
// "trailing characters".
template <class T, class R>
std::expected<T, DecodeError> decode(std::string_view text, const R& reader, ReadOptions options = {}) {
  Decoder d(text, options);
  T value{};
  if (!reader(d, value) || !d.finish()) return std::unexpected(d.take_error());
  return value;
}

// As decode, with the error as an Error (kind invalid_data, the error text).
template <class T, class R>
Result<T> read(std::string_view text, const R& reader, ReadOptions options = {}) {
  auto value = decode<T>(text, reader, options);
  if (!value) return std::unexpected(value.error().to_error());
  return std::move(*value);
}
template <class T>
Result<T> read(std::string_view text, ReadOptions options = {}) {
  return read<T>(text, DefaultReader<T>{}, options);
}

// Reads a value already held as text in memory as a buffered copy: no
// positions, identifiers may be indices.
template <class T, class R>
std::expected<T, DecodeError> decode_buffered(std::string_view text, const R& reader) {
  Decoder outer(text);
  Decoder d = outer.buffered(text);
  T value{};
  if (!reader(d, value) || !d.finish()) return std::unexpected(d.take_error());
  return value;
}

// Writes `value` with `writer` as compact JSON text.
template <class T, class W>
std::string write(const T& value, const W& writer) {
  std::string out;
  Writer w(out);
  writer(w, value);
  return out;
}

}  // namespace ostrel::json
