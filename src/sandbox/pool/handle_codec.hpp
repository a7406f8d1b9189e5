// The stored form of a spare's handle: the SpareHandle JSON, with its
// control token sealed.
//
// The control token is the bearer credential of the spare's assignment
// endpoint, through which a host's token, keys and customer environment are
// delivered, so it is not kept readable in the shared table. With a secret,
// encode() replaces the token by "sealed:v1:" and the base64url form of its
// AES-256-GCM sealing under a key derived from the secret (a label of its
// own), with the spare's name as associated data; the handle's JSON shape and
// its other members stay as they are, so the table's lookups by `resourceId`
// keep working. Without a secret the token is written as it stands.
//
// Reading: a token without the prefix (a row written before sealing, or
// without a secret) is taken as it stands. A sealed token that does not open
// (a damaged row, or one sealed under an earlier secret) fails decode_strict,
// which the claim of a spare uses, and reads as an empty token in decode,
// which the jobs that need only the name and the resource ID use.
//
// Neither the stored text nor the token ever belongs in a log field or an
// error text. A HandleCodec is immutable and usable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/secret.hpp"
#include "crypto/sealing.hpp"
#include "sandbox/records.hpp"

namespace ostrel::sandbox::pool {

inline constexpr std::string_view kSealedTokenPrefix = "sealed:v1:";

class HandleCodec {
 public:
  // Fails only when the key cannot be derived.
  static Result<HandleCodec> create(const std::optional<Secret>& secret);

  // Whether tokens are sealed (a secret was given).
  bool seals() const { return key_.has_value(); }

  // The text for the `handle` column.
  Result<std::string> encode(const SpareHandle& spare) const;
  // A (name, handle) row: a null handle gives a handle carrying only the
  // name; a sealed token that does not open reads as an empty token.
  Result<SpareHandle> decode(std::string_view name, const std::optional<std::string>& handle) const;
  // The handle text with its token, which must open when sealed
  // ("spare control token does not unseal").
  Result<SpareHandle> decode_strict(std::string_view handle) const;

 private:
  explicit HandleCodec(std::optional<crypto::SealingKey> key) : key_(std::move(key)) {}
  Result<SpareHandle> parse(std::string_view handle, bool strict) const;
  std::optional<crypto::SealingKey> key_;
};

}  // namespace ostrel::sandbox::pool
