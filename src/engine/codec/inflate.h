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
  // an upstream that ends before the final block is kIncompleteDeflateText.
  [[nodiscard]] static Result<std::unique_ptr<InflateSource>> create(std::unique_ptr<ByteSource> upstream);
  ~InflateSource() override;
  InflateSource(const InflateSource&) = delete;
  InflateSource& operator=(const InflateSource&) = delete;

  [[nodiscard]] Result<size_t> read(std::span<std::byte> buf) override;

  // After the stream's end: the input bytes taken from upstream but not consumed by the
  // stream, and the upstream itself, so a container can read what follows (a gzip trailer).
  std::span<const std::byte> unread() const;
  ByteSource& upstream();

 private:
  struct State;
  explicit InflateSource(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace kelvad
