// GZIP decoding (RFC 1952) of the first member of a file: our header and trailer, zlib's inflate.
#include "engine/codec/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/codec/inflate.h"

namespace kelvad {

namespace {

constexpr size_t kHeaderChunk = 4096;
// A name or comment is a NUL-terminated text; without a bound, a file lacking the NUL would be
// read to its end as header.
constexpr size_t kMaxTextField = 64 * 1024;

// Member header flags (RFC 1952, 2.3.1).
constexpr uint8_t kFlagHcrc = 0x02;
constexpr uint8_t kFlagExtra = 0x04;
constexpr uint8_t kFlagName = 0x08;
constexpr uint8_t kFlagComment = 0x10;
constexpr uint8_t kFlagReserved = 0xE0;

// The header is parsed from a buffer filled from upstream; what is left after it goes first to
// the inflater.
class HeaderReader {
 public:
  explicit HeaderReader(ByteSource& up) : up_(up) {}

  // One byte, none at the end of input.
  Result<std::optional<uint8_t>> byte() {
    if (pos_ == buf_.size()) {
      buf_.resize(kHeaderChunk);
      auto n = up_.read(std::span(buf_));
      if (!n) return fail(n.error());
      buf_.resize(*n);
      pos_ = 0;
      if (*n == 0) return std::optional<uint8_t>();
    }
    return std::optional<uint8_t>(std::to_integer<uint8_t>(buf_[pos_++]));
  }
  std::vector<std::byte> rest() && { return {buf_.begin() + static_cast<std::ptrdiff_t>(pos_), buf_.end()}; }

 private:
  ByteSource& up_;
  std::vector<std::byte> buf_;
  size_t pos_ = 0;
};

// The header bytes left over in the header buffer, then upstream.
class PrefixedSource : public ByteSource {
 public:
  PrefixedSource(std::vector<std::byte> prefix, std::unique_ptr<ByteSource> up)
      : prefix_(std::move(prefix)), up_(std::move(up)) {}
  Result<size_t> read(std::span<std::byte> buf) override {
    if (pos_ < prefix_.size()) {
      const size_t n = std::min(buf.size(), prefix_.size() - pos_);
      std::memcpy(buf.data(), prefix_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    return up_->read(buf);
  }

 private:
  std::vector<std::byte> prefix_;
  size_t pos_ = 0;
  std::unique_ptr<ByteSource> up_;
};

Error bad_header() { return Error(std::string(kGzipBadHeaderText)); }

// Consumes one member header; an error is what the first read reports.
Result<void> parse_header(HeaderReader& h) {
  uint8_t fixed[10];
  for (uint8_t& b : fixed) {
    auto c = h.byte();
    if (!c) return fail(c.error());
    if (!*c) return fail(bad_header());
    b = **c;
  }
  // ID1 ID2 CM: only Deflate (8) is defined.
  if (fixed[0] != 0x1F || fixed[1] != 0x8B || fixed[2] != 8) return fail(bad_header());
  const uint8_t flags = fixed[3];
  if (flags & kFlagReserved) return fail(bad_header());
  auto skip = [&](size_t n) -> Result<void> {
    for (size_t i = 0; i < n; ++i) {
      auto c = h.byte();
      if (!c) return fail(c.error());
      if (!*c) return fail(bad_header());
    }
    return {};
  };
  auto skip_text = [&]() -> Result<void> {
    for (size_t i = 0;; ++i) {
      if (i == kMaxTextField) return fail(std::string(kGzipFieldTooLongText));
      auto c = h.byte();
      if (!c) return fail(c.error());
      if (!*c) return fail(bad_header());
      if (**c == 0) return {};
    }
  };
  if (flags & kFlagExtra) {
    uint8_t len[2];
    for (uint8_t& b : len) {
      auto c = h.byte();
      if (!c) return fail(c.error());
      if (!*c) return fail(bad_header());
      b = **c;
    }
    if (auto r = skip(len[0] | len[1] << 8); !r) return r;
  }
  if (flags & kFlagName)
    if (auto r = skip_text(); !r) return r;
  if (flags & kFlagComment)
    if (auto r = skip_text(); !r) return r;
  if (flags & kFlagHcrc)
    if (auto r = skip(2); !r) return r;
  return {};
}

}  // namespace

struct GzipSource::State {
  std::unique_ptr<InflateSource> inflate;
  uint32_t crc = 0;
  uint32_t length = 0;  // ISIZE is the length modulo 2^32
  bool done = false;
  std::optional<Error> error;
};

GzipSource::GzipSource(std::unique_ptr<State> s) : s_(std::move(s)) {}
GzipSource::~GzipSource() = default;

Result<std::unique_ptr<GzipSource>> GzipSource::create(std::unique_ptr<ByteSource> upstream) {
  auto s = std::make_unique<State>();
  HeaderReader h(*upstream);
  if (auto r = parse_header(h); !r) s->error = r.error();
  auto body = std::make_unique<PrefixedSource>(std::move(h).rest(), std::move(upstream));
  auto inflate = InflateSource::create(std::move(body), InflateSource::End::Exact);
  if (!inflate) return fail(inflate.error());
  s->inflate = std::move(*inflate);
  return std::unique_ptr<GzipSource>(new GzipSource(std::move(s)));
}

Result<size_t> GzipSource::read(std::span<std::byte> buf) {
  State& s = *s_;
  if (s.error) return fail(*s.error);
  if (s.done || buf.empty()) return 0;
  auto n = s.inflate->read(buf);
  if (!n) {
    s.error = n.error();
    return fail(*s.error);
  }
  if (*n > 0) {
    for (size_t off = 0; off < *n;) {
      const size_t piece = std::min<size_t>(*n - off, UINT_MAX);
      s.crc = static_cast<uint32_t>(crc32(s.crc, reinterpret_cast<const Bytef*>(buf.data() + off), static_cast<uInt>(piece)));
      off += piece;
    }
    s.length += static_cast<uint32_t>(*n);
    return *n;
  }
  // The member's trailer: CRC-32 and ISIZE, little-endian, partly still in the inflater's input.
  std::byte trailer[8];
  const auto left = s.inflate->unread();
  const size_t have = std::min(left.size(), sizeof trailer);
  std::memcpy(trailer, left.data(), have);
  auto more = read_full(s.inflate->upstream(), std::span(trailer).subspan(have));
  if (!more) {
    s.error = more.error();
    return fail(*s.error);
  }
  if (have + *more < sizeof trailer) {
    s.error = Error(std::string(kIncompleteDeflateText));
    return fail(*s.error);
  }
  auto le32 = [&](size_t at) {
    return std::to_integer<uint32_t>(trailer[at]) | std::to_integer<uint32_t>(trailer[at + 1]) << 8 |
           std::to_integer<uint32_t>(trailer[at + 2]) << 16 | std::to_integer<uint32_t>(trailer[at + 3]) << 24;
  };
  if (le32(0) != s.crc || le32(4) != s.length) {
    s.error = Error(std::string(kGzipChecksumText));
    return fail(*s.error);
  }
  s.done = true;
  return 0;
}

}  // namespace kelvad
