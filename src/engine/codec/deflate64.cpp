// Deflate64 decoder, after the Deflate format (RFC 1951) with the published Deflate64 changes.
#include "engine/codec/deflate64.h"

#include <array>
#include <cstring>

namespace kelvad {

namespace {

constexpr size_t kInputSize = 64 * 1024;
// Deflate64 widens the window to 64 KiB. The largest distance is kDistBase[31] + 2^14 - 1 = 49153
// + 16383 = 65536, which is exactly this size, so wpos_ wraps with kWindowMask.
constexpr uint32_t kWindowSize = 1u << 16;
constexpr uint32_t kWindowMask = kWindowSize - 1;
constexpr int kMaxBits = 15;
// Codes of up to 10 bits resolve in one lookup of a 1024-entry table; longer ones fall back to the
// bit walk in decode().
constexpr int kFastBits = 10;

// The last entry is the Deflate64 form of length code 285: base 3 plus 16 extra bits gives lengths
// 3 to 65538, instead of Deflate's fixed 258.
constexpr std::array<uint16_t, 29> kLenBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,
                                               15, 17, 19, 23, 27, 31, 35, 43, 51,  59,
                                               67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<uint8_t, 29> kLenExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                               2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
// Codes 30 and 31, with 14 extra bits each, exist only in Deflate64 and reach the 64 KiB window.
constexpr std::array<uint32_t, 32> kDistBase = {
    1,    2,    3,    4,    5,    7,     9,     13,    17,    25,    33,
    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025,  1537,
    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<uint8_t, 32> kDistExtra = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,
                                                4, 5, 5, 6, 6, 7, 7,  8,  8,  9,  9,
                                                10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
constexpr std::array<uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                      11, 4,  12, 3, 13, 2, 14, 1, 15};

Error invalid() { return Error(std::string(kInvalidDeflate64Text)); }

}  // namespace

// A canonical Huffman code: a direct table for codes up to kFastBits long, and the counts and
// sorted symbols for the bit-by-bit walk over longer ones.
struct Deflate64Source::Huffman {
  // A stored entry is never 0, because its length is at least 1 and sits at bit 16. So 0 reliably
  // means "longer than kFastBits, or unused".
  std::array<uint32_t, 1u << kFastBits> fast{};  // symbol | length << 16; 0 when longer
  std::array<uint16_t, kMaxBits + 1> count{};
  // Sized for the largest set built here: up to 288 literal/length symbols, 32 distance symbols or
  // 19 code-length symbols.
  std::array<uint16_t, 320> symbol{};

  // False for an over-subscribed set of lengths; incomplete sets are allowed and any unused
  // code is refused when met.
  bool build(const uint8_t* lengths, int n) {
    count.fill(0);
    fast.fill(0);
    for (int i = 0; i < n; ++i) count[lengths[i]]++;
    // Symbols with length 0 have no code and must not count toward the Kraft check below.
    count[0] = 0;
    // left is the number of codes still free at each length. For example, lengths {1,1,1} give 2 -
    // 3 = -1 at length 1, which is over-subscribed and refused.
    int left = 1;
    for (int len = 1; len <= kMaxBits; ++len) {
      left <<= 1;
      left -= count[len];
      if (left < 0) return false;
    }
    // offs[len] is where the symbols of that length begin in `symbol`, so `symbol` ends up sorted
    // by length, then by symbol value.
    std::array<uint16_t, kMaxBits + 2> offs{};
    for (int len = 1; len <= kMaxBits; ++len) offs[len + 1] = offs[len] + count[len];
    for (int i = 0; i < n; ++i)
      if (lengths[i]) symbol[offs[lengths[i]]++] = static_cast<uint16_t>(i);
    // Canonical codes in order of length then symbol; the stream sends them MSB first, so the
    // table is indexed by the bit-reversed code.
    uint32_t code = 0;
    int idx = 0;
    for (int len = 1; len <= kMaxBits; ++len) {
      for (int k = 0; k < count[len]; ++k, ++idx, ++code) {
        if (len > kFastBits) continue;
        uint32_t rev = 0;
        // For example, a 3-bit code 110 becomes 011, matching the order in which the bits arrive
        // in bitbuf_.
        for (int b = 0; b < len; ++b) rev |= ((code >> b) & 1u) << (len - 1 - b);
        // Every 10-bit index whose low `len` bits equal the reversed code maps to it; a 3-bit code
        // fills 128 entries.
        for (uint32_t fill = rev; fill < (1u << kFastBits); fill += 1u << len)
          fast[fill] = symbol[idx] | (static_cast<uint32_t>(len) << 16);
      }
      // The first code of the next length is the one after the last code of this length, doubled.
      code <<= 1;
    }
    return true;
  }
};

Deflate64Source::Deflate64Source(std::unique_ptr<ByteSource> upstream)
    : up_(std::move(upstream)),
      in_(std::make_unique_for_overwrite<std::byte[]>(kInputSize)),
      lit_(std::make_unique<Huffman>()),
      dist_(std::make_unique<Huffman>()),
      window_(std::make_unique_for_overwrite<uint8_t[]>(kWindowSize)) {}

Deflate64Source::~Deflate64Source() = default;

// Loads whole bytes LSB-first until `want` bits are buffered, the input ends or a read fails. It
// reports nothing; callers check error_ and bitcnt_.
void Deflate64Source::fill_soft(int want) {
  while (bitcnt_ < want) {
    if (in_pos_ == in_len_) {
      // After the end or an error the upstream is not read again.
      if (in_eof_ || error_) return;
      auto n = up_->read({in_.get(), kInputSize});
      if (!n) {
        error_ = n.error();
        return;
      }
      if (*n == 0) {
        in_eof_ = true;
        return;
      }
      in_pos_ = 0;
      in_len_ = *n;
    }
    bitbuf_ |= static_cast<uint64_t>(std::to_integer<uint8_t>(in_[in_pos_++])) << bitcnt_;
    bitcnt_ += 8;
  }
}

Result<void> Deflate64Source::fill(int want) {
  fill_soft(want);
  if (error_) return fail(*error_);
  if (bitcnt_ < want) return fail(std::string(kTruncatedStreamText));
  return {};
}

// A zero-bit request returns 0 without touching the input, because many extra-bit table entries
// are 0.
Result<uint32_t> Deflate64Source::bits(int n) {
  if (n == 0) return 0u;
  if (auto r = fill(n); !r) return fail(r.error());
  uint32_t v = static_cast<uint32_t>(bitbuf_ & ((1ull << n) - 1));
  bitbuf_ >>= n;
  bitcnt_ -= n;
  return v;
}

Result<int> Deflate64Source::decode(const Huffman& h) {
  // The fill is soft: the last code of a stream may be shorter than 15 bits, and each path below
  // checks the length it actually needs.
  fill_soft(kMaxBits);
  if (error_) return fail(*error_);
  uint32_t e = h.fast[bitbuf_ & ((1u << kFastBits) - 1)];
  if (e != 0) {
    int len = static_cast<int>(e >> 16);
    if (len > bitcnt_) return fail(std::string(kTruncatedStreamText));
    bitbuf_ >>= len;
    bitcnt_ -= len;
    return static_cast<int>(e & 0xFFFF);
  }
  // Longer than the table: walk the canonical code one bit at a time.
  int code = 0, first = 0, index = 0;
  for (int len = 1; len <= kMaxBits; ++len) {
    if (len > bitcnt_) return fail(std::string(kTruncatedStreamText));
    code |= static_cast<int>((bitbuf_ >> (len - 1)) & 1u);
    int count = h.count[len];
    // True when code lies among the `count` codes of this length, so code - first indexes its
    // symbol.
    if (code - count < first) {
      bitbuf_ >>= len;
      bitcnt_ -= len;
      return h.symbol[index + (code - first)];
    }
    index += count;
    first += count;
    first <<= 1;
    code <<= 1;
  }
  return fail(invalid());  // a code the incomplete set leaves unused
}

Result<void> Deflate64Source::read_dynamic_tables() {
  auto hlit = bits(5);
  if (!hlit) return fail(hlit.error());
  auto hdist = bits(5);
  if (!hdist) return fail(hdist.error());
  auto hclen = bits(4);
  if (!hclen) return fail(hclen.error());
  // HLIT gives 257 to 288 literal/length codes, HDIST 1 to 32 distance codes, and HCLEN 4 to 19
  // code-length codes.
  int nlit = static_cast<int>(*hlit) + 257, ndist = static_cast<int>(*hdist) + 1;
  int ncode = static_cast<int>(*hclen) + 4;

  std::array<uint8_t, 19> cl{};
  for (int i = 0; i < ncode; ++i) {
    auto v = bits(3);
    if (!v) return fail(v.error());
    cl[kCodeLengthOrder[i]] = static_cast<uint8_t>(*v);
  }
  Huffman clh;
  if (!clh.build(cl.data(), 19)) return fail(invalid());

  // One array for both sets, since repeat codes may run across the boundary between literal and
  // distance lengths.
  std::array<uint8_t, 320> lengths{};
  int n = 0;
  while (n < nlit + ndist) {
    auto sym = decode(clh);
    if (!sym) return fail(sym.error());
    if (*sym < 16) {
      lengths[n++] = static_cast<uint8_t>(*sym);
      continue;
    }
    // Symbols 17 and 18 repeat zero, so value stays 0 for them.
    uint8_t value = 0;
    uint32_t repeat;
    if (*sym == 16) {
      if (n == 0) return fail(invalid());  // nothing to repeat
      value = lengths[n - 1];
      auto r = bits(2);
      if (!r) return fail(r.error());
      repeat = 3 + *r;
    } else if (*sym == 17) {
      auto r = bits(3);
      if (!r) return fail(r.error());
      repeat = 3 + *r;
    } else {
      auto r = bits(7);
      if (!r) return fail(r.error());
      repeat = 11 + *r;
    }
    // For example, n = 300 with nlit + ndist = 310 and a symbol 18 asking for 20 gives 320 > 310,
    // which is refused. This also keeps writes inside the 320-entry array.
    if (n + static_cast<int>(repeat) > nlit + ndist) return fail(invalid());
    while (repeat--) lengths[n++] = value;
  }
  if (lengths[256] == 0) return fail(invalid());  // no end-of-block code
  if (!lit_->build(lengths.data(), nlit)) return fail(invalid());
  if (!dist_->build(lengths.data() + nlit, ndist)) return fail(invalid());
  return {};
}

Result<void> Deflate64Source::read_block_header() {
  auto h = bits(3);
  if (!h) return fail(h.error());
  // Acted on only after this block has ended, in the BlockHeader state.
  final_ = (*h & 1u) != 0;
  switch (*h >> 1) {
    case 0: {
      // Stored: skip to a byte boundary, then LEN and its one's complement.
      bitbuf_ >>= bitcnt_ % 8;
      bitcnt_ -= bitcnt_ % 8;
      auto len = bits(16);
      if (!len) return fail(len.error());
      auto nlen = bits(16);
      if (!nlen) return fail(nlen.error());
      // For example, LEN 0x0005 must come with NLEN 0xFFFA.
      if ((*len ^ 0xFFFFu) != *nlen) return fail(invalid());
      stored_left_ = *len;
      state_ = State::Stored;
      return {};
    }
    case 1: {
      std::array<uint8_t, 320> l{};
      // The fixed code: 288 literal/length symbols and 32 five-bit distances. Symbols 286 and 287
      // are refused when decoded, because they have no length entry.
      for (int i = 0; i < 144; ++i) l[i] = 8;
      for (int i = 144; i < 256; ++i) l[i] = 9;
      for (int i = 256; i < 280; ++i) l[i] = 7;
      for (int i = 280; i < 288; ++i) l[i] = 8;
      // Results are not checked because these length sets are never over-subscribed.
      lit_->build(l.data(), 288);
      for (int i = 0; i < 32; ++i) l[i] = 5;
      dist_->build(l.data(), 32);
      state_ = State::Codes;
      return {};
    }
    case 2:
      if (auto r = read_dynamic_tables(); !r) return r;
      state_ = State::Codes;
      return {};
    // Block type 3 is reserved.
    default:
      return fail(invalid());
  }
}

// Errors stick: State::Bad makes every later read repeat this error.
Result<size_t> Deflate64Source::fail_with(Error e) {
  state_ = State::Bad;
  error_ = std::move(e);
  return fail(*error_);
}

// Each pass of the loop does one step of a state machine until buf is full. Every byte produced
// also goes into window_, so matches can reach back into output from earlier reads.
Result<size_t> Deflate64Source::read(std::span<std::byte> buf) {
  auto* out = reinterpret_cast<uint8_t*>(buf.data());
  const size_t cap = buf.size();
  size_t o = 0;
  auto put = [&](uint8_t b) {
    out[o++] = b;
    window_[wpos_] = b;
    wpos_ = (wpos_ + 1) & kWindowMask;
  };
  while (o < cap) {
    switch (state_) {
      case State::Bad:
        return fail(*error_);
      case State::Done:
        // total_out_ accumulates across reads for the distance check in Codes.
        total_out_ += o;
        return o;
      case State::BlockHeader:
        // After the final block's end, no further header is read and any remaining input is left
        // unread.
        if (final_) {
          state_ = State::Done;
          break;
        }
        if (auto r = read_block_header(); !r) return fail_with(r.error());
        break;
      case State::Stored:
        if (stored_left_ == 0) {
          state_ = State::BlockHeader;
          break;
        }
        // Stored bytes may already be in bitbuf_ from filling it earlier. They come before the
        // bytes still in in_, or the order would change.
        if (bitcnt_ >= 8) {
          // Whole bytes still sitting in the bit buffer come first.
          put(static_cast<uint8_t>(bitbuf_ & 0xFF));
          bitbuf_ >>= 8;
          bitcnt_ -= 8;
          --stored_left_;
          break;
        }
        if (in_pos_ == in_len_) {
          // Loads exactly one byte into bitbuf_, which the branch above emits on the next pass.
          fill_soft(8);
          if (error_) return fail_with(*error_);
          if (bitcnt_ < 8) return fail_with(Error(std::string(kTruncatedStreamText)));
          break;
        } else {
          // Bulk copy straight from the input buffer, limited by what is left of the block, the
          // buffered input and the room in buf.
          size_t n = std::min({static_cast<size_t>(stored_left_), in_len_ - in_pos_, cap - o});
          const auto* src = reinterpret_cast<const uint8_t*>(in_.get()) + in_pos_;
          std::memcpy(out + o, src, n);
          // Stored bytes enter the window too, so that later blocks can match them.
          for (size_t i = 0; i < n; ++i) {
            window_[wpos_] = src[i];
            wpos_ = (wpos_ + 1) & kWindowMask;
          }
          o += n;
          in_pos_ += n;
          stored_left_ -= static_cast<uint32_t>(n);
        }
        break;
      case State::Codes: {
        auto sym = decode(*lit_);
        if (!sym) return fail_with(sym.error());
        if (*sym < 256) {
          put(static_cast<uint8_t>(*sym));
          break;
        }
        if (*sym == 256) {
          state_ = State::BlockHeader;
          break;
        }
        int li = *sym - 257;
        // li 29 and 30, from symbols 286 and 287, have no entry in the length tables.
        if (li >= static_cast<int>(kLenBase.size())) return fail_with(invalid());
        auto le = bits(kLenExtra[li]);
        if (!le) return fail_with(le.error());
        auto ds = decode(*dist_);
        if (!ds) return fail_with(ds.error());
        if (*ds >= static_cast<int>(kDistBase.size())) return fail_with(invalid());
        auto de = bits(kDistExtra[*ds]);
        if (!de) return fail_with(de.error());
        copy_len_ = kLenBase[li] + *le;
        copy_dist_ = kDistBase[*ds] + *de;
        // A match may not reach before the first byte ever produced. For example, after 10 bytes
        // of output, a distance of 11 is refused.
        if (copy_dist_ > total_out_ + o) return fail_with(invalid());  // before the start
        state_ = State::Copy;
        break;
      }
      case State::Copy: {
        // A copy longer than the room in buf resumes in State::Copy on the next read with the rest
        // of copy_len_.
        size_t n = std::min(static_cast<size_t>(copy_len_), cap - o);
        // Overlapping copies work because put() writes each byte to the window before a later step
        // reads it. For example, distance 1 with length 5 repeats the last byte five times.
        uint32_t from = (wpos_ - copy_dist_) & kWindowMask;
        for (size_t i = 0; i < n; ++i) {
          put(window_[from]);
          from = (from + 1) & kWindowMask;
        }
        copy_len_ -= static_cast<uint32_t>(n);
        if (copy_len_ == 0) state_ = State::Codes;
        break;
      }
    }
  }
  total_out_ += o;
  return o;
}

}  // namespace kelvad
