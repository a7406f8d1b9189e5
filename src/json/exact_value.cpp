/*
 * Keeps JSON numbers as text and documents as a tree of variants, and turns both to and from JSON.
 * Reading lets the decoder check a number, then copies the slice it covered; containers are built
 * through the hooks in ExactBuild. Objects are sorted vectors, and find, set and erase share one
 * binary search that depends on that order. Writing walks the tree in stored order, so member
 * order in the source text does not show in the output.
 */
#include "json/exact_value.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "json/internal/free_form.hpp"

namespace ostrel::json {

// ---- Numbers ------------------------------------------------------------------

ExactNumber::ExactNumber(std::uint64_t value) : text_(std::to_string(value)) {}

ExactNumber::ExactNumber(std::int64_t value) : text_(std::to_string(value)) {}

ExactNumber::ExactNumber(double value) {
  // JSON has no text for infinity or NaN.
  if (!std::isfinite(value)) value = 0;
  append_f64(text_, value);
}

std::optional<ExactNumber> ExactNumber::parse(std::string_view text) {
  Decoder d(text);
  ExactNumber n;
  // Without finish, a valid number followed by more text, as in "1 2", would pass.
  if (!read_json(d, n) || !d.finish()) return std::nullopt;
  return n;
}

// Judges the spelling, not the value: "1e2" is 100 but not an integer here.
bool ExactNumber::is_integer() const { return text_.find_first_of(".eE") == std::string::npos; }

double ExactNumber::to_double() const {
  double value = 0;
  const char* b = text_.data();
  const char* e = b + text_.size();
  auto r = std::from_chars(b, e, value);
  if (r.ec == std::errc::result_out_of_range) {
    // Below the smallest double: strtod gives the nearest (zero or a
    // subnormal), as the reader does.
    errno = 0;
    value = std::strtod(text_.c_str(), nullptr);
  }
  return value;
}

bool read_json(Decoder& d, ExactNumber& out) {
  if (d.peek() != Decoder::Kind::number) {
    // An error the decoder already holds is kept rather than covered by a type error.
    if (d.failed()) return false;
    return d.fail_invalid_type("a number");
  }
  const std::size_t start = d.offset();
  Decoder::Number n;
  if (!d.read_number(n, "a number")) return false;
  // The Checked constructor does not validate; read_number has just accepted this slice.
  out = ExactNumber(ExactNumber::Checked{}, std::string(d.slice(start, d.offset())));
  return true;
}

void append_exact_number(std::string& out, const ExactNumber& n) {
  // Going through double drops the spelling: 0.10 and 0.1 compare unequal as text yet are written
  // alike. Integers skip this step, since a 30-digit one would lose digits.
  if (!n.is_integer()) {
    append_f64(out, n.to_double());
  } else if (n.text() == "-0") {
    out += '0';
  } else {
    out += n.text();
  }
}

void write_json(Writer& w, const ExactNumber& n) {
  std::string text;
  append_exact_number(text, n);
  w.raw(text);
}

// ---- Values -------------------------------------------------------------------

namespace {

// The first member not ordered before `name` (const or not, as `members`).
template <class Members>
auto member_position(Members& members, std::string_view name) {
  // Needs the members sorted. The result may be end() or a member with a later name, so callers
  // compare the name before using it.
  return std::lower_bound(members.begin(), members.end(), name,
                          [](const ExactValue::Member& m, std::string_view n) { return m.name < n; });
}

}  // namespace

const ExactValue* ExactValue::find(std::string_view name) const {
  const Object* members = std::get_if<Object>(&v_);
  if (members == nullptr) return nullptr;
  auto it = member_position(*members, name);
  if (it == members->end() || it->name != name) return nullptr;
  return &it->value;
}

ExactValue* ExactValue::find(std::string_view name) {
  return const_cast<ExactValue*>(std::as_const(*this).find(name));
}

bool ExactValue::erase(std::string_view name) {
  Object* members = std::get_if<Object>(&v_);
  if (members == nullptr) return false;
  auto it = member_position(*members, name);
  if (it == members->end() || it->name != name) return false;
  members->erase(it);
  return true;
}

ExactValue& ExactValue::set(std::string name, ExactValue value) {
  Object& members = std::get<Object>(v_);
  auto it = member_position(members, name);
  if (it != members.end() && it->name == name) {
    it->value = std::move(value);
    return it->value;
  }
  // Inserting at the search position keeps the order. The returned reference points into the
  // vector, so a later set or erase on this object can invalidate it.
  return members.insert(it, Member{std::move(name), std::move(value)})->value;
}

// The kinds must match, then the contents; numbers compare by text, so 1.0 and 1.00 differ.
bool operator==(const ExactValue& a, const ExactValue& b) { return a.v_ == b.v_; }

namespace {

struct ExactBuild {
  static bool number(Decoder& d, ExactValue& out) {
    ExactNumber n;
    if (!read_json(d, n)) return false;
    out = std::move(n);
    return true;
  }
  static ExactValue array() { return ExactValue::array(); }
  static void push(ExactValue& array, ExactValue element) { array.as_array().push_back(std::move(element)); }
  static ExactValue object() { return ExactValue::object(); }
  // Replaces a member of the same name, so the last one read wins.
  static void set(ExactValue& object, const std::string& name, ExactValue member) {
    object.set(name, std::move(member));
  }
};

}  // namespace

bool read_json(Decoder& d, ExactValue& out) { return internal::read_free_form<ExactBuild>(d, out); }

// Recurses once per level, so the call stack grows with the nesting; decode_exact bounds the depth
// before it comes here.
void write_json(Writer& w, const ExactValue& value) {
  switch (value.kind()) {
    case ExactValue::Kind::null: w.null(); return;
    case ExactValue::Kind::boolean: w.boolean(value.as_bool()); return;
    case ExactValue::Kind::number: write_json(w, value.as_number()); return;
    case ExactValue::Kind::string: w.string(value.as_string()); return;
    case ExactValue::Kind::array:
      w.begin_array();
      for (const auto& e : value.as_array()) write_json(w, e);
      w.end_array();
      return;
    case ExactValue::Kind::object:
      w.begin_object();
      for (const auto& m : value.members()) {
        w.key(m.name);
        write_json(w, m.value);
      }
      w.end_object();
      return;
  }
}

std::string to_text(const ExactValue& value) {
  std::string out;
  Writer w(out);
  write_json(w, value);
  return out;
}

Result<ExactValue> read_exact(std::string_view text) { return read<ExactValue>(text); }

std::size_t nesting_depth(const ExactValue& value) {
  struct Pending {
    const ExactValue* value;
    std::size_t depth;  // containers around it
  };
  std::vector<Pending> pending{{&value, 0}};
  std::size_t deepest = 0;
  while (!pending.empty()) {
    // Copied out, because the pushes below may move the vector's storage.
    Pending p = pending.back();
    pending.pop_back();
    if (p.value->is_array()) {
      // Each entry carries its own depth, so the visiting order does not matter. For [[]] the
      // outer array is taken at 0 and sets 1, the inner one is taken at 1 and sets 2.
      deepest = std::max(deepest, p.depth + 1);
      for (const auto& e : p.value->as_array()) pending.push_back({&e, p.depth + 1});
    } else if (p.value->is_object()) {
      deepest = std::max(deepest, p.depth + 1);
      for (const auto& m : p.value->members()) pending.push_back({&m.value, p.depth + 1});
    }
  }
  return deepest;
}

}  // namespace ostrel::json
