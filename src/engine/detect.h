// Format detection by magic bytes, the extension map of is_archive, and the engine factory.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"

namespace kelvad {

std::optional<ArchiveFormat> format_from_extension(std::string_view path);
[[nodiscard]] Result<ArchiveFormat> detect_format(const std::string& path);
// The bytes at offsets 257..261 (fewer or none when the file is shorter).
[[nodiscard]] Result<std::vector<unsigned char>> probe_tar_magic(const std::string& path);
bool looks_like_tar_header(std::span<const unsigned char> bytes);
[[nodiscard]] Result<std::unique_ptr<ArchiveEngine>> open_engine(const std::string& path);

}  // namespace kelvad
