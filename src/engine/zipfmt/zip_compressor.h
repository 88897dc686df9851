// The ZIP compressor: writes a new archive from files and folders, one Deflate entry per file.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace kelvad {

// Deflate level by level index: fast, normal, max.
inline constexpr std::array<int, 3> ZIP_LEVELS = {1, 6, 9};

// Adds each source in order: a file under its last path component, a folder with everything
// below it under names relative to the folder's parent. Files are stored as 0o100644, folders as
// 0o40755, all with one DOS time stamp (UTC). One progress report per file, before it is added;
// the cancel flag is read between items. On an early end the archive left at dest is readable
// and holds the entries started so far; an archive that cannot be finished (a write to it
// failed, or the finishing write fails) is removed, and the text is that of the step that
// failed. Named pipes, sockets and devices are skipped, and so are links below a folder source
// that lead to no regular file (a folder, nothing, a pipe) and the archive itself when a folder
// source holds it. Refused before dest is touched: a source holding
// a NUL byte ("Invalid argument (os error 22)") and a dest that is one of the sources
// ("目标文件不能是要压缩的文件").
[[nodiscard]] Result<ExtractSummary> compress_to_zip(const std::vector<std::string>& sources,
                                                     const std::string& dest, uint8_t level_index,
                                                     const ProgressCallback& progress,
                                                     const CancelFlag& cancel, unsigned workers = 0);

}  // namespace kelvad
