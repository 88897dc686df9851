// Shared pieces of the TAR-family fuzz targets: the input as a byte source, and a capped drain.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "engine/io/byte_source.h"

namespace kelvad::fuzz {

// A small input can expand to a lot (sparse holes, compression); cap what one run decodes.
inline constexpr uint64_t kMaxDecoded = 32 * 1024 * 1024;

// The fuzzer's bytes, read in pieces of `chunk` bytes so that refill paths run too.
class MemorySource : public ByteSource {
 public:
  MemorySource(const uint8_t* data, size_t size, size_t chunk = 4096) : data_(data), size_(size), chunk_(chunk) {}
  Result<size_t> read(std::span<std::byte> buf) override {
    const size_t n = std::min({buf.size(), size_ - pos_, chunk_});
    if (n > 0) std::memcpy(buf.data(), data_ + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  size_t chunk_;
};

// Reads src to its end, an error or the cap; returns the bytes read.
inline uint64_t drain(ByteSource& src) {
  static std::byte buf[64 * 1024];
  uint64_t total = 0;
  while (total <= kMaxDecoded) {
    auto n = src.read(buf);
    if (!n || *n == 0) break;
    total += *n;
  }
  return total;
}

}  // namespace kelvad::fuzz
