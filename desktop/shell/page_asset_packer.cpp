// Build-time tool: page_asset_packer ROOT LIST OUT
// Writes every file named in LIST (relative to ROOT, separated by ";") as Brotli-compressed
// bytes (quality 11) keyed by "/" and its path, with its size, and the script hash
// ("'sha256-" + Base64 of the SHA-256 + "'") of every JavaScript file, into the C++ source OUT.

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return static_cast<bool>(in) || in.eof();
}

std::string compress(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return {};
  }
  out.resize(size);
  return out;
}

std::string script_hash(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char text[64];
  const int n = EVP_EncodeBlock(text, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(n)) + "'";
}

std::string c_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: page_asset_packer ROOT LIST OUT\n", stderr);
    return 2;
  }
  const std::string root = argv[1];
  std::string list;
  if (!read_file(argv[2], list)) {
    std::fprintf(stderr, "page_asset_packer: cannot read %s\n", argv[2]);
    return 1;
  }
  std::vector<std::string> names;
  std::stringstream split(list);
  for (std::string name; std::getline(split, name, ';');) {
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    if (!name.empty()) names.push_back(name);
  }

  std::ostringstream arrays;
  std::ostringstream table;
  std::ostringstream hashes;
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string bytes;
    if (!read_file(root + "/" + names[i], bytes)) {
      std::fprintf(stderr, "page_asset_packer: cannot read %s\n", names[i].c_str());
      return 1;
    }
    const std::string packed = compress(bytes);
    if (packed.empty() && !bytes.empty()) {
      std::fprintf(stderr, "page_asset_packer: cannot compress %s\n", names[i].c_str());
      return 1;
    }
    arrays << "const unsigned char packed_" << i << "[] = {";
    for (unsigned char c : packed) arrays << static_cast<unsigned>(c) << ',';
    arrays << "0};\n";
    table << "    {" << c_string("/" + names[i]) << ", packed_" << i << ", " << packed.size() << ", " << bytes.size()
          << "},\n";
    if (names[i].ends_with(".js")) {
      hashes << "    {" << c_string("/" + names[i]) << ", " << c_string(script_hash(bytes)) << "},\n";
    }
  }

  std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
  out << "// Generated from the files of ui/ at build time. Do not edit.\n"
      << "#include \"shell/page_assets.hpp\"\n\n"
      << "namespace kestro::shell::detail {\nnamespace {\n"
      << arrays.str() << "}  // namespace\n\n"
      << "const PackedFile kPackedFiles[] = {\n"
      << table.str() << "    {nullptr, nullptr, 0, 0},\n};\n"
      << "const std::size_t kPackedFileCount = " << names.size() << ";\n"
      << "const ScriptHashEntry kScriptHashes[] = {\n"
      << hashes.str() << "    {nullptr, nullptr},\n};\n"
      << "\n}  // namespace kestro::shell::detail\n";
  return out ? 0 : 1;
}
