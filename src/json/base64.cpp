/*
 * Regroups 24 bits at a time, three bytes against four six-bit symbols, in both directions.
 * Encoder and decoder each run a fast loop over whole groups and carry the remainder in the object
 * to the next update, so the input may be cut anywhere; finish must follow the last update, since
 * it settles that remainder. The decoder looks characters up in a 256-entry table and leaves its
 * fast loop for a character-by-character path at padding, bad symbols and groups split between
 * calls.
 */
#include "json/base64.hpp"

#include <array>

namespace ostrel::json {

namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Both markers have the top two bits set, while symbol values stop at 63, so one mask of 0xC0
// tells plain symbols from the rest.
constexpr std::uint8_t kInvalid = 0xFF;
constexpr std::uint8_t kPad = 0xFE;

constexpr std::array<std::uint8_t, 256> make_table(std::string_view alphabet) {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  // Marked in both tables; update decides from options_.padding whether it is accepted.
  t['='] = kPad;
  return t;
}

constexpr auto kStandardTable = make_table(kStandard);
constexpr auto kUrlTable = make_table(kUrl);

const std::array<std::uint8_t, 256>& table(Base64Alphabet a) {
  return a == Base64Alphabet::standard ? kStandardTable : kUrlTable;
}
std::string_view alphabet(Base64Alphabet a) { return a == Base64Alphabet::standard ? kStandard : kUrl; }

Error symbol_error(std::string_view what, unsigned char c, std::uint64_t offset) {
  return Error(std::string(what) + " " + std::to_string(c) + ", offset " + std::to_string(offset),
               ErrorKind::invalid_data);
}

}  // namespace

void Base64Encoder::update(std::string_view bytes, std::string& out) {
  std::string_view abc = alphabet(options_.alphabet);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  auto emit = [&](const unsigned char* q) {
    // The three bytes form one 24-bit number, cut from the top into four indexes: "Man" is
    // 0x4D616E, giving 19, 22, 5 and 46, which is "TWFu".
    std::uint32_t v = (std::uint32_t{q[0]} << 16) | (std::uint32_t{q[1]} << 8) | q[2];
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += abc[v & 63];
  };
  // Complete the quantum left from the previous call.
  while (pending_size_ > 0 && n > 0) {
    pending_[pending_size_++] = *p++;
    --n;
    if (pending_size_ == 3) {
      emit(pending_);
      pending_size_ = 0;
    }
  }
  // Bytes can remain here only once pending_ is empty, so a new group starts at p. With n = 8,
  // whole is 6: eight characters are written and two bytes wait.
  std::size_t whole = n - n % 3;
  std::size_t at = out.size();
  out.resize(at + whole / 3 * 4);
  char* o = out.data() + at;
  for (std::size_t i = 0; i < whole; i += 3) {
    std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    *o++ = abc[(v >> 18) & 63];
    *o++ = abc[(v >> 12) & 63];
    *o++ = abc[(v >> 6) & 63];
    *o++ = abc[v & 63];
  }
  for (std::size_t i = whole; i < n; ++i) pending_[pending_size_++] = p[i];
}

void Base64Encoder::finish(std::string& out) {
  std::string_view abc = alphabet(options_.alphabet);
  // The missing bytes count as zero bits, which leaves the unused low bits of the last symbol
  // zero, as the decoder demands. A lone "M" (0x4D) gives 19 and 16, so "TQ", then "==" in the
  // padded form.
  if (pending_size_ == 1) {
    std::uint32_t v = std::uint32_t{pending_[0]} << 16;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    if (options_.padding) out += "==";
  } else if (pending_size_ == 2) {
    std::uint32_t v = (std::uint32_t{pending_[0]} << 16) | (std::uint32_t{pending_[1]} << 8);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    if (options_.padding) out += '=';
  }
  pending_size_ = 0;
}

// Decodes a complete quantum of four characters (padding allowed in the
// last one or two places when the form has padding).
Status Base64Decoder::quantum(std::string& out) {
  const auto& t = table(options_.alphabet);
  std::uint8_t v[4];
  for (int i = 0; i < 4; ++i) v[i] = t[symbols_[i]];
  count_ = 0;
  if (v[2] != kPad && v[3] != kPad) {
    std::uint32_t x = (std::uint32_t{v[0]} << 18) | (std::uint32_t{v[1]} << 12) | (std::uint32_t{v[2]} << 6) | v[3];
    out += static_cast<char>(x >> 16);
    out += static_cast<char>((x >> 8) & 0xFF);
    out += static_cast<char>(x & 0xFF);
    return {};
  }
  // The quantum holds padding: it must be the last and well-formed.
  std::uint64_t start = offset_ - 4;
  if (v[2] == kPad && v[3] != kPad) return fail(Error("invalid padding", ErrorKind::invalid_data));
  ended_ = true;
  if (v[2] == kPad) {
    // Two symbols carry 12 bits for one byte, so the low four must be zero. "TQ==" has 19 and 16
    // and gives 76 | 1 = 77, "M"; "TR==" has 17 and fails.
    if (v[1] & 0x0F) return fail(symbol_error("invalid last symbol", symbols_[1], start + 1));
    out += static_cast<char>((v[0] << 2) | (v[1] >> 4));
    return {};
  }
  // Three symbols carry 18 bits for two bytes, leaving two spare: "TWE=" ends in 4 and passes,
  // "TWF=" ends in 5 and fails.
  if (v[2] & 0x03) return fail(symbol_error("invalid last symbol", symbols_[2], start + 2));
  std::uint32_t x = (std::uint32_t{v[0]} << 18) | (std::uint32_t{v[1]} << 12) | (std::uint32_t{v[2]} << 6);
  out += static_cast<char>(x >> 16);
  out += static_cast<char>((x >> 8) & 0xFF);
  return {};
}

Status Base64Decoder::update(std::string_view text, std::string& out) {
  const auto& t = table(options_.alphabet);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  out.reserve(out.size() + n / 4 * 3 + 3);
  while (i < n) {
    // Fast path: whole quanta of plain symbols.
    if (count_ == 0 && !ended_) {
      // Room for every whole quantum left, trimmed to what was decoded.
      const std::size_t at = out.size();
      out.resize(at + (n - i) / 4 * 3);
      char* o = out.data() + at;
      const std::size_t from = i;
      while (i + 4 <= n) {
        std::uint8_t a = t[p[i]], b = t[p[i + 1]], c = t[p[i + 2]], d = t[p[i + 3]];
        if ((a | b | c | d) & 0xC0) break;  // padding or invalid: take the slow path
        std::uint32_t x = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
        o[0] = static_cast<char>(x >> 16);
        o[1] = static_cast<char>((x >> 8) & 0xFF);
        o[2] = static_cast<char>(x & 0xFF);
        o += 3;
        i += 4;
      }
      // Cuts off the room not filled, so the slow path appends right after the last decoded byte.
      out.resize(static_cast<std::size_t>(o - out.data()));
      offset_ += i - from;
      if (i >= n) break;
    }
    unsigned char ch = p[i];
    std::uint8_t v = t[ch];
    // Tested first, so that even another "=" after a padded group is refused.
    if (ended_) return fail(symbol_error("invalid symbol", ch, offset_));
    if (v == kInvalid || (v == kPad && !options_.padding)) return fail(symbol_error("invalid symbol", ch, offset_));
    // One symbol holds six bits, less than a byte, so "=" can stand no earlier than third place.
    if (v == kPad && count_ < 2) return fail(symbol_error("invalid symbol", ch, offset_));
    // After "=" in third place only a second "=" may follow: "TQ=A" fails at the "A".
    if (v != kPad && count_ == 3 && t[symbols_[2]] == kPad) return fail(symbol_error("invalid symbol", ch, offset_));
    // Kept as the raw character, not its value, so a later error can name the byte.
    symbols_[count_++] = ch;
    ++offset_;
    ++i;
    if (count_ == 4) {
      if (Status s = quantum(out); !s) return s;
    }
  }
  return {};
}

Status Base64Decoder::finish(std::string& out) {
  // Zero means the text ended on a group boundary, which covers an empty text and one closed by
  // padding.
  if (count_ == 0) return {};
  if (options_.padding) {
    // A padded text is whole quanta.
    return fail(Error(count_ == 1 ? "invalid input length" : "invalid padding", ErrorKind::invalid_data));
  }
  const auto& t = table(options_.alphabet);
  if (count_ == 1) return fail(Error("invalid input length", ErrorKind::invalid_data));
  std::uint8_t a = t[symbols_[0]], b = t[symbols_[1]];
  // offset_ already counts the open symbols, so this steps back to the first of them.
  std::uint64_t start = offset_ - static_cast<std::uint64_t>(count_);
  if (count_ == 2) {
    if (b & 0x0F) return fail(symbol_error("invalid last symbol", symbols_[1], start + 1));
    out += static_cast<char>((a << 2) | (b >> 4));
  } else {
    std::uint8_t c = t[symbols_[2]];
    if (c & 0x03) return fail(symbol_error("invalid last symbol", symbols_[2], start + 2));
    std::uint32_t x = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6);
    out += static_cast<char>(x >> 16);
    out += static_cast<char>((x >> 8) & 0xFF);
  }
  count_ = 0;
  return {};
}

std::string base64_encode(std::string_view bytes, Base64Options options) {
  std::string out;
  // Exact for the padded form, an upper bound without padding: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  Base64Encoder e(options);
  e.update(bytes, out);
  e.finish(out);
  return out;
}

Result<std::string> base64_decode(std::string_view text, Base64Options options) {
  std::string out;
  Base64Decoder d(options);
  // On failure the bytes decoded so far are dropped with `out`; the caller gets just the error.
  if (Status s = d.update(text, out); !s) return std::unexpected(std::move(s).error());
  if (Status s = d.finish(out); !s) return std::unexpected(std::move(s).error());
  return out;
}

}  // namespace ostrel::json
