/*
 * Turns a SpareHandle into its stored JSON and back, sealing only the control token on the way.
 * create() fixes whether there is a key, encode() writes, and both decoders go through parse(),
 * differing in how they treat a token that does not open.
 */
#include "sandbox/pool/handle_codec.hpp"

namespace ostrel::sandbox::pool {

namespace {
constexpr std::string_view kKeyLabel = "ostrel spare control token v1";
}  // namespace

Result<HandleCodec> HandleCodec::create(const std::optional<Secret>& secret) {
  // An empty secret counts as none: no key is derived and encode() then writes tokens as they
  // stand.
  if (!secret || secret->empty()) return HandleCodec(std::nullopt);
  auto key = TRY(crypto::SealingKey::derive(*secret, kKeyLabel));
  return HandleCodec(std::move(key));
}

Result<std::string> HandleCodec::encode(const SpareHandle& spare) const {
  // An empty token is stored unsealed, so it reads back as empty even under strict decoding
  // without a key.
  if (!key_ || spare.control_token.empty()) return to_json(spare);
  SpareHandle stored = spare;
  auto sealed = TRY(key_->seal(kSealedTokenPrefix, spare.name, spare.control_token.reveal()));
  stored.control_token = Secret(std::move(sealed));
  return to_json(stored);
}

Result<SpareHandle> HandleCodec::parse(std::string_view handle, bool strict) const {
  auto spare = TRY(spare_handle_from_json(handle));
  const std::string& token = spare.control_token.reveal();
  if (!token.starts_with(kSealedTokenPrefix)) return spare;
  std::optional<std::string> plain;
  // `plain` stays empty both when there is no key and when opening fails, so a sealed row read
  // without a secret counts as unopenable. The name comes from the same JSON, so a sealed token
  // moved into a handle with another name does not open.
  if (key_) plain = key_->open(kSealedTokenPrefix, spare.name, token);
  if (!plain && strict) return fail("spare control token does not unseal", ErrorKind::invalid_data);
  spare.control_token = Secret(plain ? std::move(*plain) : std::string());
  return spare;
}

Result<SpareHandle> HandleCodec::decode(std::string_view name, const std::optional<std::string>& handle) const {
  if (!handle) {
    SpareHandle only_name;
    only_name.name = std::string(name);
    return only_name;
  }
  return parse(*handle, false);
}

Result<SpareHandle> HandleCodec::decode_strict(std::string_view handle) const { return parse(handle, true); }

}  // namespace ostrel::sandbox::pool
