// Deflate64 ("enhanced deflate", ZIP method 9) decoder: Deflate with a 64 KiB window, length
// code 285 carrying 16 extra bits, and distance codes 30 and 31.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/io/byte_source.h"

namespace kelvad {

inline constexpr std::string_view kInvalidDeflate64Text = "invalid deflate64";
inline constexpr std::string_view kTruncatedStreamText = "decompression not finished but EOF reached";

// A resumable state machine that suspends whenever the caller's buffer is full. Input is pulled
// from the upstream as bits are needed. Errors stick: damaged data gives kInvalidDeflate64Text,
// input that ends before the final block kTruncatedStreamText, upstream failures themselves.
class Deflate64Source : public ByteSource {
 public:
  explicit Deflate64Source(std::unique_ptr<ByteSource> upstream);
  ~Deflate64Source() override;
  [[nodiscard]] Result<size_t> read(std::span<std::byte> buf) override;

  struct Huffman;

 private:
  enum class State {
    BlockHeader,  // next: the 3-bit block header, or the end after a final block
    Stored,       // inside a stored block; stored_left_ bytes still to copy
    Codes,        // inside a Huffman block, decoding the next literal/length symbol
    Copy,         // a match whose copy_len_ bytes at copy_dist_ are still to be written
    Done,         // the final block has ended
    Bad,          // an error was reported; error_ holds it
  };

  Result<void> fill(int bits);        // have at least `bits` bits buffered, or fail on EOF
  void fill_soft(int bits);           // as many as possible up to `bits`
  Result<uint32_t> bits(int n);
  Result<int> decode(const Huffman& h);
  Result<void> read_block_header();
  Result<void> read_dynamic_tables();
  Result<size_t> fail_with(Error e);

  std::unique_ptr<ByteSource> up_;
  std::unique_ptr<std::byte[]> in_;
  size_t in_pos_ = 0, in_len_ = 0;
  bool in_eof_ = false;
  uint64_t bitbuf_ = 0;
  int bitcnt_ = 0;

  State state_ = State::BlockHeader;
  bool final_ = false;
  uint32_t stored_left_ = 0;
  uint32_t copy_len_ = 0, copy_dist_ = 0;
  std::unique_ptr<Huffman> lit_, dist_;

  std::unique_ptr<uint8_t[]> window_;
  uint32_t wpos_ = 0;      // next write position, modulo the window size
  uint64_t total_out_ = 0; // bytes produced so far; a match may not reach before the start
  std::optional<Error> error_;
};

}  // namespace kelvad
