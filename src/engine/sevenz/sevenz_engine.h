// The 7z engine: listing and extraction over our 7z reader.
#pragma once

#include <memory>
#include <string>

#include "engine/engine.h"

namespace kelvad {

// Keeps only the path; every operation opens the archive afresh.
[[nodiscard]] std::unique_ptr<ArchiveEngine> make_7z_engine(const std::string& path);

}  // namespace kelvad
