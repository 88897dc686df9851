// Our 7z reader, after the published 7z format description (7zFormat.txt): the signature header,
// the (possibly encoded) archive header, and the decoding of every block through its coders.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/io/byte_source.h"

namespace kelvad::sevenz {

// LZMA and LZMA2 dictionaries above this are refused, whatever the budget.
inline constexpr uint64_t kMaxDictionary = 1536ull << 20;
inline constexpr uint64_t kDefaultMemoryBudget = kMaxDictionary + (256ull << 20);

struct ReaderOptions {
  // Caps the header, the entry table and the decoders of one block, each on its own.
  uint64_t memory_budget = kDefaultMemoryBudget;
};

struct Entry {
  std::string name;  // as stored, UTF-8
  bool has_stream = false;
  bool is_directory = false;
  bool is_anti = false;
  uint64_t size = 0;
  std::optional<uint32_t> crc;
  std::optional<uint64_t> mtime;  // Windows FILETIME
  std::optional<uint32_t> attributes;
};

struct Coder {
  std::vector<uint8_t> id;  // method identifier bytes as stored
  std::vector<uint8_t> props;
  uint32_t num_in = 1;
  uint32_t num_out = 1;
};

struct BindPair {
  uint32_t in_index;
  uint32_t out_index;
};

// A solid block: the coders, how their streams are bound, and which inputs are packed streams.
struct Folder {
  std::vector<Coder> coders;
  std::vector<BindPair> bind_pairs;
  std::vector<uint32_t> packed_streams;  // the in-stream index fed by each packed stream
  std::vector<uint64_t> unpack_sizes;    // one per out stream
  std::optional<uint32_t> crc;
  uint32_t main_out = 0;        // the out stream bound to nothing: the block's data
  uint64_t first_pack = 0;      // index of its first packed stream in the archive's list
  uint64_t unpack_size() const { return unpack_sizes[main_out]; }
};

class Reader {
 public:
  // Checks the signature header and reads the archive header. Every count and size in it is
  // checked against the bytes present and the budget before anything is allocated for it.
  // `file` must outlive the reader. Failures are the reader's kinds (sevenz_failure.h).
  [[nodiscard]] static Result<Reader> open(SeekableSource& file, uint64_t length, std::span<const std::byte> password,
                                           ReaderOptions options = {});

  const std::vector<Entry>& entries() const { return entries_; }
  const std::vector<Folder>& folders() const { return folders_; }

  // Receives each entry, the element of entries() itself, with a reader of exactly its bytes,
  // which checks its CRC-32 when the data ends; what the visitor leaves unread is decoded and
  // dropped before the next entry.
  using Visitor = std::function<Result<void>(const Entry&, ByteSource& data)>;
  // Block by block in header order, each block's entries in header order; entries without data
  // come in their place when they sit between two entries of one block, else after all blocks.
  // Stops at the first failure and returns it.
  [[nodiscard]] Result<void> visit(const Visitor& visitor);

 private:
  Reader() = default;

  SeekableSource* file_ = nullptr;
  bool have_password_ = false;
  ReaderOptions options_;
  uint64_t pack_base_ = 0;             // file offset of the first packed stream
  std::vector<uint64_t> pack_offsets_;  // of each packed stream, from pack_base_
  std::vector<uint64_t> pack_sizes_;
  std::vector<Folder> folders_;
  std::vector<Entry> entries_;
  std::vector<uint32_t> entry_folder_;  // block of each entry with data, kNoFolder for the others

  friend struct ReaderAccess;
};

}  // namespace kelvad::sevenz
