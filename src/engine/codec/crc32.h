// CRC-32 (the ZIP, gzip, 7z and xz polynomial), computed with ISA-L's folding kernels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kelvad {

// Continues `crc` (0 to start) over `data`; the same values as zlib's crc32().
uint32_t crc32_update(uint32_t crc, std::span<const std::byte> data);

}  // namespace kelvad
