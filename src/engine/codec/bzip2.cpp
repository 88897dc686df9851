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
  bz_stream bz{};
  std::unique_ptr<char[]> in = std::make_unique_for_overwrite<char[]>(kInputSize);
  bool upstream_ended = false;
  bool done = false;
  std::optional<Error> error;
};

Bzip2Source::Bzip2Source(std::unique_ptr<State> s) : s_(std::move(s)) {}
Bzip2Source::~Bzip2Source() { BZ2_bzDecompressEnd(&s_->bz); }

Result<std::unique_ptr<Bzip2Source>> Bzip2Source::create(std::unique_ptr<ByteSource> upstream) {
  auto s = std::make_unique<State>();
  s->up = std::move(upstream);
  if (int rc = BZ2_bzDecompressInit(&s->bz, 0, 0); rc != BZ_OK) return fail(bz_error(rc));
  return std::unique_ptr<Bzip2Source>(new Bzip2Source(std::move(s)));
}

Result<size_t> Bzip2Source::read(std::span<std::byte> buf) {
  State& s = *s_;
  if (s.error) return fail(*s.error);
  if (s.done || buf.empty()) return 0;
  if (buf.size() > UINT_MAX) buf = buf.first(UINT_MAX);
  s.bz.next_out = reinterpret_cast<char*>(buf.data());
  s.bz.avail_out = static_cast<unsigned>(buf.size());
  for (;;) {
    if (s.bz.avail_in == 0 && !s.upstream_ended) {
      auto n = s.up->read({reinterpret_cast<std::byte*>(s.in.get()), kInputSize});
      if (!n) {
        s.error = n.error();
        return fail(*s.error);
      }
      if (*n == 0) s.upstream_ended = true;
      s.bz.next_in = s.in.get();
      s.bz.avail_in = static_cast<unsigned>(*n);
    }
    int rc = BZ2_bzDecompress(&s.bz);
    size_t produced = buf.size() - s.bz.avail_out;
    switch (rc) {
      case BZ_STREAM_END:
        s.done = true;
        return produced;
      case BZ_OK:
        if (produced > 0) return produced;
        if (s.bz.avail_in == 0 && s.upstream_ended) {
          s.error = Error(std::string(kTruncatedStreamText));
          return fail(*s.error);
        }
        break;
      default:
        s.error = bz_error(rc);
        return fail(*s.error);
    }
  }
}

}  // namespace kelvad
