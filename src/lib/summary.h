// The archive summary that answers open_archive: entries, totals, suggested destination.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"

namespace kelvad::core {

struct TopLevelItem {
  std::string name;
  bool is_dir = false;

  bool operator==(const TopLevelItem&) const = default;
};

// One item per distinct first segment, sorted by byte order of the names.
std::vector<TopLevelItem> top_level_items(const std::vector<std::string>& names);
std::string suggest_extract_dir(const std::string& parent, const std::string& stem,
                                const std::vector<TopLevelItem>& items);
std::string_view format_name(ArchiveFormat format);

// The path without its last component; "." when that is empty (a single component, an empty
// path, or a root alone).
std::string path_parent(const std::string& path);
// The final name component less its last extension; empty when there is none.
std::string path_stem(const std::string& path);

// The summary of an opened archive as the page receives it, written straight to compact JSON
// text as the engine lists its entries, with no JSON value in between: a listing of a million
// entries would otherwise be held three times over.
[[nodiscard]] Result<std::string> archive_summary_text(const std::string& path, ArchiveEngine& engine);

}  // namespace kelvad::core
