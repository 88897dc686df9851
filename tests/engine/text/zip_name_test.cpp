// Decoding of stored ZIP names: UTF-8 as is, byte-order marks, and the gb18030 fallback.
#include <gtest/gtest.h>

#include "engine/names.h"
#include "engine/text/legacy.h"
#include "support/test_support.h"

namespace kelvad {
namespace {

// Both helpers view the test's char bytes as unsigned bytes. `decode` goes through the whole ZIP
// name path, while `gb` calls the gb18030 decoder directly.
std::string decode(std::string_view bytes) {
  return decode_zip_name(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}
std::string gb(std::string_view bytes) {
  return text::decode_gb18030(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

TEST(ZipNames, Decoding) {
  struct Case {
    std::string_view name;
    std::string_view bytes;
    std::string_view text;
  };
  // The UTF-16 cases trace as follows: FF FE then 61 00 2D 4E gives U+0061 and U+4E2D, which is E4
  // B8 AD in UTF-8. In "third byte bad", 81 30 opens a four-byte form, 'a' cannot be its third
  // byte, so one U+FFFD stands for 81 and then 30 and 61 are read again as "0a".
  const Case cases[] = {
      {"valid UTF-8 unchanged", "dir/\xE4\xB8\xAD.txt", "dir/\xE4\xB8\xAD.txt"},
      {"GBK", "\xD6\xD0\xCE\xC4", "中文"},
      {"UTF-8 BOM kept when valid", "\xEF\xBB\xBF" "abc", "\xEF\xBB\xBF" "abc"},
      {"UTF-8 BOM then invalid", "\xEF\xBB\xBF" "a\xFF", "a\xEF\xBF\xBD"},
      {"UTF-16LE", std::string_view("\xFF\xFE" "a\0-N", 6), "a\xE4\xB8\xAD"},
      {"UTF-16BE", std::string_view("\xFE\xFF\0a", 4), "a"},
      {"UTF-16 odd byte", std::string_view("\xFF\xFE" "a\0b", 5), "a\xEF\xBF\xBD"},
      {"UTF-16 lone surrogate", std::string_view("\xFF\xFE\x00\xD8" "a\0", 6), "\xEF\xBF\xBD" "a"},
      {"UTF-16 pair", std::string_view("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80"},
      {"euro", "\x80", "\xE2\x82\xAC"},
      {"lone 0xFF", "\xFF", "\xEF\xBF\xBD"},
      {"truncated lead at end", "a\x81", "a\xEF\xBF\xBD"},
      {"lead then ASCII puts ASCII back", "\x81" " x", "\xEF\xBF\xBD" " x"},
      {"four-byte BMP", "\x81\x30\x81\x30", "\xC2\x80"},
      {"four-byte special pointer", "\x81\x35\xF4\x37", "\xEE\x9F\x87"},
      {"four-byte supplementary", "\x90\x30\x81\x30", "\xF0\x90\x80\x80"},
      {"four-byte last", "\xE3\x32\x9A\x35", "\xF4\x8F\xBF\xBF"},
      {"four-byte beyond the last", "\xE3\x32\x9A\x36", "\xEF\xBF\xBD"},
      {"third byte bad puts two back", "\x81\x30" "a", "\xEF\xBF\xBD" "0a"},
      // 81 61 after the put-back is an ordinary two-byte code (U+4E64).
      {"fourth byte bad puts three back", "\x81\x30\x81" "a", "\xEF\xBF\xBD" "0\xE4\xB9\xA4"},
      {"A3A0 is the ideographic space", "\xA3\xA0", "\xE3\x80\x80"},
      {"A8BC", "\xA8\xBC", "\xE1\xB8\xBF"},
  };
  // The case name labels any failure, since the byte strings alone are hard to tell apart.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(c.bytes), c.text);
  }
}

TEST(ZipNames, Utf8Validation) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  // F4 8F BF BF is U+10FFFF, the highest valid scalar. The false cases are overlong forms (C0 AF,
  // E0 80 AF), an encoded surrogate (ED A0 80), a value past U+10FFFF (F4 90 80 80), a cut
  // sequence, a lone continuation and the never-valid lead F5.
  const Case cases[] = {
      {"", true},          {"abc", true},          {"\xC3\xA9", true},      {"\xF4\x8F\xBF\xBF", true},
      {"\xC0\xAF", false}, {"\xE0\x80\xAF", false}, {"\xED\xA0\x80", false}, {"\xF4\x90\x80\x80", false},
      {"\xC3", false},     {"\x80", false},         {"\xF5\x80\x80\x80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(text::is_valid_utf8(std::span(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size())),
              c.valid);
  }
}

// Characters that Python's gb18030 codec encodes must come back through our decoder. U+1E3F is
// left out: Python keeps the older mapping, where the standard decodes 81 35 F4 37 as U+E7C7.
TEST(ZipNames, Gb18030RoundTripsAgainstPython) {
  // The expected pairs come only from Python's codec, so without python3 there is nothing to
  // compare against.
  if (!test::have_tool("python3")) GTEST_SKIP() << "python3 missing";
  test::TempDir dir;
  // Python writes lines of "<hex bytes> <hex code point>" for a spread of BMP characters.
  const std::string script = R"PY(
import sys
out = []
for cp in list(range(0x4E00, 0x9FA6, 7)) + list(range(0x3000, 0x3100)) + list(range(0xFF01, 0xFF5F)) + [0x20AC, 0x00E9, 0x2014]:
    try:
        b = chr(cp).encode('gb18030')
    except Exception:
        continue
    out.append(b.hex() + ' ' + format(cp, 'x'))
open(sys.argv[1], 'w').write('\n'.join(out))
)PY";
  test::write_file(dir / "gen.py", script);
  ASSERT_EQ(test::run("python3 " + test::sh_quote(dir / "gen.py") + " " + test::sh_quote(dir / "cases.txt")), 0);
  std::string all = test::read_file(dir / "cases.txt");
  size_t checked = 0, pos = 0;
  // The script joins its lines with '\n' and adds none at the end, so the last line ends at npos
  // and is taken up to the string's size.
  while (pos < all.size()) {
    size_t end = all.find('\n', pos);
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(pos, end - pos);
    pos = end + 1;
    size_t sp = line.find(' ');
    std::string bytes;
    // Two hex digits become one byte up to the space. For example, "a3a0 3000" has sp = 4, giving
    // bytes A3 A0 and the code point 0x3000.
    for (size_t i = 0; i + 1 < sp; i += 2) bytes += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
    std::string expect;
    text::append_utf8(expect, static_cast<char32_t>(std::stoul(line.substr(sp + 1), nullptr, 16)));
    EXPECT_EQ(gb(bytes), expect) << line;
    ++checked;
  }
  // The script offers 2986 + 256 + 94 + 3 = 3339 code points, less any it cannot encode. A low
  // count means the generated file came out short rather than that the decoder agreed.
  EXPECT_GT(checked, 3000u);
}

}  // namespace
}  // namespace kelvad
