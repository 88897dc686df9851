// The streaming ZIP writer: local headers patched in place, central directory at the end.
#include "engine/zipfmt/zip_writer.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "engine/codec/crc32.h"

namespace kelvad {

namespace {

constexpr uint32_t kLocalFileHeaderSignature = 0x04034b50;
constexpr uint32_t kCentralDirectoryHeaderSignature = 0x02014b50;
constexpr uint32_t kEndOfCentralDirectorySignature = 0x06054b50;
constexpr uint32_t kZip64EndOfCentralDirectorySignature = 0x06064b50;
constexpr uint32_t kZip64EndOfCentralDirectoryLocatorSignature = 0x07064b50;
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint16_t kVersionNeeded = 45;                  // 4.5: ZIP64
constexpr uint16_t kVersionMadeBy = (3 << 8) | 45;       // Unix, so readers take the mode
constexpr uint16_t kFlagUtf8 = 1 << 11;
constexpr uint32_t kDosDirectoryAttribute = 0x10;
constexpr uint32_t kMax32 = 0xFFFFFFFF;
constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kBufferSize = 1 << 20;
constexpr size_t kMinDeflateRoom = 64 << 10;

Error io_failure() { return Error("i/o error", ErrorKind::Io); }

// Little-endian field writer over a byte vector.
struct Le {
  std::vector<std::byte>& out;
  void u16(uint16_t v) {
    out.push_back(std::byte(v & 0xFF));
    out.push_back(std::byte(v >> 8));
  }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v & 0xFFFF));
    u16(static_cast<uint16_t>(v >> 16));
  }
  void u64(uint64_t v) {
    u32(static_cast<uint32_t>(v & kMax32));
    u32(static_cast<uint32_t>(v >> 32));
  }
  void bytes(std::string_view s) {
    auto p = reinterpret_cast<const std::byte*>(s.data());
    out.insert(out.end(), p, p + s.size());
  }
};

void put_le(std::byte* at, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) at[i] = std::byte((v >> (8 * i)) & 0xFF);
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

DosDateTime DosDateTime::from_civil(int year, int month, int day, int hour, int minute, int second) {
  if (year < 1980 || year > 2107) return {};
  DosDateTime d;
  d.date = static_cast<uint16_t>(((year - 1980) << 9) | (month << 5) | day);
  d.time = static_cast<uint16_t>((hour << 11) | (minute << 5) | (second / 2));
  return d;
}

DosDateTime DosDateTime::now_utc() {
  time_t now = ::time(nullptr);
  struct tm tm {};
  if (!::gmtime_r(&now, &tm)) return {};
  return from_civil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// One raw-deflate stream, reset between entries so that many small files cost no re-allocation.
class ZipWriter::Deflater {
 public:
  Deflater() = default;
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  ~Deflater() {
    if (ready_) ::deflateEnd(&z);
  }

  bool begin(int level) {
    if (ready_ && level == level_) return ::deflateReset(&z) == Z_OK;
    if (ready_) ::deflateEnd(&z);
    ready_ = false;
    z = z_stream{};
    if (::deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    ready_ = true;
    level_ = level;
    return true;
  }

  z_stream z{};

 private:
  bool ready_ = false;
  int level_ = 0;
};


ZipWriter::ZipWriter(File file) : file_(std::move(file)), buf_(kBufferSize) {}

ZipWriter::~ZipWriter() {
  if (finished_) return;
  if (auto r = finish_impl(); !r) std::fprintf(stderr, "ZipWriter drop failed: %s\n", r.error().text().c_str());
}

Result<void> ZipWriter::flush() {
  if (used_ == 0) return {};
  auto r = file_.write_all(std::span(buf_).first(used_));
  if (!r) return lost_output(r.error());
  flushed_ += used_;
  used_ = 0;
  return {};
}

Result<void> ZipWriter::put(std::span<const std::byte> data) {
  if (data.size() > buf_.size() - used_) {
    if (auto r = flush(); !r) return r;
    if (data.size() >= buf_.size()) {
      if (auto r = file_.write_all(data); !r) return lost_output(r.error());
      flushed_ += data.size();
      return {};
    }
  }
  std::memcpy(buf_.data() + used_, data.data(), data.size());
  used_ += data.size();
  return {};
}

Result<void> ZipWriter::patch(uint64_t offset, std::span<const std::byte> data) {
  // The part already written goes back with pwrite; the rest is still in the buffer.
  if (offset < flushed_) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(data.size(), flushed_ - offset));
    size_t done = 0;
    while (done < n) {
      ssize_t w = ::pwrite(file_.fd(), data.data() + done, n - done, static_cast<off_t>(offset + done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return lost_output(os_error(errno));
      }
      done += static_cast<size_t>(w);
    }
    data = data.subspan(n);
    offset += n;
  }
  if (!data.empty()) std::memcpy(buf_.data() + (offset - flushed_), data.data(), data.size());
  return {};
}

// The fields that local and central headers share, from "version needed" to the date.
template <typename Record>
static void put_common_fields(Le& le, const Record& rec) {
  le.u16(kVersionNeeded);
  le.u16(rec.flags);
  le.u16(rec.method);
  le.u16(rec.modified.time);
  le.u16(rec.modified.date);
}

Result<void> ZipWriter::begin_entry(std::string_view name, const ZipEntryOptions& options, bool directory,
                                    Feed feed) {
  if (finished_) return fail(io_failure());
  if (in_entry_) {
    if (auto r = end_entry(); !r) return fail(io_failure());
  }
  if (names_.contains(std::string(name)))
    return fail("invalid Zip archive: Duplicate filename: " + std::string(name));
  if (name.size() > 0xFFFF) return fail("invalid Zip archive: Filename too long");

  CentralRecord rec;
  rec.name = std::string(name);
  rec.flags = is_ascii(name) ? 0 : kFlagUtf8;
  rec.method = static_cast<uint16_t>(directory ? ZipMethod::Stored : options.method);
  rec.modified = options.modified;
  rec.crc = 0;
  rec.compressed = 0;
  rec.uncompressed = 0;
  rec.header_offset = position();
  rec.external_attributes = (options.unix_mode << 16) | (directory ? kDosDirectoryAttribute : 0);

  if (rec.method == static_cast<uint16_t>(ZipMethod::Deflate) && feed == Feed::Raw) {
    if (!deflater_) deflater_ = std::make_unique<Deflater>();
    if (!deflater_->begin(std::clamp(options.level, 1, 9))) return fail(io_failure());
  }

  // Format note: with the ZIP64 field present, the 32-bit sizes say 0xFFFFFFFF and the real
  // sizes live in the extra field; its offset slot appears only when the offset needs it.
  bool offset64 = rec.header_offset >= kMax32;
  std::vector<std::byte> h;
  h.reserve(kLocalHeaderSize + name.size() + 28);
  Le le{h};
  le.u32(kLocalFileHeaderSignature);
  put_common_fields(le, rec);
  le.u32(0);       // CRC-32, patched at the end of the entry
  le.u32(kMax32);  // compressed size: in the ZIP64 field
  le.u32(kMax32);  // uncompressed size: in the ZIP64 field
  le.u16(static_cast<uint16_t>(name.size()));
  le.u16(offset64 ? 28 : 20);
  le.bytes(name);
  le.u16(kZip64ExtraId);
  le.u16(offset64 ? 24 : 16);
  le.u64(0);  // uncompressed, patched
  le.u64(0);  // compressed, patched
  if (offset64) le.u64(rec.header_offset);
  if (auto r = put(h); !r) return fail(io_failure());

  names_.insert(rec.name);
  records_.push_back(std::move(rec));
  in_entry_ = !directory;
  feed_ = feed;
  return {};
}

Result<void> ZipWriter::add_deflated_file(std::string_view name, const ZipEntryOptions& options,
                                          std::span<const std::byte> packed, uint64_t raw_size, uint32_t crc) {
  ZipEntryOptions deflated = options;
  deflated.method = ZipMethod::Deflate;
  if (auto r = begin_entry(name, deflated, false, Feed::Pieces); !r) return r;
  CentralRecord& rec = records_.back();
  rec.crc = crc;
  rec.uncompressed = raw_size;
  rec.compressed = packed.size();
  if (auto r = put(packed); !r) return r;
  // Already a complete stream: nothing to append when the entry closes.
  feed_ = Feed::Raw;
  in_entry_ = false;
  return patch_sizes(rec);
}

Result<void> ZipWriter::start_deflated_file(std::string_view name, const ZipEntryOptions& options) {
  ZipEntryOptions deflated = options;
  deflated.method = ZipMethod::Deflate;
  return begin_entry(name, deflated, false, Feed::Pieces);
}

Result<void> ZipWriter::write_deflated(std::span<const std::byte> piece, uint64_t raw_size, uint32_t raw_crc) {
  if (!in_entry_ || feed_ != Feed::Pieces) return fail(os_error(EBADF));
  CentralRecord& rec = records_.back();
  rec.crc = crc32_join(rec.crc, raw_crc, raw_size);
  rec.uncompressed += raw_size;
  rec.compressed += piece.size();
  return put(piece);
}

Result<void> ZipWriter::start_file(std::string_view name, const ZipEntryOptions& options) {
  return begin_entry(name, options, false);
}

Result<void> ZipWriter::add_directory(std::string_view name, const ZipEntryOptions& options) {
  if (!name.ends_with('/')) return begin_entry(std::string(name) + "/", options, true);
  return begin_entry(name, options, true);
}

Result<void> ZipWriter::write(std::span<const std::byte> data) {
  if (!in_entry_ || feed_ != Feed::Raw) return fail(os_error(EBADF));
  CentralRecord& rec = records_.back();
  rec.uncompressed += data.size();
  rec.crc = crc32_update(rec.crc, data);
  if (rec.method == static_cast<uint16_t>(ZipMethod::Stored)) {
    rec.compressed += data.size();
    return put(data);
  }
  z_stream& z = deflater_->z;
  while (!data.empty()) {
    size_t chunk = std::min<size_t>(data.size(), UINT_MAX);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(data.data()));
    z.avail_in = static_cast<uInt>(chunk);
    while (z.avail_in > 0) {
      if (buf_.size() - used_ < kMinDeflateRoom) {
        if (auto r = flush(); !r) return r;
      }
      size_t room = buf_.size() - used_;
      z.next_out = reinterpret_cast<Bytef*>(buf_.data() + used_);
      z.avail_out = static_cast<uInt>(room);
      if (::deflate(&z, Z_NO_FLUSH) == Z_STREAM_ERROR) return fail(os_error(EIO));
      size_t produced = room - z.avail_out;
      used_ += produced;
      rec.compressed += produced;
    }
    data = data.subspan(chunk);
  }
  return {};
}

Result<void> ZipWriter::end_entry() {
  in_entry_ = false;
  CentralRecord& rec = records_.back();
  if (feed_ == Feed::Pieces) {
    // Format note: an empty final block with fixed codes (BFINAL 1, BTYPE 01, end-of-block) is
    // these ten bits; the pieces before it ended byte-aligned.
    static constexpr std::byte kFinalEmptyBlock[2] = {std::byte{0x03}, std::byte{0x00}};
    feed_ = Feed::Raw;
    rec.compressed += sizeof kFinalEmptyBlock;
    if (auto r = put(kFinalEmptyBlock); !r) return r;
  } else if (rec.method == static_cast<uint16_t>(ZipMethod::Deflate)) {
    z_stream& z = deflater_->z;
    z.next_in = nullptr;
    z.avail_in = 0;
    for (;;) {
      if (buf_.size() - used_ < kMinDeflateRoom) {
        if (auto r = flush(); !r) return r;
      }
      size_t room = buf_.size() - used_;
      z.next_out = reinterpret_cast<Bytef*>(buf_.data() + used_);
      z.avail_out = static_cast<uInt>(room);
      int rc = ::deflate(&z, Z_FINISH);
      size_t produced = room - z.avail_out;
      used_ += produced;
      rec.compressed += produced;
      if (rc == Z_STREAM_END) break;
      if (rc != Z_OK && rc != Z_BUF_ERROR) return fail(os_error(EIO));
    }
  }
  return patch_sizes(rec);
}

Result<void> ZipWriter::patch_sizes(const CentralRecord& rec) {
  std::byte crc[4];
  put_le(crc, rec.crc, 4);
  if (auto r = patch(rec.header_offset + 14, crc); !r) return r;
  std::byte sizes[16];
  put_le(sizes, rec.uncompressed, 8);
  put_le(sizes + 8, rec.compressed, 8);
  return patch(rec.header_offset + kLocalHeaderSize + rec.name.size() + 4, sizes);
}

std::unexpected<Error> ZipWriter::lost_output(Error e) {
  output_lost_ = true;
  return fail(std::move(e));
}

Result<void> ZipWriter::finish_impl() {
  finished_ = true;  // one attempt only: a failed finish is not retried on drop
  // Bytes that did not reach the file (part of a write, a disk that filled up) leave a hole the
  // entries cannot be read across: no central directory makes that archive readable.
  if (output_lost_) return fail(io_failure());
  if (in_entry_) {
    if (auto r = end_entry(); !r) return fail(io_failure());
  }
  uint64_t cd_start = position();
  std::vector<std::byte> out;
  for (const CentralRecord& rec : records_) {
    out.clear();
    Le le{out};
    bool big_u = rec.uncompressed >= kMax32, big_c = rec.compressed >= kMax32, big_o = rec.header_offset >= kMax32;
    uint16_t extra = static_cast<uint16_t>(8 * (big_u + big_c + big_o));
    le.u32(kCentralDirectoryHeaderSignature);
    le.u16(kVersionMadeBy);
    put_common_fields(le, rec);
    le.u32(rec.crc);
    le.u32(big_c ? kMax32 : static_cast<uint32_t>(rec.compressed));
    le.u32(big_u ? kMax32 : static_cast<uint32_t>(rec.uncompressed));
    le.u16(static_cast<uint16_t>(rec.name.size()));
    le.u16(extra ? static_cast<uint16_t>(extra + 4) : 0);
    le.u16(0);  // comment
    le.u16(0);  // disk number start
    le.u16(0);  // internal attributes
    le.u32(rec.external_attributes);
    le.u32(big_o ? kMax32 : static_cast<uint32_t>(rec.header_offset));
    le.bytes(rec.name);
    if (extra) {
      le.u16(kZip64ExtraId);
      le.u16(extra);
      if (big_u) le.u64(rec.uncompressed);
      if (big_c) le.u64(rec.compressed);
      if (big_o) le.u64(rec.header_offset);
    }
    if (auto r = put(out); !r) return fail(io_failure());
  }
  uint64_t cd_end = position();
  uint64_t cd_size = cd_end - cd_start;
  uint64_t count = records_.size();
  out.clear();
  Le le{out};
  if (count >= 0xFFFF || cd_size >= kMax32 || cd_start >= kMax32) {
    le.u32(kZip64EndOfCentralDirectorySignature);
    le.u64(44);  // size of the rest of this record
    le.u16(kVersionMadeBy);
    le.u16(kVersionNeeded);
    le.u32(0);
    le.u32(0);
    le.u64(count);
    le.u64(count);
    le.u64(cd_size);
    le.u64(cd_start);
    le.u32(kZip64EndOfCentralDirectoryLocatorSignature);
    le.u32(0);
    le.u64(cd_end);
    le.u32(1);
  }
  le.u32(kEndOfCentralDirectorySignature);
  le.u16(0);
  le.u16(0);
  le.u16(static_cast<uint16_t>(std::min<uint64_t>(count, 0xFFFF)));
  le.u16(static_cast<uint16_t>(std::min<uint64_t>(count, 0xFFFF)));
  le.u32(static_cast<uint32_t>(std::min<uint64_t>(cd_size, kMax32)));
  le.u32(static_cast<uint32_t>(std::min<uint64_t>(cd_start, kMax32)));
  le.u16(0);
  if (auto r = put(out); !r) return fail(io_failure());
  if (auto r = flush(); !r) return fail(io_failure());
  return {};
}

Result<void> ZipWriter::finish() {
  if (finished_) return {};
  return finish_impl();
}

Result<void> ZipWriter::close() { return file_.close(); }

}  // namespace kelvad
