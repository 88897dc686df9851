// CRC-32 over ISA-L: several times zlib's speed on the large entries that extraction checks.
#include "engine/codec/crc32.h"

#include <isa-l/crc.h>

#include <zlib.h>

#include <climits>

namespace kelvad {

uint32_t crc32_update(uint32_t crc, std::span<const std::byte> data) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t left = data.size();
  // The kernel takes a 64-bit length, but keep chunks bounded for any older build.
  while (left > 0) {
    size_t n = left > (size_t{1} << 30) ? (size_t{1} << 30) : left;
    crc = crc32_gzip_refl(crc, p, n);
    p += n;
    left -= n;
  }
  return crc;
}

uint32_t crc32_join(uint32_t first, uint32_t second, uint64_t second_length) {
  return static_cast<uint32_t>(::crc32_combine64(first, second, static_cast<z_off64_t>(second_length)));
}

}  // namespace kelvad
