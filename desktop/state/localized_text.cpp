#include "desktop/state/localized_text.hpp"

namespace kestro::desktop {

std::string localized_text(std::string_view language, std::string_view english) {
  for (const LocalizedText& row : LOCALIZED_TEXTS) {
    if (row.english != english) continue;
    if (language == "ms") return std::string(row.malay);
    if (language == "zh") return std::string(row.chinese);
    break;
  }
  return std::string(english);
}

}  // namespace kestro::desktop
