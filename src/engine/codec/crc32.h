// CRC-32 (the ZIP, gzip, 7z and xz polynomial), computed with ISA-L's folding kernels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kelvad {

// Continues `crc` (0 to start) over `data`; the same values as zlib's crc32().
uint32_t crc32_update(uint32_t crc, std::span<const std::byte> data);
// The CRC-32 of two pieces joined, from each one's CRC and the second one's length.
uint32_t crc32_join(uint32_t first, uint32_t second, uint64_t second_length);

}  // namespace kelvad
