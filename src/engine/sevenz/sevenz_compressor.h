// The 7z compressor: writes a new archive from files and folders, one LZMA2 block per file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace kelvad {

// Adds each source in order: a file under its last path component, a folder with everything
// below it under names relative to the folder's parent. Every entry keeps its own modification,
// access and creation times; no attributes are stored. One progress report per item, folders
// included, as its entry is written (in the walk's order, with the bytes added so far); the
// cancel flag is read before each item is queued and again before it is written (before each
// piece of a large file too), and a cancel or failure abandons the work queued behind it. No
// report follows a failure. On an early end the archive at dest is finished with the entries
// completed so far; one that cannot be finished is removed, and the text is that of the step
// that failed.
// A dest that is one of the sources is refused before it is touched; named pipes, sockets,
// devices, links that lead to none of a file or folder, and the archive itself are skipped.
//
// Files are compressed on up to `threads` workers (0: one per core), written in the walk's order;
// a file of at least two `piece_bytes` is compressed as pieces of that size side by side, each
// starting with a dictionary reset (twice the 8 MiB dictionary: 0.6% larger than one stream on
// large binaries, against 1.3% for pieces of one dictionary). With one thread everything runs
// on the calling thread, each file as one stream.
inline constexpr uint64_t kSevenZPieceBytes = 16ull << 20;
[[nodiscard]] Result<ExtractSummary> compress_to_7z(const std::vector<std::string>& sources,
                                                    const std::string& dest, const ProgressCallback& progress,
                                                    const CancelFlag& cancel, unsigned threads = 0,
                                                    uint64_t piece_bytes = kSevenZPieceBytes);

}  // namespace kelvad
