#pragma once
// Texts that would name a Windows facility, as this program says them on Linux: the table
// of ui/linux-texts.js (which the pages read too), compiled in. Rows are keyed by the
// English text that names the Windows facility.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace kestro::ui {

struct LinuxText {
  std::string_view key;  // the English wording that names the Windows facility
  std::string_view en;
  std::string_view ms;
  std::string_view zh;
};

// Every row (in key order).
std::span<const LinuxText> linux_texts();

// The row whose key is exactly key, or none.
const LinuxText* find_linux_text(std::string_view key);

// The text of the row keyed key for language "ms" or "zh", English for any other code;
// none when no row has that key.
std::optional<std::string_view> linux_text(std::string_view language, std::string_view key);

// The English Linux text of the row keyed key; key itself when no row has that key.
std::string_view linux_english(std::string_view key);

namespace detail {
extern const LinuxText kLinuxTextRows[];
extern const std::size_t kLinuxTextCount;
}  // namespace detail

}  // namespace kestro::ui
