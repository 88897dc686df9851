// ZIP on-disk records, named as the ZIP application note names them, decoded field by field.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelvad::zip {

// Little-endian fields out of a byte span; reads past the end give 0 and clear ok().
class LeReader {
 public:
  explicit LeReader(std::span<const unsigned char> data) : d_(data) {}
  uint8_t u8() { return static_cast<uint8_t>(take(1)); }
  uint16_t u16() { return static_cast<uint16_t>(take(2)); }
  uint32_t u32() { return static_cast<uint32_t>(take(4)); }
  uint64_t u64() { return take(8); }
  std::span<const unsigned char> bytes(size_t n) {
    if (n > d_.size() - pos_) {
      ok_ = false;
      pos_ = d_.size();
      return {};
    }
    auto s = d_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  size_t left() const { return d_.size() - pos_; }
  bool ok() const { return ok_; }

 private:
  uint64_t take(size_t n) {
    if (n > d_.size() - pos_) {
      ok_ = false;
      pos_ = d_.size();
      return 0;
    }
    uint64_t v = 0;
    if constexpr (std::endian::native == std::endian::little) {
      // A directory of a million entries is decoded a few times over; one load per field.
      std::memcpy(&v, d_.data() + pos_, n);
    } else {
      for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(d_[pos_ + i]) << (8 * i);
    }
    pos_ += n;
    return v;
  }
  std::span<const unsigned char> d_;
  size_t pos_ = 0;
  bool ok_ = true;
};

struct EndOfCentralDirectory {
  static constexpr uint32_t kSignature = 0x06054B50;
  static constexpr size_t kSize = 22;
  uint16_t disk_number = 0;
  uint16_t disk_with_central_directory = 0;
  uint16_t entries_on_this_disk = 0;
  uint16_t total_entries = 0;
  uint32_t central_directory_size = 0;
  uint32_t central_directory_offset = 0;
  uint16_t comment_length = 0;

  // `b` holds at least kSize bytes starting with the signature.
  static EndOfCentralDirectory parse(std::span<const unsigned char> b);
};

struct Zip64EndOfCentralDirectoryLocator {
  static constexpr uint32_t kSignature = 0x07064B50;
  static constexpr size_t kSize = 20;
  uint32_t disk_with_zip64_end = 0;
  uint64_t zip64_end_offset = 0;
  uint32_t total_disks = 0;

  static std::optional<Zip64EndOfCentralDirectoryLocator> parse(std::span<const unsigned char> b);
};

struct Zip64EndOfCentralDirectory {
  static constexpr uint32_t kSignature = 0x06064B50;
  static constexpr size_t kFixedSize = 56;  // signature and record size included
  uint64_t record_size = 0;                 // of what follows the size field
  uint16_t version_made_by = 0;
  uint16_t version_needed = 0;
  uint32_t disk_number = 0;
  uint32_t disk_with_central_directory = 0;
  uint64_t entries_on_this_disk = 0;
  uint64_t total_entries = 0;
  uint64_t central_directory_size = 0;
  uint64_t central_directory_offset = 0;
  // Version 2 of the record (a record_size of at least kVersion2Size) adds how the directory
  // itself was compressed and encrypted; both 0 otherwise.
  static constexpr uint64_t kVersion2Size = 72;
  static constexpr size_t kVersion2FixedSize = kFixedSize + 28;
  uint16_t directory_method = 0;
  uint16_t directory_algorithm = 0;

  // `b` holds kFixedSize bytes, or kVersion2FixedSize for the version 2 fields to be read.
  static std::optional<Zip64EndOfCentralDirectory> parse(std::span<const unsigned char> b);
};

// The WinZip AES extra field (0x9901).
struct AesExtra {
  uint16_t vendor_version = 0;  // 1 = AE-1, 2 = AE-2
  uint8_t strength = 0;         // 1, 2, 3: 128, 192, 256-bit keys
  uint16_t method = 0;          // the real compression method
};

// The Info-ZIP Unicode Path extra field (0x7075): the name in UTF-8 beside a stored name in a
// legacy code page, tied to it by the stored name's CRC-32.
struct UnicodePathExtra {
  uint8_t version = 0;  // 1 is the only one defined
  uint32_t name_crc32 = 0;
  std::string_view name;  // inside `data`

  // `data` is the field's data, after its id and size.
  static std::optional<UnicodePathExtra> parse(std::string_view data);
};

struct CentralDirectoryFileHeader {
  static constexpr uint32_t kSignature = 0x02014B50;
  static constexpr size_t kFixedSize = 46;
  uint16_t version_made_by = 0;
  uint16_t version_needed = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t last_mod_time = 0;
  uint16_t last_mod_date = 0;
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;    // ZIP64 value when the extra field gives one
  uint64_t uncompressed_size = 0;  // likewise
  uint16_t name_length = 0;
  uint16_t extra_length = 0;
  uint16_t comment_length = 0;
  uint32_t disk_number_start = 0;
  uint16_t internal_attributes = 0;
  bool strong_encryption_header = false;  // a Strong Encryption Header (0x0017) is present
  uint32_t external_attributes = 0;
  // Where the Unicode Path field's data lies, counted from the end of the name, and its size;
  // 0 without one. Kept unparsed and small, in room the fields above leave, as a directory of a
  // million entries is decoded several times and few entries carry the field.
  uint16_t unicode_path_at = 0;
  uint16_t unicode_path_size = 0;
  uint64_t local_header_offset = 0;  // likewise
  std::string_view name;             // the stored bytes, inside what parse_variable was given
  std::optional<AesExtra> aes;
  std::optional<int64_t> unix_mtime;  // extended timestamp (0x5455)

  // The Unicode Path field's data (after its id and size), empty without one.
  std::string_view unicode_path() const { return {name.data() + name.size() + unicode_path_at, unicode_path_size}; }

  // Parses the fixed part; the variable part is applied by parse_variable.
  static CentralDirectoryFileHeader parse_fixed(std::span<const unsigned char> b);
  // Takes name and extra bytes, the comment after them optional (lengths from the fixed part);
  // `name` views into `b`.
  void parse_variable(std::span<const unsigned char> b);
};

struct LocalFileHeader {
  static constexpr uint32_t kSignature = 0x04034B50;
  static constexpr size_t kFixedSize = 30;
  uint16_t version_needed = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t name_length = 0;
  uint16_t extra_length = 0;

  static std::optional<LocalFileHeader> parse(std::span<const unsigned char> b);
};

}  // namespace kelvad::zip
