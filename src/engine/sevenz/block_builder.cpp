// The 7z block builder: the method table and the coder chain of one block.
#include "engine/sevenz/block_builder.h"

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/codec/bcj2.h"
#include "engine/codec/lzma_raw.h"
#include "engine/sevenz/sevenz_failure.h"
#include "engine/sevenz/sevenz_records.h"
#include "engine/sevenz/sevenz_try.h"

namespace kelvad::sevenz {

namespace {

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

}  // namespace

Result<std::unique_ptr<ByteSource>> build_block(const Folder& f, const PackedStreams& packs, bool have_password,
                                                uint64_t budget) {
  BlockBuilder b(packs.file, packs.positional, f, packs.base, packs.offsets, packs.sizes, have_password, budget);
  return b.build();
}

}  // namespace kelvad::sevenz
