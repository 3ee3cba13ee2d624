/*
 * Checks the exact bytes that UTF-8 repair and the two Latin-1 conversions give back, for
 * well-formed and broken input.
 */
#include "clipboard/text_encoding.hpp"

#include <gtest/gtest.h>

namespace kestro {
namespace {

TEST(TextEncoding, RepairsIllFormedUtf8) {
  EXPECT_EQ(sanitize_utf8("a\xC3\xA9z"), "a\xC3\xA9z");
  EXPECT_EQ(sanitize_utf8("a\xFFz"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(sanitize_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
  EXPECT_EQ(sanitize_utf8("\xC3"), "\xEF\xBF\xBD");
}

TEST(TextEncoding, Latin1BothWays) {
  EXPECT_EQ(latin1_to_utf8("caf\xE9"), "caf\xC3\xA9");
  // U+20AC lies above 0xFF, so its three bytes become one '?'.
  EXPECT_EQ(utf8_to_latin1("caf\xC3\xA9 \xE2\x82\xAC"), "caf\xE9 ?");
}

}  // namespace
}  // namespace kestro
