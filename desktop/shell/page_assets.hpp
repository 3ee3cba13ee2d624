#pragma once
// The desktop pages as the shell serves them: every file of ui/, stored Brotli-compressed
// at build time and keyed by "/" and its name, decompressed when a page asks for it.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kestro::shell {

struct PackedAsset {
  std::string_view compressed;  // Brotli (RFC 7932)
  std::size_t size = 0;         // decompressed
};

// The embedded asset set that the process entry builds and moves into the context.
struct PageAssetSet {
  std::map<std::string, PackedAsset, std::less<>> files;
  // "'sha256-<Base64>'" of i18n-dict.js, i18n.js and viewer.js, in that order (those present).
  std::vector<std::string> script_hashes;
  // Inline-script hashes per page: none.
  std::map<std::string, std::vector<std::string>> inline_script_hashes;

  // The decompressed bytes of path ("/viewer.js"), or nothing for an unknown path.
  std::optional<Result<std::string>> read(std::string_view path) const;
  bool contains(std::string_view path) const { return files.contains(path); }
};

// The set made from the files embedded into this program.
PageAssetSet embedded_page_assets();

// Decompresses Brotli data whose decompressed size is known exactly.
Result<std::string> brotli_decompress(std::string_view compressed, std::size_t size);

namespace detail {
struct PackedFile {
  const char* path;
  const unsigned char* bytes;
  std::size_t compressed_size;
  std::size_t size;
};
struct ScriptHashEntry {
  const char* path;
  const char* hash;
};
extern const PackedFile kPackedFiles[];
extern const std::size_t kPackedFileCount;
extern const ScriptHashEntry kScriptHashes[];
}  // namespace detail

}  // namespace kestro::shell
