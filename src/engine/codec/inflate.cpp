// Raw Deflate decoding over ISA-L's inflate (about 2.5 times zlib's speed, memory flat), or over
// zlib's where the exact end of the stream matters.
#include "engine/codec/inflate.h"

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <climits>

namespace kelvad {

namespace {
constexpr size_t kInputSize = 64 * 1024;
}

struct InflateSource::State {
  std::unique_ptr<ByteSource> up;
  bool zlib = false;
  inflate_state st;
  z_stream zs{};
  std::unique_ptr<std::byte[]> in = std::make_unique_for_overwrite<std::byte[]>(kInputSize);
  bool upstream_ended = false;
  bool done = false;
  std::optional<Error> error;
};

InflateSource::InflateSource(std::unique_ptr<State> s) : s_(std::move(s)) {}

InflateSource::~InflateSource() {
  if (s_->zlib) inflateEnd(&s_->zs);
}

Result<std::unique_ptr<InflateSource>> InflateSource::create(std::unique_ptr<ByteSource> upstream, End end) {
  auto s = std::make_unique<State>();
  s->up = std::move(upstream);
  if (end == End::Exact) {
    // Negative window bits: raw Deflate, no zlib header.
    if (inflateInit2(&s->zs, -MAX_WBITS) != Z_OK) return fail(std::string(kCorruptDeflateText));
    s->zlib = true;
    return std::unique_ptr<InflateSource>(new InflateSource(std::move(s)));
  }
  isal_inflate_init(&s->st);
  s->st.crc_flag = ISAL_DEFLATE;  // raw Deflate: no wrapper, no checksum of its own
  s->st.avail_in = 0;
  return std::unique_ptr<InflateSource>(new InflateSource(std::move(s)));
}

std::span<const std::byte> InflateSource::unread() const {
  if (!s_->zlib) return {};
  return {reinterpret_cast<const std::byte*>(s_->zs.next_in), s_->zs.avail_in};
}

ByteSource& InflateSource::upstream() { return *s_->up; }

Result<size_t> InflateSource::read(std::span<std::byte> buf) { return s_->zlib ? read_zlib(buf) : read_isal(buf); }

Result<size_t> InflateSource::read_isal(std::span<std::byte> buf) {
  State& s = *s_;
  if (s.error) return fail(*s.error);
  if (s.done || buf.empty()) return 0;
  if (buf.size() > UINT32_MAX) buf = buf.first(UINT32_MAX);
  s.st.next_out = reinterpret_cast<uint8_t*>(buf.data());
  s.st.avail_out = static_cast<uint32_t>(buf.size());
  for (;;) {
    if (s.st.avail_in == 0 && !s.upstream_ended) {
      auto n = s.up->read({s.in.get(), kInputSize});
      if (!n) {
        s.error = n.error();
        return fail(*s.error);
      }
      if (*n == 0) s.upstream_ended = true;
      s.st.next_in = reinterpret_cast<uint8_t*>(s.in.get());
      s.st.avail_in = static_cast<uint32_t>(*n);
    }
    int rc = isal_inflate(&s.st);
    size_t produced = buf.size() - s.st.avail_out;
    if (rc < 0 || rc == ISAL_NEED_DICT) {
      s.error = Error(std::string(kCorruptDeflateText));
      return fail(*s.error);
    }
    if (s.st.block_state == ISAL_BLOCK_FINISH) {
      s.done = true;
      return produced;
    }
    if (produced > 0 && s.st.avail_out == 0) return produced;
    if (produced > 0) return produced;
    // Nothing came out and the input is gone for good: the final block never arrived.
    if (s.upstream_ended && s.st.avail_in == 0) {
      s.error = Error(std::string(kIncompleteDeflateText));
      return fail(*s.error);
    }
  }
}

Result<size_t> InflateSource::read_zlib(std::span<std::byte> buf) {
  State& s = *s_;
  if (s.error) return fail(*s.error);
  if (s.done || buf.empty()) return 0;
  if (buf.size() > UINT_MAX) buf = buf.first(UINT_MAX);
  s.zs.next_out = reinterpret_cast<Bytef*>(buf.data());
  s.zs.avail_out = static_cast<uInt>(buf.size());
  for (;;) {
    if (s.zs.avail_in == 0 && !s.upstream_ended) {
      auto n = s.up->read({s.in.get(), kInputSize});
      if (!n) {
        s.error = n.error();
        return fail(*s.error);
      }
      if (*n == 0) s.upstream_ended = true;
      s.zs.next_in = reinterpret_cast<Bytef*>(s.in.get());
      s.zs.avail_in = static_cast<uInt>(*n);
    }
    int rc = inflate(&s.zs, Z_NO_FLUSH);
    size_t produced = buf.size() - s.zs.avail_out;
    switch (rc) {
      case Z_STREAM_END:
        s.done = true;
        return produced;
      case Z_OK:
        if (produced > 0) return produced;
        break;
      case Z_BUF_ERROR:
        // No progress possible: either out of input for good, or we must fetch more.
        if (produced > 0) return produced;
        if (s.upstream_ended) {
          s.error = Error(std::string(kIncompleteDeflateText));
          return fail(*s.error);
        }
        break;
      default:  // Z_DATA_ERROR, Z_MEM_ERROR, Z_NEED_DICT, Z_STREAM_ERROR
        s.error = Error(std::string(kCorruptDeflateText));
        return fail(*s.error);
    }
    if (s.zs.avail_in == 0 && s.upstream_ended) {
      s.error = Error(std::string(kIncompleteDeflateText));
      return fail(*s.error);
    }
  }
}

}  // namespace kelvad
