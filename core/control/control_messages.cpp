#include <fmt/format.h>

#include "common/json_dump.hpp"
#include "common/utf8.hpp"
#include "control/control.hpp"
#include "input/system_actions.hpp"

namespace kestro::control {
namespace {

// nlohmann's objects keep their keys sorted, so this is already the wire form.
std::string dump(const nlohmann::json& message) { return json_dump(message); }

// One code point of text (which the JSON reader has already checked to be UTF-8).
char32_t decode_at(std::string_view text, std::size_t& pos) {
  auto d = decode_utf8_at(text, pos);
  if (!d) {
    ++pos;
    return 0xFFFD;
  }
  pos += d->length;
  return d->code_point;
}

bool is_white_space(char32_t c) { return is_unicode_space(c); }

}  // namespace

std::string system_action_message(const std::string& action, const Result<void>& outcome) {
  nlohmann::json message{{"t", "sys"}, {"a", action}, {"ok", outcome.has_value()}};
  if (!outcome) {
    message["error"] = outcome.error().to_string();
    if (message["error"] == input::kSystemActionUnavailable) message["unavailable"] = true;
  }
  return dump(message);
}

std::string input_refused_message(std::string_view type, std::size_t bytes) {
  return dump({{"t", "input"},
               {"type", std::string(type)},
               {"ok", false},
               {"error", fmt::format("input of {} bytes is more than the host holds for typing", bytes)}});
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
