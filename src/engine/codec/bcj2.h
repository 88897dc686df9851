// BCJ2, the x86 branch converter of the 7z format with four input streams: the main stream, the
// CALL targets, the JMP targets and a range-coded stream of "was this branch converted" bits.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "engine/io/byte_source.h"

namespace kelvad {

inline constexpr std::string_view kBcj2EndText = "Unexpected end of input (BCJ2)";

class Bcj2Source : public ByteSource {
 public:
  // Produces exactly `out_size` bytes from the four streams, in the order above. An input that
  // ends before the output is complete is kBcj2EndText; errors stick.
  Bcj2Source(std::unique_ptr<ByteSource> main, std::unique_ptr<ByteSource> call,
             std::unique_ptr<ByteSource> jump, std::unique_ptr<ByteSource> rc, uint64_t out_size);
  ~Bcj2Source() override;

  [[nodiscard]] Result<size_t> read(std::span<std::byte> buf) override;

 private:
  struct Input;
  // Where a read resumes.
  enum class State {
    Copy,  // copying main-stream bytes up to the next E8, E9 or 0F 8x opcode
    Emit,  // handing out the four little-endian bytes of a converted branch target
    Bad,   // an error was met: every read repeats it
  };

  Result<void> decode_branch(uint8_t opcode);
  Result<uint8_t> rc_byte();

  std::array<std::unique_ptr<Input>, 4> in_;
  uint64_t left_;
  uint32_t pos_ = 0;  // output position, the base of the relative targets (mod 2^32)
  State state_ = State::Copy;
  std::optional<Error> error_;
  uint8_t prev_ = 0;
  std::array<uint8_t, 4> pending_{};
  uint8_t pending_at_ = 4;
  // Range decoder: 2 + 256 bit models (E8 by previous byte, E9, Jcc), started at the first bit.
  std::array<uint16_t, 258> probs_;
  bool rc_started_ = false;
  uint32_t range_ = 0xFFFFFFFF;
  uint32_t code_ = 0;
};

}  // namespace kelvad
