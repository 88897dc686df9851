// JSON tokens appended to text.
#include "lib/json_writer.h"

#include <charconv>
#include <span>

#include "engine/text/legacy.h"

namespace kelvad::core {

namespace {

// The UTF-8 bytes of U+FFFD, written once for each invalid sequence that utf8_sequence reports.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Bytes copied as they are: printable ASCII other than '"' and '\\'.
bool plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  // Each pass copies the longest run of plain bytes with one append, then handles the single byte
  // that stopped the run.
  while (i < text.size()) {
    size_t run = i;
    while (run < text.size() && plain(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text.data() + i, run - i);
    i = run;
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      size_t bad = 0;
      const auto rest = std::span(reinterpret_cast<const unsigned char*>(text.data()) + i, text.size() - i);
      // A nonzero length is a whole valid sequence, copied unchanged. Zero means invalid, and then
      // bad bytes are skipped under one replacement.
      const size_t len = text::utf8_sequence(rest, bad);
      if (len) {
        out.append(text.data() + i, len);
        i += len;
      } else {
        out += kReplacement;
        i += bad;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, sizeof esc);
      }
    }
    ++i;
  }
  out += '"';
}

void append_json_uint(std::string& out, uint64_t value) {
  // Twenty bytes hold the largest uint64_t, 18446744073709551615, so to_chars always fits.
  char buf[20];
  auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out.append(buf, end);
}

}  // namespace kelvad::core
