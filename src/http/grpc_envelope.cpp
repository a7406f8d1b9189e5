/*
 * Encodes and decodes protobuf messages whose one known field is a bytes field numbered 1.
 * Decoding walks the input with a Reader: read_key() splits each key, field 1 is copied out, and
 * other fields go to skip_field(), which checks and steps over them. The helpers return a Failure,
 * with nullopt meaning success, and decode_single_field() turns it into the final error text.
 */
#include "http/grpc_envelope.hpp"

#include <cstdint>
#include <optional>

namespace ostrel::http {

namespace {

// Bounds how deep skip_field() recurses into nested groups, so that input cannot exhaust the
// stack.
constexpr int recursion_limit = 100;

enum class WireType : std::uint8_t {
  varint = 0,
  sixty_four_bit = 1,
  length_delimited = 2,
  start_group = 3,
  end_group = 4,
  thirty_two_bit = 5,
};

std::string_view wire_type_name(WireType type) {
  switch (type) {
    case WireType::varint:
      return "Varint";
    case WireType::sixty_four_bit:
      return "SixtyFourBit";
    case WireType::length_delimited:
      return "LengthDelimited";
    case WireType::start_group:
      return "StartGroup";
    case WireType::end_group:
      return "EndGroup";
    case WireType::thirty_two_bit:
      return "ThirtyTwoBit";
  }
  return "";
}

// A decoding failure: its text and whether it happened inside field 1.
struct Failure {
  std::string text;
  bool in_field = false;
};

class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}

  bool empty() const { return rest_.empty(); }
  std::size_t remaining() const { return rest_.size(); }

  // Reads seven bits per byte, lowest group first, until a byte without the high bit. 0x96 0x01
  // gives 22 + (1 << 7) = 150. Returns nullopt when the input ends early or the value needs more
  // than 64 bits.
  std::optional<std::uint64_t> varint() {
    std::uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      if (rest_.empty()) return std::nullopt;
      auto byte = static_cast<std::uint8_t>(rest_.front());
      rest_.remove_prefix(1);
      // The tenth byte is shifted by 63, so only its lowest bit still fits.
      if (i == 9 && byte > 1) return std::nullopt;  // more than 64 bits
      value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
      if ((byte & 0x80) == 0) return value;
    }
    return std::nullopt;
  }

  // The caller must first check n against remaining(), because remove_prefix is undefined beyond
  // the end. The result points into the input and does not own its bytes.
  std::string_view take(std::size_t n) {
    auto out = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return out;
  }

 private:
  std::string_view rest_;
};

struct Key {
  std::uint32_t field;
  WireType wire_type;
};

// The low three bits are the wire type, the rest the field number: 0x0A is type 2, field 1. Key is
// written only on success.
std::optional<Failure> read_key(Reader& r, Key& key) {
  auto raw = r.varint();
  if (!raw) return Failure{"invalid varint"};
  if (*raw > 0xFFFFFFFFull) return Failure{"invalid key value: " + std::to_string(*raw)};
  auto wire = *raw & 0x07;
  if (wire > 5) return Failure{"invalid wire type value: " + std::to_string(wire)};
  auto field = static_cast<std::uint32_t>(*raw >> 3);
  if (field == 0) return Failure{"invalid tag value: 0"};
  key = {field, static_cast<WireType>(wire)};
  return std::nullopt;
}

// Each group level uses up one unit of depth_left. An end key is handled before recursing, so the
// 100th nested group may be empty, but a field inside it is refused.
std::optional<Failure> skip_field(Reader& r, Key key, int depth_left) {
  if (depth_left == 0) return Failure{"recursion limit reached"};
  // Stays 0 for varints and groups, which have consumed their bytes by the time the shared check
  // below runs.
  std::uint64_t length = 0;
  switch (key.wire_type) {
    case WireType::varint:
      if (!r.varint()) return Failure{"invalid varint"};
      break;
    case WireType::sixty_four_bit:
      length = 8;
      break;
    case WireType::thirty_two_bit:
      length = 4;
      break;
    case WireType::length_delimited: {
      auto n = r.varint();
      if (!n) return Failure{"invalid varint"};
      length = *n;
      break;
    }
    case WireType::start_group:
      while (true) {
        Key inner{};
        // Input that ends before the group is closed fails here as an invalid varint, so the loop
        // cannot run on.
        if (auto f = read_key(r, inner)) return f;
        if (inner.wire_type == WireType::end_group) {
          if (inner.field != key.field) return Failure{"unexpected end group tag"};
          break;
        }
        if (auto f = skip_field(r, inner, depth_left - 1)) return f;
      }
      break;
    case WireType::end_group:
      return Failure{"unexpected end group tag"};
  }
  // Compared in 64 bits before the cast, so a huge length cannot be narrowed into one that fits.
  if (length > r.remaining()) return Failure{"buffer underflow"};
  r.take(static_cast<std::size_t>(length));
  return std::nullopt;
}

// Decodes a message of one bytes field numbered 1 into `out`.
Status decode_single_field(std::string_view bytes, std::string_view location, std::string& out) {
  Reader r(bytes);
  out.clear();
  std::optional<Failure> failure;
  // Empty input skips the loop and succeeds with an empty value, matching the encoder, which
  // writes nothing for one.
  while (!r.empty() && !failure) {
    Key key{};
    if ((failure = read_key(r, key))) break;
    if (key.field != 1) {
      failure = skip_field(r, key, recursion_limit);
      continue;
    }
    if (key.wire_type != WireType::length_delimited) {
      failure = Failure{
          "invalid wire type: " + std::string(wire_type_name(key.wire_type)) + " (expected LengthDelimited)",
          true};
      break;
    }
    auto length = r.varint();
    if (!length) {
      failure = Failure{"invalid varint", true};
    } else if (*length > r.remaining()) {
      failure = Failure{"buffer underflow", true};
    } else {
      out.assign(r.take(static_cast<std::size_t>(*length)));
    }
  }
  if (!failure) return {};
  // An earlier field 1 may already have been stored; a failed decode leaves no partial value.
  out.clear();
  std::string text = "failed to decode Protobuf message: ";
  if (failure->in_field) text.append(location).append(": ");
  text += failure->text;
  return fail(std::move(text), ErrorKind::invalid_data);
}

std::string encode_single_field(std::string_view value) {
  std::string out;
  if (value.empty()) return out;
  // One key byte plus at most ten length bytes.
  out.reserve(value.size() + 11);
  out.push_back('\x0A');
  std::uint64_t n = value.size();
  // Low groups go first, with the high bit set while more follow: a length of 200 becomes 0xC8
  // 0x01.
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7F) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
  out.append(value);
  return out;
}

}  // namespace

std::string encode_request_message(const ControlPlaneRequest& request) {
  return encode_single_field(request.command_json);
}

std::string encode_reply_message(const ControlPlaneReply& reply) {
  return encode_single_field(reply.reply_json);
}

Result<ControlPlaneRequest> decode_request_message(std::string_view bytes) {
  ControlPlaneRequest request;
  TRY(decode_single_field(bytes, "ControlPlaneRequest.command_json", request.command_json));
  return request;
}

Result<ControlPlaneReply> decode_reply_message(std::string_view bytes) {
  ControlPlaneReply reply;
  // The location appears only in errors inside field 1, as in "failed to decode Protobuf message:
  // ControlPlaneReply.reply_json: buffer underflow".
  TRY(decode_single_field(bytes, "ControlPlaneReply.reply_json", reply.reply_json));
  return reply;
}

}  // namespace ostrel::http
