// The 7z compressor: writes a new archive from files and folders, one LZMA2 block per file.
#pragma once

#include <string>
#include <vector>

#include "engine/engine.h"

namespace kelvad {

// Adds each source in order: a file under its last path component, a folder with everything
// below it under names relative to the folder's parent. Every entry keeps its own modification,
// access and creation times; no attributes are stored. One progress report per item, folders
// included, before it is added, with the bytes added so far; the cancel flag is read before each
// item. On an early end the archive at dest is finished with the entries completed so far.
// A dest that is one of the sources is refused before it is touched; named pipes, sockets,
// devices, links that lead to none of a file or folder, and the archive itself are skipped.
//
// Small files are compressed on up to `threads` workers (0: one per core), written in the walk's
// order; with one thread everything runs on the calling thread.
[[nodiscard]] Result<ExtractSummary> compress_to_7z(const std::vector<std::string>& sources,
                                                    const std::string& dest, const ProgressCallback& progress,
                                                    const CancelFlag& cancel, unsigned threads = 0);

}  // namespace kelvad
