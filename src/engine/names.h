// Entry-name rules shared by every engine: separators, NFC, legacy ZIP names, junk, selection, safe join.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"

namespace kelvad {

// Every '\' becomes '/'; nothing else changes.
std::string normalize_separators(std::string_view name);
// Unicode Normalization Form C. Invalid UTF-8 is returned unchanged.
std::string nfc(std::string_view name);
// A ZIP entry's stored name bytes to text: UTF-8 as is, else BOM sniffing, else gb18030. Never fails.
std::string decode_zip_name(std::span<const unsigned char> bytes);
// Strips leading and trailing '/' and '\'.
std::string_view trim_separators(std::string_view text);
// The "__MACOSX" folder, ".DS_Store" files and "._" side files.
bool is_junk_entry(std::string_view name);
// No selection takes everything; else equal to an item or below a selected folder.
bool entry_selected(std::string_view name, const std::optional<std::vector<std::string>>& selection);
// name below a destination, as a relative path, refusing roots, "..", a leading "." and empty
// names; the texts are safe_join's. What the extraction writer takes.
[[nodiscard]] Result<std::string> safe_relative(std::string_view name);
// dest joined with name, refusing roots, "..", a leading "." and empty names.
[[nodiscard]] Result<std::string> safe_join(std::string_view dest, std::string_view name);
bool ends_with_separator(std::string_view name);

}  // namespace kelvad
