/*
 * Scans the compiled-in table for an exact key, then picks the language column; both text lookups
 * go through that one search.
 */
#include "ui/linux_texts.hpp"

#include <algorithm>

namespace kestro::ui {

std::span<const LinuxText> linux_texts() { return {detail::kLinuxTextRows, detail::kLinuxTextCount}; }

const LinuxText* find_linux_text(std::string_view key) {
  const auto rows = linux_texts();
  const auto it = std::ranges::find(rows, key, &LinuxText::key);
  return it == rows.end() ? nullptr : &*it;
}

std::optional<std::string_view> linux_text(std::string_view language, std::string_view key) {
  const LinuxText* row = find_linux_text(key);
  if (!row) return std::nullopt;
  if (language == "ms") return row->ms;
  if (language == "zh") return row->zh;
  return row->en;
}

// The fallback is the caller's own view, valid only as long as the characters behind key.
std::string_view linux_english(std::string_view key) { return linux_text("en", key).value_or(key); }

}  // namespace kestro::ui
