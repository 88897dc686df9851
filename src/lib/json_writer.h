// Appends JSON tokens to a text, for the core's fixed answer and event shapes: no tree per value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvad::core {

// A JSON string literal, quotes included, escaped byte for byte as the core's JSON library
// writes it compactly without ASCII escaping: '"', '\\', \b \f \n \r \t by name, the other
// control characters as \u00xx, everything else as is. Bytes that are not UTF-8 (a name from
// the file system) become U+FFFD: each maximal invalid prefix gives one, and the byte that
// broke a sequence is read again on its own.
void append_json_string(std::string& out, std::string_view text);

void append_json_uint(std::string& out, uint64_t value);

inline void append_json_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

}  // namespace kelvad::core
