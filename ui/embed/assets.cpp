/*
 * Looks up embedded files by scanning a constant table, comparing whole paths with case respected.
 * The content type is not stored there but worked out from the path on each hit. Results are views
 * into the table's data, so callers free nothing.
 */
#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <utility>

#include "ui/ui_assets.hpp"

namespace kestro::ui {

namespace {

std::string lower_extension(std::string_view name) {
  // Directories go first, so the dot in "/v1.2/readme" is not taken for an extension;
  // "/a/app.min.JS" gives "js".
  auto slash = name.find_last_of('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot + 1));
  // tolower needs an unsigned char value; a negative char would be undefined behaviour.
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

}  // namespace

std::string_view content_type_for(std::string_view name) {
  // The array size must equal the number of rows: a spare slot would hold an empty key, match a
  // name without an extension and return an empty type.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kTypes{{
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"webp", "image/webp"},
      {"gif", "image/gif"},
      {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"txt", "text/plain; charset=utf-8"},
      {"wasm", "application/wasm"},
      {"webmanifest", "application/manifest+json"},
      {"xml", "application/xml"},
      {"sig", "text/plain; charset=utf-8"},
  }};
  auto ext = lower_extension(name);
  for (const auto& [known, type] : kTypes) {
    if (known == ext) return type;
  }
  return "application/octet-stream";
}

std::optional<Asset> find_asset(std::string_view path) {
  for (std::size_t i = 0; i < detail::kEmbeddedFileCount; ++i) {
    const auto& file = detail::kEmbeddedFiles[i];
    if (path == file.path) {
      return Asset{std::string_view(reinterpret_cast<const char*>(file.bytes), file.size), content_type_for(path)};
    }
  }
  return std::nullopt;
}

std::vector<std::string_view> asset_paths() {
  std::vector<std::string_view> paths;
  // Keeps the table's order; nothing is sorted here.
  for (std::size_t i = 0; i < detail::kEmbeddedFileCount; ++i) paths.emplace_back(detail::kEmbeddedFiles[i].path);
  return paths;
}

}  // namespace kestro::ui
