// GZIP decoding (RFC 1952) of every member of a file: our header parser, ISA-L's inflate with
// its CRC-32 and trailer check.
#include "engine/codec/gzip.h"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "engine/codec/inflate.h"

namespace kelvad {

namespace {

constexpr size_t kInputSize = 256 * 1024;
// A name or comment is a NUL-terminated text; without a bound, a file lacking the NUL would be
// read to its end as header.
constexpr size_t kMaxTextField = 64 * 1024;

// Member header (RFC 1952, 2.3): magic, method, flags.
constexpr uint8_t kId1 = 0x1F, kId2 = 0x8B, kDeflate = 8;
constexpr uint8_t kFlagHcrc = 0x02;
constexpr uint8_t kFlagExtra = 0x04;
constexpr uint8_t kFlagName = 0x08;
constexpr uint8_t kFlagComment = 0x10;
constexpr uint8_t kFlagReserved = 0xE0;

Error bad_header() { return Error(std::string(kGzipBadHeaderText)); }

}  // namespace

struct GzipSource::State {
  std::unique_ptr<ByteSource> up;
  inflate_state st;
  std::unique_ptr<uint8_t[]> in = std::make_unique_for_overwrite<uint8_t[]>(kInputSize);
  bool upstream_ended = false;
  bool in_member = false;  // between a header and its trailer
  bool done = false;
  std::optional<Error> error;

  Result<size_t> failed(Error e) {
    error = std::move(e);
    return fail(*error);
  }

  // Makes at least `want` input bytes available unless upstream ends first; the bytes not yet
  // consumed move to the front of the buffer.
  Result<void> ensure(size_t want) {
    while (st.avail_in < want && !upstream_ended) {
      if (st.avail_in > 0 && st.next_in != in.get()) std::memmove(in.get(), st.next_in, st.avail_in);
      st.next_in = in.get();
      auto n = up->read({reinterpret_cast<std::byte*>(in.get()) + st.avail_in, kInputSize - st.avail_in});
      if (!n) return fail(n.error());
      if (*n == 0) upstream_ended = true;
      st.avail_in += static_cast<uint32_t>(*n);
    }
    return {};
  }

  // One header byte; a header that ends early is a bad header.
  Result<uint8_t> byte() {
    if (auto r = ensure(1); !r) return fail(r.error());
    if (st.avail_in == 0) return fail(bad_header());
    --st.avail_in;
    return *st.next_in++;
  }

  // Consumes one member header and sets the inflater up for the member's body and trailer.
  Result<void> header() {
    uint8_t fixed[10];
    for (uint8_t& b : fixed) {
      auto c = byte();
      if (!c) return fail(c.error());
      b = *c;
    }
    if (fixed[0] != kId1 || fixed[1] != kId2 || fixed[2] != kDeflate) return fail(bad_header());
    const uint8_t flags = fixed[3];
    if (flags & kFlagReserved) return fail(bad_header());
    auto skip = [&](size_t n) -> Result<void> {
      for (size_t i = 0; i < n; ++i)
        if (auto c = byte(); !c) return fail(c.error());
      return {};
    };
    auto skip_text = [&]() -> Result<void> {
      for (size_t i = 0;; ++i) {
        if (i == kMaxTextField) return fail(std::string(kGzipFieldTooLongText));
        auto c = byte();
        if (!c) return fail(c.error());
        if (*c == 0) return {};
      }
    };
    if (flags & kFlagExtra) {
      auto lo = byte();
      if (!lo) return fail(lo.error());
      auto hi = byte();
      if (!hi) return fail(hi.error());
      if (auto r = skip(*lo | *hi << 8); !r) return r;
    }
    if (flags & kFlagName)
      if (auto r = skip_text(); !r) return r;
    if (flags & kFlagComment)
      if (auto r = skip_text(); !r) return r;
    if (flags & kFlagHcrc)
      if (auto r = skip(2); !r) return r;
    uint8_t* const next = st.next_in;
    const uint32_t avail = st.avail_in;
    isal_inflate_reset(&st);
    // Format note: ISA-L checks the trailer's CRC-32 and ISIZE and stops on its last byte,
    // which is where the next member begins.
    st.crc_flag = ISAL_GZIP_NO_HDR_VER;
    st.next_in = next;
    st.avail_in = avail;
    in_member = true;
    return {};
  }

  // After a member: another one follows, or the data has ended. Format note: zero bytes after
  // a member are padding (files written in fixed blocks, then joined, hold them) and are
  // skipped, so a member behind them is not lost. Other bytes that do not begin with the
  // member magic (trailing garbage) end the data and are not read, as gzip -d does; a magic
  // cut after its first byte is a cut header.
  Result<bool> another_member() {
    for (;;) {
      if (auto r = ensure(2); !r) return fail(r.error());
      uint8_t* data = std::find_if(st.next_in, st.next_in + st.avail_in, [](uint8_t b) { return b != 0; });
      st.avail_in -= static_cast<uint32_t>(data - st.next_in);
      st.next_in = data;
      if (st.avail_in >= 2 || upstream_ended) break;
    }
    if (st.avail_in == 0 || st.next_in[0] != kId1) return false;
    if (st.avail_in == 1) return fail(bad_header());
    return st.next_in[1] == kId2;
  }
};

GzipSource::GzipSource(std::unique_ptr<State> s) : s_(std::move(s)) {}
GzipSource::~GzipSource() = default;

Result<std::unique_ptr<GzipSource>> GzipSource::create(std::unique_ptr<ByteSource> upstream) {
  auto s = std::make_unique<State>();
  s->up = std::move(upstream);
  isal_inflate_init(&s->st);
  s->st.next_in = s->in.get();
  s->st.avail_in = 0;
  if (auto r = s->header(); !r) s->error = r.error();
  return std::unique_ptr<GzipSource>(new GzipSource(std::move(s)));
}

Result<size_t> GzipSource::read(std::span<std::byte> buf) {
  State& s = *s_;
  if (s.error) return fail(*s.error);
  if (s.done || buf.empty()) return 0;
  if (buf.size() > UINT32_MAX) buf = buf.first(UINT32_MAX);
  for (;;) {
    if (!s.in_member) {
      auto more = s.another_member();
      if (!more) return s.failed(more.error());
      if (!*more) {
        s.done = true;
        return 0;
      }
      if (auto r = s.header(); !r) return s.failed(r.error());
    }
    if (auto r = s.ensure(1); !r) return s.failed(r.error());
    s.st.next_out = reinterpret_cast<uint8_t*>(buf.data());
    s.st.avail_out = static_cast<uint32_t>(buf.size());
    const int rc = isal_inflate(&s.st);
    const size_t produced = buf.size() - s.st.avail_out;
    if (rc == ISAL_INCORRECT_CHECKSUM) return s.failed(Error(std::string(kGzipChecksumText)));
    if (rc < 0 || rc == ISAL_NEED_DICT) return s.failed(Error(std::string(kCorruptDeflateText)));
    if (s.st.block_state == ISAL_BLOCK_FINISH) s.in_member = false;
    if (produced > 0) return produced;
    // Nothing came out and the input is gone for good: the member's end never arrived.
    if (s.in_member && s.upstream_ended && s.st.avail_in == 0)
      return s.failed(Error(std::string(kIncompleteDeflateText)));
  }
}

}  // namespace kelvad
