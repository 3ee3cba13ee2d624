/*
 * Checks the embedded pages against their source files on disk: each asset must decompress to the
 * same bytes, and the script hashes must equal those computed here with OpenSSL. It also covers
 * how the decompressor treats bad and empty input.
 */
#include "shell/page_assets.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "ui/ui_assets.hpp"

namespace kestro::shell {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// KESTRO_SOURCE_DIR must be set in the environment, because a path cannot be built from a null
// pointer.
std::filesystem::path ui_dir() { return std::filesystem::path(std::getenv("KESTRO_SOURCE_DIR")) / "ui"; }

TEST(PageAssets, EveryFileDecompressesToItsSource) {
  const auto set = embedded_page_assets();
  ASSERT_FALSE(set.files.empty());
  for (const auto path : ui::asset_paths()) {
    ASSERT_TRUE(set.contains(path)) << path;
    auto bytes = set.read(path);
    ASSERT_TRUE(bytes && *bytes) << path;
    // Asset paths start with a slash; it is cut off because joining an absolute path would replace
    // the ui directory instead of extending it.
    EXPECT_EQ(**bytes, read_file(ui_dir() / std::string(path.substr(1)))) << path;
    // Stored compressed: never larger than Brotli's small framing overhead.
    EXPECT_LE(set.files.find(path)->second.compressed.size(), (*bytes)->size() + 8) << path;
  }
  EXPECT_FALSE(set.read("/no-such-file.html"));
  EXPECT_TRUE(set.inline_script_hashes.empty());
}

TEST(PageAssets, ScriptHashesInOrder) {
  const auto set = embedded_page_assets();
  std::vector<std::string> expected;
  for (const char* name : {"i18n-dict.js", "i18n.js", "viewer.js"}) {
    const auto path = ui_dir() / name;
    // A script that does not exist is left out of the expected list, but the final count of three
    // still has to hold.
    if (!std::filesystem::exists(path)) continue;
    const std::string bytes = read_file(path);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    // The 32 digest bytes become 44 Base64 characters and a closing NUL, which fit in 64; the
    // returned length leaves out the NUL.
    unsigned char text[64];
    const int n = EVP_EncodeBlock(text, digest, sizeof digest);
    expected.push_back("'sha256-" + std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(n)) + "'");
  }
  EXPECT_EQ(set.script_hashes, expected);
  ASSERT_EQ(set.script_hashes.size(), 3u);
}

TEST(PageAssets, CorruptDataIsAnError) {
  EXPECT_FALSE(brotli_decompress("not brotli at all", 100));
  auto empty = brotli_decompress(std::string_view("\x3b", 1), 0);  // Brotli's empty stream
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace kestro::shell
