// Sets up the decoders of one 7z block through the reader's method table: from the block's main
// output back to its packed streams in the archive file.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "engine/io/byte_source.h"
#include "engine/io/file.h"
#include "engine/sevenz/sevenz_reader.h"

namespace kelvad::sevenz {

// Where the archive's packed streams lie.
struct PackedStreams {
  SeekableSource& file;
  // The same file when it reads at offsets: each packed stream is then a range of its own, so
  // that blocks can decode on several threads at once. None: reads through the file position.
  File* positional = nullptr;
  uint64_t base = 0;  // file offset of the first packed stream
  std::span<const uint64_t> offsets;  // of each packed stream, from base
  std::span<const uint64_t> sizes;
};

// The block's decoded bytes. Fails with the reader's kinds: an unsupported method or structure,
// a coder that cannot be set up (blamed on the password only when one is given), a dictionary or
// decoders over the budget.
[[nodiscard]] Result<std::unique_ptr<ByteSource>> build_block(const Folder& f, const PackedStreams& packs,
                                                            bool have_password, uint64_t budget);

}  // namespace kelvad::sevenz
