// Raw Deflate decoding and CRC-32: zlib's own output and checksums are the reference.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "engine/codec/crc32.h"
#include "engine/codec/inflate.h"

namespace kelvad {
namespace {

// Hands out its bytes `step` at a time, so the decoder meets every split of its input.
class SliceSource : public ByteSource {
 public:
  // step_ limits every read, so a step of 1 hands out one byte per call.
  SliceSource(std::vector<std::byte> data, size_t step) : data_(std::move(data)), step_(step) {}
  Result<size_t> read(std::span<std::byte> buf) override {
    // Takes the smallest of the buffer size, the step and what is left; once all data is out this
    // is 0, which signals the end.
    size_t n = std::min({buf.size(), step_, data_.size() - at_});
    std::copy_n(data_.begin() + static_cast<ptrdiff_t>(at_), n, buf.begin());
    at_ += n;
    return n;
  }

 private:
  std::vector<std::byte> data_;
  size_t step_;
  size_t at_ = 0;
};

std::vector<std::byte> sample(size_t size) {
  std::mt19937 rng(7);
  std::vector<std::byte> out(size);
  // Text-like data with repeats, so that matches reach far back in the window.
  for (size_t i = 0; i < size; ++i)
    out[i] = (i > 40000 && rng() % 3 == 0) ? out[i - 1 - rng() % 32000] : std::byte(' ' + rng() % 60);
  return out;
}

std::vector<std::byte> raw_deflate(const std::vector<std::byte>& in, int level) {
  z_stream zs{};
  // A negative windowBits of -MAX_WBITS makes zlib leave out its header and trailer, so the output
  // is bare Deflate.
  deflateInit2(&zs, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives a size large enough for one Z_FINISH call to finish the stream; total_out
  // then trims the buffer.
  std::vector<std::byte> out(deflateBound(&zs, in.size()));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// in_step cuts the input reads and out_step cuts the output reads; an error from create or from
// read is returned as it is.
Result<std::vector<std::byte>> inflate_all(std::vector<std::byte> packed, size_t in_step, size_t out_step) {
  auto src = InflateSource::create(std::make_unique<SliceSource>(std::move(packed), in_step));
  if (!src) return fail(src.error());
  std::vector<std::byte> out, buf(out_step);
  for (;;) {
    auto n = (*src)->read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
}

TEST(Inflate, DecodesZlibOutputAtEverySplit) {
  const auto data = sample(300000);
  struct Case { int level; size_t in_step, out_step; };
  // Level 0 gives stored blocks, and the others give compressed ones; steps of 1 byte feed input
  // or take output one byte at a time.
  for (Case c : {Case{0, 65536, 65536}, Case{1, 1, 7}, Case{6, 13, 1}, Case{9, 4096, 100000}, Case{6, 65536, 262144}}) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << " in " << c.in_step << " out " << c.out_step);
    auto got = inflate_all(raw_deflate(data, c.level), c.in_step, c.out_step);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(*got == data);
  }
}

TEST(Inflate, DamageIsCorruptOrIncomplete) {
  const auto packed = raw_deflate(sample(100000), 6);
  auto cut = packed;
  // Half of the packed data ends inside the stream, so the expected result is the incomplete
  // error, not the corrupt one.
  cut.resize(cut.size() / 2);
  auto truncated = inflate_all(cut, 1000, 4096);
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().text(), kIncompleteDeflateText);

  // An empty input ends before any block header, so it also counts as incomplete.
  auto empty = inflate_all({}, 1, 4096);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), kIncompleteDeflateText);

  // Block type 3 does not exist.
  auto bad = inflate_all({std::byte{0x07}, std::byte{0}, std::byte{0}}, 3, 4096);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), kCorruptDeflateText);
}

TEST(Crc32, MatchesZlibInAnyChunking) {
  const auto data = sample(1 << 20);
  const uint32_t want = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  EXPECT_EQ(crc32_update(0, data), want);
  uint32_t crc = 0;
  // Each piece starts from the previous result. 1048576 bytes make 1349 pieces of 777 bytes and a
  // last one of 403.
  for (size_t at = 0; at < data.size(); at += 777) crc = crc32_update(crc, std::span(data).subspan(at, std::min<size_t>(777, data.size() - at)));
  EXPECT_EQ(crc, want);
  // An empty span leaves the start value 0 as it is.
  EXPECT_EQ(crc32_update(0, {}), 0u);
}

}  // namespace
}  // namespace kelvad
