// The ZIP engine: the open step with its pre-scan, listing and extraction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace kelvad {

// One pre-scanned entry; extraction counts its totals from these.
struct ZipEntryInfo {
  std::string_view name;  // decoded stored name, NFC; kept by the engine that holds the record
  uint64_t size = 0; // uncompressed size, 0 for a folder
  bool is_dir = false;
};

// Opens the archive, reads its central directory and pre-scans every entry.
[[nodiscard]] Result<std::unique_ptr<ArchiveEngine>> open_zip_engine(const std::string& path);

inline constexpr std::string_view kZipWrongPasswordText = "该压缩包已加密,需要正确密码";

}  // namespace kelvad
