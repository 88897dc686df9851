// The 7z writer: one LZMA2 block per file, the archive header after the last block, the signature
// header at offset 0 (after the published 7z format description, 7zFormat.txt).
#pragma once

#include <lzma.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "engine/io/file.h"

namespace kelvad::sevenz {

// What the archive header keeps of one entry. Times are NT FILETIMEs; an absent one is left out.
struct EntryRecord {
  std::string name;
  bool is_dir = false;
  std::optional<uint64_t> mtime;
  std::optional<uint64_t> atime;
  std::optional<uint64_t> ctime;
};

// The record of `path`, times and folder flag read following a link; times the system cannot
// give, that fall before 1601 or that are 0 are left out.
EntryRecord entry_record(std::string name, const std::string& path);

// A failure while adding the entry `name`, in the reader's form: a system error becomes
// `Io("<system text>", "Encode entry:<name>")`; the encoder's own failures keep their text.
Error entry_failure(std::string_view name, const Error& error);

// Where an encoder's output goes.
class BlockSink {
 public:
  virtual ~BlockSink() = default;
  [[nodiscard]] virtual Result<void> put(std::span<const uint8_t> bytes) = 0;
};

struct BlockInfo {
  uint64_t unpack_size = 0;
  uint64_t pack_size = 0;
  uint32_t crc = 0;  // CRC-32 of the uncompressed bytes
};

// One raw LZMA2 encoder with the preset-6 settings, kept across blocks: set-up and the match
// finder's tables are reused, and the dictionary is sized to the input below 8 MiB. The stored
// coder property always says 8 MiB, which any decoder may use for a smaller encoder dictionary.
class Lzma2Encoder {
 public:
  Lzma2Encoder();
  ~Lzma2Encoder();
  Lzma2Encoder(const Lzma2Encoder&) = delete;
  Lzma2Encoder& operator=(const Lzma2Encoder&) = delete;

  // Compresses `in` to its end. `size_hint` is the input's expected size (its stat size); the
  // bytes actually read are what counts. Failures are those of `in` and `out`, unchanged, or the
  // encoder's own.
  // Without the end marker, the output is one piece of a larger stream: LZMA2 pieces that each
  // start with a dictionary reset join into one valid stream, ended by the last piece's marker.
  [[nodiscard]] Result<BlockInfo> encode(ByteSource& in, uint64_t size_hint, BlockSink& out, bool end_marker = true);

  // The dictionary the match finder uses for an input of `size` bytes.
  static uint32_t dictionary_for(uint64_t size);
  // The memory the encoder takes for an input of `size` bytes.
  static uint64_t memory_for(uint64_t size);
  // Frees the match finder's tables (the next encode() allocates them again).
  void release();

 private:
  lzma_stream strm_ = LZMA_STREAM_INIT;
  std::vector<uint8_t> in_buf_;
  std::vector<uint8_t> out_buf_;
};

// Writes one archive. Entries are added in order; finish() writes the header. A writer dropped
// unfinished writes nothing more.
class SevenZWriter {
 public:
  // Creates or truncates dest (mode 0o666 before the umask) and places the first block at offset
  // 32. Failure: `Io("<system text>", "<dest>")`, or with an empty context when seeking fails.
  [[nodiscard]] static Result<SevenZWriter> create(const std::string& dest);

  SevenZWriter(SevenZWriter&&) noexcept = default;
  SevenZWriter& operator=(SevenZWriter&&) noexcept = default;

  // A file entry whose bytes come from `in`, compressed here; a folder record stores no data. A
  // failure to read `in` or to write the archive is `Io("<system text>", "Encode entry:<name>")`;
  // the entry is then left out and the bytes of its cut-off block are overwritten by the header.
  [[nodiscard]] Result<void> add_file(const EntryRecord& entry, ByteSource& in, uint64_t size_hint);
  // A file entry whose block was compressed elsewhere arrives in pieces: put_block() for each,
  // then end_block() with the block's sizes and CRC-32, or fail_block() with the failure that
  // cut it off, which leaves the entry out and gives its text as add_file() would.
  [[nodiscard]] Result<void> put_block(const EntryRecord& entry, std::span<const uint8_t> bytes);
  void end_block(const EntryRecord& entry, const BlockInfo& info);
  std::unexpected<Error> fail_block(const EntryRecord& entry, const Error& e);
  void add_folder(const EntryRecord& entry);

  // Writes the archive header after the last complete block (LZMA2-compressed behind an encoded
  // header record when that is smaller) and the signature header, then closes the file.
  // Failure: the operating system's text.
  [[nodiscard]] Result<void> finish();

  const File& file() const { return out_; }
  size_t entries() const { return entries_.size(); }

 private:
  struct Entry {
    EntryRecord record;
    bool has_stream = false;
  };
  class FileSink;

  explicit SevenZWriter(File out);
  std::vector<uint8_t> header() const;
  void record_block(const EntryRecord& entry, const BlockInfo& info);
  // Blocks are written at the end of the last complete one, over any cut-off bytes.
  Result<void> seek_pack_end();

  File out_;
  std::unique_ptr<Lzma2Encoder> encoder_;
  uint64_t pack_end_ = 0;  // end of the last complete block, from the end of the signature header
  bool at_pack_end_ = true;  // false after a block that was cut off or dropped as empty
  std::vector<Entry> entries_;
  std::vector<BlockInfo> blocks_;
};

}  // namespace kelvad::sevenz
