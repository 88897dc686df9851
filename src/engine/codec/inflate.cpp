// Raw Deflate decoding over ISA-L's inflate (about 2.5 times zlib's speed, memory flat).
#include "engine/codec/inflate.h"

#include <isa-l/igzip_lib.h>

#include <cstdint>

namespace kelvad {

namespace {
// Each upstream read asks for this much; a refill happens only once ISA-L has taken every byte, so
// the buffer is always refilled from its start.
constexpr size_t kInputSize = 64 * 1024;
}

struct InflateSource::State {
  std::unique_ptr<ByteSource> up;
  inflate_state st;
  std::unique_ptr<std::byte[]> in = std::make_unique_for_overwrite<std::byte[]>(kInputSize);
  bool upstream_ended = false;
  bool done = false;
  // Sticky: once set, every later read returns this error again.
  std::optional<Error> error;
};

InflateSource::InflateSource(std::unique_ptr<State> s) : s_(std::move(s)) {}

InflateSource::~InflateSource() = default;

Result<std::unique_ptr<InflateSource>> InflateSource::create(std::unique_ptr<ByteSource> upstream) {
  auto s = std::make_unique<State>();
  s->up = std::move(upstream);
  isal_inflate_init(&s->st);
  s->st.crc_flag = ISAL_DEFLATE;  // raw Deflate: no wrapper, no checksum of its own
  s->st.avail_in = 0;
  return std::unique_ptr<InflateSource>(new InflateSource(std::move(s)));
}

Result<size_t> InflateSource::read(std::span<std::byte> buf) {
  State& s = *s_;
  if (s.error) return fail(*s.error);
  if (s.done || buf.empty()) return 0;
  // ISA-L counts output in uint32_t, so a larger buffer gives a short read instead of an
  // overflowing count.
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
    // For example, a 100-byte buffer with avail_out at 40 afterwards gives 60.
    size_t produced = buf.size() - s.st.avail_out;
    if (rc < 0 || rc == ISAL_NEED_DICT) {
      s.error = Error(std::string(kCorruptDeflateText));
      return fail(*s.error);
    }
    // Marks the source done so later reads return 0; input left after the final block is never
    // decoded.
    if (s.st.block_state == ISAL_BLOCK_FINISH) {
      s.done = true;
      return produced;
    }
    if (produced > 0 && s.st.avail_out == 0) return produced;
    // With nothing produced the loop goes on, since a call may only consume input such as a block
    // header.
    if (produced > 0) return produced;
    // Nothing came out and the input is gone for good: the final block never arrived.
    if (s.upstream_ended && s.st.avail_in == 0) {
      s.error = Error(std::string(kIncompleteDeflateText));
      return fail(*s.error);
    }
  }
}

}  // namespace kelvad
