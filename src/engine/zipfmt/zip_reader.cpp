// The ZIP reader: directory, local headers and the decoding chain of an entry.
#include "engine/zipfmt/zip_reader.h"

#include <algorithm>
#include <cstring>

#include "engine/codec/bzip2.h"
#include "engine/codec/crc32.h"
#include "engine/codec/crc_check.h"
#include "engine/codec/deflate64.h"
#include "engine/codec/inflate.h"
#include "engine/codec/winzip_aes.h"
#include "engine/codec/zipcrypto.h"
#include "engine/text/legacy.h"

namespace kelvad::zip {

namespace {

constexpr size_t kMaxCommentLength = 0xFFFF;
constexpr size_t kDirectoryChunk = 64 * 1024;

Error io_error() { return Error(std::string(kIoErrorText), ErrorKind::Io); }
Error invalid(std::string_view reason) { return Error(std::string(kInvalidPrefix) + std::string(reason)); }
Error unsupported(std::string_view reason) {
  return Error(std::string(kUnsupportedPrefix) + std::string(reason));
}
Error overlapped() { return invalid("Overlapped entries"); }
Error multi_disk() { return unsupported("Multi-disk ZIP files are not supported"); }

// Reads exactly buf.size() bytes at offset; false when the file ends first.
Result<bool> read_at(File& f, std::span<unsigned char> buf, uint64_t offset) {
  auto n = f.pread(std::as_writable_bytes(buf), offset);
  if (!n) return fail(io_error());
  return *n == buf.size();
}

uint32_t sig_at(std::span<const unsigned char> b, size_t pos) {
  return static_cast<uint32_t>(b[pos]) | static_cast<uint32_t>(b[pos + 1]) << 8 |
         static_cast<uint32_t>(b[pos + 2]) << 16 | static_cast<uint32_t>(b[pos + 3]) << 24;
}

// Bytes already in memory.
class MemorySlice : public ByteSource {
 public:
  explicit MemorySlice(std::span<const std::byte> data) : left_(data) {}
  Result<size_t> read(std::span<std::byte> buf) override {
    const size_t n = std::min(buf.size(), left_.size());
    std::memcpy(buf.data(), left_.data(), n);
    left_ = left_.subspan(n);
    return n;
  }

 private:
  std::span<const std::byte> left_;
};

// Sequential reads over the central directory through one bounded buffer; never sized by a
// declared count.
class DirectoryCursor {
 public:
  DirectoryCursor(File& f, uint64_t start, uint64_t end) : f_(f), next_(start), end_(end) {}
  // The next n bytes, contiguous; empty when the directory ends first.
  Result<std::span<const unsigned char>> take(size_t n) {
    if (len_ - pos_ < n) {
      if (len_ > pos_) std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
      len_ -= pos_;
      pos_ = 0;
      if (buf_.size() < n) buf_.resize(std::max(n, kDirectoryChunk));
      if (buf_.size() < kDirectoryChunk) buf_.resize(kDirectoryChunk);
      size_t want = static_cast<size_t>(std::min<uint64_t>(buf_.size() - len_, end_ - next_));
      if (want > 0) {
        auto got = f_.pread(std::as_writable_bytes(std::span(buf_).subspan(len_, want)), next_);
        if (!got) return fail(io_error());
        len_ += *got;
        next_ += *got;
        if (*got < want) end_ = next_;
      }
      if (len_ - pos_ < n) return std::span<const unsigned char>();
    }
    auto s = std::span<const unsigned char>(buf_).subspan(pos_, n);
    pos_ += n;
    return s;
  }

 private:
  File& f_;
  uint64_t next_, end_;
  std::vector<unsigned char> buf_;
  size_t pos_ = 0, len_ = 0;
};

// Days from 1970-01-01 to a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The local headers of a walk in file order, read a window at a time: a header inside the last
// window costs no read.
class HeaderWindow {
 public:
  // The fixed part of the header at `at`, none when the file ends first.
  Result<std::optional<LocalFileHeader>> at(File& f, uint64_t at) {
    const bool buffered = at >= window_at_ && at - window_at_ + LocalFileHeader::kFixedSize <= window_.size();
    if (!buffered) {
      window_.resize(ReadAhead::kSize);
      auto got = f.pread(std::as_writable_bytes(std::span(window_)), at);
      if (!got) {
        window_.clear();
        return fail(io_error());
      }
      window_.resize(*got);
      window_at_ = at;
    }
    const uint64_t off = at - window_at_;
    if (off + LocalFileHeader::kFixedSize > window_.size()) return std::nullopt;
    return LocalFileHeader::parse(std::span(window_).subspan(static_cast<size_t>(off), LocalFileHeader::kFixedSize));
  }

 private:
  std::vector<unsigned char> window_;
  uint64_t window_at_ = 0;
};

bool method_supported(uint16_t m) {
  return m == kMethodStored || m == kMethodDeflate || m == kMethodDeflate64 || m == kMethodBzip2;
}

bool method_usable(const ZipEntry& e) {
  return method_supported(e.real_method()) && (e.method != kMethodAes || (e.aes->strength >= 1 && e.aes->strength <= 3));
}

}  // namespace

std::optional<uint64_t> ZipEntry::modified() const {
  if (unix_mtime && *unix_mtime >= 0) return static_cast<uint64_t>(*unix_mtime);
  unsigned day = last_mod_date & 31, month = (last_mod_date >> 5) & 15, year = 1980 + (last_mod_date >> 9);
  unsigned sec = (last_mod_time & 31) * 2, min = (last_mod_time >> 5) & 63, hour = last_mod_time >> 11;
  if (day == 0 || month == 0 || month > 12 || hour > 23 || min > 59 || sec > 59) return std::nullopt;
  static constexpr unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (day > kDays[month - 1]) return std::nullopt;
  int64_t t = days_from_civil(year, month, day) * 86400 + hour * 3600 + min * 60 + sec;
  return static_cast<uint64_t>(t);
}

std::optional<std::string_view> ZipEntry::unicode_name() const {
  // Format note: the field is tied to the name it was written beside by that name's CRC-32; a
  // tool that renamed the entry without updating the field leaves a stale text, and a name
  // flagged as UTF-8 needs no second form.
  if (unicode_path_size == 0 || utf8_name()) return std::nullopt;
  const auto field = UnicodePathExtra::parse(unicode_path());
  if (!field || field->version != 1 || field->name.empty()) return std::nullopt;
  if (crc32_update(0, std::as_bytes(std::span(name))) != field->name_crc32) return std::nullopt;
  const std::string_view text = field->name;
  if (!text::is_valid_utf8({reinterpret_cast<const unsigned char*>(text.data()), text.size()})) return std::nullopt;
  return text;
}

Result<ZipReader> ZipReader::open(File& file) {
  auto size = file.size();
  if (!size) return fail(io_error());
  ZipReader r(file, *size);
  if (auto d = r.read_directory(); !d) return fail(d.error());
  return r;
}

Result<void> ZipReader::read_directory() {
  // The end record sits in the last 22 bytes plus at most a 64 KiB comment; search backwards.
  if (file_size_ < EndOfCentralDirectory::kSize) return fail(invalid("Could not find EOCD"));
  const size_t tail_len =
      static_cast<size_t>(std::min<uint64_t>(file_size_, EndOfCentralDirectory::kSize + kMaxCommentLength));
  const uint64_t tail_at = file_size_ - tail_len;
  std::vector<unsigned char> tail(tail_len);
  auto ok = read_at(*file_, tail, tail_at);
  if (!ok) return fail(ok.error());
  if (!*ok) return fail(io_error());

  std::optional<uint64_t> eocd_at;
  EndOfCentralDirectory eocd;
  bool comment_overflow = false;
  for (size_t pos = tail_len - EndOfCentralDirectory::kSize + 1; pos-- > 0;) {
    if (sig_at(tail, pos) != EndOfCentralDirectory::kSignature) continue;
    auto e = EndOfCentralDirectory::parse(std::span(tail).subspan(pos));
    if (pos + EndOfCentralDirectory::kSize + e.comment_length > tail_len) {
      comment_overflow = true;
      continue;
    }
    eocd = e;
    eocd_at = tail_at + pos;
    break;
  }
  if (!eocd_at) return fail(invalid(comment_overflow ? "EOCD comment exceeds file boundary" : "Could not find EOCD"));

  uint64_t total = eocd.total_entries, cd_size = eocd.central_directory_size,
           cd_offset = eocd.central_directory_offset;
  uint64_t cd_limit = *eocd_at;  // the directory must end before this

  // Format note: a directory encrypted or compressed as a whole (PKWARE's central directory
  // encryption) is told only by the version 2 Zip64 end record; where the directory should
  // start lies its decryption header, not a directory header, and reading on would only report
  // a damaged archive.
  std::optional<std::string_view> sealed;
  std::optional<Zip64EndOfCentralDirectoryLocator> locator;
  if (*eocd_at >= Zip64EndOfCentralDirectoryLocator::kSize) {
    std::array<unsigned char, Zip64EndOfCentralDirectoryLocator::kSize> lb{};
    uint64_t loc_at = *eocd_at - lb.size();
    auto got = read_at(*file_, lb, loc_at);
    if (!got) return fail(got.error());
    if (*got) locator = Zip64EndOfCentralDirectoryLocator::parse(lb);
    if (locator) {
      if (locator->total_disks > 1 || locator->disk_with_zip64_end != 0) return fail(multi_disk());
      if (locator->zip64_end_offset > loc_at ||
          loc_at - locator->zip64_end_offset < Zip64EndOfCentralDirectory::kFixedSize)
        return fail(invalid("Invalid EOCD64 Locator CD offset"));
      // The locator and the end record follow the record, so the version 2 fields' room is
      // always in the file.
      std::array<unsigned char, Zip64EndOfCentralDirectory::kVersion2FixedSize> eb{};
      auto got64 = read_at(*file_, eb, locator->zip64_end_offset);
      if (!got64) return fail(got64.error());
      auto e64 = Zip64EndOfCentralDirectory::parse(eb);
      if (!*got64 || !e64) return fail(invalid("Could not find EOCD64"));
      if (e64->record_size < Zip64EndOfCentralDirectory::kFixedSize - 12)
        return fail(invalid("Low EOCD64 record size"));
      if (e64->record_size > loc_at - locator->zip64_end_offset - 12)
        return fail(invalid("EOCD64 extends beyond EOCD64 locator"));
      if (e64->entries_on_this_disk > e64->total_entries)
        return fail(invalid("ZIP64 footer indicates more files on this disk than in the whole archive"));
      if (e64->disk_number != 0 || e64->disk_with_central_directory != 0 ||
          e64->entries_on_this_disk != e64->total_entries)
        return fail(multi_disk());
      total = e64->total_entries;
      cd_size = e64->central_directory_size;
      cd_offset = e64->central_directory_offset;
      cd_limit = locator->zip64_end_offset;
      if (e64->directory_algorithm != 0) sealed = "Encrypted central directory not supported";
      else if (e64->directory_method != 0) sealed = "Compressed central directory not supported";
    }
  }
  if (!locator && (eocd.disk_number != 0 || eocd.disk_with_central_directory != 0 ||
                   eocd.entries_on_this_disk != eocd.total_entries))
    return fail(multi_disk());

  if (sealed) {
    std::array<unsigned char, 4> first{};
    auto got = read_at(*file_, first, cd_offset);
    if (!got) return fail(got.error());
    if (!*got || sig_at(first, 0) != CentralDirectoryFileHeader::kSignature) return fail(unsupported(*sealed));
  }
  if (cd_offset > cd_limit || cd_size > cd_limit - cd_offset)
    return fail(invalid("Invalid central directory size or offset"));
  // Every header takes at least 46 bytes: a larger count is a lie, refused before any loop.
  if (total > cd_size / CentralDirectoryFileHeader::kFixedSize)
    return fail(invalid("Invalid central directory size or offset"));
  if (total == 0) return {};

  // Format note: data put before the archive (a self-extractor stub) shifts every offset by the
  // gap between where the directory ends and where the end records begin.
  std::array<unsigned char, 4> sig{};
  uint64_t gap = cd_limit - cd_offset - cd_size;
  auto at_zero = read_at(*file_, sig, cd_offset);
  if (!at_zero) return fail(at_zero.error());
  if (!*at_zero || sig_at(sig, 0) != CentralDirectoryFileHeader::kSignature) {
    auto at_gap = gap > 0 ? read_at(*file_, sig, cd_offset + gap) : Result<bool>(false);
    if (!at_gap) return fail(at_gap.error());
    if (!*at_gap || sig_at(sig, 0) != CentralDirectoryFileHeader::kSignature)
      return fail(invalid("Invalid CDFH offset in EOCD"));
    base_ = gap;
  }
  return read_entries(base_ + cd_offset, cd_size, total);
}

Result<void> ZipReader::read_entries(uint64_t start, uint64_t size, uint64_t count) {
  directory_at_ = start;
  DirectoryCursor cur(*file_, start, start + size);
  // Each header takes at least its fixed part, so the directory's size bounds the count that
  // memory is set aside for, whatever the end record declares; the kept bytes never exceed
  // the directory's size, which the file holds (a cap, so a sparse file's claim stays virtual).
  at_.reserve(static_cast<size_t>(std::min(count, size / CentralDirectoryFileHeader::kFixedSize)));
  directory_.reserve(static_cast<size_t>(std::min<uint64_t>(size, uint64_t{1} << 30)));
  for (uint64_t i = 0; i < count; ++i) {
    auto fixed = cur.take(CentralDirectoryFileHeader::kFixedSize);
    if (!fixed) return fail(fixed.error());
    if (fixed->empty() || sig_at(*fixed, 0) != CentralDirectoryFileHeader::kSignature)
      return fail(invalid("Invalid Central Directory header"));
    ZipEntry e{CentralDirectoryFileHeader::parse_fixed(*fixed)};
    const size_t kept_at = directory_.size();
    directory_.insert(directory_.end(), fixed->begin(), fixed->end());
    const size_t kept_len = size_t{e.name_length} + e.extra_length;
    auto var = cur.take(kept_len + e.comment_length);
    if (!var) return fail(var.error());
    if (var->size() != kept_len + e.comment_length) return fail(invalid("Invalid Central Directory header"));
    e.parse_variable(*var);
    if (e.method == kMethodAes && !e.aes) return fail(invalid("AES encryption without AES extra data field"));
    if (e.local_header_offset >= start - base_)
      return fail(invalid("A local file entry can't start after the central directory"));
    directory_.insert(directory_.end(), var->begin(), var->begin() + static_cast<std::ptrdiff_t>(kept_len));
    at_.push_back(kept_at);
    name_bytes_ += e.name_length;
  }
  return {};
}

ZipEntry ZipReader::entry(size_t i) const {
  auto kept = std::span<const unsigned char>(directory_).subspan(static_cast<size_t>(at_[i]));
  ZipEntry e{CentralDirectoryFileHeader::parse_fixed(kept)};
  e.parse_variable(kept.subspan(CentralDirectoryFileHeader::kFixedSize));
  return e;
}

Result<uint64_t> ZipReader::locate(size_t i) const {
  const ZipEntry e = entry(i);
  std::array<unsigned char, LocalFileHeader::kFixedSize> b{};
  auto got = read_at(*file_, b, base_ + e.local_header_offset);
  if (!got) return fail(got.error());
  return data_offset(base_ + e.local_header_offset, method_usable(e), *got ? LocalFileHeader::parse(b) : std::nullopt);
}

Result<std::vector<uint64_t>> ZipReader::locate_all() const {
  const size_t n = size();
  std::vector<uint32_t> order(n);
  std::vector<uint64_t> headers(n);
  std::vector<bool> method_ok(n);
  for (size_t i = 0; i < n; ++i) {
    order[i] = static_cast<uint32_t>(i);
    const ZipEntry e = entry(i);
    headers[i] = base_ + e.local_header_offset;
    method_ok[i] = method_usable(e);
  }
  auto by_offset = [&](uint32_t a, uint32_t b) { return headers[a] < headers[b]; };
  if (!std::is_sorted(order.begin(), order.end(), by_offset)) std::stable_sort(order.begin(), order.end(), by_offset);

  std::vector<uint64_t> data_at(n);
  // The first failing entry in directory order wins, as locate() one by one would report it.
  size_t failed_at = n;
  std::optional<Error> failure;
  HeaderWindow window;
  for (uint32_t i : order) {
    if (i >= failed_at) continue;
    auto lfh = window.at(*file_, headers[i]);
    auto located = lfh ? data_offset(headers[i], method_ok[i], *lfh) : Result<uint64_t>(fail(lfh.error()));
    if (!located) {
      failed_at = i;
      failure = located.error();
      continue;
    }
    data_at[i] = *located;
  }
  if (failure) return fail(std::move(*failure));
  return data_at;
}

std::expected<void, ZipReader::CheckFailure> ZipReader::check_entries(
    const std::function<void(const ZipEntry&)>& visit) const {
  const size_t n = size();
  HeaderWindow window;
  // In file order each entry's span must end where the next one begins; the first entry out of
  // file order sends the rest of the work to the general path.
  uint64_t begin = 0, end = 0;
  bool overlap = false;
  for (size_t i = 0; i < n; ++i) {
    const ZipEntry e = entry(i);
    const uint64_t at = base_ + e.local_header_offset;
    if (at < begin) {
      auto data_at = locate_all();
      if (!data_at) return std::unexpected(CheckFailure{std::move(data_at.error()), false});
      if (auto ok = check_no_overlap(*data_at); !ok) return std::unexpected(CheckFailure{std::move(ok.error()), true});
      for (size_t k = i; k < n; ++k) visit(entry(k));
      return {};
    }
    auto lfh = window.at(*file_, at);
    if (!lfh) return std::unexpected(CheckFailure{std::move(lfh.error()), false});
    auto data_at = data_offset(at, method_usable(e), *lfh);
    if (!data_at) return std::unexpected(CheckFailure{std::move(data_at.error()), false});
    if (i > 0 && end > at) overlap = true;
    begin = at;
    end = *data_at > UINT64_MAX - e.compressed_size ? UINT64_MAX : *data_at + e.compressed_size;
    visit(e);
  }
  if (n > 0 && end > directory_at_) overlap = true;
  if (overlap) return std::unexpected(CheckFailure{overlapped(), true});
  return {};
}

Result<uint64_t> ZipReader::data_offset(uint64_t header_at, bool method_ok, const std::optional<LocalFileHeader>& lfh) {
  if (!lfh) return fail(invalid("Invalid local file header"));
  if (!method_ok) return fail(unsupported("Compression method not supported"));
  return header_at + LocalFileHeader::kFixedSize + lfh->name_length + lfh->extra_length;
}

Result<void> ZipReader::check_no_overlap(std::span<const uint64_t> data_at) const {
  // Zip-bomb guard: entries that share their bytes (many directory entries naming one local
  // header, or each header quoted inside the previous entry's stored data) let a small file
  // declare terabytes of output.
  struct Span {
    uint64_t begin, end;
  };
  std::vector<Span> spans;
  spans.reserve(size());
  for (size_t i = 0; i < size(); ++i) {
    const ZipEntry e = entry(i);
    const uint64_t end = data_at[i] > UINT64_MAX - e.compressed_size ? UINT64_MAX : data_at[i] + e.compressed_size;
    spans.push_back({base_ + e.local_header_offset, end});
  }
  auto by_begin = [](const Span& a, const Span& b) { return a.begin < b.begin; };
  // Writers lay entries out in directory order, so the sort is usually not needed.
  if (!std::is_sorted(spans.begin(), spans.end(), by_begin)) std::sort(spans.begin(), spans.end(), by_begin);
  for (size_t k = 0; k < spans.size(); ++k) {
    const uint64_t limit = k + 1 < spans.size() ? spans[k + 1].begin : directory_at_;
    if (spans[k].end > limit) return fail(overlapped());
  }
  return {};
}

Result<std::unique_ptr<ByteSource>> ZipReader::stored_data(const ZipEntry& e, ReadAhead& ahead) const {
  const uint64_t header_at = base_ + e.local_header_offset;
  auto in_window = [&](uint64_t at, uint64_t n) {
    return at >= ahead.at_ && at - ahead.at_ <= ahead.len_ && n <= ahead.len_ - (at - ahead.at_);
  };
  // Only a walk that moves forward reads ahead, and only at a small entry: past a large one the
  // next header lies beyond the window anyway, and an entry passed over (not selected) must not
  // cost a window's read. Otherwise what the entry needs is read, so that no entry out of file
  // order costs a whole window either.
  const bool read_ahead = header_at >= ahead.at_ && e.compressed_size <= ReadAhead::kSize / 2;
  auto refill = [&](uint64_t need) -> Result<void> {
    const size_t want = read_ahead ? ReadAhead::kSize : static_cast<size_t>(std::min<uint64_t>(need, ReadAhead::kSize));
    auto got = file_->pread(std::span(ahead.buf_.get(), want), header_at);
    ahead.len_ = 0;
    if (!got) return fail(io_error());
    ahead.at_ = header_at;
    ahead.len_ = *got;
    return {};
  };
  if (!in_window(header_at, LocalFileHeader::kFixedSize))
    if (auto r = refill(LocalFileHeader::kFixedSize); !r) return fail(r.error());
  std::optional<LocalFileHeader> lfh;
  if (in_window(header_at, LocalFileHeader::kFixedSize))
    lfh = LocalFileHeader::parse(std::span(reinterpret_cast<const unsigned char*>(ahead.buf_.get()) +
                                               (header_at - ahead.at_),
                                           LocalFileHeader::kFixedSize));
  auto data_at = data_offset(header_at, method_usable(e), lfh);
  if (!data_at) return fail(data_at.error());
  const uint64_t size = e.compressed_size;
  if (!in_window(*data_at, size) && *data_at - header_at <= ReadAhead::kSize &&
      size <= ReadAhead::kSize - (*data_at - header_at) && (ahead.at_ != header_at || !read_ahead))
    if (auto r = refill(*data_at - header_at + size); !r) return fail(r.error());
  if (in_window(*data_at, size))
    return std::make_unique<MemorySlice>(
        std::span<const std::byte>(ahead.buf_.get() + (*data_at - ahead.at_), static_cast<size_t>(size)));
  return std::make_unique<FileRange>(*file_, *data_at, size, io_error());
}

Result<std::unique_ptr<ByteSource>> ZipReader::open_entry(size_t i, std::span<const std::byte> password,
                                                          ReadAhead* ahead) const {
  const ZipEntry e = entry(i);
  std::unique_ptr<ByteSource> src;
  if (ahead) {
    auto stored = stored_data(e, *ahead);
    if (!stored) return fail(stored.error());
    src = std::move(*stored);
  } else {
    auto data_at = locate(i);
    if (!data_at) return fail(data_at.error());
    src = std::make_unique<FileRange>(*file_, *data_at, e.compressed_size, io_error());
  }

  WinZipAesSource* aes = nullptr;
  bool check_crc = true;
  // Refused before any password is tried: a password-check failure here would only make the
  // user try passwords that can never work.
  if (e.strong_encrypted()) return fail(unsupported(kStrongEncryptionReason));
  if (e.method == kMethodAes) {
    if (password.empty()) return fail(std::string(kWrongPasswordText), ErrorKind::WrongPassword);
    auto a = WinZipAesSource::create(std::move(src), e.compressed_size, e.aes->strength, password, kWrongPasswordText);
    if (!a) return fail(a.error());
    aes = a->get();
    src = std::move(*a);
    // AE-2 stores no CRC-32; its authentication code is the check.
    check_crc = e.aes->vendor_version != 2;
  } else if (e.encrypted()) {
    if (password.empty()) return fail(std::string(kWrongPasswordText), ErrorKind::WrongPassword);
    // Format note: with a data descriptor the CRC is unknown when the header is written, so the
    // check byte is the high byte of the DOS time instead.
    uint8_t check = e.has_data_descriptor() ? static_cast<uint8_t>(e.last_mod_time >> 8)
                                            : static_cast<uint8_t>(e.crc32 >> 24);
    auto z = ZipCryptoSource::create(std::move(src), password, check, kWrongPasswordText);
    if (!z) return fail(z.error());
    src = std::move(*z);
  }

  switch (e.real_method()) {
    case kMethodStored:
      break;
    case kMethodDeflate: {
      auto d = InflateSource::create(std::move(src));
      if (!d) return fail(d.error());
      src = std::move(*d);
      break;
    }
    case kMethodDeflate64:
      src = std::make_unique<Deflate64Source>(std::move(src));
      break;
    case kMethodBzip2: {
      auto d = Bzip2Source::create(std::move(src));
      if (!d) return fail(d.error());
      src = std::move(*d);
      break;
    }
    default:
      return fail(unsupported("Compression method not supported"));
  }
  std::function<Result<void>()> finish;
  if (aes) finish = [aes] { return aes->finish(); };
  return std::make_unique<CrcCheckSource>(std::move(src), e.crc32, check_crc, std::move(finish));
}

}  // namespace kelvad::zip
