/*
 * Turns configuration text into checked values. EnvSource supplies the raw string, env_duration
 * parses it with parse_u64 and refuses zero, and the timeout and thread settings add their
 * defaults and upper bounds on top. parse_origin, url_parts and websocket_url share parse_url, and
 * websocket_url also runs its endpoint through parse_origin to normalise it. No function keeps
 * state between calls, and each rejection comes back as an error value.
 */
#include "core/env_config.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>

#include "core/utf8.hpp"

namespace ostrel::config {

namespace urls = boost::urls;

std::optional<std::string> EnvSource::get(const std::string& name) const {
  // Map values are returned as stored; the UTF-8 check below applies to the process environment
  // alone.
  if (map_ != nullptr) {
    auto it = map_->find(name);
    if (it == map_->end()) return std::nullopt;
    return it->second;
  }
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

Result<std::string> required(const EnvSource& env, const std::string& name) {
  std::optional<std::string> value = env.get(name);
  if (!value) return fail(name + " is required", ErrorKind::invalid_input);
  // Refuses zero-length text; a value made of blanks passes, so a caller that minds has to test
  // for whitespace itself.
  if (value->empty()) return fail(name + " must not be empty", ErrorKind::invalid_input);
  return std::move(*value);
}

Result<std::uint64_t> parse_u64(std::string_view text) {
  // Strips one sign at most: "+" alone then counts as empty, and "++5" fails on its second plus.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return fail("cannot parse integer from empty string", ErrorKind::invalid_input);
  std::uint64_t value = 0;
  // Digits get a pass of their own so that a bad character wins over overflow:
  // "99999999999999999999x" reports an invalid digit, not a number too large.
  for (char c : text) {
    if (c < '0' || c > '9') return fail("invalid digit found in string", ErrorKind::invalid_input);
  }
  for (char c : text) {
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because unsigned arithmetic would wrap silently. The maximum is
    // 18446744073709551615: once value is 1844674407370955161, a digit 5 gives that same quotient
    // and passes, while a digit 6 gives one less and fails.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return fail("number too large to fit in target type", ErrorKind::invalid_input);
    }
    value = value * 10 + digit;
  }
  return value;
}

Result<std::uint32_t> parse_u32(std::string_view text) {
  std::uint64_t value = TRY(parse_u64(text));
  // Without this check the cast would turn 4294967296 into 0.
  if (value > std::numeric_limits<std::uint32_t>::max()) {
    return fail("number too large to fit in target type", ErrorKind::invalid_input);
  }
  return static_cast<std::uint32_t>(value);
}

Result<bool> parse_bool(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return fail("provided string was not `true` or `false`", ErrorKind::invalid_input);
}

std::string SocketAddress::to_string() const {
  std::string port_text = std::to_string(port);
  return v6 ? "[" + ip + "]:" + port_text : ip + ":" + port_text;
}

// Parses the stored text again, since the fields are public and may not come from
// parse_socket_address. Text that is no address of the stated family gives false, not an error.
bool SocketAddress::is_loopback() const {
  boost::system::error_code ec;
  if (!v6) {
    auto address = boost::asio::ip::make_address_v4(ip, ec);
    return !ec && (address.to_uint() >> 24) == 127;
  }
  auto address = boost::asio::ip::make_address_v6(ip, ec);
  return !ec && address == boost::asio::ip::address_v6::loopback();
}

namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Five characters keep the sum at 99999 or less, so it cannot overflow before the range check.
  // Port 0 and leading zeros ("00080") are accepted.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

Result<SocketAddress> parse_socket_address(std::string_view text) {
  auto invalid = [] { return fail("invalid socket address syntax", ErrorKind::invalid_input); };
  SocketAddress out;
  std::string_view ip;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    // For "[::1]:7100" close is 4, which gives the address "::1" and the port "7100".
    std::size_t close = text.find("]:");
    if (close == std::string_view::npos) return invalid();
    ip = text.substr(1, close - 1);
    port = text.substr(close + 2);
    out.v6 = true;
  } else {
    // Splits at the first colon, so IPv6 without brackets fails: "::1" leaves an empty address and
    // the port text ":1", which parse_port refuses.
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return invalid();
    ip = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  std::optional<std::uint16_t> port_number = parse_port(port);
  if (!port_number) return invalid();
  // The IPv6 zone form ("%eth0") is not taken: only plain literals.
  if (ip.find('%') != std::string_view::npos) return invalid();
  boost::system::error_code ec;
  if (out.v6) {
    auto address = boost::asio::ip::make_address_v6(std::string(ip), ec);
    if (ec) return invalid();
    // Keeping the printed form makes different spellings of one address equal under the defaulted
    // comparison.
    out.ip = address.to_string();
  } else {
    auto address = boost::asio::ip::make_address_v4(std::string(ip), ec);
    if (ec) return invalid();
    out.ip = address.to_string();
  }
  out.port = *port_number;
  return out;
}

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: tolower is undefined for the negative values a plain char
  // can hold.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

Result<urls::url> parse_url(std::string_view value) {
  auto parsed = urls::parse_uri(value);
  if (!parsed) return fail(Error(parsed.error().message(), ErrorKind::invalid_input));
  // The parse result only views the caller's characters; this copy owns its text and can be
  // edited.
  return urls::url(*parsed);
}

}  // namespace

// Path, query, fragment and user info survive, so a caller that wants a bare origin must test for
// them, for instance through url_parts.
Result<std::string> parse_origin(std::string_view value, const std::string& name) {
  auto parsed = parse_url(value);
  if (!parsed) return fail(std::move(parsed).error().context(name + " must be a URL"));
  urls::url& url = *parsed;
  // Must come before the comparisons below, which are case-sensitive.
  url.normalize_scheme();
  std::string scheme(url.scheme());
  if ((scheme != "http" && scheme != "https") || !url.has_authority() || url.encoded_host().empty()) {
    return fail(name + " must be HTTP or HTTPS", ErrorKind::invalid_input);
  }
  url.set_encoded_host(lower(url.encoded_host()));
  if (url.has_port()) {
    std::string_view port_text = url.port();
    if (port_text.empty()) {
      url.remove_port();
    } else {
      std::optional<std::uint16_t> port;
      if (port_text.size() <= 5) port = parse_port(port_text);
      if (!port) {
        // Leading zeros beyond five digits still name a small port.
        std::string_view digits = port_text;
        while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
        // "000443" arrives as "443"; a run of zeros keeps its last one and gives port 0.
        port = parse_port(digits);
      }
      if (!port) return fail(Error("invalid port number", ErrorKind::invalid_input).context(name + " must be a URL"));
      std::uint16_t default_port = scheme == "http" ? 80 : 443;
      if (*port == default_port) {
        url.remove_port();
      } else {
        // Writing the number back drops leading zeros: ":08080" becomes ":8080".
        url.set_port_number(*port);
      }
    }
  }
  std::string out(url.buffer());
  if (url.encoded_path().empty()) {
    // The path goes right after the authority, which holds no '?' or '#'.
    std::size_t end = out.find_first_of("?#", scheme.size() + 3);
    out.insert(end == std::string::npos ? out.size() : end, "/");
  }
  return out;
}

// Copies each part, as the views end with the local url. The scheme keeps the case it was given,
// and path and user stay percent-encoded.
Result<UrlParts> url_parts(std::string_view text) {
  urls::url url = TRY(parse_url(text));
  UrlParts parts;
  parts.scheme = std::string(url.scheme());
  parts.path = std::string(url.encoded_path());
  parts.has_query = url.has_query();
  parts.has_fragment = url.has_fragment();
  parts.has_userinfo = url.has_userinfo();
  parts.user = std::string(url.encoded_user());
  parts.has_password = url.has_password();
  return parts;
}

Result<std::string> websocket_url(std::string_view endpoint, std::string_view path, std::string_view key,
                                  std::string_view refused) {
  urls::url url = TRY(parse_url(endpoint));
  url.normalize_scheme();
  const std::string scheme(url.scheme());
  // These checks run before parse_origin so that a wrong scheme or a missing host yields the
  // refused text, not parse_origin's wording.
  if ((scheme != "http" && scheme != "https") || !url.has_authority() || url.encoded_host().empty() ||
      !url.encoded_user().empty() || url.has_password())
    return fail(std::string(refused), ErrorKind::invalid_input);
  // Can still fail after the checks above, for example on a port over 65535.
  urls::url normal = TRY(parse_url(TRY(parse_origin(endpoint, "socket endpoint"))));
  // Replaces the endpoint's own path instead of extending it.
  normal.set_path(path);
  // Swapped last because parse_origin takes http and https alone. A default port dropped there
  // stays right, as ws and wss also default to 80 and 443.
  normal.set_scheme(scheme == "https" ? "wss" : "ws");
  // Appending through params() percent-encodes as needed, so a '&' inside the key does not start
  // another pair.
  normal.params().append({"key", key});
  return std::string(normal.buffer());
}

Status check_endpoint_uri(std::string_view value) {
  if (value.empty()) return fail("empty string", ErrorKind::invalid_input);
  // The prefix is enough; what follows it is not examined.
  if (value.substr(0, 5) == "unix:") return {};
  // The shape picks the parser because the grammars overlap: "localhost:7100" would also parse as
  // a URI with the scheme "localhost", so without "://" it goes on to the authority parser.
  if (value.find("://") != std::string_view::npos) {
    auto parsed = urls::parse_uri(value);
    if (!parsed) return fail(Error(parsed.error().message(), ErrorKind::invalid_input));
    return {};
  }
  if (value.front() == '/') {
    auto parsed = urls::parse_origin_form(value);
    if (!parsed) return fail(Error(parsed.error().message(), ErrorKind::invalid_input));
    return {};
  }
  auto parsed = urls::parse_authority(value);
  if (!parsed) return fail(Error(parsed.error().message(), ErrorKind::invalid_input));
  return {};
}

}  // namespace ostrel::config

namespace ostrel::config {

namespace {

// These are the code points with Unicode's White_Space property; a bytewise isspace would miss
// those that UTF-8 encodes in several bytes.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Decodes the code point starting at `i` (valid UTF-8 assumed; a bad byte
// reads as itself) and advances `i`.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the number of bytes to follow. For E3 80 80 extra is 2 and cp starts at 3;
  // two shifts by six bits make it 0x3000, the ideographic space.
  int extra = c < 0x80 ? 0 : c < 0xe0 ? 1 : c < 0xf0 ? 2 : 3;
  char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1f) : extra == 2 ? (c & 0x0f) : (c & 0x07);
  ++i;
  // The size check stops a sequence cut off at the end from reading past the view.
  for (int k = 0; k < extra && i < s.size(); ++k, ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3f);
  return cp;
}

}  // namespace

bool has_surrounding_whitespace(std::string_view text) {
  // Needed because next_code_point reads its first byte unchecked and size() - 1 would wrap on
  // empty text.
  if (text.empty()) return false;
  std::size_t i = 0;
  if (is_space(next_code_point(text, i))) return true;
  // The last code point starts at the last byte that is not a continuation byte.
  std::size_t start = text.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
  // For the bytes 61 C2 A0 start moves back from 2 to 1, and the pair decodes to 0xa0, a no-break
  // space.
  return is_space(next_code_point(text, start));
}

bool contains_whitespace(std::string_view text) {
  // No increment here: next_code_point moves i past at least one byte on each call.
  for (std::size_t i = 0; i < text.size();) {
    if (is_space(next_code_point(text, i))) return true;
  }
  return false;
}

Result<std::uint64_t> env_duration(const EnvSource& env, const std::string& name, std::uint64_t fallback,
                                   std::string_view unit) {
  std::optional<std::string> value = env.get(name);
  // The fallback skips the checks below, so even 0 would be returned. A variable set to empty text
  // is not unset and fails in the parser.
  if (!value) return fallback;
  std::uint64_t parsed = TRY_CTX(parse_u64(*value), name + " must be an integer number of " + std::string(unit));
  if (parsed == 0) return fail(name + " must be positive", ErrorKind::invalid_input);
  return parsed;
}

Result<std::chrono::milliseconds> env_milliseconds(const EnvSource& env, const std::string& name,
                                                   std::chrono::milliseconds fallback) {
  constexpr std::uint64_t kDayMs = 86400000;
  const std::uint64_t ms = TRY(env_duration(env, name, static_cast<std::uint64_t>(fallback.count()), "milliseconds"));
  // The bound covers the fallback too: a negative one becomes a huge unsigned number in the cast
  // above and is refused here.
  if (ms > kDayMs) return fail(name + " is too large", ErrorKind::invalid_input);
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

Result<unsigned> io_threads(const EnvSource& env) {
  constexpr std::uint64_t kMost = 256;
  const std::uint64_t threads = TRY(env_duration(env, "OSTREL_IO_THREADS", 1, "threads"));
  // Checked before narrowing, since 4294967297 would otherwise become 1 thread.
  if (threads > kMost) return fail("OSTREL_IO_THREADS is too large", ErrorKind::invalid_input);
  return static_cast<unsigned>(threads);
}

Result<std::chrono::milliseconds> host_idle_timeout(const EnvSource& env) {
  return env_milliseconds(env, "OSTREL_HOST_IDLE_TIMEOUT_MS", std::chrono::milliseconds(10000));
}

}  // namespace ostrel::config
