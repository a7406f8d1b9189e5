// Strict base64 (RFC 4648) in both alphabets, as streams.
//
// Two forms are used by the system:
//   kBase64Standard: "+" and "/", "=" padding required (state files, keys,
//                    binary socket messages);
//   kBase64Url:      "-" and "_", no padding at all (tokens, digests, names).
// Decoding is strict and canonical: every character must belong to the
// alphabet (no white space, no line breaks, no characters of the other
// alphabet); with padding the text is whole quanta of four characters and
// "=" appears only as the last one or two characters; without padding a "="
// fails and a text of 4n+1 characters fails; the unused low bits of the last
// character must be zero, so each byte string has exactly one encoding.
//
// Encoder and decoder take their input in pieces of any size and keep at
// most one quantum between calls, so large inputs stream through them.
// Both are single-threaded values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace ostrel::json {

enum class Base64Alphabet : std::uint8_t { standard, url };

struct Base64Options {
  Base64Alphabet alphabet = Base64Alphabet::standard;
  bool padding = true;
};

inline constexpr Base64Options kBase64Standard{Base64Alphabet::standard, true};
inline constexpr Base64Options kBase64Url{Base64Alphabet::url, false};

class Base64Encoder {
 public:
  explicit Base64Encoder(Base64Options options = kBase64Standard) : options_(options) {}

  // Appends the encoding of `bytes` to `out`; up to two bytes wait for more.
  void update(std::string_view bytes, std::string& out);
  // Writes the last quantum (with padding when the form has it).
  void finish(std::string& out);

 private:
  Base64Options options_;
  unsigned char pending_[3] = {};
  int pending_size_ = 0;
};

class Base64Decoder {
 public:
  explicit Base64Decoder(Base64Options options = kBase64Standard) : options_(options) {}

  // Decodes the next piece of text, appending bytes to `out`. Fails (kind
  // invalid_data) at the first character that cannot belong to a canonical
  // encoding: "invalid symbol <byte>, offset <n>", "invalid padding",
  // "invalid last symbol <byte>, offset <n>". After a failure the decoder
  // must not be used again.
  Status update(std::string_view text, std::string& out);
  // Ends the text: checks that it ended on a boundary ("invalid input
  // length", "invalid padding") and decodes the last partial quantum.
  Status finish(std::string& out);

  // Characters consumed so far.
  std::uint64_t offset() const { return offset_; }

 private:
  Status quantum(std::string& out);

  Base64Options options_;
  unsigned char symbols_[4] = {};  // the characters of the open quantum
  int count_ = 0;
  bool ended_ = false;  // a padded quantum was read: nothing may follow
  std::uint64_t offset_ = 0;
};

std::string base64_encode(std::string_view bytes, Base64Options options = kBase64Standard);
Result<std::string> base64_decode(std::string_view text, Base64Options options = kBase64Standard);

}  // namespace ostrel::json
