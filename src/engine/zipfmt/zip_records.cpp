// Decoding of the ZIP records and of the extra fields the reader uses.
#include "engine/zipfmt/zip_records.h"

namespace kelvad::zip {

namespace {
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint16_t kExtendedTimestampId = 0x5455;
constexpr uint16_t kAesExtraId = 0x9901;
constexpr uint16_t kStrongEncryptionHeaderId = 0x0017;
constexpr uint16_t kUnicodePathId = 0x7075;
}  // namespace

EndOfCentralDirectory EndOfCentralDirectory::parse(std::span<const unsigned char> b) {
  LeReader r(b);
  r.u32();
  EndOfCentralDirectory e;
  e.disk_number = r.u16();
  e.disk_with_central_directory = r.u16();
  e.entries_on_this_disk = r.u16();
  e.total_entries = r.u16();
  e.central_directory_size = r.u32();
  e.central_directory_offset = r.u32();
  e.comment_length = r.u16();
  return e;
}

std::optional<Zip64EndOfCentralDirectoryLocator> Zip64EndOfCentralDirectoryLocator::parse(
    std::span<const unsigned char> b) {
  LeReader r(b);
  if (r.u32() != kSignature) return std::nullopt;
  Zip64EndOfCentralDirectoryLocator l;
  l.disk_with_zip64_end = r.u32();
  l.zip64_end_offset = r.u64();
  l.total_disks = r.u32();
  if (!r.ok()) return std::nullopt;
  return l;
}

std::optional<Zip64EndOfCentralDirectory> Zip64EndOfCentralDirectory::parse(std::span<const unsigned char> b) {
  LeReader r(b);
  if (r.u32() != kSignature) return std::nullopt;
  Zip64EndOfCentralDirectory e;
  e.record_size = r.u64();
  e.version_made_by = r.u16();
  e.version_needed = r.u16();
  e.disk_number = r.u32();
  e.disk_with_central_directory = r.u32();
  e.entries_on_this_disk = r.u64();
  e.total_entries = r.u64();
  e.central_directory_size = r.u64();
  e.central_directory_offset = r.u64();
  if (!r.ok()) return std::nullopt;
  if (e.record_size >= kVersion2Size && r.left() >= kVersion2FixedSize - kFixedSize) {
    e.directory_method = r.u16();
    r.bytes(16);  // compressed and original size of the directory
    e.directory_algorithm = r.u16();
  }
  return e;
}

CentralDirectoryFileHeader CentralDirectoryFileHeader::parse_fixed(std::span<const unsigned char> b) {
  if (b.size() < kFixedSize) return {};
  // Fields at their fixed offsets, each written once: a directory of a million entries is
  // decoded several times.
  auto u16 = [&](size_t at) { return LeReader(b.subspan(at, 2)).u16(); };
  auto u32 = [&](size_t at) { return LeReader(b.subspan(at, 4)).u32(); };
  return {
      .version_made_by = u16(4),
      .version_needed = u16(6),
      .flags = u16(8),
      .method = u16(10),
      .last_mod_time = u16(12),
      .last_mod_date = u16(14),
      .crc32 = u32(16),
      .compressed_size = u32(20),
      .uncompressed_size = u32(24),
      .name_length = u16(28),
      .extra_length = u16(30),
      .comment_length = u16(32),
      .disk_number_start = u16(34),
      .internal_attributes = u16(36),
      .strong_encryption_header = false,
      .external_attributes = u32(38),
      .unicode_path_at = 0,
      .unicode_path_size = 0,
      .local_header_offset = u32(42),
      .name = {},
      .aes = std::nullopt,
      .unix_mtime = std::nullopt,
  };
}

void CentralDirectoryFileHeader::parse_variable(std::span<const unsigned char> b) {
  LeReader r(b);
  auto n = r.bytes(name_length);
  name = std::string_view(reinterpret_cast<const char*>(n.data()), n.size());
  LeReader extra(r.bytes(extra_length));
  while (extra.left() >= 4) {
    uint16_t id = extra.u16();
    uint16_t len = extra.u16();
    if (len > extra.left()) break;  // a cut field: ignore the rest, as the sizes stay 32-bit
    LeReader f(extra.bytes(len));
    switch (id) {
      case kZip64ExtraId:
        // Format note: only the fields whose 32-bit (or 16-bit) value is all ones are present,
        // in this order.
        if (uncompressed_size == 0xFFFFFFFFu && f.left() >= 8) uncompressed_size = f.u64();
        if (compressed_size == 0xFFFFFFFFu && f.left() >= 8) compressed_size = f.u64();
        if (local_header_offset == 0xFFFFFFFFu && f.left() >= 8) local_header_offset = f.u64();
        if (disk_number_start == 0xFFFFu && f.left() >= 4) disk_number_start = f.u32();
        break;
      case kAesExtraId:
        if (f.left() >= 7) {
          AesExtra a;
          a.vendor_version = f.u16();
          f.u16();  // vendor id "AE"
          a.strength = f.u8();
          a.method = f.u16();
          aes = a;
        }
        break;
      case kExtendedTimestampId:
        // In the central directory only the modification time may follow the flags.
        if (f.left() >= 5 && (f.u8() & 1u)) unix_mtime = static_cast<int32_t>(f.u32());
        break;
      case kUnicodePathId: {
        auto data = f.bytes(len);
        unicode_path_at = static_cast<uint16_t>(data.data() - (n.data() + n.size()));
        unicode_path_size = static_cast<uint16_t>(data.size());
        break;
      }
      case kStrongEncryptionHeaderId:
        strong_encryption_header = true;
        break;
      default:
        break;
    }
  }
}

std::optional<UnicodePathExtra> UnicodePathExtra::parse(std::string_view data) {
  LeReader r({reinterpret_cast<const unsigned char*>(data.data()), data.size()});
  UnicodePathExtra u;
  u.version = r.u8();
  u.name_crc32 = r.u32();
  if (!r.ok()) return std::nullopt;
  u.name = data.substr(5);
  return u;
}

std::optional<LocalFileHeader> LocalFileHeader::parse(std::span<const unsigned char> b) {
  LeReader r(b);
  if (r.u32() != kSignature) return std::nullopt;
  LocalFileHeader h;
  h.version_needed = r.u16();
  h.flags = r.u16();
  h.method = r.u16();
  r.bytes(16);  // time, date, crc and sizes: the central directory's values are used
  h.name_length = r.u16();
  h.extra_length = r.u16();
  if (!r.ok()) return std::nullopt;
  return h;
}

}  // namespace kelvad::zip
