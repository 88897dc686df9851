// Legacy-text decoders of the WHATWG Encoding Standard: UTF-8, UTF-16LE/BE and gb18030, and the
// one UTF-8 to UTF-16LE encoder. Each turns every malformed sequence into U+FFFD and never fails.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvad::text {

bool is_valid_utf8(std::span<const unsigned char> bytes);
// Length of the well-formed UTF-8 sequence that starts `bytes` (not empty), or 0 with `bad` set
// to how many bytes the broken sequence spans (at least 1): those before the first byte that
// cannot continue it. Refuses overlong forms, surrogates and code points above U+10FFFF.
size_t utf8_sequence(std::span<const unsigned char> bytes, size_t& bad);
std::string decode_utf8_lossy(std::span<const unsigned char> bytes);
std::string decode_utf16(std::span<const unsigned char> bytes, bool big_endian);
std::string decode_gb18030(std::span<const unsigned char> bytes);
// UTF-16LE code units of UTF-8 text, two bytes each, a character above U+FFFF as a surrogate
// pair, no terminator; each maximal invalid subpart becomes one U+FFFD, as when decoding.
std::vector<uint8_t> encode_utf16le(std::string_view utf8);
// Appends the UTF-8 form of a scalar value.
void append_utf8(std::string& out, char32_t cp);

}  // namespace kelvad::text
