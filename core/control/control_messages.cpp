#include <sodium.h>

#include "control/control.hpp"

namespace kestro::control {
namespace {

std::string dump(const nlohmann::json& message) {
  // nlohmann's objects keep their keys sorted, so this is already the wire form.
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Decodes one scalar value of UTF-8 text that the JSON parser has already validated.
char32_t decode_at(std::string_view text, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(i < text.size() ? text[i] : 0); };
  unsigned char lead = byte(pos);
  std::size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 4;
  char32_t cp = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (std::size_t i = 1; i < length; ++i) cp = (cp << 6) | (byte(pos + i) & 0x3F);
  pos = std::min(text.size(), pos + length);
  return cp;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string system_action_message(const std::string& action, const Result<void>& outcome) {
  nlohmann::json message{{"t", "sys"}, {"a", action}, {"ok", outcome.has_value()}};
  if (!outcome) message["error"] = outcome.error().to_string();
  return dump(message);
}

std::string perms_message(const CaptureTarget& target) {
  return dump({{"t", "perms"},
               {"input", !target.input_blocked.load()},
               {"files", target.files.load()},
               {"clipboard", target.clipboard.load()}});
}

std::string monitors_message(const CaptureTarget& target, const nlohmann::json& monitors) {
  return dump({{"t", "monitors"},
               {"list", monitors.is_array() ? monitors : nlohmann::json::array()},
               {"current", target.requested_monitor.load()}});
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  std::size_t size = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(size, '\0');
  sodium_bin2base64(out.data(), size, bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(size - 1);  // the terminating NUL
  return out;
}

std::optional<std::string> chat_line(const nlohmann::json& message) {
  auto text_it = message.find("text");
  if (text_it == message.end() || !text_it->is_string()) return std::nullopt;
  const auto& text = text_it->get_ref<const std::string&>();
  bool blank = true;
  std::size_t cut = text.size();
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    if (count == kMaxChatCharacters) {
      cut = pos;
      break;
    }
    if (!is_white_space(decode_at(text, pos))) blank = false;
    ++count;
  }
  if (blank) {
    // Only the first 2000 characters were looked at; the rest decides too.
    for (std::size_t pos = cut; pos < text.size() && blank;) blank = is_white_space(decode_at(text, pos));
    if (blank) return std::nullopt;
  }
  return text.substr(0, cut);
}

}  // namespace kestro::control
