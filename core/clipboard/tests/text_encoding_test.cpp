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
  EXPECT_EQ(utf8_to_latin1("caf\xC3\xA9 \xE2\x82\xAC"), "caf\xE9 ?");
}

TEST(TextEncoding, FileUris) {
  struct Case {
    std::string path, uri;
  };
  for (const auto& c : std::vector<Case>{{"/tmp/a b.txt", "file:///tmp/a%20b.txt"},
                                         {"/x/%#?", "file:///x/%25%23%3F"},
                                         {"/\xC3\xA9", "file:///%C3%A9"}}) {
    EXPECT_EQ(file_uri(c.path), c.uri);
    EXPECT_EQ(path_from_file_uri(c.uri), c.path);
  }
  EXPECT_EQ(path_from_file_uri("file://localhost/etc/x"), "/etc/x");
  EXPECT_EQ(path_from_file_uri("FILE:/etc/x"), "/etc/x");
  EXPECT_EQ(path_from_file_uri("file://otherhost/etc/x"), std::nullopt);
  EXPECT_EQ(path_from_file_uri("http://example.invalid/x"), std::nullopt);
}

}  // namespace
}  // namespace kestro
