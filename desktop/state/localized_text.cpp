/*
 * Picks the native texts in the user's language by a linear search on the English wording, then
 * fills in names, folders and versions; a wording or language that is not found falls back to the
 * English.
 */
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

std::string fill_placeholder(std::string text, std::string_view placeholder, std::string_view value) {
  if (placeholder.empty()) return text;
  // The search resumes after the inserted value, so a value holding the placeholder ends too:
  // "{name}" filled with "{name}.txt" is replaced once.
  for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
    text.replace(at, placeholder.size(), value);
  return text;
}

std::string name_download_folder(std::string text, const std::filesystem::path& folder) {
  const std::string wording = (folder.parent_path().filename() / folder.filename()).string();
  // A path ending in a slash has no last name either.
  if (folder.filename().empty()) return text;
  return fill_placeholder(std::move(text), kDownloadFolderWording, wording);
}

std::string update_item_label(std::string_view language, std::string_view version) {
  return localized_text(language, "Check for updates") + " (v" + std::string(version) + ")";
}

}  // namespace kestro::desktop
