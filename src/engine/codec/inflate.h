// Raw Deflate decoding.
#pragma once

#include <memory>

#include "engine/io/byte_source.h"

namespace kelvad {

inline constexpr std::string_view kCorruptDeflateText = "corrupt deflate stream";
inline constexpr std::string_view kIncompleteDeflateText = "incomplete deflate stream";

class InflateSource : public ByteSource {
 public:
  // Upstream read failures pass through unchanged; stream damage is kCorruptDeflateText and
  // an upstream that ends before the final block is kIncompleteDeflateText. Input after the
  // final block may have been taken from upstream: for a stream bounded by its container (a
  // ZIP entry), not one that a container reads on after.
  [[nodiscard]] static Result<std::unique_ptr<InflateSource>> create(std::unique_ptr<ByteSource> upstream);
  ~InflateSource() override;
  InflateSource(const InflateSource&) = delete;
  InflateSource& operator=(const InflateSource&) = delete;

  [[nodiscard]] Result<size_t> read(std::span<std::byte> buf) override;

 private:
  struct State;
  explicit InflateSource(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace kelvad
