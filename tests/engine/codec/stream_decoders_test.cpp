// The gzip, bzip2 and xz decoders on fixtures of the real tools and hand-patched ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "engine/codec/bzip2.h"
#include "engine/codec/gzip.h"
#include "engine/codec/xz.h"
#include "engine/io/file.h"
#include "support/test_support.h"

namespace kelvad {
namespace {

using test::run;
using test::sh_quote;
using test::TempDir;

enum class Codec { Gzip, Bzip2, Xz, XzAuto };

// Upstream reads of at most `step` bytes, so that a member or stream boundary falls inside the
// decoder's input at every offset.
class Stepped : public ByteSource {
 public:
  Stepped(std::unique_ptr<ByteSource> up, size_t step) : up_(std::move(up)), step_(step) {}
  Result<size_t> read(std::span<std::byte> buf) override { return up_->read(buf.first(std::min(buf.size(), step_))); }

 private:
  std::unique_ptr<ByteSource> up_;
  size_t step_;
};

// All the data, or the error text prefixed with "error: ".
std::string decode(const std::string& path, Codec codec, size_t step = SIZE_MAX) {
  auto f = File::open_read(path);
  if (!f) return "error: " + f.error().text();
  auto up = std::make_unique<Stepped>(std::make_unique<File>(std::move(*f)), step);
  Result<std::unique_ptr<ByteSource>> src = fail("unset");
  switch (codec) {
    case Codec::Gzip: src = GzipSource::create(std::move(up)); break;
    case Codec::Bzip2: src = Bzip2Source::create(std::move(up), Bzip2Source::Streams::Every); break;
    case Codec::Xz: src = XzSource::create(std::move(up), XzSource::Mode::Streams); break;
    case Codec::XzAuto: src = XzSource::create(std::move(up), XzSource::Mode::Auto); break;
  }
  if (!src) return "error: " + src.error().text();
  std::string out;
  std::byte buf[1000];  // small, so that every refill path runs
  for (;;) {
    auto n = (*src)->read(buf);
    if (!n) return "error: " + n.error().text();
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

TEST(StreamDecoders, DecodeOrFailWithTheirTexts) {
  struct Case {
    std::string_view name;
    std::string make;  // writes f in the temporary folder
    Codec codec;
    std::string want;  // data, or "error: " and the text
  };
  const std::string numbers = test::run_output("seq 1 20000");
  const std::string more = numbers + "more\n";
  // Patches the byte at offset $1 from the end of f with the octal escape $2.
  const std::string patch = "p() { n=$(stat -c %s f) && printf \"\\$2\" | dd of=f bs=1 seek=$((n-$1)) conv=notrunc status=none; }";
  // gzip member header with every optional field (RFC 1952 2.3): FEXTRA, FNAME, FCOMMENT, FHCRC.
  const std::string all_fields =
      "printf '\\037\\213\\010\\036\\0\\0\\0\\0\\0\\003\\004\\0abcdname\\0comment\\0\\0\\0' > f"
      " && seq 1 20000 | gzip -c | tail -c +11 >> f";
  const Case cases[] = {
      {"gzip", "seq 1 20000 | gzip > f", Codec::Gzip, numbers},
      {"gzip with name", "seq 1 20000 > numbers && gzip -N -c numbers > f", Codec::Gzip, numbers},
      {"gzip every header field", all_fields, Codec::Gzip, numbers},
      // Every member, as gzip -d reads them, with the zero bytes between them skipped; other
      // bytes that do not begin a member end the data (gzip -d: "trailing garbage ignored"), a
      // cut or damaged later member is an error.
      {"gzip two members", "seq 1 20000 | gzip > f && echo more | gzip >> f", Codec::Gzip, more},
      {"gzip 10,000 members",
       "python3 -c \"import gzip,sys; sys.stdout.buffer.write(b''.join(gzip.compress(b'%d\\n' % i) for i in range(1, 10001)))\" > f",
       Codec::Gzip, test::run_output("seq 1 10000")},
      {"gzip trailing zeros", "seq 1 20000 | gzip > f && head -c 1000 /dev/zero >> f", Codec::Gzip, numbers},
      {"gzip trailing garbage", "seq 1 20000 | gzip > f && echo garbage >> f", Codec::Gzip, numbers},
      {"gzip zeros between members", "seq 1 20000 | gzip > f && head -c 8 /dev/zero >> f && echo more | gzip >> f",
       Codec::Gzip, more},
      {"gzip zeros past the input buffer between members",
       "seq 1 20000 | gzip > f && head -c 300000 /dev/zero >> f && echo more | gzip >> f", Codec::Gzip, more},
      {"gzip zeros then garbage", "seq 1 20000 | gzip > f && head -c 8 /dev/zero >> f && echo garbage >> f", Codec::Gzip,
       numbers},
      {"gzip zeros then a cut magic", "seq 1 20000 | gzip > f && head -c 8 /dev/zero >> f && printf '\\037' >> f",
       Codec::Gzip, "error: invalid gzip header"},
      {"gzip magic cut after a member", "seq 1 20000 | gzip > f && printf '\\037' >> f", Codec::Gzip, "error: invalid gzip header"},
      {"gzip second header cut", "seq 1 20000 | gzip > f && printf '\\037\\213\\010\\0' >> f", Codec::Gzip,
       "error: invalid gzip header"},
      {"gzip second member cut", "seq 1 20000 | gzip > f && seq 1 20000 | gzip | head -c 100 >> f", Codec::Gzip,
       "error: incomplete deflate stream"},
      {"gzip second member's crc", "seq 1 20000 | gzip > f && echo more | gzip >> f && " + patch + " && p 8 001", Codec::Gzip,
       "error: corrupt gzip stream does not have a matching checksum"},
      {"gzip empty file", ": > f", Codec::Gzip, "error: invalid gzip header"},
      {"gzip header cut", "printf '\\037\\213\\010' > f", Codec::Gzip, "error: invalid gzip header"},
      {"gzip not deflate", "printf '\\037\\213\\007\\0\\0\\0\\0\\0\\0\\003' > f", Codec::Gzip, "error: invalid gzip header"},
      {"gzip name without end", "printf '\\037\\213\\010\\010\\0\\0\\0\\0\\0\\003' > f && head -c 70000 /dev/zero | tr '\\0' a >> f",
       Codec::Gzip, "error: gzip header field too long"},
      {"gzip length differs",
       "seq 1 20000 | gzip > f && n=$(stat -c %s f) && printf '\\001' | dd of=f bs=1 seek=$((n-4)) conv=notrunc status=none",
       Codec::Gzip, "error: corrupt gzip stream does not have a matching checksum"},
      {"gzip trailer cut", "seq 1 20000 | gzip | head -c -3 > f", Codec::Gzip, "error: incomplete deflate stream"},
      {"bzip2 two streams", "seq 1 20000 | bzip2 > f && echo more | bzip2 >> f", Codec::Bzip2, more},
      {"bzip2 trailing garbage", "seq 1 20000 | bzip2 > f && echo garbage >> f", Codec::Bzip2, numbers},
      {"bzip2 second stream cut", "seq 1 20000 | bzip2 > f && echo more | bzip2 | head -c 20 >> f", Codec::Bzip2,
       "error: decompression not finished but EOF reached"},
      {"bzip2 second stream's crc", "seq 1 20000 | bzip2 > f && echo more | bzip2 >> f && " + patch + " && p 3 125",
       Codec::Bzip2, "error: bzip2: invalid data"},
      {"bzip2 checksum", "seq 1 20000 | bzip2 > f && n=$(stat -c %s f) && printf '\\125' | dd of=f bs=1 seek=$((n-3)) conv=notrunc status=none",
       Codec::Bzip2, "error: bzip2: invalid data"},
      // Every stream and the padding between and after (NUL bytes in fours), as xz -d reads
      // them; anything else after a stream is an error there too.
      {"xz two streams", "seq 1 20000 | xz > f && echo more | xz >> f", Codec::Xz, more},
      {"xz padding after the stream", "seq 1 20000 | xz > f && head -c 8 /dev/zero >> f", Codec::Xz, numbers},
      {"xz padding between streams", "seq 1 20000 | xz > f && head -c 4 /dev/zero >> f && echo more | xz >> f", Codec::Xz,
       more},
      {"xz padding not in fours", "seq 1 20000 | xz > f && head -c 3 /dev/zero >> f", Codec::Xz, "error: lzma data error"},
      {"xz trailing garbage", "seq 1 20000 | xz > f && echo some trailing garbage >> f", Codec::Xz, "error: lzma data error"},
      {"xz second stream's check", "seq 1 20000 | xz > f && echo more | xz >> f && " + patch + " && p 30 001", Codec::Xz,
       "error: lzma data error"},
      {"xz automatic decoder", "seq 1 10000 | xz > f && seq 10001 20000 | xz >> f", Codec::XzAuto, numbers},
      {"xz not xz", "echo plain text, not xz at all > f", Codec::Xz, "error: stream/file format not recognized"},
      {"xz cut", "seq 1 20000 | xz | head -c 2000 > f", Codec::Xz, "error: premature eof"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    TempDir t;
    ASSERT_EQ(run("cd " + sh_quote(t.path()) + " && " + c.make), 0);
    for (size_t step : {SIZE_MAX, size_t{7}}) {
      SCOPED_TRACE(step == SIZE_MAX ? "whole reads" : "upstream reads of 7 bytes");
      if (step != SIZE_MAX && c.name == "gzip 10,000 members") continue;  // slow, and no new boundary
      const std::string got = decode(t / "f", c.codec, step);
      if (got.size() < 200 || c.want.size() < 200) {
        EXPECT_EQ(got, c.want);
      } else {
        EXPECT_TRUE(got == c.want) << "decoded " << got.size() << " bytes, want " << c.want.size();
      }
    }
  }
}

TEST(StreamDecoders, XzRefusesADictionaryBeyondTheMemoryLimit) {
  // The block header's LZMA2 dictionary byte is set to 40 (4 GiB - 1) and its CRC-32 redone:
  // liblzma would need more than the limit before decoding one byte.
  TempDir t;
  ASSERT_EQ(run("cd " + sh_quote(t.path()) + " && echo hi | xz --lzma2=dict=4KiB > f && python3 -c \"\n"
                "import zlib\n"
                "b = bytearray(open('f','rb').read())\n"
                "size = (b[12] + 1) * 4; flags = b[13]; p = 14\n"
                "assert flags & 0xC0 == 0 and b[p] == 0x21 and b[p+1] == 1\n"
                "b[p+2] = 40\n"
                "b[12+size-4:12+size] = zlib.crc32(bytes(b[12:12+size-4])).to_bytes(4, 'little')\n"
                "open('f','wb').write(b)\""),
            0);
  EXPECT_EQ(decode(t / "f", Codec::Xz), "error: " + std::string(kXzMemoryLimitText));
}

}  // namespace
}  // namespace kelvad
