// The Deflate64 decoder on hand-built streams that use what plain Deflate lacks.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "engine/codec/deflate64.h"
#include "support/engine_helpers.h"

namespace kelvad {
namespace {

using test::StringSource;

// Deflate bit order: fields LSB first, Huffman codes MSB first.
class BitWriter {
 public:
  // Writes the n low bits of v, lowest first, which is how Deflate packs header fields, lengths
  // and extra bits.
  void bits(uint32_t v, int n) {
    for (int i = 0; i < n; ++i) put((v >> i) & 1u);
  }
  // Writes an n-bit Huffman code, highest bit first; code(0xC5, 8) puts 1,1,0,0,0,1,0,1.
  void code(uint32_t c, int n) {
    for (int i = n - 1; i >= 0; --i) put((c >> i) & 1u);
  }
  // Pads with zero bits up to a byte boundary, as stored blocks and the end of the stream require.
  void align() {
    while (nbits_ % 8) put(0);
  }
  void bytes(const std::string& s) {
    align();
    out_ += s;
  }
  std::string done() {
    align();
    return out_;
  }

 private:
  // A fresh zero byte opens whenever nbits_ sits on a byte boundary, and bit b is ORed in at
  // nbits_ % 8; nbits_ goes back to 0 after each full byte, so it stays within 0..7.
  void put(uint32_t b) {
    if (nbits_ % 8 == 0) out_.push_back(0);
    out_.back() = static_cast<char>(out_.back() | (b << (nbits_ % 8)));
    ++nbits_;
    if (nbits_ % 8 == 0) nbits_ = 0;
  }
  std::string out_;
  int nbits_ = 0;
};

// The fixed seed 7 makes every run produce the same bytes.
std::string random_bytes(size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A stored block of `lit`, then a fixed-code block with one match of `len` bytes at `dist`.
// Length code 285 carries 16 extra bits in Deflate64; distance codes 30 and 31 reach 64 KiB.
std::string stream_with_match(const std::string& lit, uint32_t len, uint32_t dist) {
  BitWriter w;
  w.bits(0, 1);  // not final
  w.bits(0, 2);  // stored
  w.align();
  w.bits(static_cast<uint32_t>(lit.size()), 16);
  // NLEN must be the ones' complement of LEN; the "stored length not complemented" case breaks
  // this rule.
  w.bits(static_cast<uint32_t>(~lit.size()) & 0xFFFF, 16);
  w.bytes(lit);
  w.bits(1, 1);               // final
  w.bits(1, 2);               // fixed codes
  // In the fixed code, symbols 280 to 287 are the 8-bit codes 0xC0 to 0xC7, so symbol 285 is 0xC5.
  w.code(0xC0 + (285 - 280), 8);  // length symbol 285
  // Deflate64 gives symbol 285 a base of 3 and 16 extra bits, so len runs from 3 to 65538, and
  // 65538 writes 0xFFFF.
  w.bits(len - 3, 16);
  // Code 30 covers distances 32769 to 49152 and code 31 covers 49153 to 65536, each with 14 extra
  // bits; dist 60000 is code 31 with extra 10847.
  const bool far = dist >= 49153;
  w.code(far ? 31 : 30, 5);
  w.bits(dist - (far ? 49153 : 32769), 14);
  w.code(0, 7);  // end of block
  return w.done();
}

// Reads until a read returns 0; the first error is returned, and the bytes gathered so far are
// dropped.
Result<std::string> decode(const std::string& stream, size_t chunk) {
  Deflate64Source d(std::make_unique<StringSource>(stream));
  std::string out;
  std::vector<std::byte> buf(chunk);
  for (;;) {
    auto n = d.read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

TEST(Deflate64, LongMatchesAtFarDistancesForAnyChunkSize) {
  const std::string lit = random_bytes(60000);
  struct Case {
    std::string_view name;
    uint32_t len, dist;
  };
  // In the overlapping copy, dist 32769 is shorter than len 65538, so the match reads bytes it has
  // just written.
  const Case cases[] = {
      {"code 31, longest length", 65538, 60000},
      {"code 30", 1000, 40000},
      {"overlapping copy", 65538, 32769},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    std::string want = lit;
    // The expected data is built one byte at a time, so an overlapping match repeats the bytes it
    // just appended.
    for (uint32_t i = 0; i < c.len; ++i) want.push_back(want[want.size() - c.dist]);
    // Chunks of 1 and 333 bytes cut the match at many points; 1 << 18 is larger than the 125538
    // bytes of output.
    for (size_t chunk : {size_t{1}, size_t{333}, size_t{1 << 18}}) {
      auto got = decode(stream_with_match(lit, c.len, c.dist), chunk);
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_TRUE(*got == want) << "chunk " << chunk;
    }
  }
}

TEST(Deflate64, DamageIsAnErrorThatSticks) {
  // The 100 stored bytes come before a match at distance 40000, which points far before the start
  // of the output.
  const std::string good = stream_with_match(random_bytes(100), 50, 40000);
  struct Case {
    std::string_view name;
    std::string stream;
    std::string_view text;
  };
  // "\x00\x05\x00\x05\x00" is a non-final stored block with LEN 5 and NLEN 5. "\x07" sets the
  // final bit and block type 3. The cut stream keeps the 1 header byte, the 4 length bytes and
  // only 45 of the 100 stored bytes.
  const Case cases[] = {
      {"distance before the start", good, kInvalidDeflate64Text},
      {"stored length not complemented", std::string("\x00\x05\x00\x05\x00", 5), kInvalidDeflate64Text},
      {"reserved block type", std::string("\x07", 1), kInvalidDeflate64Text},
      {"cut inside a stored block", stream_with_match(random_bytes(100), 3, 40000).substr(0, 50), kTruncatedStreamText},
      {"empty input", "", kTruncatedStreamText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    Deflate64Source d(std::make_unique<StringSource>(c.stream));
    std::vector<std::byte> buf(1 << 18);
    // Starts as a success of 0 so the loop runs, then reads until an error or the end of the data.
    Result<size_t> n = 0;
    do n = d.read(buf);
    while (n && *n > 0);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().text(), c.text);
    // A read after the failure must fail again.
    auto again = d.read(buf);
    ASSERT_FALSE(again) << "errors stick";
  }
}

}  // namespace
}  // namespace kelvad
