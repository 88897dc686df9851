// The 7z variable-length number.
#include "engine/sevenz/sevenz_records.h"

namespace kelvad::sevenz {

void append_number(std::vector<uint8_t>& out, uint64_t value) {
  // With n extra bytes the first byte keeps 7 - n bits of the number's high part.
  int extra = 0;
  while (extra < 8 && value >= (uint64_t{1} << (7 * (extra + 1)))) ++extra;
  uint8_t first = static_cast<uint8_t>(0xFF00 >> extra);
  if (extra < 8) first |= static_cast<uint8_t>(value >> (8 * extra));
  out.push_back(first);
  for (int i = 0; i < extra; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

std::optional<uint64_t> read_number(std::span<const uint8_t> bytes, size_t& pos) {
  if (pos >= bytes.size()) return std::nullopt;
  const uint8_t first = bytes[pos];
  int extra = 0;
  while (extra < 8 && (first & (0x80 >> extra))) ++extra;
  if (bytes.size() - pos - 1 < static_cast<size_t>(extra)) return std::nullopt;
  uint64_t value = 0;
  for (int i = 0; i < extra; ++i) value |= uint64_t{bytes[pos + 1 + i]} << (8 * i);
  if (extra < 8) value |= uint64_t(first & ((0x80 >> extra) - 1)) << (8 * extra);
  pos += 1 + extra;
  return value;
}

}  // namespace kelvad::sevenz
