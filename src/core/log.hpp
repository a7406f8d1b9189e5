// Structured log events: a message plus named fields, under a target.
//
// Targets are module paths under "ostrel" ("ostrel::host::process"); the
// process entry and the shutdown trigger use "ostrel_native". Events are one
// JSON object per line, or one readable line in development log mode.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace ostrel::log {

enum class Level : std::uint8_t { trace, debug, info, warn, error, off };

// A value that is already serialized JSON (written as is in JSON mode).
struct RawJson {
  std::string text;
};

using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, bool, RawJson>;

struct Field {
  std::string name;
  Value value;

  Field(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
  Field(std::string n, std::string_view v) : name(std::move(n)), value(std::string(v)) {}
  Field(std::string n, const char* v) : name(std::move(n)), value(std::string(v)) {}
  Field(std::string n, bool v) : name(std::move(n)), value(v) {}
  Field(std::string n, double v) : name(std::move(n)), value(v) {}
  Field(std::string n, RawJson v) : name(std::move(n)), value(std::move(v)) {}
  Field(std::string n, const Error& e) : name(std::move(n)), value(e.to_string()) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool>)
  Field(std::string n, T v) : name(std::move(n)), value(static_cast<std::int64_t>(v)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Field(std::string n, T v) : name(std::move(n)), value(static_cast<std::uint64_t>(v)) {}
};

// The span an event happens in: its name, and its own fields, written after
// the event's ("INFO span: message event=… span=…" in development mode; a
// "span" object in JSON).
struct Span {
  std::string_view name;
  std::span<const Field> fields;
};

// Installs the process-wide subscriber (called once by the process entry).
// The filter comes from SPDLOG_LEVEL when it is set and parses; otherwise the
// default of the log mode. Fails when a subscriber is already installed.
Status install(bool development_mode);

// Whether an event at this level and target would be written.
bool enabled(Level level, std::string_view target);
// Whether events are written as development log mode's readable lines.
bool development_mode();

void write(Level level, std::string_view target, std::string_view message,
           std::span<const Field> fields, const Span* span = nullptr);

inline void event(Level level, std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  if (enabled(level, target)) write(level, target, message, std::span(fields.begin(), fields.size()));
}
// An event inside a span.
inline void event_in(const Span& span, Level level, std::string_view target, std::string_view message,
                     std::initializer_list<Field> fields = {}) {
  if (enabled(level, target)) write(level, target, message, std::span(fields.begin(), fields.size()), &span);
}
inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::error, target, message, fields);
}

// --- pieces exposed for tests -------------------------------------------

// A parsed filter: directives "level" or "name=level", comma separated. The
// directive with the longest name that is a prefix of the target decides.
class Filter {
 public:
  static Result<Filter> parse(std::string_view spec);
  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string prefix;  // empty: every target
    Level level;
  };
  std::vector<Directive> directives_;
};

std::string default_filter(bool development_mode);

// Formats one event line (without the newline).
std::string format_json_line(Level level, std::string_view target, std::string_view message,
                             std::span<const Field> fields, std::int64_t unix_micros,
                             const Span* span = nullptr);
std::string format_text_line(Level level, std::string_view message, std::span<const Field> fields,
                             bool colour, const Span* span = nullptr);

// Redirects output into a string for tests (nullptr restores standard output).
void capture_for_tests(std::string* sink, bool development_mode, std::string_view filter);
// What the capture sink holds now, read under the lock its writers take, so
// a test may look while other threads still log (empty without a capture).
std::string captured_for_tests();

}  // namespace ostrel::log
