// The 7z writer: blocks from offset 32, the header at the end (compressed, as an encoded header,
// when that is smaller), then the signature.
#include "engine/sevenz/sevenz_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "engine/codec/crc32.h"
#include "engine/sevenz/sevenz_failure.h"
#include "engine/sevenz/sevenz_records.h"
#include "engine/text/legacy.h"

namespace kelvad::sevenz {

namespace {

constexpr uint32_t kStoredDictionary = 8u << 20;  // the preset-6 dictionary, as the coder property says
// LZMA2's dictionary byte: size = (2 | (p & 1)) << (p / 2 + 11); 22 is 8 MiB.
constexpr uint8_t kStoredDictionaryProperty = 22;
constexpr size_t kBufferSize = 256 << 10;

void put(std::vector<uint8_t>& out, Property id) { out.push_back(static_cast<uint8_t>(id)); }

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Bit vectors are stored most significant bit first.
void put_bits(std::vector<uint8_t>& out, const std::vector<bool>& bits) {
  uint8_t byte = 0;
  for (size_t i = 0; i < bits.size(); ++i) {
    if (bits[i]) byte |= static_cast<uint8_t>(0x80 >> (i % 8));
    if (i % 8 == 7) out.push_back(std::exchange(byte, 0));
  }
  if (bits.size() % 8) out.push_back(byte);
}

size_t bits_bytes(size_t n) { return (n + 7) / 8; }

// Names are UTF-16LE with a terminating zero.
void put_utf16(std::vector<uint8_t>& out, std::string_view s) {
  const std::vector<uint8_t> units = text::encode_utf16le(s);
  out.insert(out.end(), units.begin(), units.end());
  out.push_back(0);
  out.push_back(0);
}

std::optional<uint64_t> filetime(int64_t sec, uint32_t nsec) {
  constexpr int64_t kUnixToNt = static_cast<int64_t>(kFiletimeUnixEpoch / 10'000'000);
  if (sec < -kUnixToNt) return std::nullopt;
  uint64_t s = static_cast<uint64_t>(sec + kUnixToNt);
  if (s > (UINT64_MAX - nsec / 100) / 10'000'000) return std::nullopt;
  uint64_t t = s * 10'000'000 + nsec / 100;
  if (t == 0) return std::nullopt;
  return t;
}

// One switch for liblzma's codes.
Error lzma_failure(lzma_ret r) {
  switch (r) {
    case LZMA_MEM_ERROR: return os_error(ENOMEM);
    case LZMA_OPTIONS_ERROR: return other("LZMA2 options not supported");
    case LZMA_PROG_ERROR: return other("LZMA2 encoder misuse");
    default: return other("LZMA2 encoder error " + std::to_string(static_cast<int>(r)));
  }
}

// A block of one LZMA2 coder.
void put_lzma2_folder(std::vector<uint8_t>& h, uint8_t dictionary_property) {
  append_number(h, 1);  // one coder
  h.push_back(0x20 | 1);  // simple coder with properties, a one-byte method id
  h.push_back(static_cast<uint8_t>(method::kLzma2));
  append_number(h, 1);
  h.push_back(dictionary_property);
}

// The LZMA2 dictionary byte for a dictionary of at least `dict` bytes.
uint8_t lzma2_dictionary_property(uint32_t dict) {
  uint8_t p = 0;
  while (p < 40 && (uint64_t{2u | (p & 1u)} << (p / 2 + 11)) < dict) ++p;
  return p;
}

// The archive header compressed with LZMA2, as the data of an encoded header; none when that
// would not make the archive smaller (a header of a few entries) or cannot be done.
std::optional<std::vector<uint8_t>> compress_header(std::span<const uint8_t> head, uint8_t& dictionary_property) {
  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, 6);
  opt.dict_size = Lzma2Encoder::dictionary_for(head.size());
  dictionary_property = lzma2_dictionary_property(opt.dict_size);
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  // Incompressible input grows by 3 bytes per 64 KiB chunk and the end marker; what does not fit
  // in the plain header's own size is no gain anyway.
  std::vector<uint8_t> out(head.size());
  size_t used = 0;
  if (lzma_raw_buffer_encode(filters, nullptr, head.data(), head.size(), out.data(), &used, out.size()) != LZMA_OK)
    return std::nullopt;
  out.resize(used);
  return out;
}

// The record that stands for the archive header when its bytes are stored compressed at
// `pack_pos`: one packed stream, one LZMA2 block that decodes to the header, and its CRC-32.
std::vector<uint8_t> encoded_header_record(uint64_t pack_pos, uint64_t pack_size, uint64_t head_size,
                                           uint32_t head_crc, uint8_t dictionary_property) {
  std::vector<uint8_t> h;
  put(h, Property::EncodedHeader);
  put(h, Property::PackInfo);
  append_number(h, pack_pos);
  append_number(h, 1);
  put(h, Property::Size);
  append_number(h, pack_size);
  put(h, Property::End);
  put(h, Property::UnpackInfo);
  put(h, Property::Folder);
  append_number(h, 1);
  h.push_back(0);  // not external
  put_lzma2_folder(h, dictionary_property);
  put(h, Property::CodersUnpackSize);
  append_number(h, head_size);
  put(h, Property::Crc);
  h.push_back(1);  // all defined
  put_u32(h, head_crc);
  put(h, Property::End);
  put(h, Property::End);
  return h;
}

}  // namespace

EntryRecord entry_record(std::string name, const std::string& path) {
  EntryRecord rec;
  rec.name = std::move(name);
  struct statx st {};
  if (path.find('\0') != std::string::npos ||
      ::statx(AT_FDCWD, path.c_str(), 0, STATX_TYPE | STATX_ATIME | STATX_MTIME | STATX_BTIME, &st) != 0)
    return rec;
  rec.is_dir = (st.stx_mask & STATX_TYPE) && S_ISDIR(st.stx_mode);
  auto time = [](unsigned mask, unsigned bit, const struct statx_timestamp& ts) -> std::optional<uint64_t> {
    if (!(mask & bit)) return std::nullopt;
    return filetime(ts.tv_sec, ts.tv_nsec);
  };
  rec.mtime = time(st.stx_mask, STATX_MTIME, st.stx_mtime);
  rec.atime = time(st.stx_mask, STATX_ATIME, st.stx_atime);
  rec.ctime = time(st.stx_mask, STATX_BTIME, st.stx_btime);
  return rec;
}

Error entry_failure(std::string_view name, const Error& error) {
  if (error.kind() != ErrorKind::Io) return error;
  return io_failure(error.text(), "Encode entry:" + std::string(name));
}

// --- encoder ---

Lzma2Encoder::Lzma2Encoder() : in_buf_(kBufferSize), out_buf_(kBufferSize) {}

Lzma2Encoder::~Lzma2Encoder() { lzma_end(&strm_); }

static lzma_options_lzma preset_for(uint64_t size) {
  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, 6);
  opt.dict_size = Lzma2Encoder::dictionary_for(size);
  return opt;
}

uint64_t Lzma2Encoder::memory_for(uint64_t size) {
  lzma_options_lzma opt = preset_for(size);
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  return lzma_raw_encoder_memusage(filters);
}

void Lzma2Encoder::release() {
  lzma_end(&strm_);
  strm_ = LZMA_STREAM_INIT;
}

uint32_t Lzma2Encoder::dictionary_for(uint64_t size) {
  if (size >= kStoredDictionary) return kStoredDictionary;
  uint32_t dict = LZMA_DICT_SIZE_MIN;
  while (dict < size) dict <<= 1;
  return dict;
}

Result<BlockInfo> Lzma2Encoder::encode(ByteSource& in, uint64_t size_hint, BlockSink& out, bool end_marker) {
  lzma_options_lzma opt = preset_for(size_hint);
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  // On the same stream liblzma keeps its coder and reuses the match finder's tables.
  if (lzma_ret r = lzma_raw_encoder(&strm_, filters); r != LZMA_OK) return fail(lzma_failure(r));

  BlockInfo info;
  uint32_t crc = 0;
  bool eof = false;
  strm_.next_in = nullptr;
  strm_.avail_in = 0;
  strm_.next_out = out_buf_.data();
  strm_.avail_out = out_buf_.size();
  for (;;) {
    if (strm_.avail_in == 0 && !eof) {
      auto n = in.read(std::as_writable_bytes(std::span(in_buf_)));
      if (!n) return fail(n.error());
      if (*n == 0) {
        eof = true;
      } else {
        crc = crc32_update(crc, std::as_bytes(std::span(in_buf_).first(*n)));
        info.unpack_size += *n;
        strm_.next_in = in_buf_.data();
        strm_.avail_in = *n;
      }
    }
    lzma_ret r = lzma_code(&strm_, eof ? LZMA_FINISH : LZMA_RUN);
    if (r != LZMA_OK && r != LZMA_STREAM_END) return fail(lzma_failure(r));
    if (strm_.avail_out == 0 || r == LZMA_STREAM_END) {
      const size_t n = out_buf_.size() - strm_.avail_out;
      // Without the marker the last byte made is always held back, so that the marker (the
      // stream's last byte, 0x00) is the byte dropped at the end.
      const size_t held = !end_marker && n > 0 ? 1 : 0;
      if (n > held) {
        if (auto w = out.put(std::span(out_buf_).first(n - held)); !w) return fail(w.error());
        info.pack_size += n - held;
      }
      if (held && r != LZMA_STREAM_END) out_buf_[0] = out_buf_[n - 1];
      strm_.next_out = out_buf_.data() + (r != LZMA_STREAM_END ? held : 0);
      strm_.avail_out = out_buf_.size() - (r != LZMA_STREAM_END ? held : 0);
    }
    if (r == LZMA_STREAM_END) break;
  }
  info.crc = crc;
  return info;
}

// --- writer ---

class SevenZWriter::FileSink : public BlockSink {
 public:
  explicit FileSink(File& f) : f_(f) {}
  Result<void> put(std::span<const uint8_t> bytes) override { return f_.write_all(std::as_bytes(bytes)); }

 private:
  File& f_;
};

SevenZWriter::SevenZWriter(File out) : out_(std::move(out)), encoder_(std::make_unique<Lzma2Encoder>()) {}

Result<SevenZWriter> SevenZWriter::create(const std::string& dest) {
  auto file = File::create_truncate(dest);
  if (!file) return fail(io_failure(file.error().text(), dest));
  if (auto r = file->seek(kSignatureHeaderSize); !r) return fail(io_failure(r.error().text(), ""));
  return SevenZWriter(std::move(*file));
}

void SevenZWriter::record_block(const EntryRecord& entry, const BlockInfo& info) {
  // An empty file is an empty stream, marked as a file: no block.
  if (info.unpack_size == 0) {
    entries_.push_back({entry, false});
    at_pack_end_ = false;
    return;
  }
  pack_end_ += info.pack_size;
  blocks_.push_back(info);
  entries_.push_back({entry, true});
}

Result<void> SevenZWriter::seek_pack_end() {
  if (at_pack_end_) return {};
  if (auto r = out_.seek(kSignatureHeaderSize + pack_end_); !r) return r;
  at_pack_end_ = true;
  return {};
}

std::unexpected<Error> SevenZWriter::fail_block(const EntryRecord& entry, const Error& e) {
  at_pack_end_ = false;
  return fail(entry_failure(entry.name, e));
}

Result<void> SevenZWriter::add_file(const EntryRecord& entry, ByteSource& in, uint64_t size_hint) {
  if (entry.is_dir) {
    add_folder(entry);
    return {};
  }
  if (auto r = seek_pack_end(); !r) return fail_block(entry, r.error());
  FileSink sink(out_);
  auto info = encoder_->encode(in, size_hint, sink);
  if (!info) return fail_block(entry, info.error());
  record_block(entry, *info);
  return {};
}

Result<void> SevenZWriter::put_block(const EntryRecord& entry, std::span<const uint8_t> bytes) {
  if (auto r = seek_pack_end(); !r) return fail_block(entry, r.error());
  if (auto r = out_.write_all(std::as_bytes(bytes)); !r) return fail_block(entry, r.error());
  return {};
}

void SevenZWriter::end_block(const EntryRecord& entry, const BlockInfo& info) { record_block(entry, info); }

void SevenZWriter::add_folder(const EntryRecord& entry) { entries_.push_back({entry, false}); }

std::vector<uint8_t> SevenZWriter::header() const {
  std::vector<uint8_t> h;
  put(h, Property::Header);
  if (!blocks_.empty()) {
    put(h, Property::MainStreamsInfo);
    put(h, Property::PackInfo);
    append_number(h, 0);  // the blocks start right after the signature header
    append_number(h, blocks_.size());
    put(h, Property::Size);
    for (const auto& b : blocks_) append_number(h, b.pack_size);
    put(h, Property::End);

    put(h, Property::UnpackInfo);
    put(h, Property::Folder);
    append_number(h, blocks_.size());
    h.push_back(0);  // not external
    for (size_t i = 0; i < blocks_.size(); ++i) put_lzma2_folder(h, kStoredDictionaryProperty);
    put(h, Property::CodersUnpackSize);
    for (const auto& b : blocks_) append_number(h, b.unpack_size);
    put(h, Property::End);

    // One stream per block, so only the CRCs are needed here.
    put(h, Property::SubStreamsInfo);
    put(h, Property::Crc);
    h.push_back(1);  // all defined
    for (const auto& b : blocks_) put_u32(h, b.crc);
    put(h, Property::End);
    put(h, Property::End);
  }

  put(h, Property::FilesInfo);
  append_number(h, entries_.size());
  std::vector<bool> empty_stream, empty_file;
  for (const auto& e : entries_) {
    empty_stream.push_back(!e.has_stream);
    if (!e.has_stream) empty_file.push_back(!e.record.is_dir);
  }
  if (!empty_file.empty()) {
    put(h, Property::EmptyStream);
    append_number(h, bits_bytes(empty_stream.size()));
    put_bits(h, empty_stream);
    if (std::find(empty_file.begin(), empty_file.end(), true) != empty_file.end()) {
      put(h, Property::EmptyFile);
      append_number(h, bits_bytes(empty_file.size()));
      put_bits(h, empty_file);
    }
  }

  std::vector<uint8_t> names;
  names.push_back(0);  // not external
  for (const auto& e : entries_) put_utf16(names, e.record.name);
  put(h, Property::Name);
  append_number(h, names.size());
  h.insert(h.end(), names.begin(), names.end());

  auto times = [&](Property id, std::optional<uint64_t> EntryRecord::*field) {
    std::vector<bool> defined;
    size_t count = 0;
    for (const auto& e : entries_) {
      defined.push_back((e.record.*field).has_value());
      count += defined.back();
    }
    if (count == 0) return;
    bool all = count == entries_.size();
    put(h, id);
    append_number(h, 1 + (all ? 0 : bits_bytes(defined.size())) + 1 + 8 * count);
    h.push_back(all ? 1 : 0);
    if (!all) put_bits(h, defined);
    h.push_back(0);  // not external
    for (const auto& e : entries_)
      if (e.record.*field) put_u64(h, *(e.record.*field));
  };
  times(Property::CTime, &EntryRecord::ctime);
  times(Property::ATime, &EntryRecord::atime);
  times(Property::MTime, &EntryRecord::mtime);
  put(h, Property::End);
  put(h, Property::End);
  return h;
}

Result<void> SevenZWriter::finish() {
  SignatureHeader sig;
  std::vector<uint8_t> packed_head, head;
  // An archive without entries is the signature header alone, with an empty next header. Any
  // other header is stored compressed after the last block when that is smaller, as an encoded
  // header that points back at it.
  if (!entries_.empty()) {
    head = header();
    const uint32_t head_crc = crc32_update(0, std::as_bytes(std::span(head)));
    uint8_t dictionary_property = 0;
    auto packed = compress_header(head, dictionary_property);
    std::vector<uint8_t> record;
    if (packed)
      record = encoded_header_record(pack_end_, packed->size(), head.size(), head_crc, dictionary_property);
    if (packed && packed->size() + record.size() < head.size()) {
      packed_head = std::move(*packed);
      head = std::move(record);
    }
    sig.next_header_offset = pack_end_ + packed_head.size();
    sig.next_header_size = head.size();
    sig.next_header_crc = crc32_update(0, std::as_bytes(std::span(head)));
  }
  if (auto r = out_.seek(kSignatureHeaderSize + pack_end_); !r) return fail(r.error());
  if (auto r = out_.write_all(std::as_bytes(std::span(packed_head))); !r) return fail(r.error());
  if (auto r = out_.write_all(std::as_bytes(std::span(head))); !r) return fail(r.error());
  // Drops the bytes of a block cut off by a failure after the header's place.
  if (::ftruncate(out_.fd(), static_cast<off_t>(kSignatureHeaderSize + sig.next_header_offset + head.size())) != 0)
    return fail(os_error(errno));

  std::vector<uint8_t> start;
  put_u64(start, sig.next_header_offset);
  put_u64(start, sig.next_header_size);
  put_u32(start, sig.next_header_crc);
  std::vector<uint8_t> s(kSignature.begin(), kSignature.end());
  s.push_back(sig.major);
  s.push_back(sig.minor);
  put_u32(s, crc32_update(0, std::as_bytes(std::span(start))));
  s.insert(s.end(), start.begin(), start.end());
  if (auto r = out_.seek(0); !r) return fail(r.error());
  if (auto r = out_.write_all(std::as_bytes(std::span(s))); !r) return fail(r.error());
  return out_.close();
}

}  // namespace kelvad::sevenz
