// The ZIP engine: the open step with its pre-scan, listing and extraction.
#pragma once

#include <memory>
#include <string>

#include "engine/engine.h"

namespace kelvad {

// Opens the archive, reads its central directory and pre-scans every entry.
[[nodiscard]] Result<std::unique_ptr<ArchiveEngine>> open_zip_engine(const std::string& path);

}  // namespace kelvad
