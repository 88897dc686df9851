// The 7z reader: the signature header, the archive header (decoded first when it is stored
// encoded), and the visit of every block's entries in decoding order.
#include "engine/sevenz/sevenz_reader.h"

#include <algorithm>
#include <array>
#include <limits>
#include <thread>

#include "engine/codec/crc32.h"
#include "engine/io/file.h"
#include "engine/sevenz/block_builder.h"
#include "engine/sevenz/block_pipeline.h"
#include "engine/sevenz/header_parser.h"
#include "engine/sevenz/sevenz_failure.h"
#include "engine/sevenz/sevenz_records.h"
#include "engine/sevenz/sevenz_try.h"

namespace kelvad::sevenz {

namespace {

constexpr uint32_t kNoFolder = std::numeric_limits<uint32_t>::max();
// Encoded headers inside encoded headers: 7-Zip writes one level; a few more are tolerated.
constexpr int kMaxHeaderNesting = 4;
constexpr uint64_t kMaxHeaderBytes = 1ull << 30;
// Blocks decode in parallel only when none is larger than this, which bounds their memory.
constexpr uint64_t kParallelBlockMax = 16ull << 20;
constexpr size_t kMaxLanes = 4;

uint32_t crc32_of(std::span<const uint8_t> bytes) { return crc32_update(0, std::as_bytes(bytes)); }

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
  TRY_ASSIGN(src, build_block(f, {file, nullptr, layout.base, layout.offsets, si.pack_sizes}, have_password, budget));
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
  if (next_size == 0) {
    // An archive with nothing in it has all three fields zero; an offset or a CRC says a header
    // was meant to follow (a file whose writer stopped before its header, say).
    if (next_offset != 0 || next_crc != 0) return fail(io_failure(kEndOfFile, "next header"));
    return rd;
  }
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
        return build_block(folders_[f], {*file_, positional, pack_base_, pack_offsets_, pack_sizes_}, have_password_,
                           options_.memory_budget);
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
