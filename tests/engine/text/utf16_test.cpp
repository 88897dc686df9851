// The UTF-8 to UTF-16LE encoder of 7z names and passwords, and its round trip with the decoder.
#include <gtest/gtest.h>

#include "engine/text/legacy.h"

namespace kelvad::text {
namespace {

// The surrogate pair is derived as follows: U+1F600 minus 0x10000 is 0xF600, whose top ten bits
// 0x3D give 0xD800+0x3D = 0xD83D and low ten bits 0x200 give 0xDC00+0x200 = 0xDE00.
TEST(Utf16, EncodesEveryPlaneAndReplacesMalformedSequences) {
  struct Case {
    std::string_view name;
    std::string_view utf8;
    std::vector<uint16_t> units;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"ASCII", "a/b", {'a', '/', 'b'}},
      {"two and three bytes", "\xC3\xA9\xE5\x90\x8D", {0x00E9, 0x540D}},
      {"above U+FFFF as a surrogate pair", "\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
      {"a stray continuation byte", "a\x80" "b", {'a', 0xFFFD, 'b'}},
      {"a sequence cut short is one U+FFFD", "\xE5\x90" "b", {0xFFFD, 'b'}},
      {"a broken continuation is looked at again", "\xC3(", {0xFFFD, '('}},
      {"an overlong form", "\xC0\xAF", {0xFFFD, 0xFFFD}},
      {"a surrogate in UTF-8", "\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // Each expected unit is laid out low byte first, so 0x00E9 becomes E9 00, matching the
    // little-endian output.
    std::vector<uint8_t> want;
    for (uint16_t u : c.units) {
      want.push_back(static_cast<uint8_t>(u));
      want.push_back(static_cast<uint8_t>(u >> 8));
    }
    const std::vector<uint8_t> got = encode_utf16le(c.utf8);
    EXPECT_EQ(got, want);
    // The round trip is checked only for valid input, because malformed bytes turn into U+FFFD and
    // cannot come back unchanged.
    if (is_valid_utf8(std::span(reinterpret_cast<const unsigned char*>(c.utf8.data()), c.utf8.size()))) {
      EXPECT_EQ(decode_utf16(got, false), c.utf8) << "a valid text comes back unchanged";
    }
  }
}

}  // namespace
}  // namespace kelvad::text
