// liblzma raw decoder chains for 7z coders.
#include "engine/codec/lzma_raw.h"

#include <lzma.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>

namespace kelvad {

namespace {

constexpr size_t kInputBufferSize = 64 * 1024;
// An LZMA2 uncompressed chunk carries at most 64 KiB behind its three header bytes.
constexpr size_t kFrameMax = 64 * 1024;

std::string_view filter_name(RawFilter f) {
  switch (f) {
    case RawFilter::Lzma: return "LZMA";
    case RawFilter::Lzma2: return "LZMA2";
    case RawFilter::Delta: return "Delta";
    case RawFilter::X86: return "BCJ";
    case RawFilter::PowerPc: return "PPC";
    case RawFilter::Arm: return "ARM";
    case RawFilter::ArmThumb: return "ARMT";
    case RawFilter::Sparc: return "SPARC";
  }
  return "LZMA";
}

lzma_vli filter_id(RawFilter f) {
  switch (f) {
    case RawFilter::Lzma: return LZMA_FILTER_LZMA1;
    case RawFilter::Lzma2: return LZMA_FILTER_LZMA2;
    case RawFilter::Delta: return LZMA_FILTER_DELTA;
    case RawFilter::X86: return LZMA_FILTER_X86;
    case RawFilter::PowerPc: return LZMA_FILTER_POWERPC;
    case RawFilter::Arm: return LZMA_FILTER_ARM;
    case RawFilter::ArmThumb: return LZMA_FILTER_ARMTHUMB;
    case RawFilter::Sparc: return LZMA_FILTER_SPARC;
  }
  return LZMA_VLI_UNKNOWN;
}

std::string lzma_text(lzma_ret ret, std::string_view name) {
  std::string_view what;
  switch (ret) {
    case LZMA_MEM_ERROR: what = "Cannot allocate memory"; break;
    case LZMA_MEMLIMIT_ERROR: what = "Memory usage limit reached"; break;
    case LZMA_FORMAT_ERROR: what = "File format not recognized"; break;
    case LZMA_OPTIONS_ERROR: what = "Unsupported options"; break;
    case LZMA_DATA_ERROR: what = "Corrupted input data"; break;
    case LZMA_BUF_ERROR: what = "Unexpected end of input"; break;
    case LZMA_PROG_ERROR: what = "Internal error"; break;
    default: what = "Unknown error"; break;
  }
  return std::string(what) + " (" + std::string(name) + ":" + std::to_string(static_cast<int>(ret)) + ")";
}

bool is_lzma(RawFilter f) { return f == RawFilter::Lzma || f == RawFilter::Lzma2; }

}  // namespace

struct LzmaChain::Options {
  // Up to four filters and the terminator; options are malloc'ed by lzma_properties_decode.
  std::array<lzma_filter, LZMA_FILTERS_MAX + 1> filters{};
  size_t count = 0;
  // The innermost is a filter: its input is framed as LZMA2 uncompressed chunks, so that the
  // end of the raw data reaches the filters (they hold back their last bytes until then).
  bool framed = false;
  uint64_t dictionary = 0;
  std::string name;

  ~Options() {
    for (size_t i = 0; i < count; ++i) std::free(filters[i].options);
  }
};

LzmaChain::LzmaChain(std::unique_ptr<Options> o) : o_(std::move(o)) {}
LzmaChain::~LzmaChain() = default;
LzmaChain::LzmaChain(LzmaChain&&) noexcept = default;
LzmaChain& LzmaChain::operator=(LzmaChain&&) noexcept = default;

uint64_t LzmaChain::dictionary_size() const { return o_->dictionary; }
uint64_t LzmaChain::memory_usage() const { return lzma_raw_decoder_memusage(o_->filters.data()); }
std::string_view LzmaChain::name() const { return o_->name; }

Result<LzmaChain> LzmaChain::parse(std::span<const RawFilterSpec> chain, uint64_t out_size) {
  auto o = std::make_unique<Options>();
  if (chain.empty()) return fail("Empty coder chain");
  const bool framed = !is_lzma(chain.back().filter);
  if (chain.size() + (framed ? 1 : 0) > LZMA_FILTERS_MAX) return fail("Too many coders in one chain");
  o->framed = framed;
  o->name = std::string(filter_name(framed ? chain.front().filter : chain.back().filter));
  for (size_t i = 0; i < chain.size(); ++i) {
    const RawFilterSpec& spec = chain[i];
    if (is_lzma(spec.filter) && i + 1 != chain.size()) return fail("LZMA coder inside a filter chain");
    lzma_filter f{filter_id(spec.filter), nullptr};
    lzma_ret ret = lzma_properties_decode(&f, nullptr, spec.props.data(), spec.props.size());
    if (ret != LZMA_OK) return fail(lzma_text(ret, filter_name(spec.filter)), ErrorKind::Io);
    o->filters[o->count++] = f;
    if (is_lzma(spec.filter)) {
      auto* lz = static_cast<lzma_options_lzma*>(f.options);
      o->dictionary = lz->dict_size;
      const uint64_t cut = std::max<uint64_t>(LZMA_DICT_SIZE_MIN, out_size);
      if (lz->dict_size > cut) lz->dict_size = static_cast<uint32_t>(cut);
      o->dictionary = lz->dict_size;
    }
  }
  if (framed) {
    auto* lz = static_cast<lzma_options_lzma*>(std::calloc(1, sizeof(lzma_options_lzma)));
    if (!lz) return fail(lzma_text(LZMA_MEM_ERROR, o->name), ErrorKind::Io);
    lz->dict_size = LZMA_DICT_SIZE_MIN;
    o->filters[o->count++] = lzma_filter{LZMA_FILTER_LZMA2, lz};
  }
  o->filters[o->count] = lzma_filter{LZMA_VLI_UNKNOWN, nullptr};
  return LzmaChain(std::move(o));
}

struct LzmaRawSource::State {
  LzmaChain chain;
  std::unique_ptr<ByteSource> up;
  lzma_stream strm = LZMA_STREAM_INIT;
  uint64_t left = 0;
  // Room for a whole framed chunk with its header.
  std::unique_ptr<uint8_t[]> in = std::make_unique_for_overwrite<uint8_t[]>(kInputBufferSize + 3);
  bool in_end = false;
  bool frame_end_sent = false;
  std::optional<Error> error;

  State(LzmaChain c, std::unique_ptr<ByteSource> u, uint64_t n) : chain(std::move(c)), up(std::move(u)), left(n) {}
  ~State() { lzma_end(&strm); }

  Result<void> refill() {
    const bool framed = chain.o_->framed;
    if (!framed) {
      auto n = up->read(std::as_writable_bytes(std::span(in.get(), kInputBufferSize)));
      if (!n) return fail(n.error());
      if (*n == 0) in_end = true;
      strm.next_in = in.get();
      strm.avail_in = *n;
      return {};
    }
    if (frame_end_sent) {
      in_end = true;
      return {};
    }
    auto n = up->read(std::as_writable_bytes(std::span(in.get() + 3, kFrameMax)));
    if (!n) return fail(n.error());
    strm.next_in = in.get();
    if (*n == 0) {
      in[0] = 0x00;  // end of the LZMA2 stream
      strm.avail_in = 1;
      frame_end_sent = true;
      return {};
    }
    // 1: uncompressed chunk that resets the dictionary, 2: one that keeps it.
    in[0] = strm.total_in == 0 ? 0x01 : 0x02;
    in[1] = static_cast<uint8_t>((*n - 1) >> 8);
    in[2] = static_cast<uint8_t>(*n - 1);
    strm.avail_in = *n + 3;
    return {};
  }
};

LzmaRawSource::LzmaRawSource(std::unique_ptr<State> s) : s_(std::move(s)) {}
LzmaRawSource::~LzmaRawSource() = default;

Result<std::unique_ptr<LzmaRawSource>> LzmaRawSource::create(LzmaChain chain, std::unique_ptr<ByteSource> upstream,
                                                             uint64_t out_size) {
  auto s = std::make_unique<State>(std::move(chain), std::move(upstream), out_size);
  lzma_ret ret = lzma_raw_decoder(&s->strm, s->chain.o_->filters.data());
  if (ret != LZMA_OK) return fail(lzma_text(ret, s->chain.name()), ErrorKind::Io);
  return std::unique_ptr<LzmaRawSource>(new LzmaRawSource(std::move(s)));
}

Result<size_t> LzmaRawSource::read(std::span<std::byte> buf) {
  State& s = *s_;
  // Once the declared size is out, what follows it in the stream is none of ours: damage
  // there (liblzma reads the next chunk's header with the last byte) is not this data's.
  if (s.left == 0 || buf.empty()) return 0;
  if (s.error) return fail(*s.error);
  const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), s.left));
  s.strm.next_out = reinterpret_cast<uint8_t*>(buf.data());
  s.strm.avail_out = want;
  // What this read decoded before an error still goes out; the error comes with the next read.
  auto stop = [&](Error e) -> Result<size_t> {
    s.error = std::move(e);
    const size_t got = want - s.strm.avail_out;
    s.left -= got;
    if (got > 0) return got;
    return fail(*s.error);
  };
  while (s.strm.avail_out > 0) {
    if (s.strm.avail_in == 0 && !s.in_end) {
      if (auto r = s.refill(); !r) return stop(r.error());
    }
    const lzma_ret ret = lzma_code(&s.strm, s.in_end ? LZMA_FINISH : LZMA_RUN);
    if (ret == LZMA_OK) continue;
    if (ret == LZMA_STREAM_END && s.strm.avail_out == 0) break;
    // A stream that ends before its declared size is as damaged as one that does not decode.
    return stop(Error(lzma_text(ret == LZMA_STREAM_END ? LZMA_DATA_ERROR : ret, s.chain.name())));
  }
  s.left -= want;
  return want;
}

}  // namespace kelvad
