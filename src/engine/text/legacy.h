// Legacy-text decoders of the WHATWG Encoding Standard: UTF-8, UTF-16LE/BE and gb18030.
// Each turns every malformed sequence into U+FFFD and never fails.
#pragma once

#include <span>
#include <string>

namespace kelvad::text {

bool is_valid_utf8(std::span<const unsigned char> bytes);
// Length of the well-formed UTF-8 sequence that starts `bytes` (not empty), or 0 with `bad` set
// to how many bytes the broken sequence spans (at least 1): those before the first byte that
// cannot continue it. Refuses overlong forms, surrogates and code points above U+10FFFF.
size_t utf8_sequence(std::span<const unsigned char> bytes, size_t& bad);
std::string decode_utf8_lossy(std::span<const unsigned char> bytes);
std::string decode_utf16(std::span<const unsigned char> bytes, bool big_endian);
std::string decode_gb18030(std::span<const unsigned char> bytes);
// Appends the UTF-8 form of a scalar value.
void append_utf8(std::string& out, char32_t cp);

}  // namespace kelvad::text
