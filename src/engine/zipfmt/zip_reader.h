// The ZIP reader: the end records, the central directory, local headers, and the decoded data of
// an entry (Stored, Deflate, Deflate64, BZIP2; ZipCrypto and WinZip AES), after the ZIP
// application note and the WinZip AES specification.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "engine/io/file.h"
#include "engine/zipfmt/zip_records.h"

namespace kelvad::zip {

// Every failure of the reader has one of these texts (reasons after the first two prefixes).
inline constexpr std::string_view kIoErrorText = "i/o error";
inline constexpr std::string_view kInvalidPrefix = "invalid Zip archive: ";
inline constexpr std::string_view kUnsupportedPrefix = "unsupported Zip archive: ";
inline constexpr std::string_view kWrongPasswordText = "provided password is incorrect";
inline constexpr std::string_view kStrongEncryptionReason = "Strong encryption not supported";

constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kMethodDeflate64 = 9;
constexpr uint16_t kMethodBzip2 = 12;
constexpr uint16_t kMethodAes = 99;

// One central-directory entry with the questions the engine asks of it.
struct ZipEntry : CentralDirectoryFileHeader {
  bool encrypted() const { return (flags & 0x0001) != 0; }
  bool has_data_descriptor() const { return (flags & 0x0008) != 0; }
  bool utf8_name() const { return (flags & 0x0800) != 0; }
  // PKWARE's strong encryption, which the reader cannot decrypt: flag bit 6, or its Strong
  // Encryption Header, on an encrypted entry.
  bool strong_encrypted() const { return encrypted() && ((flags & 0x0040) != 0 || strong_encryption_header); }
  // The Unicode Path field's text when it names this entry: version 1, the CRC-32 of the stored
  // name as recorded, valid UTF-8 and not empty, and the stored name not flagged as UTF-8 itself.
  // Views into the reader.
  std::optional<std::string_view> unicode_name() const;
  // The method that compressed the data: for AES entries the one in the AES extra field.
  uint16_t real_method() const { return method == kMethodAes && aes ? aes->method : method; }
  std::span<const unsigned char> name_bytes() const {
    return {reinterpret_cast<const unsigned char*>(name.data()), name.size()};
  }
  // Seconds since 1970: the extended timestamp when present, else the DOS date and time taken
  // as UTC; none without a valid one.
  std::optional<uint64_t> modified() const;
};

// Reads ahead through the archive for a walk that opens entries in file order: an entry whose
// local header and data lie inside the window costs no read of its own, which is most of the
// work for an archive of many tiny files. A source opened through it must be done with before
// the next entry is opened through it.
class ReadAhead {
 public:
  static constexpr size_t kSize = 256 * 1024;

 private:
  friend class ZipReader;
  std::unique_ptr<std::byte[]> buf_ = std::make_unique_for_overwrite<std::byte[]>(kSize);
  uint64_t at_ = 0;
  size_t len_ = 0;
};

class ZipReader {
 public:
  // Reads the end records and the whole central directory of `file`, which must outlive the
  // reader and every entry source it hands out.
  [[nodiscard]] static Result<ZipReader> open(File& file);

  size_t size() const { return at_.size(); }
  // Decoded afresh from the kept directory bytes on each call: a million entries cost their
  // stored size, not a parsed record each. The name views into the reader.
  ZipEntry entry(size_t i) const;
  // The stored names' bytes, all entries together.
  size_t name_bytes() const { return name_bytes_; }

  // Reads the entry's local header and checks its method; decrypts and decodes nothing.
  // Returns the offset of the entry's data.
  [[nodiscard]] Result<uint64_t> locate(size_t i) const;

  // locate() for every entry, with the same results and the first failure in directory order,
  // but reading the headers in file order through one buffer: a listing of a million small
  // entries costs a few hundred reads instead of a million.
  [[nodiscard]] Result<std::vector<uint64_t>> locate_all() const;

  // Refuses entries that share bytes ("Overlapped entries"): sorted by local header, each
  // entry's header and data must end where the next header begins, the last one before the
  // central directory. `data_at[i]` is what locate(i) returned. O(n log n).
  [[nodiscard]] Result<void> check_no_overlap(std::span<const uint64_t> data_at) const;

  // Which check refused the archive: locate() of some entry, or check_no_overlap().
  struct CheckFailure {
    Error error;
    bool overlapped = false;
  };
  // locate_all() and then check_no_overlap(), with their results, and `visit` called once for
  // every entry in directory order, possibly before a failure is known. When the local headers
  // lie in directory order, as writers lay them out, it is one walk over the directory with no
  // table per entry: the open of a million entries touches the directory once instead of
  // three times.
  [[nodiscard]] std::expected<void, CheckFailure> check_entries(const std::function<void(const ZipEntry&)>& visit) const;

  // The entry's decoded data, its CRC-32 (or AES code) checked when it ends. An encrypted
  // entry's password is checked here, before any data: a wrong or empty password is kind
  // WrongPassword. The password is ignored for entries that are not encrypted.
  // With `ahead`, the header and small entries' data come from its window.
  [[nodiscard]] Result<std::unique_ptr<ByteSource>> open_entry(size_t i, std::span<const std::byte> password,
                                                              ReadAhead* ahead = nullptr) const;

 private:
  ZipReader(File& f, uint64_t file_size) : file_(&f), file_size_(file_size) {}
  [[nodiscard]] Result<void> read_directory();
  [[nodiscard]] Result<void> read_entries(uint64_t start, uint64_t size, uint64_t count);
  // The stored bytes of entry `e` (header checked as locate() does), from the window when they
  // fit in it.
  [[nodiscard]] Result<std::unique_ptr<ByteSource>> stored_data(const ZipEntry& e, ReadAhead& ahead) const;
  // The data offset of the entry whose local header is at `header_at`, from that header parsed
  // (or none), or the entry's error.
  [[nodiscard]] static Result<uint64_t> data_offset(uint64_t header_at, bool method_ok,
                                                    const std::optional<LocalFileHeader>& lfh);

  File* file_;
  uint64_t file_size_;
  uint64_t base_ = 0;  // bytes before the archive proper (self-extractor stubs)
  uint64_t directory_at_ = 0;  // where the central directory starts in the file
  // The fixed part, name and extra field of each directory header, one after another, and where
  // each header starts in it.
  std::vector<unsigned char> directory_;
  std::vector<uint64_t> at_;
  size_t name_bytes_ = 0;
};

}  // namespace kelvad::zip
