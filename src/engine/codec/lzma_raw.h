// A chain of liblzma raw decoders (LZMA, LZMA2, Delta and the BCJ branch filters) as one byte
// source, for the coders of a 7z block.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "engine/io/byte_source.h"

namespace kelvad {

enum class RawFilter { Lzma, Lzma2, Delta, X86, PowerPc, Arm, ArmThumb, Sparc };

struct RawFilterSpec {
  RawFilter filter;
  std::vector<uint8_t> props;  // as stored in the 7z coder record
};

// The decoded options of one chain, checked before anything large is allocated.
class LzmaChain {
 public:
  // `chain` runs from the outermost filter (whose output is the chain's) to the innermost. Only
  // the innermost may be LZMA or LZMA2; a chain whose innermost is a filter reads its input raw.
  // `out_size` is what the chain will be asked for: dictionaries are cut to it, since no match
  // can reach further back than the data decoded so far. Fails with the library's text when a
  // coder's properties are refused.
  [[nodiscard]] static Result<LzmaChain> parse(std::span<const RawFilterSpec> chain, uint64_t out_size);
  ~LzmaChain();
  LzmaChain(LzmaChain&&) noexcept;
  LzmaChain& operator=(LzmaChain&&) noexcept;

  // The largest dictionary the chain needs (after the cut), 0 without an LZMA coder.
  uint64_t dictionary_size() const;
  // What liblzma reports the decoders will take.
  uint64_t memory_usage() const;
  // "LZMA", "LZMA2" or the filter's name: the name in decoder texts.
  std::string_view name() const;

 private:
  friend class LzmaRawSource;
  struct Options;
  explicit LzmaChain(std::unique_ptr<Options> o);
  std::unique_ptr<Options> o_;
};

class LzmaRawSource : public ByteSource {
 public:
  // Decodes exactly `out_size` bytes; data that ends sooner or does not decode is an error
  // ("Corrupted input data (LZMA2:9)", "Unexpected end of input (LZMA)"), and errors stick.
  [[nodiscard]] static Result<std::unique_ptr<LzmaRawSource>> create(LzmaChain chain,
                                                                     std::unique_ptr<ByteSource> upstream,
                                                                     uint64_t out_size);
  ~LzmaRawSource() override;
  LzmaRawSource(const LzmaRawSource&) = delete;
  LzmaRawSource& operator=(const LzmaRawSource&) = delete;

  [[nodiscard]] Result<size_t> read(std::span<std::byte> buf) override;

 private:
  struct State;
  explicit LzmaRawSource(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace kelvad
