/*
 * Gives out the page files embedded in the program. embedded_page_assets builds the map from the
 * generated tables, and its entries view those static bytes without copying them; read looks a
 * path up and decompresses it afresh on each call.
 */
#include "shell/page_assets.hpp"

#include <brotli/decode.h>

#include <array>
#include <cstdint>

namespace kestro::shell {

Result<std::string> brotli_decompress(std::string_view compressed, std::size_t size) {
  std::string out(size, '\0');
  std::size_t written = size;
  // A zero-length output buffer would make the decoder read a null pointer.
  std::uint8_t spare = 0;
  auto* target = size ? reinterpret_cast<std::uint8_t*>(out.data()) : &spare;
  // written goes in as the room available and comes out as the bytes produced, so data that
  // decodes to fewer than size bytes is refused too.
  if (BrotliDecoderDecompress(compressed.size(), reinterpret_cast<const std::uint8_t*>(compressed.data()), &written,
                              target) != BROTLI_DECODER_RESULT_SUCCESS ||
      written != size) {
    return fail("corrupt compressed page asset");
  }
  return out;
}

std::optional<Result<std::string>> PageAssetSet::read(std::string_view path) const {
  auto it = files.find(path);
  if (it == files.end()) return std::nullopt;
  return brotli_decompress(it->second.compressed, it->second.size);
}

PageAssetSet embedded_page_assets() {
  PageAssetSet set;
  for (std::size_t i = 0; i < detail::kPackedFileCount; ++i) {
    const auto& f = detail::kPackedFiles[i];
    set.files.emplace(f.path, PackedAsset{{reinterpret_cast<const char*>(f.bytes), f.compressed_size}, f.size});
  }
  static constexpr std::array<std::string_view, 3> kHashedScripts{"/i18n-dict.js", "/i18n.js", "/viewer.js"};
  for (auto script : kHashedScripts) {
    // The table ends at a null path. Looping over the names outside keeps the hashes in
    // kHashedScripts order, whatever the table's order.
    for (const auto* h = detail::kScriptHashes; h->path; ++h) {
      if (script == h->path) set.script_hashes.emplace_back(h->hash);
    }
  }
  return set;
}

}  // namespace kestro::shell
