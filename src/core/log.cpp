/*
 * Turns log events into lines and writes them through one process-wide subscriber, which install()
 * publishes and nothing here frees. The inline helpers in the header ask enabled() first, which
 * consults the subscriber's filter; write() then formats the event as JSON or as readable text,
 * according to the mode, and sends it to standard output or to a test's string. Until a subscriber
 * exists, enabled() is false and write() returns at once, so events before install() are dropped.
 */
#include "core/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "core/env.hpp"

namespace ostrel::log {
namespace {

// Matches lowercase names only. Filter::parse takes a bare word that gives nullopt here, such as
// "INFO", as a target name.
std::optional<Level> parse_level(std::string_view s) {
  if (s == "trace") return Level::trace;
  if (s == "debug") return Level::debug;
  if (s == "info") return Level::info;
  if (s == "warn" || s == "warning") return Level::warn;
  if (s == "error" || s == "err") return Level::error;
  if (s == "off") return Level::off;
  return std::nullopt;
}

std::string_view level_json(Level l) {
  switch (l) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
    case Level::off: return "OFF";
  }
  return "INFO";
}

// Labels are padded on the left to five characters so that messages line up.
std::string_view level_text(Level l) {
  switch (l) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return " INFO";
    case Level::warn: return " WARN";
    case Level::error: return "ERROR";
    case Level::off: return "  OFF";
  }
  return " INFO";
}

std::string_view level_colour(Level l) {
  switch (l) {
    case Level::trace: return "\x1b[35m";
    case Level::debug: return "\x1b[34m";
    case Level::info: return "\x1b[32m";
    case Level::warn: return "\x1b[33m";
    case Level::error: return "\x1b[31m";
    case Level::off: return "";
  }
  return "";
}

// The replace handler puts U+FFFD in place of invalid UTF-8, where dump() would throw by default
// and the event would be lost.
std::string json_string(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_json_value(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out += json_string(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          // std::to_string would fix six decimals (0.5 as 0.500000). The JSON library writes 0.5,
          // and null for NaN or infinity, which JSON cannot express.
          out += nlohmann::json(x).dump();
        } else if constexpr (std::is_same_v<T, RawJson>) {
          // Not checked: text that is not valid JSON makes the whole line unparsable.
          out += x.text;
        } else {
          out += std::to_string(x);
        }
      },
      v);
}

// The same dispatch as append_json_value(), but strings go in bare, without quotes or escapes.
void append_text_value(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out += x;
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          out += nlohmann::json(x).dump();
        } else if constexpr (std::is_same_v<T, RawJson>) {
          out += x.text;
        } else {
          out += std::to_string(x);
        }
      },
      v);
}

struct Subscriber {
  Filter filter;
  bool development = false;
  bool colour = false;
  std::shared_ptr<spdlog::logger> logger;  // standard output
  std::string* capture = nullptr;          // tests
  // Held while the captured string is appended to or copied, so that lines from several threads
  // stay whole.
  std::mutex capture_mutex;
};

// Null until install() succeeds. The subscriber is filled in before the pointer is published, and
// logging calls load it with acquire so that they see it complete.
std::atomic<Subscriber*> g_subscriber{nullptr};

}  // namespace

// Fails on the first bad directive and then returns no partial filter. "info,ostrel::dev=debug"
// gives {"", info} and {"ostrel::dev", debug}.
Result<Filter> Filter::parse(std::string_view spec) {
  Filter f;
  if (spec.empty()) return fail("empty filter");
  std::size_t pos = 0;
  // A trailing comma leaves pos equal to the size; substr() accepts that and yields an empty part,
  // which is skipped.
  while (pos <= spec.size()) {
    auto comma = spec.find(',', pos);
    auto part = spec.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    if (!part.empty()) {
      auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        auto lvl = parse_level(part);
        if (!lvl) {
          // A bare name enables everything for that target.
          bool ok = !part.empty();
          for (char c : part)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-')) ok = false;
          if (!ok) return fail("invalid filter directive");
          f.directives_.push_back({std::string(part), Level::trace});
        } else {
          f.directives_.push_back({"", *lvl});
        }
      } else {
        auto name = part.substr(0, eq);
        auto lvl = parse_level(part.substr(eq + 1));
        // "=info", "ostrel=" and "ostrel=loud" end here.
        if (name.empty() || !lvl) return fail("invalid filter directive");
        f.directives_.push_back({std::string(name), *lvl});
      }
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  // Reached without a directive when the text is only commas.
  if (f.directives_.empty()) return fail("empty filter");
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    // Prefixes compare as plain text, so "ostrel" also matches "ostrel_native". Because of >=, a
    // later directive beats an earlier one of equal length: "info,debug" means debug.
    if (target.starts_with(d.prefix) && (!best || d.prefix.size() >= best->prefix.size())) best = &d;
  }
  if (!best || best->level == Level::off) return false;
  // Relies on Level being declared from least to most severe.
  return level >= best->level;
}

// In development mode a target that does not start with "ostrel" matches no directive and stays
// silent.
std::string default_filter(bool development_mode) {
  return development_mode ? "ostrel=error,ostrel::dev=info" : "info";
}

std::string format_json_line(Level level, std::string_view target, std::string_view message,
                             std::span<const Field> fields, std::int64_t unix_micros, const Span* span) {
  std::time_t secs = static_cast<std::time_t>(unix_micros / 1000000);
  auto micros = unix_micros % 1000000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. For -1,
  // secs 0 and micros -1 become -1 and 999999, printed as 1969-12-31T23:59:59.999999Z.
  if (micros < 0) {
    micros += 1000000;
    secs -= 1;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char ts[64];
  std::snprintf(ts, sizeof ts, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros));
  std::string out;
  out.reserve(128 + message.size());
  out += "{\"timestamp\":\"";
  out += ts;
  out += "\",\"level\":\"";
  out += level_json(level);
  out += "\",\"message\":";
  out += json_string(message);
  for (const auto& f : fields) {
    out += ',';
    out += json_string(f.name);
    out += ':';
    append_json_value(out, f.value);
  }
  if (span != nullptr) {
    out += ",\"span\":{";
    // Each field can end with a comma because the span's name always follows, even when there are
    // no fields.
    for (const auto& f : span->fields) {
      out += json_string(f.name);
      out += ':';
      append_json_value(out, f.value);
      out += ',';
    }
    out += "\"name\":";
    out += json_string(span->name);
    out += '}';
  }
  out += ",\"target\":";
  out += json_string(target);
  out += '}';
  return out;
}

// Without colour or span, a warning "disk low" with the field free=3 gives " WARN disk low
// free=3". The target is not part of a text line.
std::string format_text_line(Level level, std::string_view message, std::span<const Field> fields, bool colour,
                             const Span* span) {
  std::string out;
  if (colour) out += level_colour(level);
  out += level_text(level);
  if (colour) out += "\x1b[0m";
  out += ' ';
  if (span != nullptr) {
    if (colour) out += "\x1b[1m";
    out += span->name;
    if (colour) out += "\x1b[0m";
    out += ": ";
  }
  out += message;
  const auto append_fields = [&](std::span<const Field> list) {
    for (const auto& f : list) {
      out += ' ';
      if (colour) out += "\x1b[3m";
      out += f.name;
      if (colour) out += "\x1b[0m";
      out += '=';
      append_text_value(out, f.value);
    }
  };
  append_fields(fields);
  if (span != nullptr) append_fields(span->fields);
  return out;
}

Status install(bool development_mode) {
  auto sub = std::make_unique<Subscriber>();
  sub->development = development_mode;
  sub->colour = development_mode && ::isatty(STDOUT_FILENO) == 1;
  auto spec = env_var("SPDLOG_LEVEL");
  // An unset variable is treated as a failed parse, so both cases take the default below. That
  // default is dereferenced unchecked, so both strings of default_filter() must keep parsing.
  Result<Filter> parsed = spec ? Filter::parse(*spec) : fail("unset");
  sub->filter = parsed ? std::move(*parsed) : *Filter::parse(default_filter(development_mode));
  try {
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    sub->logger = std::make_shared<spdlog::logger>("ostrel", std::move(sink));
    // The line arrives fully formatted, so the pattern adds nothing to it, and the logger lets
    // every level through because enabled() has already filtered.
    sub->logger->set_pattern("%v");
    sub->logger->set_level(spdlog::level::trace);
    sub->logger->flush_on(spdlog::level::trace);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  Subscriber* expected = nullptr;
  Subscriber* raw = sub.get();
  // Only the first install wins the exchange; a later one returns the error and its unique_ptr
  // frees the unused subscriber.
  if (!g_subscriber.compare_exchange_strong(expected, raw)) {
    return fail("a global default trace dispatcher has already been set");
  }
  sub.release();  // lives for the rest of the process
  return {};
}

bool enabled(Level level, std::string_view target) {
  auto* sub = g_subscriber.load(std::memory_order_acquire);
  return sub && sub->filter.enabled(level, target);
}

bool development_mode() {
  auto* sub = g_subscriber.load(std::memory_order_acquire);
  return sub && sub->development;
}

void write(Level level, std::string_view target, std::string_view message, std::span<const Field> fields,
           const Span* span) {
  auto* sub = g_subscriber.load(std::memory_order_acquire);
  if (!sub) return;
  std::string line;
  if (sub->development) {
    line = format_text_line(level, message, fields, sub->colour, span);
  } else {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    line = format_json_line(level, target, message, fields,
                            std::chrono::duration_cast<std::chrono::microseconds>(now).count(), span);
  }
  // A capture replaces standard output. The newline is added by hand here, whereas spdlog ends its
  // own lines.
  if (sub->capture) {
    std::lock_guard lock(sub->capture_mutex);
    *sub->capture += line;
    *sub->capture += '\n';
    return;
  }
  // Logged at info whatever the event's level, which is already in the text. As a single argument
  // the line is not read as a format string, so JSON braces stay intact.
  sub->logger->info(line);
}

void capture_for_tests(std::string* sink, bool development_mode, std::string_view filter) {
  auto* sub = g_subscriber.load();
  if (!sub) {
    (void)install(development_mode);
    sub = g_subscriber.load();
  }
  sub->development = development_mode;
  sub->colour = false;
  sub->capture = sink;
  // A filter that does not parse leaves the current one in place.
  if (auto f = Filter::parse(filter)) sub->filter = std::move(*f);
}

std::string captured_for_tests() {
  auto* sub = g_subscriber.load();
  if (sub == nullptr) return {};
  std::lock_guard lock(sub->capture_mutex);
  return sub->capture != nullptr ? *sub->capture : std::string();
}

}  // namespace ostrel::log
