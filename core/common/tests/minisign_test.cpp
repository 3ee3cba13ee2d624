// Signatures made by the minisign tool itself, verified in-process.

#include "common/minisign.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kestro::minisign {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void spit(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Single quotes keep the shell from splitting or expanding the path, which must not contain one
// itself.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Gives each test a folder with two key pairs, "a" and "b", and a data file to sign. Needs the
// minisign program on the PATH, since keys and signatures come from running it; the parsing and
// verifying under test then happen in-process. data_ holds the same bytes as the file, so tests
// can alter a copy in memory without touching what was signed.
class Minisign : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestro-minisign-XXXXXX";
    // A fatal failure in SetUp makes GoogleTest skip the test body.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    make_key("a");
    make_key("b");
    data_ = "the program's bytes\n";
    spit(dir_ / "file", data_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void make_key(const std::string& name) {
    // -W makes a key without a password, so that neither this command nor a later signing waits
    // for input.
    const std::string cmd = "minisign -G -f -W -p " + quoted(dir_ / (name + ".pub")) + " -s " +
                            quoted(dir_ / (name + ".key")) + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  // The signature file text for file made with key name.
  std::string sign(const std::string& name, const std::string& trusted, bool legacy = false) {
    // Every call overwrites this one file, so the text is read back before the next signing.
    const fs::path sig = dir_ / "file.minisig";
    const std::string cmd = "minisign -S " + std::string(legacy ? "-l " : "") + "-s " + quoted(dir_ / (name + ".key")) +
                            " -m " + quoted(dir_ / "file") + " -x " + quoted(sig) + " -t '" + trusted +
                            "' >/dev/null 2>&1";
    // EXPECT, because ASSERT returns without a value and so cannot stand in a function that
    // returns one.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return slurp(sig);
  }

  PublicKey key(const std::string& name) {
    auto k = parse_public_key(slurp(dir_ / (name + ".pub")));
    EXPECT_TRUE(k) << k.error().to_string();
    return k.value_or(PublicKey{});
  }

  // Borrows the string's bytes. A temporary such as data_ + "x" is fine as an argument, because it
  // lives until the whole verify call has ended.
  std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
  }

  fs::path dir_;
  std::string data_;
};

TEST_F(Minisign, PrehashedAndLegacySignaturesVerifyAndGiveTheTrustedComment) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    auto sig = parse_signature(sign("a", "version:1.2.3", legacy));
    ASSERT_TRUE(sig) << sig.error().to_string();
    EXPECT_EQ(sig->prehashed, !legacy);
    auto comment = verify(bytes(data_), *sig, key("a"));
    ASSERT_TRUE(comment) << comment.error().to_string();
    EXPECT_EQ(*comment, "version:1.2.3");
    auto strict = verify(bytes(data_), *sig, key("a"), Legacy::Refuse);
    // Refuse must turn away the legacy form alone: the prehashed signature still passes with it.
    EXPECT_EQ(strict.has_value(), !legacy);
  }
}

TEST_F(Minisign, KeyIdIsTheOneMinisignPrints) {
  const std::string pub = slurp(dir_ / "a.pub");
  // minisign writes the ID into the comment line of the public key file, which gives an outside
  // value to compare with.
  EXPECT_NE(pub.find("minisign public key " + key_id_text(key("a").key_id)), std::string::npos) << pub;
}

TEST_F(Minisign, TamperedFilesCommentsAndKeysAreRefused) {
  const std::string text = sign("a", "version:1.0.0");
  auto sig = parse_signature(text);
  ASSERT_TRUE(sig);

  // One added byte changes the digest, so the signature over the data fails.
  EXPECT_FALSE(verify(bytes(data_ + "x"), *sig, key("a")));

  auto other = verify(bytes(data_), *sig, key("b"));
  ASSERT_FALSE(other);
  // The message shows that the key ID comparison stopped it, before any signature check.
  EXPECT_NE(other.error().to_string().find("another key"), std::string::npos);

  // The right key ID with other key material.
  PublicKey forged = key("b");
  // Gets past the ID comparison, so the refusal has to come from the Ed25519 check.
  forged.key_id = key("a").key_id;
  EXPECT_FALSE(verify(bytes(data_), *sig, forged));

  // A trusted comment changed after signing (a replayed build relabelled as new).
  Signature relabelled = *sig;
  // The file signature still holds here, so only the global signature can catch the change; the
  // message below confirms it.
  relabelled.trusted_comment = "version:9.0.0";
  auto replay = verify(bytes(data_), relabelled, key("a"));
  ASSERT_FALSE(replay);
  EXPECT_NE(replay.error().to_string().find("trusted comment"), std::string::npos);

  Signature swapped = *sig;
  // Flips one bit of the file signature.
  swapped.signature[0] ^= 1;
  EXPECT_FALSE(verify(bytes(data_), swapped, key("a")));
}

TEST_F(Minisign, MalformedTextIsRefused) {
  const std::string pub = slurp(dir_ / "a.pub");
  const std::string key_line = pub.substr(pub.find('\n') + 1);
  EXPECT_TRUE(parse_public_key(key_line));  // the key line alone
  // In order: nothing at all, a comment with no key, broken base64, two key lines, and sound
  // base64 that decodes to 5 bytes where 42 are needed.
  for (std::string bad : {std::string(), std::string("untrusted comment: x\n"), std::string("RWQ!!!\n"), pub + key_line,
                          std::string("untrusted comment: x\nRWQAAAA=\n")}) {
    EXPECT_FALSE(parse_public_key(bad)) << bad;
  }
  const std::string sig = sign("a", "t");
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < sig.size();) {
    auto end = sig.find('\n', start);
    // On a last line without a line feed end is npos, and substr cuts the oversized count down to
    // what is left.
    lines.push_back(sig.substr(start, end - start));
    start = end == std::string::npos ? sig.size() : end + 1;
  }
  ASSERT_EQ(lines.size(), 4u);
  // Each text breaks one rule of the format. The last cuts the signature line to 20 characters,
  // which is valid base64 but for 15 bytes and not 74.
  const std::vector<std::string> bad = {
      "",
      lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n",                     // no global signature
      lines[1] + "\n" + lines[2] + "\n" + lines[3] + "\n",                     // no untrusted comment
      lines[0] + "\n" + lines[1] + "\n" + "comment: t\n" + lines[3] + "\n",    // not a trusted comment
      lines[0] + "\n" + lines[1] + "x\n" + lines[2] + "\n" + lines[3] + "\n",  // broken base64
      lines[0] + "\n" + lines[1].substr(0, 20) + "\n" + lines[2] + "\n" + lines[3] + "\n",
  };
  for (const auto& text : bad) EXPECT_FALSE(parse_signature(text)) << text;
  // CRLF endings are accepted, as lines_of drops the carriage return.
  EXPECT_TRUE(parse_signature(lines[0] + "\r\n" + lines[1] + "\r\n" + lines[2] + "\r\n" + lines[3] + "\r\n"));
}

}  // namespace
}  // namespace kestro::minisign
