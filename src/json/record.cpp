/*
 * Drives a Decoder through tables of type-erased members to fill and write records, and resolves
 * variant names for enums. A record is read as an object, matching members by name in any order,
 * or as an array, matching them by position; an optional whole-record check runs last. Tagged
 * values take two passes over the same text: the first finds the tag and validates everything
 * else, the second reads the chosen variant's members from a buffered copy. Every step returns
 * false once the Decoder holds a failure, and callers must then stop reading.
 */
#include "json/record.hpp"

#include <cstring>

namespace ostrel::json {

// ---- Default readers ------------------------------------------------------------

bool read_json(Decoder& d, std::string& out) { return d.read_string(out); }
bool read_json(Decoder& d, bool& out) { return d.read_bool(out); }
bool read_json(Decoder& d, double& out) { return d.read_f64(out); }
bool read_json(Decoder& d, std::uint64_t& out) { return d.read_u64(out); }

namespace {

template <class U>
bool read_narrow_unsigned(Decoder& d, U& out, std::uint64_t max, std::string_view name) {
  // The value goes through a 64-bit local, so `out` stays untouched on failure. The cast loses
  // nothing because the Decoder has already enforced `max`: 300 for a u8 fails as "invalid value:
  // integer `300`, expected u8" before reaching it.
  std::uint64_t v = 0;
  if (!d.read_unsigned(v, max, name)) return false;
  out = static_cast<U>(v);
  return true;
}

template <class I>
bool read_narrow_signed(Decoder& d, I& out, std::int64_t min, std::int64_t max, std::string_view name) {
  std::int64_t v = 0;
  if (!d.read_signed(v, min, max, name)) return false;
  out = static_cast<I>(v);
  return true;
}

// With "struct ActorKey" and 3 this gives "struct ActorKey with 3 elements"; only a count of 1
// takes the singular.
std::string elements_text(const std::string& expecting, std::size_t n) {
  return expecting + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

std::string unknown_field_message(std::string_view name, const detail::RecordSpec& spec) {
  std::string m = "unknown field `";
  m += name;
  if (spec.members.empty()) {
    m += "`, there are no fields";
    return m;
  }
  std::vector<std::string_view> names;
  names.reserve(spec.members.size());
  for (const auto& member : spec.members) names.push_back(member.name);
  m += "`, expected ";
  m += name_list(names);
  return m;
}

// Which members were given; records rarely have more than 64.
class SeenSet {
 public:
  // The bit vector is filled only above 64 members, so an empty `many_` also tells the other
  // methods to use the single word. With 64 members the highest index is 63, which keeps the shift
  // below in range.
  explicit SeenSet(std::size_t n) {
    if (n > 64) many_.assign(n, false);
  }
  // Returns whether the member had been given before, and marks it as given either way.
  bool test_and_set(std::size_t i) {
    if (!many_.empty()) {
      bool was = many_[i];
      many_[i] = true;
      return was;
    }
    std::uint64_t bit = std::uint64_t{1} << i;
    bool was = (bits_ & bit) != 0;
    bits_ |= bit;
    return was;
  }
  bool test(std::size_t i) const { return many_.empty() ? (bits_ >> i) & 1 : many_[i]; }

 private:
  std::uint64_t bits_ = 0;
  std::vector<bool> many_;
};

bool read_record_object(Decoder& d, const detail::RecordSpec& spec, void* out, std::string_view skip_name) {
  if (!d.begin_object(spec.expecting)) return false;
  SeenSet seen(spec.members.size());
  std::string name;
  for (;;) {
    bool has = false;
    if (!d.next_member(has, name)) return false;
    if (!has) break;
    // The tag is passed over before the lookup, so it is neither stored nor reported as unknown.
    // The empty check matters because "" means no name to skip, while a JSON member may itself be
    // named "".
    if (!skip_name.empty() && name == skip_name) {
      if (!d.skip()) return false;
      continue;
    }
    // The member count serves as the "not found" index.
    std::size_t index = spec.members.size();
    for (std::size_t i = 0; i < spec.members.size(); ++i) {
      if (spec.members[i].name == name) {
        index = i;
        break;
      }
    }
    if (index == spec.members.size()) {
      // The member's path segment is left in place here, so a tracked path points at the unknown
      // member itself.
      if (spec.reject_unknown) return d.fail(unknown_field_message(name, spec));
      if (!d.skip()) return false;
      continue;
    }
    // The member is marked before its value is read, so a repeat fails without its second value
    // being parsed. An explicit null counts as given too.
    if (seen.test_and_set(index)) {
      d.drop_member_segment();
      return d.fail("duplicate field `" + spec.members[index].name + "`");
    }
    if (!spec.members[index].read(d, out)) return false;
  }
  // Runs only after the closing brace; with several members missing, the first in declared order
  // is reported.
  for (std::size_t i = 0; i < spec.members.size(); ++i) {
    if (spec.members[i].required && !seen.test(i)) {
      return d.fail("missing field `" + spec.members[i].name + "`");
    }
  }
  return true;
}

// Elements are matched against the positional members only, so a member declared object_only()
// shifts no element and is not counted in the expected length.
bool read_record_array(Decoder& d, const detail::RecordSpec& spec, void* out, bool skip_first) {
  std::vector<const detail::MemberSpec*> members;
  for (const detail::MemberSpec& member : spec.members)
    if (member.positional) members.push_back(&member);
  if (!d.begin_array(spec.expecting)) return false;
  bool has = false;
  // The tag's element is skipped outside the member count, so reported lengths cover the variant's
  // own members.
  if (skip_first) {
    if (!d.next_element(has)) return false;
    if (has && !d.skip()) return false;
    if (!has) return d.fail_invalid_length(0, elements_text(spec.expecting, members.size()));
  }
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (!d.next_element(has)) return false;
    if (!has) {
      // The array ended: fine only if every remaining member has a default.
      // The length reported is the position of the first one without, as
      // the members before it take their defaults.
      for (std::size_t j = i; j < members.size(); ++j) {
        // A std::optional member declared with field() is not required yet has no default, so an
        // object may omit it but an array may not. Example: with members a, b, c where only b has
        // a default, a one-element array stops at i = 1, passes over b and fails at j = 2 with
        // "invalid length 2".
        if (!members[j]->has_default || members[j]->required) {
          return d.fail_invalid_length(j, elements_text(spec.expecting, members.size()));
        }
      }
      return true;
    }
    if (!members[i]->read(d, out)) return false;
  }
  // The loop ends without having seen the closing bracket, so this call consumes it and rejects
  // surplus elements.
  return d.end_array_exact(members.size());
}

}  // namespace

bool read_json(Decoder& d, std::uint32_t& out) { return read_narrow_unsigned(d, out, UINT32_MAX, "u32"); }
bool read_json(Decoder& d, std::uint16_t& out) { return read_narrow_unsigned(d, out, UINT16_MAX, "u16"); }
bool read_json(Decoder& d, std::uint8_t& out) { return read_narrow_unsigned(d, out, UINT8_MAX, "u8"); }
bool read_json(Decoder& d, std::int64_t& out) { return d.read_i64(out); }
bool read_json(Decoder& d, std::int32_t& out) { return read_narrow_signed(d, out, INT32_MIN, INT32_MAX, "i32"); }

namespace detail {

// `out` must point to the record type the spec was built for, since the member readers cast it
// back. On failure it may be partly filled; Record::read therefore passes a local value and moves
// it out only on success.
bool read_record(Decoder& d, const RecordSpec& spec, void* out, std::string_view skip_name, bool skip_first) {
  Decoder::Kind k = d.peek();
  if (d.failed()) return false;
  bool ok = false;
  if (k == Decoder::Kind::object) {
    ok = read_record_object(d, spec, out, skip_name);
  } else if (k == Decoder::Kind::array && spec.positional) {
    ok = read_record_array(d, spec, out, skip_first);
  } else {
    // Also reached by an array when the record has no positional form.
    return d.fail_invalid_type(spec.expecting);
  }
  if (!ok) return false;
  if (spec.check) {
    if (std::optional<std::string> message = spec.check(out)) return d.fail(std::move(*message));
  }
  return true;
}

void write_record_members(Writer& w, const RecordSpec& spec, const void* record) {
  for (const auto& member : spec.members) {
    // A member without a writer is left out silently, as is one whose `omit` predicate holds for
    // this record.
    if (!member.write || (member.omit && member.omit(record))) continue;
    w.key(member.name);
    member.write(w, record);
  }
}

namespace {

// `drop_segment`: the name was read as a member name (the map form), which
// adds no path segment when it names no variant.
bool match_variant(Decoder& d, const std::vector<std::string>& names, const std::string& name,
                   std::optional<std::uint64_t> index, std::size_t& out, bool drop_segment = false) {
  // An index takes precedence over the name. With two variants, index 5 fails as "invalid value:
  // integer `5`, expected variant index 0 <= i < 2".
  if (index) {
    if (*index < names.size()) {
      out = static_cast<std::size_t>(*index);
      return true;
    }
    Decoder::Number n;
    // Number's kind defaults to u64, so setting `u` is enough for describe().
    n.u = *index;
    return d.fail_invalid_value(d.describe(n),
                                "variant index 0 <= i < " + std::to_string(names.size()));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      out = i;
      return true;
    }
  }
  if (drop_segment) d.drop_member_segment();
  if (names.empty()) return d.fail("unknown variant `" + name + "`, there are no variants");
  return d.fail("unknown variant `" + name + "`, expected " +
                name_list(std::vector<std::string_view>(names.begin(), names.end())));
}

}  // namespace

// `index` is a position in `names`, which callers use to look up a parallel list of values or
// variants. With `stream_requires_string` set, the map form is not accepted.
bool read_variant_index(Decoder& d, const std::vector<std::string>& names, std::size_t& index,
                        bool stream_requires_string) {
  std::string name;
  std::optional<std::uint64_t> number;
  if (stream_requires_string) {
    // A tag value: a string (an index too in a buffered copy).
    if (!d.read_identifier(name, number, "variant identifier")) return false;
    return match_variant(d, names, name, number, index);
  }
  // A plain enum: a string, or the one-member map form {"name": null}.
  Decoder::Kind k = d.peek();
  if (d.failed()) return false;
  if (k == Decoder::Kind::string || (d.is_buffered() && k == Decoder::Kind::number)) {
    if (!d.read_identifier(name, number, "variant identifier")) return false;
    return match_variant(d, names, name, number, index);
  }
  if (k == Decoder::Kind::object) {
    if (!d.begin_object()) return false;
    bool has = false;
    if (!d.next_member(has, name)) return false;
    if (!has) return d.fail_invalid_type("variant identifier");
    if (!match_variant(d, names, name, std::nullopt, index, true)) return false;
    // take_null() returns false both for a non-null value and for a failure, so failed() must be
    // asked before reporting a wrong type.
    if (!d.take_null()) {
      if (d.failed()) return false;
      return d.fail_invalid_type("unit variant");
    }
    if (!d.next_member(has, name)) return false;
    // {"cold": null} ends here; a second member is refused even if it is well-formed.
    if (has) return d.fail_expected_value();
    return true;
  }
  if (d.is_buffered()) return d.fail_invalid_type("string or map");
  // In the text itself, anything else is not the start of an enum value.
  return d.fail_expected_value();
}

bool read_tagged(Decoder& d, const TaggedSpec& spec, void* out) {
  Decoder::Kind k = d.peek();
  if (d.failed()) return false;
  const std::vector<std::string>& names = spec.tags;
  // Taken before the opening bracket is consumed, so the slice for the second stage holds the
  // complete object or array.
  std::size_t start = d.offset();
  std::size_t index = 0;
  bool positional = false;
  if (k == Decoder::Kind::object) {
    if (!d.begin_object(spec.expecting)) return false;
    bool have_tag = false;
    std::string name;
    for (;;) {
      bool has = false;
      if (!d.next_member(has, name)) return false;
      if (!has) break;
      if (name == spec.tag_name) {
        if (have_tag) {
          d.drop_member_segment();
          return d.fail("duplicate field `" + spec.tag_name + "`");
        }
        // An unknown tag fails at once, before the members after it are looked at.
        if (!read_variant_index(d, names, index, true)) return false;
        have_tag = true;
      } else {
        // Kept for the second stage (buffered with its path, unlike an
        // ignored member).
        std::string_view kept;
        // The captured text itself is not used, as the second stage slices the whole value; the
        // call moves past the member and checks that it is well-formed.
        if (!d.capture(kept)) return false;
      }
    }
    // The tag may come last, so its absence is known only once the object has ended.
    if (!have_tag) return d.fail("missing field `" + spec.tag_name + "`");
  } else if (k == Decoder::Kind::array) {
    if (!d.begin_array(spec.expecting)) return false;
    bool has = false;
    if (!d.next_element(has)) return false;
    if (!has) return d.fail("missing field `" + spec.tag_name + "`");
    if (!read_variant_index(d, names, index, true)) return false;
    for (;;) {
      if (!d.next_element(has)) return false;
      if (!has) break;
      std::string_view kept;
      if (!d.capture(kept)) return false;
    }
    positional = true;
  } else {
    return d.fail_invalid_type(spec.expecting);
  }
  // Second stage: the variant's members, from the buffered copy.
  Decoder copy = d.buffered(d.slice(start, d.offset()));
  // `tags` and `variants` are filled in the same order, so the tag's index also selects the
  // variant.
  const VariantSpec& variant = *spec.variants[index];
  // The copy still contains the tag, which must be passed over again: by name in an object, or as
  // the first element in an array, where the name is left empty.
  if (!variant.read(copy, out, positional ? std::string_view() : std::string_view(spec.tag_name), positional)) {
    // The failure sits in the copy, so it is moved to `d`, the Decoder the caller examines.
    return d.fail_with(copy.take_error());
  }
  return true;
}

}  // namespace detail
}  // namespace ostrel::json
