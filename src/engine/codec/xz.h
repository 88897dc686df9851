// XZ decoding over liblzma: every stream of a file, with the stream padding between and after.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/io/byte_source.h"

namespace kelvad {

inline constexpr std::string_view kXzPrematureEofText = "premature eof";
inline constexpr std::string_view kXzMemoryLimitText = "xz: 解压所需内存超过 4 GiB 上限,已拒绝";

// A forged block header can ask liblzma for any dictionary; no real file needs this much.
inline constexpr uint64_t kXzMemoryLimit = uint64_t{4} << 30;

class XzSource : public ByteSource {
 public:
  enum class Mode {
    // lzma_stream_decoder with concatenated streams: every stream and its check, the padding
    // the format allows (NUL bytes in fours) between and after them; other bytes after a
    // stream are an error, as xz -d makes them.
    Streams,
    // lzma_auto_decoder with concatenated streams allowed (the tarball probe).
    Auto,
  };
  // Errors: liblzma's conditions in its own words ("lzma data error", "stream/file format not
  // recognized", "invalid options", "can't allocate memory", "liblzma internal error"),
  // kXzPrematureEofText for input that ends early, kXzMemoryLimitText, upstream failures
  // unchanged. A decoder that cannot be set up is the create() error.
  // `memory_limit` is for callers that must stay smaller (the fuzz target); liblzma asks for a
  // block's whole dictionary at once, even for a stream of a few bytes.
  [[nodiscard]] static Result<std::unique_ptr<XzSource>> create(std::unique_ptr<ByteSource> upstream, Mode mode,
                                                                uint64_t memory_limit = kXzMemoryLimit);
  ~XzSource() override;
  XzSource(const XzSource&) = delete;
  XzSource& operator=(const XzSource&) = delete;

  [[nodiscard]] Result<size_t> read(std::span<std::byte> buf) override;

 private:
  struct State;
  explicit XzSource(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace kelvad
