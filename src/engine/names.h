// Entry-name rules shared by every engine: separators, NFC, legacy ZIP names, junk, selection, safe join.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/engine.h"

namespace kelvad {

// Every '\' becomes '/'; nothing else changes.
std::string normalize_separators(std::string_view name);
// Unicode Normalization Form C. Invalid UTF-8 is returned unchanged; a name already in NFC
// (ASCII) is moved through without a copy.
std::string nfc(std::string name);
// A ZIP entry's stored name bytes to text: UTF-8 as is, else BOM sniffing, else gb18030. Never fails.
std::string decode_zip_name(std::span<const unsigned char> bytes);
// Format note: an archive made from the current folder (`tar -cf a.tar .`, `bsdtar -a -cf a.zip .`)
// names its entries "./a", "./d/b", and the folder itself "./" or ".". The name an entry is
// listed, counted, selected and written under is the one below that folder: every leading "./"
// and the '/' after it passed over, '\' being no separator here. None for a folder that is the
// current folder itself, which names the destination; a file named nothing else keeps its whole
// name, to be listed and refused by the safe join.
std::optional<std::string_view> below_current_folder(std::string_view name, bool is_dir);
// The same for a name held as a string, which is moved through.
std::optional<std::string> take_below_current_folder(std::string name, bool is_dir);
// Strips leading and trailing '/' and '\'.
std::string_view trim_separators(std::string_view text);
// The "__MACOSX" folder, ".DS_Store" files and "._" side files.
bool is_junk_entry(std::string_view name);
// The user's selection, prepared once per extraction. No selection takes everything; else a
// name is taken when it equals an item or lies below a selected folder, both sides compared
// without their outer separators and with '\' read as '/'. Each test costs the depth of the
// name, not the length of the selection.
class SelectionMatcher {
 public:
  explicit SelectionMatcher(const std::optional<std::vector<std::string>>& selection);
  bool matches(std::string_view name) const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  bool everything_ = false;
  std::unordered_set<std::string, Hash, std::equal_to<>> items_;
};
// The same test for one name, scanning the selection; build a SelectionMatcher once instead
// when testing many names.
bool entry_selected(std::string_view name, const std::optional<std::vector<std::string>>& selection);
// name below a destination, as a relative path, refusing roots, "..", a leading "." and empty
// names; the texts are safe_join's. What the extraction writer takes.
[[nodiscard]] Result<std::string> safe_relative(std::string_view name);
// dest joined with name, refusing roots, "..", a leading "." and empty names.
[[nodiscard]] Result<std::string> safe_join(std::string_view dest, std::string_view name);
bool ends_with_separator(std::string_view name);

}  // namespace kelvad
