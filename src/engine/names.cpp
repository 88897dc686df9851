// Entry-name rules shared by every engine.
#include "engine/names.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "engine/text/legacy.h"

namespace kelvad {

namespace {
bool is_sep(char c) { return c == '/' || c == '\\'; }
}  // namespace

std::string normalize_separators(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

std::string nfc(std::string name) {
  // Pure ASCII is already in NFC; skip the library call on the common path.
  bool ascii = true;
  // Any byte of 0x80 or above sends the name through the library, whether or not it is valid
  // UTF-8.
  for (unsigned char c : name) ascii = ascii && c < 0x80;
  if (ascii) return name;
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(name.data()),
                                    static_cast<utf8proc_ssize_t>(name.size()), &out,
                                    static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  // `utf8proc_map` returns a negative code for invalid UTF-8 and then the name comes back as
  // given. On success the library allocated `out` with `malloc`, and `owned` frees it once the
  // string is copied.
  if (n < 0) return name;
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}

std::string decode_zip_name(std::span<const unsigned char> b) {
  // Valid UTF-8 is tried first, so a UTF-8 BOM followed by valid text is kept with its BOM. The
  // next line decodes lossily only invalid text after such a BOM. The bytes 0xFF and 0xFE never
  // occur in valid UTF-8, so the UTF-16 checks below are reachable.
  if (text::is_valid_utf8(b)) return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  if (b.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) return text::decode_utf8_lossy(b.subspan(3));
  // FF FE marks little-endian UTF-16 (`false`), FE FF big-endian (`true`); the BOM itself is not
  // decoded.
  if (b.size() >= 2 && b[0] == 0xFF && b[1] == 0xFE) return text::decode_utf16(b.subspan(2), false);
  if (b.size() >= 2 && b[0] == 0xFE && b[1] == 0xFF) return text::decode_utf16(b.subspan(2), true);
  return text::decode_gb18030(b);
}

// Traces: "./a" gives "a"; ".//./d/b" gives "d/b"; "./" or "./." as a folder gives none; "./" as a
// file keeps "./"; "a/./b" is unchanged, since only leading "./" is passed over.
std::optional<std::string_view> below_current_folder(std::string_view name, bool is_dir) {
  std::string_view rest = name;
  while (rest.starts_with("./")) {
    rest.remove_prefix(2);
    while (rest.starts_with('/')) rest.remove_prefix(1);
  }
  if (rest == ".") rest = {};
  if (!rest.empty()) return rest;
  if (is_dir) return std::nullopt;
  return name;
}

std::optional<std::string> take_below_current_folder(std::string name, bool is_dir) {
  const auto below = below_current_folder(name, is_dir);
  if (!below) return std::nullopt;
  // `below` is a suffix of `name`, and its size is read before the erase runs, so cutting the
  // length difference from the front leaves exactly that suffix.
  name.erase(0, name.size() - below->size());
  return name;
}

std::string_view trim_separators(std::string_view t) {
  while (!t.empty() && is_sep(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_sep(t.back())) t.remove_suffix(1);
  return t;
}

bool is_junk_entry(std::string_view name) {
  // Every name of a listing passes through here: the first byte decides before any compare.
  std::string_view t = name;
  while (!t.empty() && is_sep(t.front())) t.remove_prefix(1);
  // Only a first component "__MACOSX", after any leading separators, marks the folder;
  // "d/__MACOSX/x" is not caught here.
  if (!t.empty() && t.front() == '_' && (t == "__MACOSX" || t.starts_with("__MACOSX/"))) return true;
  size_t cut = t.size();
  while (cut > 0 && !is_sep(t[cut - 1])) --cut;
  const std::string_view last = t.substr(cut);
  if (last.empty() || last.front() != '.') return false;
  if (last == ".DS_Store") return true;
  return last.size() > 2 && last[1] == '_';
}

SelectionMatcher::SelectionMatcher(const std::optional<std::vector<std::string>>& selection)
    : everything_(!selection) {
  if (!selection) return;
  items_.reserve(selection->size());
  for (const auto& item : *selection) {
    std::string s = normalize_separators(trim_separators(item));
    // Items that trim to nothing, such as "/" or "", are dropped. If every item is dropped,
    // `matches` takes no name at all, unlike no selection.
    if (!s.empty()) items_.insert(std::move(s));
  }
}

bool SelectionMatcher::matches(std::string_view name) const {
  if (everything_) return true;
  const std::string n = normalize_separators(trim_separators(name));
  if (n.empty() || items_.empty()) return false;
  if (items_.contains(n)) return true;
  // Below a selected folder: the text before some '/' of the name is an item.
  const std::string_view v(n);
  // With items {"d"}, the name "\d\e\f" becomes "d/e/f" and its prefix "d" matches, while "dx/y"
  // tries "dx" and fails. The transparent hash looks up each prefix view without building a
  // string.
  for (size_t slash = v.find('/'); slash != std::string_view::npos; slash = v.find('/', slash + 1)) {
    if (items_.contains(v.substr(0, slash))) return true;
  }
  return false;
}

bool entry_selected(std::string_view name, const std::optional<std::vector<std::string>>& selection) {
  // One name against the list as it stands: building the matcher's table for a single test
  // would cost more than this scan.
  if (!selection) return true;
  const std::string n = normalize_separators(trim_separators(name));
  if (n.empty()) return false;
  for (const auto& item : *selection) {
    const std::string s = normalize_separators(trim_separators(item));
    if (s.empty()) continue;
    // The '/' check after the prefix keeps "dx" from counting as below "d".
    if (n == s || (n.size() > s.size() && n.starts_with(s) && n[s.size()] == '/')) return true;
  }
  return false;
}

// A run of '/' is stripped, then a run of '\'. "/\/a" therefore leaves "/a", which the next step
// refuses as a root. A '\' anywhere else is kept as a name byte and is not split on.
Result<std::string> safe_relative(std::string_view name) {
  std::string_view rel = name;
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  while (!rel.empty() && rel.front() == '\\') rel.remove_prefix(1);

  // Zip-slip guard: refuse any component that could climb out of dest or name the root.
  bool any = false;
  bool illegal = rel.starts_with('/');
  // `pos <= size` also visits an empty last component. Traces: "./a" and "a/../b" are refused;
  // "a/./b" passes unchanged; "a//" passes as "a//"; "" and "///" have no named component and fail
  // as empty.
  for (size_t pos = 0; pos <= rel.size() && !illegal;) {
    size_t end = std::min(rel.find('/', pos), rel.size());
    std::string_view comp = rel.substr(pos, end - pos);
    // "." is the current folder only as the first component; elsewhere it vanishes.
    if (comp == "..") illegal = true;
    else if (comp == ".") illegal = pos == 0;
    else if (!comp.empty()) any = true;
    pos = end + 1;
  }
  if (illegal) return fail("包内含非法路径(已拦截,防路径穿越): " + std::string(rel));
  if (!any) return fail("包内条目路径为空");
  return std::string(rel);
}

Result<std::string> safe_join(std::string_view dest, std::string_view name) {
  auto rel = safe_relative(name);
  if (!rel) return fail(rel.error());
  std::string out(dest);
  // An empty `dest` yields the relative name alone, with no leading '/'.
  if (out.empty()) return std::move(*rel);
  if (out.back() != '/') out += '/';
  out += *rel;
  return out;
}

// A trailing '\' counts as well as '/'.
bool ends_with_separator(std::string_view name) { return !name.empty() && is_sep(name.back()); }

}  // namespace kelvad
