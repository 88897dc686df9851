// BCJ2 decoding after the 7z format's branch converter: a range-coded bit per branch opcode says
// whether its 32-bit target was moved to the CALL or JMP stream as an absolute big-endian address.
#include "engine/codec/bcj2.h"

#include <algorithm>
#include <cstring>

namespace kelvad {

namespace {

constexpr size_t kInputBufferSize = 64 * 1024;
constexpr int kNumBitModelTotalBits = 11;
constexpr uint32_t kBitModelTotal = 1u << kNumBitModelTotalBits;
constexpr int kNumMoveBits = 5;
constexpr uint32_t kTopValue = 1u << 24;

// E8 (CALL), E9 (JMP), or a two-byte conditional jump 0F 80..8F.
inline bool is_branch(uint8_t prev, uint8_t b) { return (b & 0xFE) == 0xE8 || (prev == 0x0F && (b & 0xF0) == 0x80); }

}  // namespace

struct Bcj2Source::Input {
  std::unique_ptr<ByteSource> src;
  std::unique_ptr<uint8_t[]> buf = std::make_unique_for_overwrite<uint8_t[]>(kInputBufferSize);
  size_t pos = 0;
  size_t len = 0;

  // Makes at least one byte available; false at the end of the stream.
  Result<bool> fill() {
    if (pos < len) return true;
    auto n = src->read(std::as_writable_bytes(std::span(buf.get(), kInputBufferSize)));
    if (!n) return fail(n.error());
    pos = 0;
    len = *n;
    return len > 0;
  }
  Result<uint8_t> byte() {
    auto ok = fill();
    if (!ok) return fail(ok.error());
    if (!*ok) return fail(std::string(kBcj2EndText));
    return buf[pos++];
  }
};

Bcj2Source::Bcj2Source(std::unique_ptr<ByteSource> main, std::unique_ptr<ByteSource> call,
                       std::unique_ptr<ByteSource> jump, std::unique_ptr<ByteSource> rc, uint64_t out_size)
    : left_(out_size) {
  std::unique_ptr<ByteSource> srcs[4] = {std::move(main), std::move(call), std::move(jump), std::move(rc)};
  for (size_t i = 0; i < 4; ++i) {
    in_[i] = std::make_unique<Input>();
    in_[i]->src = std::move(srcs[i]);
  }
  probs_.fill(kBitModelTotal >> 1);
}

Bcj2Source::~Bcj2Source() = default;

Result<uint8_t> Bcj2Source::rc_byte() { return in_[3]->byte(); }

Result<void> Bcj2Source::decode_branch(uint8_t opcode) {
  if (!rc_started_) {
    // The range coder's first five bytes prime the code value.
    for (int i = 0; i < 5; ++i) {
      auto b = rc_byte();
      if (!b) return fail(b.error());
      code_ = (code_ << 8) | *b;
    }
    rc_started_ = true;
  }
  uint16_t& p = probs_[opcode == 0xE8 ? prev_ : opcode == 0xE9 ? 256 : 257];
  const uint32_t bound = (range_ >> kNumBitModelTotalBits) * p;
  bool converted;
  if (code_ < bound) {
    range_ = bound;
    p = static_cast<uint16_t>(p + ((kBitModelTotal - p) >> kNumMoveBits));
    converted = false;
  } else {
    range_ -= bound;
    code_ -= bound;
    p = static_cast<uint16_t>(p - (p >> kNumMoveBits));
    converted = true;
  }
  if (range_ < kTopValue) {
    auto b = rc_byte();
    if (!b) return fail(b.error());
    range_ <<= 8;
    code_ = (code_ << 8) | *b;
  }
  if (!converted) {
    prev_ = opcode;
    return {};
  }
  Input& targets = *in_[opcode == 0xE8 ? 1 : 2];
  uint32_t absolute = 0;
  for (int i = 0; i < 4; ++i) {
    auto b = targets.byte();
    if (!b) return fail(b.error());
    absolute = (absolute << 8) | *b;
  }
  const uint32_t relative = absolute - (pos_ + 4);
  for (int i = 0; i < 4; ++i) pending_[i] = static_cast<uint8_t>(relative >> (8 * i));
  pending_at_ = 0;
  prev_ = static_cast<uint8_t>(relative >> 24);
  state_ = State::Emit;
  return {};
}

Result<size_t> Bcj2Source::read(std::span<std::byte> buf) {
  if (state_ == State::Bad) return fail(*error_);
  auto* out = reinterpret_cast<uint8_t*>(buf.data());
  size_t done = 0;
  // What this read produced still goes out; the error comes with the next read.
  auto bad = [&](Error e) -> Result<size_t> {
    state_ = State::Bad;
    error_ = std::move(e);
    if (done > 0) return done;
    return fail(*error_);
  };
  while (done < buf.size() && left_ > 0) {
    if (state_ == State::Emit) {
      while (pending_at_ < 4 && done < buf.size() && left_ > 0) {
        out[done++] = pending_[pending_at_++];
        ++pos_;
        --left_;
      }
      if (pending_at_ == 4) state_ = State::Copy;
      continue;
    }
    Input& main = *in_[0];
    auto more = main.fill();
    if (!more) return bad(more.error());
    if (!*more) return bad(Error(std::string(kBcj2EndText)));
    const size_t limit = std::min<uint64_t>({main.len - main.pos, buf.size() - done, left_});
    const uint8_t* from = main.buf.get() + main.pos;
    size_t n = 0;
    bool branch = false;
    uint8_t prev = prev_;
    while (n < limit) {
      const uint8_t b = from[n++];
      if (is_branch(prev, b)) {
        branch = true;
        break;
      }
      prev = b;
    }
    std::memcpy(out + done, from, n);
    done += n;
    main.pos += n;
    pos_ += static_cast<uint32_t>(n);
    left_ -= n;
    prev_ = prev;
    // A branch opcode that is the last byte of the output carries no bit.
    if (branch && left_ > 0) {
      if (auto r = decode_branch(from[n - 1]); !r) return bad(r.error());
    } else if (branch) {
      prev_ = from[n - 1];
    }
  }
  return done;
}

}  // namespace kelvad
