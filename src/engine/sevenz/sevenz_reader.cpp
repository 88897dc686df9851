// The 7z reader: header parsing after 7zFormat.txt, and block decoding through the method table.
#include "engine/sevenz/sevenz_reader.h"

#include <algorithm>
#include <array>
#include <limits>
#include <thread>

#include "engine/codec/bcj2.h"
#include "engine/codec/crc32.h"
#include "engine/codec/lzma_raw.h"
#include "engine/io/file.h"
#include "engine/sevenz/block_pipeline.h"
#include "engine/sevenz/sevenz_failure.h"
#include "engine/sevenz/sevenz_records.h"
#include "engine/text/legacy.h"

namespace kelvad::sevenz {

namespace {

constexpr uint32_t kNoFolder = std::numeric_limits<uint32_t>::max();
constexpr uint32_t kMaxCoders = 64;
constexpr uint32_t kMaxCoderStreams = 64;
// Encoded headers inside encoded headers: 7-Zip writes one level; a few more are tolerated.
constexpr int kMaxHeaderNesting = 4;
constexpr uint64_t kMaxHeaderBytes = 1ull << 30;
// Blocks decode in parallel only when none is larger than this, which bounds their memory.
constexpr uint64_t kParallelBlockMax = 16ull << 20;
constexpr size_t kMaxLanes = 4;

uint32_t crc32_of(std::span<const uint8_t> bytes) { return crc32_update(0, std::as_bytes(bytes)); }

uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint64_t le64(const uint8_t* p) { return le32(p) | (uint64_t(le32(p + 4)) << 32); }

// ---- the method table ----

enum class Decoder { Copy, Lzma, Lzma2, Filter, Bcj2, None };

struct MethodRow {
  uint64_t id;
  std::string_view name;
  Decoder decoder;
  RawFilter filter;  // for Lzma, Lzma2 and Filter
};

constexpr std::array<MethodRow, 16> kMethods{{
    {method::kCopy, "COPY", Decoder::Copy, RawFilter::Lzma},
    {method::kLzma2, "LZMA2", Decoder::Lzma2, RawFilter::Lzma2},
    {method::kLzma, "LZMA", Decoder::Lzma, RawFilter::Lzma},
    {method::kDelta, "DELTA", Decoder::Filter, RawFilter::Delta},
    {method::kBcjX86, "BCJ", Decoder::Filter, RawFilter::X86},
    {method::kPpc, "PPC", Decoder::Filter, RawFilter::PowerPc},
    {method::kArm, "ARM", Decoder::Filter, RawFilter::Arm},
    {method::kArmThumb, "ARMT", Decoder::Filter, RawFilter::ArmThumb},
    {method::kSparc, "SPARC", Decoder::Filter, RawFilter::Sparc},
    {method::kBcj2, "BCJ2", Decoder::Bcj2, RawFilter::X86},
    {method::kZstd, "ZSTD", Decoder::None, RawFilter::Lzma},
    {method::kDeflate, "DEFLATE", Decoder::None, RawFilter::Lzma},
    {method::kDeflate64, "DEFLATE64", Decoder::None, RawFilter::Lzma},
    {method::kBzip2, "BZIP2", Decoder::None, RawFilter::Lzma},
    {method::kAes, "AES256SHA256", Decoder::None, RawFilter::Lzma},
    {method::kIa64, "BCJ_IA64", Decoder::None, RawFilter::Lzma},
}};

// The stored id bytes must be the row's number in its shortest big-endian form.
const MethodRow* find_method(std::span<const uint8_t> id) {
  if (id.empty() || id.size() > 8) return nullptr;
  uint64_t v = 0;
  for (uint8_t b : id) v = (v << 8) | b;
  for (const MethodRow& row : kMethods) {
    size_t len = 1;
    while (len < 8 && (row.id >> (8 * len)) != 0) ++len;
    if (row.id == v && len == id.size()) return &row;
  }
  return nullptr;
}

// ---- header bytes ----

Error header_end() { return io_failure(kEndOfFile, "header"); }

// Reads header records; every read checks the bytes left, so a declared count can be tested
// against remaining() before it sizes anything.
class HeaderBytes {
 public:
  explicit HeaderBytes(std::span<const uint8_t> b) : b_(b) {}

  size_t remaining() const { return b_.size() - pos_; }
  Result<uint8_t> byte() {
    if (pos_ >= b_.size()) return fail(header_end());
    return b_[pos_++];
  }
  Result<uint64_t> number() {
    auto v = read_number(b_, pos_);
    if (!v) return fail(header_end());
    return *v;
  }
  // A number used as a count of items that take at least `min_bytes` each of what follows.
  Result<uint64_t> count(std::string_view what, uint64_t min_bytes = 1) {
    auto v = number();
    if (!v) return v;
    if (min_bytes && *v > remaining() / min_bytes) return fail(unsupported("Too many " + std::string(what) + ": " + std::to_string(*v)));
    return *v;
  }
  Result<uint32_t> u32() {
    if (remaining() < 4) return fail(header_end());
    uint32_t v = le32(b_.data() + pos_);
    pos_ += 4;
    return v;
  }
  Result<uint64_t> u64() {
    if (remaining() < 8) return fail(header_end());
    uint64_t v = le64(b_.data() + pos_);
    pos_ += 8;
    return v;
  }
  Result<std::span<const uint8_t>> bytes(uint64_t n) {
    if (n > remaining()) return fail(header_end());
    auto s = b_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  // n flags, most significant bit first.
  Result<std::vector<bool>> bits(uint64_t n) {
    auto raw = bytes((n + 7) / 8);
    if (!raw) return fail(raw.error());
    std::vector<bool> out(n);
    for (uint64_t i = 0; i < n; ++i) out[i] = ((*raw)[i / 8] >> (7 - i % 8)) & 1;
    return out;
  }
  // An "all defined" byte, then the flags when it is 0.
  Result<std::vector<bool>> defined(uint64_t n) {
    auto all = byte();
    if (!all) return fail(all.error());
    if (*all) return std::vector<bool>(n, true);
    return bits(n);
  }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

#define TRY_ASSIGN(var, expr)            \
  auto var##_r = (expr);                 \
  if (!var##_r) return fail(var##_r.error()); \
  auto var = std::move(*var##_r)

#define TRY(expr)                          \
  do {                                     \
    if (auto r_ = (expr); !r_) return fail(r_.error()); \
  } while (0)

struct StreamsInfo {
  uint64_t pack_pos = 0;
  std::vector<uint64_t> pack_sizes;
  std::vector<Folder> folders;
  std::vector<uint64_t> substream_counts;  // per folder
  std::vector<uint64_t> substream_sizes;
  std::vector<std::optional<uint32_t>> substream_crcs;
};

Result<std::vector<std::optional<uint32_t>>> read_digests(HeaderBytes& r, uint64_t n) {
  TRY_ASSIGN(def, r.defined(n));
  std::vector<std::optional<uint32_t>> out(n);
  for (uint64_t i = 0; i < n; ++i) {
    if (!def[i]) continue;
    TRY_ASSIGN(c, r.u32());
    out[i] = c;
  }
  return out;
}

Result<void> read_pack_info(HeaderBytes& r, StreamsInfo& si) {
  TRY_ASSIGN(pos, r.number());
  si.pack_pos = pos;
  TRY_ASSIGN(n, r.count("packed streams"));
  si.pack_sizes.assign(n, 0);
  for (;;) {
    TRY_ASSIGN(p, r.number());
    if (p == uint64_t(Property::End)) return {};
    if (p == uint64_t(Property::Size)) {
      for (auto& s : si.pack_sizes) {
        TRY_ASSIGN(v, r.number());
        s = v;
      }
    } else if (p == uint64_t(Property::Crc)) {
      TRY(read_digests(r, n));
    } else {
      return fail(bad_terminated("BadTerminatedPackInfo", p));
    }
  }
}

// Walks from `out` towards the packed streams; a coder met twice is a loop of bind pairs.
Result<void> check_reachable(const Folder& f, uint32_t out, std::vector<bool>& seen,
                             const std::vector<uint32_t>& first_in, const std::vector<uint32_t>& coder_of_out,
                             int depth) {
  const uint32_t c = coder_of_out[out];
  if (seen[c] || depth > static_cast<int>(f.coders.size())) return fail(unsupported("Bind pairs form a loop"));
  seen[c] = true;
  for (uint32_t i = 0; i < f.coders[c].num_in; ++i) {
    const uint32_t in = first_in[c] + i;
    for (const BindPair& bp : f.bind_pairs) {
      if (bp.in_index == in) TRY(check_reachable(f, bp.out_index, seen, first_in, coder_of_out, depth + 1));
    }
  }
  return {};
}

Result<Folder> read_folder(HeaderBytes& r) {
  Folder f;
  TRY_ASSIGN(nc, r.count("coders"));
  if (nc == 0 || nc > kMaxCoders) return fail(unsupported("Too many coders: " + std::to_string(nc)));
  uint64_t total_in = 0, total_out = 0;
  for (uint64_t i = 0; i < nc; ++i) {
    Coder c;
    TRY_ASSIGN(flags, r.byte());
    if (flags & 0x80) return fail(unsupported("Alternative coder methods are not supported"));
    TRY_ASSIGN(id, r.bytes(flags & 0x0F));
    c.id.assign(id.begin(), id.end());
    if (flags & 0x10) {
      TRY_ASSIGN(ni, r.number());
      TRY_ASSIGN(no, r.number());
      if (ni > kMaxCoderStreams || no > kMaxCoderStreams)
        return fail(unsupported("Too many coder streams: " + std::to_string(std::max(ni, no))));
      c.num_in = static_cast<uint32_t>(ni);
      c.num_out = static_cast<uint32_t>(no);
    }
    if (flags & 0x20) {
      TRY_ASSIGN(ps, r.count("property bytes"));
      TRY_ASSIGN(props, r.bytes(ps));
      c.props.assign(props.begin(), props.end());
    }
    total_in += c.num_in;
    total_out += c.num_out;
    f.coders.push_back(std::move(c));
  }
  if (total_out == 0 || total_in > kMaxCoderStreams || total_out > kMaxCoderStreams || total_in + 1 < total_out)
    return fail(unsupported("Bad coder stream counts"));
  const uint64_t nbp = total_out - 1;
  std::vector<bool> in_used(total_in, false), out_bound(total_out, false);
  for (uint64_t i = 0; i < nbp; ++i) {
    TRY_ASSIGN(in, r.number());
    TRY_ASSIGN(out, r.number());
    if (in >= total_in || out >= total_out || in_used[in] || out_bound[out])
      return fail(unsupported("Bad bind pair"));
    in_used[in] = out_bound[out] = true;
    f.bind_pairs.push_back({static_cast<uint32_t>(in), static_cast<uint32_t>(out)});
  }
  const uint64_t npacked = total_in - nbp;
  if (npacked == 0) return fail(unsupported("A block without packed streams"));
  if (npacked == 1) {
    for (uint32_t i = 0; i < total_in; ++i) {
      if (!in_used[i]) {
        f.packed_streams.push_back(i);
        in_used[i] = true;
        break;
      }
    }
  } else {
    for (uint64_t i = 0; i < npacked; ++i) {
      TRY_ASSIGN(in, r.number());
      if (in >= total_in || in_used[in]) return fail(unsupported("Bad packed stream index"));
      in_used[in] = true;
      f.packed_streams.push_back(static_cast<uint32_t>(in));
    }
  }
  if (f.packed_streams.size() != npacked) return fail(unsupported("Bad packed stream index"));
  for (uint32_t o = 0; o < total_out; ++o) {
    if (!out_bound[o]) f.main_out = o;
  }
  std::vector<uint32_t> first_in, coder_of_out;
  uint32_t in_at = 0;
  for (uint32_t c = 0; c < f.coders.size(); ++c) {
    first_in.push_back(in_at);
    in_at += f.coders[c].num_in;
    for (uint32_t k = 0; k < f.coders[c].num_out; ++k) coder_of_out.push_back(c);
  }
  std::vector<bool> seen(f.coders.size(), false);
  TRY(check_reachable(f, f.main_out, seen, first_in, coder_of_out, 0));
  return f;
}

Result<void> read_unpack_info(HeaderBytes& r, StreamsInfo& si) {
  TRY_ASSIGN(p, r.number());
  if (p != uint64_t(Property::Folder)) return fail(bad_terminated("BadTerminatedUnpackInfo", p));
  TRY_ASSIGN(nf, r.count("folders", 3));
  TRY_ASSIGN(external, r.byte());
  if (external) return fail(external_unsupported());
  si.folders.reserve(nf);
  for (uint64_t i = 0; i < nf; ++i) {
    TRY_ASSIGN(f, read_folder(r));
    si.folders.push_back(std::move(f));
  }
  TRY_ASSIGN(q, r.number());
  if (q != uint64_t(Property::CodersUnpackSize)) return fail(bad_terminated("BadTerminatedUnpackInfo", q));
  for (Folder& f : si.folders) {
    uint32_t outs = 0;
    for (const Coder& c : f.coders) outs += c.num_out;
    for (uint32_t i = 0; i < outs; ++i) {
      TRY_ASSIGN(v, r.number());
      f.unpack_sizes.push_back(v);
    }
  }
  for (;;) {
    TRY_ASSIGN(t, r.number());
    if (t == uint64_t(Property::End)) return {};
    if (t != uint64_t(Property::Crc)) return fail(bad_terminated("BadTerminatedUnpackInfo", t));
    TRY_ASSIGN(d, read_digests(r, si.folders.size()));
    for (size_t i = 0; i < d.size(); ++i) si.folders[i].crc = d[i];
  }
}

Result<void> read_substreams_info(HeaderBytes& r, StreamsInfo& si, uint64_t budget) {
  const size_t nf = si.folders.size();
  si.substream_counts.assign(nf, 1);
  TRY_ASSIGN(p, r.number());
  if (p == uint64_t(Property::NumUnpackStream)) {
    uint64_t total = 0;
    for (auto& c : si.substream_counts) {
      TRY_ASSIGN(v, r.number());
      // Every stream after a block's first needs a size number of at least one byte.
      if (v > r.remaining() + 1 || (total += v) > budget / 16)
        return fail(unsupported("Too many streams: " + std::to_string(v)));
      c = v;
    }
    TRY_ASSIGN(q, r.number());
    p = q;
  }
  const bool have_sizes = p == uint64_t(Property::Size);
  for (size_t i = 0; i < nf; ++i) {
    const uint64_t n = si.substream_counts[i];
    if (n == 0) continue;
    const uint64_t folder_size = si.folders[i].unpack_size();
    uint64_t sum = 0;
    if (n > 1 && !have_sizes) return fail(bad_terminated("BadTerminatedSubStreamsInfo", p));
    for (uint64_t k = 0; k + 1 < n; ++k) {
      TRY_ASSIGN(v, r.number());
      if (v > folder_size - sum) return fail(unsupported("Stream sizes exceed their block"));
      sum += v;
      si.substream_sizes.push_back(v);
    }
    si.substream_sizes.push_back(folder_size - sum);
  }
  if (have_sizes) {
    TRY_ASSIGN(q, r.number());
    p = q;
  }
  // A block with one stream and a CRC of its own lends it to that stream.
  uint64_t unknown = 0;
  for (size_t i = 0; i < nf; ++i) {
    const uint64_t n = si.substream_counts[i];
    for (uint64_t k = 0; k < n; ++k) si.substream_crcs.push_back(n == 1 ? si.folders[i].crc : std::nullopt);
    if (!(n == 1 && si.folders[i].crc)) unknown += n;
  }
  for (;;) {
    if (p == uint64_t(Property::End)) return {};
    if (p != uint64_t(Property::Crc)) return fail(bad_terminated("BadTerminatedSubStreamsInfo", p));
    TRY_ASSIGN(d, read_digests(r, unknown));
    size_t at = 0, k = 0;
    for (size_t i = 0; i < nf; ++i) {
      const uint64_t n = si.substream_counts[i];
      if (n == 1 && si.folders[i].crc) {
        ++k;
        continue;
      }
      for (uint64_t j = 0; j < n; ++j) si.substream_crcs[k++] = d[at++];
    }
    TRY_ASSIGN(q, r.number());
    p = q;
  }
}

Result<void> read_streams_info(HeaderBytes& r, StreamsInfo& si, uint64_t budget) {
  TRY_ASSIGN(p, r.number());
  if (p == uint64_t(Property::PackInfo)) {
    TRY(read_pack_info(r, si));
    TRY_ASSIGN(q, r.number());
    p = q;
  }
  if (p == uint64_t(Property::UnpackInfo)) {
    TRY(read_unpack_info(r, si));
    TRY_ASSIGN(q, r.number());
    p = q;
  }
  bool have_substreams = false;
  if (p == uint64_t(Property::SubStreamsInfo)) {
    TRY(read_substreams_info(r, si, budget));
    have_substreams = true;
    TRY_ASSIGN(q, r.number());
    p = q;
  }
  if (!have_substreams) {
    for (const Folder& f : si.folders) {
      si.substream_counts.push_back(1);
      si.substream_sizes.push_back(f.unpack_size());
      si.substream_crcs.push_back(f.crc);
    }
  }
  if (p != uint64_t(Property::End)) return fail(bad_terminated("BadTerminatedStreamsInfo", p));
  // Blocks take their packed streams in order.
  uint64_t next = 0;
  for (Folder& f : si.folders) {
    f.first_pack = next;
    next += f.packed_streams.size();
  }
  if (next > si.pack_sizes.size()) return fail(unsupported("Blocks use more packed streams than there are"));
  return {};
}

}  // namespace

// ---- block decoding ----

namespace {

// One packed stream: a window of the archive file, read through the shared file position
// (a file with positional reads gets a FileRange instead, so that blocks can decode on several
// threads at once).
class PackStream : public ByteSource {
 public:
  PackStream(SeekableSource& file, uint64_t offset, uint64_t size) : file_(file), at_(offset), left_(size) {}
  Result<size_t> read(std::span<std::byte> buf) override {
    if (left_ == 0 || buf.empty()) return 0;
    if (auto s = file_.seek(at_); !s) return fail(s.error());
    auto n = file_.read(buf.first(std::min<uint64_t>(buf.size(), left_)));
    if (!n) return fail(n.error());
    at_ += *n;
    left_ -= *n;
    return *n;
  }

 private:
  SeekableSource& file_;
  uint64_t at_;
  uint64_t left_;
};

// Exactly `size` bytes of its upstream, for the copy method.
class CopySource : public ByteSource {
 public:
  CopySource(std::unique_ptr<ByteSource> up, uint64_t size) : up_(std::move(up)), left_(size) {}
  Result<size_t> read(std::span<std::byte> buf) override {
    if (left_ == 0 || buf.empty()) return 0;
    auto n = up_->read(buf.first(std::min<uint64_t>(buf.size(), left_)));
    if (!n) return fail(n.error());
    if (*n == 0) return fail("Unexpected end of input (COPY)");
    left_ -= *n;
    return *n;
  }

 private:
  std::unique_ptr<ByteSource> up_;
  uint64_t left_;
};

class EmptySource : public ByteSource {
 public:
  Result<size_t> read(std::span<std::byte>) override { return 0; }
};

// One entry's bytes out of its block's stream; the CRC-32 is settled with the last byte and a
// mismatch is reported at the end of the data, after every byte was handed out.
class EntrySource : public ByteSource {
 public:
  EntrySource(ByteSource& block, uint64_t size, std::optional<uint32_t> crc)
      : block_(block), left_(size), expected_(crc) {}

  Result<size_t> read(std::span<std::byte> buf) override {
    if (error_) return fail(*error_);
    if (left_ == 0) {
      if (check_ && expected_ && crc_ != *expected_) {
        error_ = checksum_failed();
        return fail(*error_);
      }
      return 0;
    }
    if (buf.empty()) return 0;
    auto n = block_.read(buf.first(std::min<uint64_t>(buf.size(), left_)));
    if (!n) {
      error_ = n.error();
      return fail(*error_);
    }
    if (*n == 0) {
      error_ = io_failure(kEndOfFile, "block data");
      return fail(*error_);
    }
    if (check_ && expected_) {
      crc_ = crc32_update(crc_, buf.first(*n));
    }
    left_ -= *n;
    return *n;
  }

  // Reads what the visitor left, without checking it.
  Result<void> drain(std::span<std::byte> scratch) {
    check_ = false;
    while (left_ > 0) {
      auto n = read(scratch);
      if (!n) return fail(n.error());
    }
    return {};
  }

 private:
  ByteSource& block_;
  uint64_t left_;
  std::optional<uint32_t> expected_;
  uint32_t crc_ = 0;
  bool check_ = true;
  std::optional<Error> error_;
};

// Sets up the decoders of one block, from its main output back to the packed streams.
class BlockBuilder {
 public:
  BlockBuilder(SeekableSource& file, File* positional, const Folder& f, uint64_t pack_base,
               std::span<const uint64_t> pack_offsets, std::span<const uint64_t> pack_sizes, bool have_password,
               uint64_t budget)
      : file_(file), positional_(positional), f_(f), pack_base_(pack_base), pack_offsets_(pack_offsets), pack_sizes_(pack_sizes),
        have_password_(have_password), budget_(budget) {
    uint32_t in_at = 0;
    for (uint32_t c = 0; c < f.coders.size(); ++c) {
      first_in_.push_back(in_at);
      in_at += f.coders[c].num_in;
      for (uint32_t k = 0; k < f.coders[c].num_out; ++k) coder_of_out_.push_back(c);
    }
  }

  Result<std::unique_ptr<ByteSource>> build() {
    // Every coder must be one we decode before anything is set up.
    for (const Coder& c : f_.coders) {
      const MethodRow* m = find_method(c.id);
      if (!m) return fail(unsupported_method_id(c.id));
      if (m->decoder == Decoder::None) return fail(unsupported_method(m->name));
      const bool bcj2 = m->decoder == Decoder::Bcj2;
      if (c.num_out != 1 || c.num_in != (bcj2 ? 4u : 1u))
        return fail(unsupported("Multi input/output stream coders are not yet supported"));
    }
    return build_out(f_.main_out);
  }

 private:
  const MethodRow& method_of(uint32_t coder) const { return *find_method(f_.coders[coder].id); }

  // The coder whose out stream feeds in stream `in`, if a bind pair says so.
  std::optional<uint32_t> bound_out(uint32_t in) const {
    for (const BindPair& bp : f_.bind_pairs) {
      if (bp.in_index == in) return bp.out_index;
    }
    return std::nullopt;
  }

  Result<std::unique_ptr<ByteSource>> input(uint32_t in) {
    if (auto out = bound_out(in)) return build_out(*out);
    for (size_t j = 0; j < f_.packed_streams.size(); ++j) {
      if (f_.packed_streams[j] != in) continue;
      const uint64_t k = f_.first_pack + j;
      const uint64_t at = pack_base_ + pack_offsets_[k];
      if (positional_) return std::unique_ptr<ByteSource>(std::make_unique<FileRange>(*positional_, at, pack_sizes_[k]));
      return std::unique_ptr<ByteSource>(std::make_unique<PackStream>(file_, at, pack_sizes_[k]));
    }
    return fail(unsupported("A coder input bound to nothing"));
  }

  Error setup_failure(const Error& e) const {
    // Only LZMA coders fail to set up; with a password that may mean the data is encrypted.
    if (e.kind() != ErrorKind::Io) return unsupported(e.text());
    return have_password_ ? maybe_bad_password(e.text()) : io_failure(e.text(), "");
  }

  Result<std::unique_ptr<ByteSource>> build_out(uint32_t out) {
    const uint32_t c = coder_of_out_[out];
    const uint64_t size = f_.unpack_sizes[out];
    const MethodRow& m = method_of(c);
    switch (m.decoder) {
      case Decoder::Copy: {
        TRY_ASSIGN(up, input(first_in_[c]));
        return std::unique_ptr<ByteSource>(std::make_unique<CopySource>(std::move(up), size));
      }
      case Decoder::Bcj2: {
        std::array<std::unique_ptr<ByteSource>, 4> ins;
        for (uint32_t i = 0; i < 4; ++i) {
          TRY_ASSIGN(s, input(first_in_[c] + i));
          ins[i] = std::move(s);
        }
        return std::unique_ptr<ByteSource>(
            std::make_unique<Bcj2Source>(std::move(ins[0]), std::move(ins[1]), std::move(ins[2]), std::move(ins[3]), size));
      }
      case Decoder::Lzma:
      case Decoder::Lzma2:
      case Decoder::Filter:
        return build_chain(c, size);
      case Decoder::None:
        break;
    }
    return fail(unsupported_method(m.name));
  }

  // Filters followed by LZMA2 run in one liblzma stream. LZMA (without an end mark, the size
  // alone ends it) and other coders are run on their own and the filters above read them raw.
  Result<std::unique_ptr<ByteSource>> build_chain(uint32_t c, uint64_t size) {
    std::vector<RawFilterSpec> specs;
    uint32_t cur = c;
    specs.push_back({method_of(cur).filter, f_.coders[cur].props});
    while (method_of(cur).decoder == Decoder::Filter) {
      auto out = bound_out(first_in_[cur]);
      if (!out) break;
      const uint32_t next = coder_of_out_[*out];
      const Decoder d = method_of(next).decoder;
      if (!(d == Decoder::Lzma2 && specs.size() < 4) && !(d == Decoder::Filter && specs.size() < 3)) break;
      specs.push_back({method_of(next).filter, f_.coders[next].props});
      cur = next;
    }
    auto chain = LzmaChain::parse(specs, size);
    if (!chain) return fail(setup_failure(chain.error()));
    if (chain->dictionary_size() > kMaxDictionary)
      return fail(max_mem_limited(kMaxDictionary / 1024, chain->dictionary_size() / 1024));
    used_ += chain->memory_usage();
    if (used_ > budget_) return fail(max_mem_limited(budget_ / 1024, used_ / 1024));
    TRY_ASSIGN(up, input(first_in_[cur]));
    auto src = LzmaRawSource::create(std::move(*chain), std::move(up), size);
    if (!src) return fail(setup_failure(src.error()));
    return std::unique_ptr<ByteSource>(std::move(*src));
  }

  SeekableSource& file_;
  File* positional_;
  const Folder& f_;
  uint64_t pack_base_;
  std::span<const uint64_t> pack_offsets_;
  std::span<const uint64_t> pack_sizes_;
  bool have_password_;
  uint64_t budget_;
  uint64_t used_ = 0;
  std::vector<uint32_t> first_in_;
  std::vector<uint32_t> coder_of_out_;
};

struct PackLayout {
  uint64_t base = 0;
  std::vector<uint64_t> offsets;
};

Result<PackLayout> lay_out_packs(const StreamsInfo& si, uint64_t length) {
  PackLayout l;
  l.base = kSignatureHeaderSize + si.pack_pos;
  uint64_t at = 0;
  for (uint64_t s : si.pack_sizes) {
    l.offsets.push_back(at);
    if (s > length || at > length - s) return fail(io_failure(kEndOfFile, "packed streams"));
    at += s;
  }
  if (si.pack_pos > length || l.base > length || at > length - l.base)
    return fail(io_failure(kEndOfFile, "packed streams"));
  return l;
}

// Decodes an encoded header: the first block of its streams, held whole (it is the header).
Result<std::vector<uint8_t>> decode_header(SeekableSource& file, uint64_t length, const StreamsInfo& si,
                                           bool have_password, uint64_t budget) {
  if (si.folders.empty()) return fail(unsupported("An encoded header without a block"));
  const Folder& f = si.folders[0];
  const uint64_t size = f.unpack_size();
  if (size > std::min(budget, kMaxHeaderBytes)) return fail(max_mem_limited(std::min(budget, kMaxHeaderBytes) / 1024, size / 1024));
  TRY_ASSIGN(layout, lay_out_packs(si, length));
  BlockBuilder b(file, nullptr, f, layout.base, layout.offsets, si.pack_sizes, have_password, budget);
  TRY_ASSIGN(src, b.build());
  std::vector<uint8_t> out;
  // Grown as data arrives: the declared size is a claim until the bytes are there.
  constexpr size_t kStep = 1 << 20;
  while (out.size() < size) {
    const size_t at = out.size();
    out.resize(at + std::min<uint64_t>(kStep, size - at));
    auto n = read_full(*src, std::as_writable_bytes(std::span(out).subspan(at)));
    if (!n) return fail(io_failure(n.error().text(), "encoded header"));
    if (*n < out.size() - at) return fail(io_failure(kEndOfFile, "encoded header"));
  }
  if (f.crc && crc32_of(out) != *f.crc) return fail(checksum_failed());
  return out;
}

struct ParsedHeader {
  StreamsInfo main;
  std::vector<Entry> entries;
};

// A per-file property whose size does not fit the file count: read on, it would pair names,
// times or flags with the wrong files (a name list cut short shifts every later name onto
// another file's data).
Error file_property_mismatch(std::string_view what) {
  return unsupported(std::string(what) + " do not match the file count");
}

// `n` flags that must fill the property exactly.
Result<std::vector<bool>> read_file_flags(HeaderBytes& p, uint64_t n, std::string_view what) {
  if (p.remaining() != (n + 7) / 8) return fail(file_property_mismatch(what));
  return p.bits(n);
}

// Times and attributes: the defined flags, the external byte, then one value of `width` bytes
// per defined file, and nothing after the last.
template <typename T>
Result<std::vector<std::optional<T>>> read_file_values(HeaderBytes& p, uint64_t n, std::string_view what) {
  const size_t width = sizeof(T);
  auto all = p.byte();
  if (!all) return fail(file_property_mismatch(what));
  std::vector<bool> def(n, true);
  if (!*all) {
    if (p.remaining() < (n + 7) / 8) return fail(file_property_mismatch(what));
    TRY_ASSIGN(bits, p.bits(n));
    def = std::move(bits);
  }
  TRY_ASSIGN(external, p.byte());
  if (external) return fail(external_unsupported());
  const uint64_t count = std::count(def.begin(), def.end(), true);
  if (p.remaining() != count * width) return fail(file_property_mismatch(what));
  std::vector<std::optional<T>> out(n);
  for (uint64_t i = 0; i < n; ++i) {
    if (!def[i]) continue;
    TRY_ASSIGN(v, p.bytes(width));
    T value = 0;
    for (size_t k = 0; k < width; ++k) value |= T(v[k]) << (8 * k);
    out[i] = value;
  }
  return out;
}

// UTF-16LE names, each ended by a zero unit, one per file and nothing after the last.
Result<void> read_names(HeaderBytes& p, std::vector<Entry>& entries) {
  TRY_ASSIGN(external, p.byte());
  if (external) return fail(external_unsupported());
  TRY_ASSIGN(body, p.bytes(p.remaining()));
  size_t at = 0;
  for (Entry& e : entries) {
    size_t end = at;
    while (end + 1 < body.size() && (body[end] != 0 || body[end + 1] != 0)) end += 2;
    if (end + 1 >= body.size()) return fail(file_property_mismatch("Names"));
    e.name = text::decode_utf16(body.subspan(at, end - at), false);
    at = end + 2;
  }
  if (at != body.size()) return fail(file_property_mismatch("Names"));
  return {};
}

Result<void> read_files_info(HeaderBytes& r, ParsedHeader& h, uint64_t budget) {
  TRY_ASSIGN(n, r.count("files", 0));
  if (n > r.remaining() || n > budget / sizeof(Entry))
    return fail(n > r.remaining() ? unsupported("Too many files: " + std::to_string(n))
                                  : max_mem_limited(budget / 1024, n * sizeof(Entry) / 1024));
  h.entries.resize(n);
  std::vector<bool> empty_stream(n, false), empty_file, anti;
  uint64_t num_empty = 0;
  for (;;) {
    TRY_ASSIGN(type, r.number());
    if (type == uint64_t(Property::End)) break;
    TRY_ASSIGN(size, r.number());
    TRY_ASSIGN(body, r.bytes(size));
    HeaderBytes p(body);
    switch (type > 0xFF ? Property::Dummy : static_cast<Property>(type)) {
      case Property::EmptyStream: {
        TRY_ASSIGN(bits, read_file_flags(p, n, "Empty stream flags"));
        empty_stream = std::move(bits);
        num_empty = std::count(empty_stream.begin(), empty_stream.end(), true);
        break;
      }
      case Property::EmptyFile: {
        TRY_ASSIGN(bits, read_file_flags(p, num_empty, "Empty file flags"));
        empty_file = std::move(bits);
        break;
      }
      case Property::Anti: {
        TRY_ASSIGN(bits, read_file_flags(p, num_empty, "Anti flags"));
        anti = std::move(bits);
        break;
      }
      case Property::Name:
        TRY(read_names(p, h.entries));
        break;
      case Property::MTime: {
        TRY_ASSIGN(times, read_file_values<uint64_t>(p, n, "Modification times"));
        for (uint64_t i = 0; i < n; ++i) h.entries[i].mtime = times[i];
        break;
      }
      case Property::CTime:
      case Property::ATime:
        TRY(read_file_values<uint64_t>(p, n, "Times"));  // checked, not kept
        break;
      case Property::StartPos:
        TRY(read_file_values<uint64_t>(p, n, "Start positions"));
        break;
      case Property::WinAttributes: {
        TRY_ASSIGN(attrs, read_file_values<uint32_t>(p, n, "Attributes"));
        for (uint64_t i = 0; i < n; ++i) h.entries[i].attributes = attrs[i];
        break;
      }
      default:
        break;  // padding, and properties of later versions
    }
  }
  // Entries with data take the streams in order, all of them; the others are folders, empty
  // files and anti items.
  const StreamsInfo& si = h.main;
  if (n - num_empty != si.substream_sizes.size()) return fail(unsupported("Files with data do not match the streams"));
  size_t stream = 0, empty_index = 0;
  for (uint64_t i = 0; i < n; ++i) {
    Entry& e = h.entries[i];
    if (!empty_stream[i]) {
      e.has_stream = true;
      e.size = si.substream_sizes[stream];
      e.crc = si.substream_crcs[stream];
      ++stream;
    } else {
      const bool is_file = empty_index < empty_file.size() && empty_file[empty_index];
      e.is_anti = empty_index < anti.size() && anti[empty_index];
      e.is_directory = !is_file;
      ++empty_index;
    }
  }
  return {};
}

Result<ParsedHeader> read_header(HeaderBytes& r, uint64_t budget) {
  ParsedHeader h;
  TRY_ASSIGN(p, r.number());
  if (p == uint64_t(Property::ArchiveProperties)) {
    for (;;) {
      TRY_ASSIGN(t, r.number());
      if (t == 0) break;
      TRY_ASSIGN(s, r.number());
      TRY(r.bytes(s));
    }
    TRY_ASSIGN(q, r.number());
    p = q;
  }
  if (p == uint64_t(Property::AdditionalStreamsInfo)) {
    StreamsInfo ignored;
    TRY(read_streams_info(r, ignored, budget));
    TRY_ASSIGN(q, r.number());
    p = q;
  }
  if (p == uint64_t(Property::MainStreamsInfo)) {
    TRY(read_streams_info(r, h.main, budget));
    TRY_ASSIGN(q, r.number());
    p = q;
  }
  if (p == uint64_t(Property::FilesInfo)) {
    TRY(read_files_info(r, h, budget));
    TRY_ASSIGN(q, r.number());
    p = q;
  }
  if (p != uint64_t(Property::End)) return fail(bad_terminated("BadTerminatedheader", p));
  return h;
}

}  // namespace

Result<Reader> Reader::open(SeekableSource& file, uint64_t length, std::span<const std::byte> password,
                            ReaderOptions options) {
  Reader rd;
  rd.file_ = &file;
  rd.have_password_ = !password.empty();
  rd.options_ = options;
  const uint64_t budget = options.memory_budget;

  std::array<uint8_t, kSignatureHeaderSize> sh{};
  auto io = [](const Error& e) { return io_failure(e.text(), ""); };
  if (auto s = file.seek(0); !s) return fail(io(s.error()));
  auto got_r = read_full(file, std::as_writable_bytes(std::span(sh)));
  if (!got_r) return fail(io(got_r.error()));
  const size_t got = *got_r;
  if (got < kSignature.size() || !std::equal(kSignature.begin(), kSignature.end(), sh.begin()))
    return fail(bad_signature(std::span(sh).first(std::min<size_t>(got, kSignature.size()))));
  if (got < sh.size()) return fail(io_failure(kEndOfFile, "signature header"));
  if (sh[6] != kMajorVersion) return fail(unsupported_version(sh[6], sh[7]));
  if (crc32_of(std::span(sh).subspan(12, 20)) != le32(&sh[8])) return fail(checksum_failed());
  const uint64_t next_offset = le64(&sh[12]);
  const uint64_t next_size = le64(&sh[20]);
  const uint32_t next_crc = le32(&sh[28]);
  if (next_size == 0) return rd;  // an archive with nothing in it
  const uint64_t room = length < kSignatureHeaderSize ? 0 : length - kSignatureHeaderSize;
  if (next_offset > room || next_size > room - next_offset) return fail(io_failure(kEndOfFile, "next header"));
  if (next_size > std::min(budget, kMaxHeaderBytes))
    return fail(max_mem_limited(std::min(budget, kMaxHeaderBytes) / 1024, next_size / 1024));

  std::vector<uint8_t> header(next_size);
  if (auto s = file.seek(kSignatureHeaderSize + next_offset); !s) return fail(io(s.error()));
  auto hn = read_full(file, std::as_writable_bytes(std::span(header)));
  if (!hn) return fail(io(hn.error()));
  if (*hn < header.size()) return fail(io_failure(kEndOfFile, "next header"));
  if (crc32_of(header) != next_crc) return fail(next_header_crc_mismatch());

  for (int level = 0;; ++level) {
    HeaderBytes r(header);
    TRY_ASSIGN(kind, r.number());
    if (kind == uint64_t(Property::Header)) break;
    if (kind != uint64_t(Property::EncodedHeader) || level >= kMaxHeaderNesting)
      return fail(bad_terminated("BadTerminatedheader", kind));
    StreamsInfo si;
    TRY(read_streams_info(r, si, budget));
    TRY_ASSIGN(decoded, decode_header(file, length, si, rd.have_password_, budget));
    header = std::move(decoded);
  }
  HeaderBytes r(header);
  TRY(r.number());  // the Header property
  TRY_ASSIGN(h, read_header(r, budget));
  TRY_ASSIGN(layout, lay_out_packs(h.main, length));
  rd.pack_base_ = layout.base;
  rd.pack_offsets_ = std::move(layout.offsets);
  rd.pack_sizes_ = std::move(h.main.pack_sizes);
  rd.entries_ = std::move(h.entries);
  rd.folders_ = std::move(h.main.folders);

  // Which block holds each entry's data: streams run through the blocks in order.
  rd.entry_folder_.assign(rd.entries_.size(), kNoFolder);
  size_t folder = 0;
  uint64_t left_in_folder = rd.folders_.empty() ? 0 : h.main.substream_counts[0];
  for (size_t i = 0; i < rd.entries_.size(); ++i) {
    if (!rd.entries_[i].has_stream) continue;
    while (left_in_folder == 0 && folder + 1 < rd.folders_.size()) left_in_folder = h.main.substream_counts[++folder];
    if (left_in_folder == 0) return fail(unsupported("More files with data than streams"));
    rd.entry_folder_[i] = static_cast<uint32_t>(folder);
    --left_in_folder;
  }
  return rd;
}

Result<void> Reader::visit(const Visitor& visitor) {
  const size_t n = entries_.size();
  // An entry without data is handed over in its place only between two entries of one block.
  std::vector<uint32_t> next_folder(n + 1, kNoFolder);
  for (size_t i = n; i-- > 0;) next_folder[i] = entry_folder_[i] != kNoFolder ? entry_folder_[i] : next_folder[i + 1];

  std::vector<uint32_t> order;  // the blocks as the entries reach them
  for (uint32_t f : entry_folder_) {
    if (f != kNoFolder && (order.empty() || order.back() != f)) order.push_back(f);
  }
  // Small blocks (the non-solid archive of many files) decode several at once, when the file
  // reads at offsets; their decoders are small, since dictionaries are cut to the block's size.
  File* positional = dynamic_cast<File*>(file_);
  uint64_t largest = 0;
  for (uint32_t f : order) largest = std::max(largest, folders_[f].unpack_size());
  const size_t lanes = positional && largest <= kParallelBlockMax
                           ? std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxLanes)
                           : 1;
  BlockPipeline blocks(
      std::move(order),
      [this, positional](uint32_t f) {
        BlockBuilder b(*file_, positional, folders_[f], pack_base_, pack_offsets_, pack_sizes_, have_password_,
                       options_.memory_budget);
        return b.build();
      },
      lanes);

  std::vector<size_t> deferred;
  std::array<std::byte, 8192> scratch;
  EmptySource empty;
  uint32_t current = kNoFolder;
  for (size_t i = 0; i < n; ++i) {
    const Entry& e = entries_[i];
    const uint32_t f = entry_folder_[i];
    if (f == kNoFolder) {
      if (current != kNoFolder && next_folder[i] == current) {
        TRY(visitor(e, empty));
      } else {
        deferred.push_back(i);
      }
      continue;
    }
    if (f != current) {
      TRY(blocks.next_block());
      current = f;
    }
    EntrySource data(blocks.data(), e.size, e.crc);
    TRY(visitor(e, data));
    if (auto d = data.drain(scratch); !d) return fail(other(d.error().text()));
  }
  for (size_t i : deferred) TRY(visitor(entries_[i], empty));
  return {};
}

}  // namespace kelvad::sevenz
