// BZIP2 decoding over libbz2.
#pragma once

#include <memory>
#include <string_view>

#include "engine/io/byte_source.h"

namespace kelvad {

inline constexpr std::string_view kBzip2InvalidDataText = "bzip2: invalid data";
inline constexpr std::string_view kBzip2HeaderMissingText = "bzip2: bz2 header missing";
inline constexpr std::string_view kBzip2OutOfMemoryText = "bzip2: out of memory";

class Bzip2Source : public ByteSource {
 public:
  enum class Streams {
    First,  // one stream, whatever follows it unread (a ZIP entry holds exactly one)
    Every,  // every concatenated stream, as bzip2 -d reads a file
  };
  // Damaged data or a checksum mismatch gives kBzip2InvalidDataText, a missing "BZh" header
  // kBzip2HeaderMissingText, input that ends early the truncated-stream text of deflate64.h;
  // upstream read failures pass through unchanged. With Streams::Every, bytes after a stream
  // that do not begin with a stream header end the data, as bzip2 -d ignores them.
  [[nodiscard]] static Result<std::unique_ptr<Bzip2Source>> create(std::unique_ptr<ByteSource> upstream,
                                                                   Streams streams = Streams::First);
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
