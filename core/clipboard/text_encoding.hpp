#pragma once
// Small text conversions the clipboard needs: UTF-8 repair and Latin-1 (the X STRING
// type). File URIs (text/uri-list) are common/encoding's.

#include <string>
#include <string_view>

namespace kestro {

// Valid UTF-8: every ill-formed sequence becomes U+FFFD.
std::string sanitize_utf8(std::string_view bytes);
std::string latin1_to_utf8(std::string_view latin1);
// Characters outside Latin-1 become '?'.
std::string utf8_to_latin1(std::string_view utf8);

}  // namespace kestro
