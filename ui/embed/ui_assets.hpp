#pragma once
// The web assets of ui/, embedded at build time and looked up by path ("/index.html").

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace kestro::ui {

struct Asset {
  std::string_view bytes;
  std::string_view content_type;
};

// The embedded file at path ("/" and its path inside ui/), or nothing.
std::optional<Asset> find_asset(std::string_view path);

// Every embedded path, in ascending order.
std::vector<std::string_view> asset_paths();

// The HTTP content type for a file name, from its extension; "application/octet-stream"
// for names it does not know.
std::string_view content_type_for(std::string_view name);

namespace detail {
struct EmbeddedFile {
  const char* path;
  const unsigned char* bytes;
  std::size_t size;
};
extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;
}  // namespace detail

}  // namespace kestro::ui
