// BZIP2 decoding over libbz2.
#pragma once

#include <memory>
#include <string_view>

#include "engine/io/byte_source.h"

namespace kelvad {

inline constexpr std::string_view kBzip2InvalidDataText = "bzip2: invalid data";
inline constexpr std::string_view kBzip2HeaderMissingText = "bzip2: bz2 header missing";
inline constexpr std::string_view kBzip2OutOfMemoryText = "bzip2: out of memory";

// Decodes the first bzip2 stream of upstream; what follows it is never read as data.
class Bzip2Source : public ByteSource {
 public:
  // Damaged data or a checksum mismatch gives kBzip2InvalidDataText, a missing "BZh" header
  // kBzip2HeaderMissingText, input that ends early the truncated-stream text of deflate64.h;
  // upstream read failures pass through unchanged.
  [[nodiscard]] static Result<std::unique_ptr<Bzip2Source>> create(std::unique_ptr<ByteSource> upstream);
  ~Bzip2Source() override;
  Bzip2Source(const Bzip2Source&) = delete;
  Bzip2Source& operator=(const Bzip2Source&) = delete;
  [[nodiscard]] Result<size_t> read(std::span<std::byte> buf) override;

 private:
  struct State;
  explicit Bzip2Source(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace kelvad
