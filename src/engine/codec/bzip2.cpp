// BZIP2 decoding over libbz2.
#include "engine/codec/bzip2.h"

#include <bzlib.h>

#include <climits>
#include <string>

#include "engine/codec/deflate64.h"

namespace kelvad {

namespace {
constexpr size_t kInputSize = 64 * 1024;

// One switch for libbz2's codes; a code we do not expect keeps its number.
Error bz_error(int rc) {
  switch (rc) {
    case BZ_DATA_ERROR:
      return Error(std::string(kBzip2InvalidDataText));
    case BZ_DATA_ERROR_MAGIC:
      return Error(std::string(kBzip2HeaderMissingText));
    case BZ_MEM_ERROR:
      return Error(std::string(kBzip2OutOfMemoryText));
    default:
      return Error("bzip2: error " + std::to_string(rc));
  }
}
}  // namespace

struct Bzip2Source::State {
  std::unique_ptr<ByteSource> up;
  Streams streams = Streams::First;
  bz_stream bz{};
  bool later_stream = false;  // past the first stream's end
  std::unique_ptr<char[]> in = std::make_unique_for_overwrite<char[]>(kInputSize);
  bool upstream_ended = false;
  bool done = false;
  std::optional<Error> error;

  // More input once the decoder has taken all it had.
  Result<void> refill() {
    // Reads only after the decoder has taken every buffered byte. Once the upstream has ended it
    // never reads again, so BZ2_bzDecompress then runs with no input, and read() turns that into
    // the truncated-stream error.
    if (bz.avail_in > 0 || upstream_ended) return {};
    auto n = up->read({reinterpret_cast<std::byte*>(in.get()), kInputSize});
    if (!n) return fail(n.error());
    // A zero-byte read still resets next_in and avail_in; it is remembered here so that the
    // upstream is not asked again.
    if (*n == 0) upstream_ended = true;
    bz.next_in = in.get();
    bz.avail_in = static_cast<unsigned>(*n);
    return {};
  }
};

Bzip2Source::Bzip2Source(std::unique_ptr<State> s) : s_(std::move(s)) {}
Bzip2Source::~Bzip2Source() { BZ2_bzDecompressEnd(&s_->bz); }

Result<std::unique_ptr<Bzip2Source>> Bzip2Source::create(std::unique_ptr<ByteSource> upstream, Streams streams) {
  auto s = std::make_unique<State>();
  s->up = std::move(upstream);
  s->streams = streams;
  if (int rc = BZ2_bzDecompressInit(&s->bz, 0, 0); rc != BZ_OK) return fail(bz_error(rc));
  return std::unique_ptr<Bzip2Source>(new Bzip2Source(std::move(s)));
}

Result<size_t> Bzip2Source::read(std::span<std::byte> buf) {
  State& s = *s_;
  if (s.error) return fail(*s.error);
  if (s.done || buf.empty()) return 0;
  // avail_out is an unsigned int. A larger request is shortened so that the cast below cannot
  // wrap, and the caller just gets a shorter read.
  if (buf.size() > UINT_MAX) buf = buf.first(UINT_MAX);
  s.bz.next_out = reinterpret_cast<char*>(buf.data());
  s.bz.avail_out = static_cast<unsigned>(buf.size());
  for (;;) {
    if (auto r = s.refill(); !r) {
      s.error = r.error();
      return fail(*s.error);
    }
    int rc = BZ2_bzDecompress(&s.bz);
    // Counts from the start of buf on every pass, also after a stream switch: next_out is then
    // moved to buf + produced, so the count keeps growing.
    size_t produced = buf.size() - s.bz.avail_out;
    switch (rc) {
      case BZ_STREAM_END: {
        if (s.streams == Streams::First) {
          s.done = true;
          return produced;
        }
        // The next stream starts on the byte after this one's end: a fresh decoder over the rest.
        char* const next = s.bz.next_in;
        const unsigned avail = s.bz.avail_in;
        BZ2_bzDecompressEnd(&s.bz);
        s.bz = bz_stream{};
        if (int init = BZ2_bzDecompressInit(&s.bz, 0, 0); init != BZ_OK) {
          s.error = bz_error(init);
          return fail(*s.error);
        }
        s.bz.next_in = next;
        s.bz.avail_in = avail;
        s.bz.next_out = reinterpret_cast<char*>(buf.data()) + produced;
        s.bz.avail_out = static_cast<unsigned>(buf.size() - produced);
        s.later_stream = true;
        if (auto r = s.refill(); !r) {
          s.error = r.error();
          return fail(*s.error);
        }
        // For example, a stream that ends on the last byte of the input, with nothing after it,
        // leaves no tail and no more upstream data: the data simply ends.
        if (s.bz.avail_in == 0) {
          s.done = true;
          return produced;
        }
        // Bytes from the finished stream go out now. With nothing produced, the loop goes on to
        // decode the next stream into the same buffer.
        if (produced > 0) return produced;
        break;
      }
      case BZ_OK:
        if (produced > 0) return produced;
        // No output, no input left and no more to come: the stream stopped before its end marker.
        if (s.bz.avail_in == 0 && s.upstream_ended) {
          s.error = Error(std::string(kTruncatedStreamText));
          return fail(*s.error);
        }
        break;
      case BZ_DATA_ERROR_MAGIC:
        // Not a stream header after a stream: padding or trailing garbage, ignored.
        if (s.later_stream) {
          s.done = true;
          return produced;
        }
        s.error = bz_error(rc);
        return fail(*s.error);
      default:
        s.error = bz_error(rc);
        return fail(*s.error);
    }
  }
}

}  // namespace kelvad
