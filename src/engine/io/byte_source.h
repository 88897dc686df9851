// Byte sources that compose like pipes: decoders wrap a source and are sources themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "engine/engine.h"

namespace kelvad {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills up to buf.size() bytes; 0 means the end of the data. Errors stick in the implementations.
  [[nodiscard]] virtual Result<size_t> read(std::span<std::byte> buf) = 0;
};

class SeekableSource : public ByteSource {
 public:
  [[nodiscard]] virtual Result<void> seek(uint64_t offset) = 0;
  [[nodiscard]] virtual Result<uint64_t> size() = 0;
};

// Reads until buf is full or the source ends; returns the bytes obtained.
[[nodiscard]] Result<size_t> read_full(ByteSource& src, std::span<std::byte> buf);

}  // namespace kelvad
