// BCJ2 over hand-made streams: which opcodes take a bit, where converted targets come from, and
// reads that stop inside a converted target. Real 7zz BCJ2 archives are in the 7z engine tests.
#include "engine/codec/bcj2.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/engine_helpers.h"

namespace kelvad {
namespace {

using test::StringSource;

std::unique_ptr<ByteSource> src(std::string s) { return std::make_unique<StringSource>(std::move(s)); }

// Everything the decoder gives, `step` bytes per read; the error text when it fails.
std::string decode(std::string main, std::string call, std::string jump, std::string rc, uint64_t size, size_t step) {
  Bcj2Source d(src(std::move(main)), src(std::move(call)), src(std::move(jump)), src(std::move(rc)), size);
  std::string out;
  std::string buf(step, '\0');
  for (;;) {
    auto n = d.read(std::as_writable_bytes(std::span(buf.data(), buf.size())));
    if (!n) return "error: " + n.error().text();
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

TEST(Bcj2, DecodesBitsAndTargetsAcrossAnyReadSize) {
  const std::string ones(5, '\xFF');   // a code above every bound: each bit is 1 (converted)
  const std::string zeros(5, '\0');    // each bit is 0 (left as it was)
  struct Case {
    std::string_view name;
    std::string main, call, jump, rc;
    uint64_t size;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no branch needs no range coder", "plain bytes", "", "", "", 11, "plain bytes"},
      {"an opcode as the last byte carries no bit", "AB\xE8", "", "", "", 3, "AB\xE8"},
      {"bit 0 keeps the bytes after E8", "AB\xE8XYZW", "", "", zeros, 7, "AB\xE8XYZW"},
      // Absolute 0x1000 seen from the end of the 4 target bytes at offset 7: 0x1000 - 7.
      {"CALL target from the call stream", "AB\xE8Z", std::string("\x00\x00\x10\x00", 4), "", ones, 8,
       std::string("AB\xE8\xF9\x0F\x00\x00Z", 8)},
      {"JMP target from the jump stream", "\xE9", "", std::string("\x00\x00\x00\x05", 4), ones, 5,
       std::string("\xE9\x00\x00\x00\x00", 5)},
      {"Jcc 0F 8x is a branch", "\x0F\x85", "", std::string("\x00\x00\x00\x06", 4), ones, 6,
       std::string("\x0F\x85\x00\x00\x00\x00", 6)},
      {"a target cut by the output size", "\xE8", std::string("\x01\x02\x03\x04", 4), "", ones, 3,
       std::string("\xE8\xFF\x02", 3)},
      {"main stream ends early", "AB", "", "", "", 6000000000ull, "error: Unexpected end of input (BCJ2)"},
      {"range coder ends early", "\xE8X", "", "", "\xFF\xFF", 2, "error: Unexpected end of input (BCJ2)"},
      {"call stream ends early", "\xE8X", "\x01", "", ones, 6, "error: Unexpected end of input (BCJ2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    for (size_t step : {1, 2, 3, 64}) {
      SCOPED_TRACE("reads of " + std::to_string(step));
      EXPECT_EQ(decode(c.main, c.call, c.jump, c.rc, c.size, step), c.want);
    }
  }
}

TEST(Bcj2, ErrorsStick) {
  Bcj2Source d(src("A"), src(""), src(""), src(""), 5);
  std::byte buf[8];
  auto first = d.read(buf);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 1u);
  for (int i = 0; i < 2; ++i) {
    auto again = d.read(buf);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), kBcj2EndText);
  }
}

}  // namespace
}  // namespace kelvad
