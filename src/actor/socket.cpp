#include "actor/socket.hpp"

#include <array>

#include "core/utf8.hpp"

namespace ostrel::actor {

namespace {

constexpr std::array<std::string_view, 3> kEventTypes = {"connect", "message", "disconnect"};
constexpr std::array<std::string_view, 9> kEffectTypes = {
    "set_auto_response", "state_snapshot", "state_update", "send",  "broadcast",
    "close",             "reject",         "set_metadata", "set_tags"};

std::unexpected<Error> violation(std::string message) {
  return fail(std::move(message), ErrorKind::invalid_input);
}

Status check_connection_id(std::string_view id) {
  if (id.empty()) return violation("socket connection ID is empty");
  if (id.size() > 128) return violation("socket connection ID exceeds 128 bytes");
  return {};
}

Status check_connection_ids(std::span<const std::string> ids) {
  for (const auto& id : ids) TRY(check_connection_id(id));
  return {};
}

Status check_message(const ActorSocketMessage& message) {
  if (message.kind != ActorSocketMessage::Kind::binary) return {};
  auto checked = check_standard_base64(message.data);
  if (!checked) {
    Error error = std::move(checked).error();
    error.context("socket binary message is not valid base64");
    return std::unexpected(std::move(error).with_kind(ErrorKind::invalid_input));
  }
  return {};
}

Status check_close(std::string_view connection_id, std::uint16_t code, std::string_view reason) {
  TRY(check_connection_id(connection_id));
  if (code != 1000 && (code < 3000 || code > 4999))
    return violation("socket close code must be 1000 or between 3000 and 4999");
  if (reason.size() > 123) return violation("socket close reason exceeds 123 bytes");
  return {};
}

Status check_public_state(const nlohmann::json& state) {
  if (!state.is_object()) return violation("public state must be a JSON object");
  return {};
}

Status check_auto_response_text(const std::optional<std::string>& text) {
  if (text && utf8_char_count(*text) > 2048)
    return violation("automatic response exceeds 2048 characters");
  return {};
}

struct EffectCheck {
  Status operator()(const ActorSocketEffect::SetAutoResponse& e) const {
    if (e.request.has_value() != e.response.has_value())
      return violation("automatic response requires both request and response");
    TRY(check_auto_response_text(e.request));
    return check_auto_response_text(e.response);
  }
  Status operator()(const ActorSocketEffect::StateSnapshot& e) const {
    TRY(check_connection_id(e.connection_id));
    return check_public_state(e.state);
  }
  Status operator()(const ActorSocketEffect::StateUpdate& e) const {
    TRY(check_public_state(e.changes));
    for (const auto& name : e.removed)
      if (e.changes.contains(name)) return violation("state field is both changed and removed");
    return check_connection_ids(e.except_connection_ids);
  }
  Status operator()(const ActorSocketEffect::Send& e) const {
    TRY(check_connection_id(e.connection_id));
    return check_message(e.message);
  }
  Status operator()(const ActorSocketEffect::Broadcast& e) const {
    TRY(check_connection_ids(e.except_connection_ids));
    TRY(validate_tags(e.tags));
    return check_message(e.message);
  }
  Status operator()(const ActorSocketEffect::Close& e) const {
    return check_close(e.connection_id, e.code, e.reason);
  }
  Status operator()(const ActorSocketEffect::Reject& e) const {
    return check_close(e.connection_id, e.code, e.reason);
  }
  Status operator()(const ActorSocketEffect::SetMetadata& e) const {
    TRY(check_connection_id(e.connection_id));
    return validate_metadata(e.metadata);
  }
  Status operator()(const ActorSocketEffect::SetTags& e) const {
    TRY(check_connection_id(e.connection_id));
    return validate_tags(e.tags);
  }
};

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::unexpected<Error> base64_fault(std::string message) {
  return fail(std::move(message), ErrorKind::invalid_data);
}

}  // namespace

std::string_view ActorSocketEvent::type() const { return kEventTypes[value.index()]; }
std::string_view ActorSocketEffect::type() const { return kEffectTypes[value.index()]; }

Status validate_tags(std::span<const std::string> tags) {
  if (tags.size() > 10) return violation("socket tags exceed 10 entries");
  for (const auto& tag : tags) {
    if (tag.empty()) return violation("socket tag is empty");
    if (utf8_char_count(tag) > 256) return violation("socket tag exceeds 256 characters");
  }
  return {};
}

Status validate_metadata(const nlohmann::json& metadata) {
  std::string text;
  try {
    text = metadata.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("serialize socket metadata: ") + e.what(), ErrorKind::invalid_data);
  }
  if (text.size() > 16384) return violation("socket metadata exceeds 16384 bytes");
  return {};
}

Status validate_socket_effects(std::span<const ActorSocketEffect> effects) {
  for (const auto& effect : effects) TRY(std::visit(EffectCheck{}, effect.value));
  return {};
}

Status check_standard_base64(std::string_view text) {
  if (text.size() % 4 != 0)
    return base64_fault("invalid base64 length " + std::to_string(text.size()));
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data_end = text.size() - padding;
  for (std::size_t i = 0; i < data_end; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (base64_value(c) < 0) {
      if (c == '=') return base64_fault("invalid base64 padding at offset " + std::to_string(i));
      return base64_fault("invalid base64 symbol " + std::to_string(c) + " at offset " +
                          std::to_string(i));
    }
  }
  if (padding > 0) {
    // The last data symbol must not carry bits that the padding drops.
    const int last = base64_value(static_cast<unsigned char>(text[data_end - 1]));
    const int unused_mask = padding == 1 ? 0x03 : 0x0F;
    if ((last & unused_mask) != 0)
      return base64_fault("invalid base64 last symbol " +
                          std::to_string(static_cast<unsigned char>(text[data_end - 1])) +
                          " at offset " + std::to_string(data_end - 1));
  }
  return {};
}

}  // namespace ostrel::actor
