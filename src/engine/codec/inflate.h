// Raw Deflate decoding.
#pragma once

#include <memory>

#include "engine/io/byte_source.h"

namespace kelvad {

inline constexpr std::string_view kCorruptDeflateText = "corrupt deflate stream";
inline constexpr std::string_view kIncompleteDeflateText = "incomplete deflate stream";

class InflateSource : public ByteSource {
 public:
  // Where the stream's end must be known to the byte.
  enum class End {
    Loose,  // nothing follows that matters (a ZIP entry is bounded by its size): ISA-L, fastest
    Exact,  // a container reads on after it (a gzip trailer): zlib, which stops at the last bit
  };
  // Upstream read failures pass through unchanged; stream damage is kCorruptDeflateText and
  // an upstream that ends before the final block is kIncompleteDeflateText.
  [[nodiscard]] static Result<std::unique_ptr<InflateSource>> create(std::unique_ptr<ByteSource> upstream,
                                                                     End end = End::Loose);
  ~InflateSource() override;
  InflateSource(const InflateSource&) = delete;
  InflateSource& operator=(const InflateSource&) = delete;

  [[nodiscard]] Result<size_t> read(std::span<std::byte> buf) override;

  // With End::Exact, after the stream's end: the input bytes taken from upstream but not consumed
  // by the stream, and the upstream itself, so a container can read what follows.
  std::span<const std::byte> unread() const;
  ByteSource& upstream();

 private:
  struct State;
  explicit InflateSource(std::unique_ptr<State> s);
  Result<size_t> read_isal(std::span<std::byte> buf);
  Result<size_t> read_zlib(std::span<std::byte> buf);
  std::unique_ptr<State> s_;
};

}  // namespace kelvad
