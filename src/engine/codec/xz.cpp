// XZ decoding over liblzma: every stream of a file, with the stream padding between and after.
#include "engine/codec/xz.h"

#include <lzma.h>

#include <optional>
#include <string>

namespace kelvad {

namespace {
constexpr size_t kInputSize = 64 * 1024;

// One switch for liblzma's codes; a code we do not expect keeps its number.
Error lzma_error(lzma_ret rc) {
  switch (rc) {
    case LZMA_DATA_ERROR: return Error("lzma data error");
    case LZMA_FORMAT_ERROR: return Error("stream/file format not recognized");
    case LZMA_OPTIONS_ERROR: return Error("invalid options");
    case LZMA_MEM_ERROR: return Error("can't allocate memory");
    case LZMA_MEMLIMIT_ERROR: return Error(std::string(kXzMemoryLimitText));
    case LZMA_BUF_ERROR: return Error(std::string(kXzPrematureEofText));
    case LZMA_PROG_ERROR: return Error("liblzma internal error");
    default: return Error("liblzma error " + std::to_string(static_cast<int>(rc)));
  }
}
}  // namespace

struct XzSource::State {
  std::unique_ptr<ByteSource> up;
  lzma_stream lz = LZMA_STREAM_INIT;
  std::unique_ptr<uint8_t[]> in = std::make_unique_for_overwrite<uint8_t[]>(kInputSize);
  bool upstream_ended = false;
  bool done = false;
  std::optional<Error> error;

  Result<size_t> failed(Error e) {
    error = std::move(e);
    return fail(*error);
  }
  Result<void> refill() {
    auto n = up->read({reinterpret_cast<std::byte*>(in.get()), kInputSize});
    if (!n) return fail(n.error());
    if (*n == 0) upstream_ended = true;
    lz.next_in = in.get();
    lz.avail_in = *n;
    return {};
  }
};

XzSource::XzSource(std::unique_ptr<State> s) : s_(std::move(s)) {}
XzSource::~XzSource() { lzma_end(&s_->lz); }

Result<std::unique_ptr<XzSource>> XzSource::create(std::unique_ptr<ByteSource> upstream, Mode mode,
                                                   uint64_t memory_limit) {
  auto s = std::make_unique<State>();
  s->up = std::move(upstream);
  const lzma_ret rc = mode == Mode::Streams ? lzma_stream_decoder(&s->lz, memory_limit, LZMA_CONCATENATED)
                                            : lzma_auto_decoder(&s->lz, memory_limit, LZMA_CONCATENATED);
  if (rc != LZMA_OK) return fail(lzma_error(rc));
  return std::unique_ptr<XzSource>(new XzSource(std::move(s)));
}

Result<size_t> XzSource::read(std::span<std::byte> buf) {
  State& s = *s_;
  if (s.error) return fail(*s.error);
  if (s.done || buf.empty()) return 0;
  s.lz.next_out = reinterpret_cast<uint8_t*>(buf.data());
  s.lz.avail_out = buf.size();
  for (;;) {
    if (s.lz.avail_in == 0 && !s.upstream_ended)
      if (auto r = s.refill(); !r) return s.failed(r.error());
    const lzma_ret rc = lzma_code(&s.lz, s.upstream_ended ? LZMA_FINISH : LZMA_RUN);
    const size_t produced = buf.size() - s.lz.avail_out;
    // With concatenated streams liblzma ends only once told the input is finished.
    if (rc == LZMA_STREAM_END) {
      s.done = true;
      return produced;
    }
    if (rc != LZMA_OK) return s.failed(lzma_error(rc));
    if (produced > 0) return produced;
    if (s.upstream_ended && s.lz.avail_in == 0) return s.failed(Error(std::string(kXzPrematureEofText)));
  }
}

}  // namespace kelvad
