// A streaming ZIP writer (PKWARE APPNOTE 6.3): Stored and Deflate entries, ZIP64 throughout.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/engine.h"
#include "engine/io/file.h"

namespace kelvad {

enum class ZipMethod : uint16_t { Stored = 0, Deflate = 8 };

// An MS-DOS date and time as ZIP headers store them (2-second steps, no time zone).
struct DosDateTime {
  uint16_t time = 0;
  uint16_t date = (1 << 5) | 1;  // 1980-01-01

  // Broken-down UTC time to DOS form; years outside 1980..2107 give 1980-01-01 00:00:00.
  static DosDateTime from_civil(int year, int month, int day, int hour, int minute, int second);
  static DosDateTime now_utc();
};

struct ZipEntryOptions {
  ZipMethod method = ZipMethod::Deflate;
  int level = 6;  // zlib's scale, 1..9; Deflate only
  uint32_t unix_mode = 0100644;
  DosDateTime modified;
};

// Writes entries one after another into a seekable file it owns. Every local header carries the
// ZIP64 extra field, so sizes of any width fit without knowing them in advance; sizes and CRC are
// patched into the header once the entry ends. The end records are ZIP64 when the archive needs it.
//
// Errors: starting an entry, adding a folder and finishing give "i/o error" for an output failure
// and "invalid Zip archive: Duplicate filename: {name}" for a name already written; write() gives
// the operating system's error text. A writer dropped unfinished finishes itself, so the file left
// is a readable archive of the entries started so far; once a write to the file has failed,
// finishing fails ("i/o error"), since the entries are no longer whole.
class ZipWriter {
 public:
  explicit ZipWriter(File file);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Closes the current entry, then starts a file entry; later write() calls fill it.
  [[nodiscard]] Result<void> start_file(std::string_view name, const ZipEntryOptions& options);
  // Appends to the current file entry, compressing with its method.
  [[nodiscard]] Result<void> write(std::span<const std::byte> data);
  // Closes the current entry and adds a whole Deflate file entry from data compressed
  // elsewhere: `packed` is one complete raw Deflate stream of `raw_size` bytes with CRC `crc`.
  [[nodiscard]] Result<void> add_deflated_file(std::string_view name, const ZipEntryOptions& options,
                                               std::span<const std::byte> packed, uint64_t raw_size,
                                               uint32_t crc);
  // Closes the current entry and starts a Deflate file entry fed by write_deflated(): pieces
  // compressed elsewhere, each ending on a byte boundary without a final block (a sync flush).
  // Closing the entry appends the empty final block, so the pieces read as one stream.
  [[nodiscard]] Result<void> start_deflated_file(std::string_view name, const ZipEntryOptions& options);
  // Appends one piece that decodes to `raw_size` bytes with CRC `raw_crc`.
  [[nodiscard]] Result<void> write_deflated(std::span<const std::byte> piece, uint64_t raw_size, uint32_t raw_crc);
  // Closes the current entry and adds a Stored folder entry; a missing trailing '/' is added.
  [[nodiscard]] Result<void> add_directory(std::string_view name, const ZipEntryOptions& options);
  // Closes the current entry and writes the central directory and end records.
  [[nodiscard]] Result<void> finish();
  // Closes the file after finish(); the operating system's text on failure.
  [[nodiscard]] Result<void> close();

  // Identity of the output file, so that a walk can recognise it.
  int fd() const { return file_.fd(); }

 private:
  struct CentralRecord {
    std::string name;
    uint16_t flags;
    uint16_t method;
    DosDateTime modified;
    uint32_t crc;
    uint64_t compressed;
    uint64_t uncompressed;
    uint64_t header_offset;
    uint32_t external_attributes;
  };
  class Deflater;

  // How a file entry's data arrives.
  enum class Feed { Raw, Pieces };
  [[nodiscard]] Result<void> begin_entry(std::string_view name, const ZipEntryOptions& options,
                                         bool directory, Feed feed = Feed::Raw);
  [[nodiscard]] Result<void> end_entry();
  [[nodiscard]] Result<void> patch_sizes(const CentralRecord& rec);
  [[nodiscard]] Result<void> finish_impl();
  [[nodiscard]] Result<void> put(std::span<const std::byte> data);
  [[nodiscard]] Result<void> flush();
  [[nodiscard]] Result<void> patch(uint64_t offset, std::span<const std::byte> data);
  std::unexpected<Error> lost_output(Error e);
  uint64_t position() const { return flushed_ + used_; }

  File file_;
  std::vector<std::byte> buf_;  // output not yet written; starts at file offset flushed_
  size_t used_ = 0;
  uint64_t flushed_ = 0;
  std::unique_ptr<Deflater> deflater_;
  std::vector<CentralRecord> records_;
  std::unordered_set<std::string> names_;
  bool in_entry_ = false;
  Feed feed_ = Feed::Raw;
  bool finished_ = false;
  bool output_lost_ = false;  // a write to the file failed
};

}  // namespace kelvad
