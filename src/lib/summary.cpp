// Archive summary: top-level items, the suggested extraction folder and the summary object.
#include "lib/summary.h"

#include <algorithm>
#include <unordered_map>

#include <utf8proc.h>

#include "lib/json_writer.h"

namespace kelvad::core {

namespace {

// Splits at '/', dropping empty segments (repeated and trailing separators).
std::vector<std::string_view> segments(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool is_white_space(utf8proc_int32_t c) {
  // The Unicode White_Space property.
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Trims leading and trailing White_Space characters; bytes that are not UTF-8 are kept.
std::string trim_white_space(const std::string& s) {
  struct Char {
    size_t at, len;
    bool space;
  };
  std::vector<Char> chars;
  size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    size_t len = n > 0 ? static_cast<size_t>(n) : 1;
    chars.push_back({i, len, n > 0 && is_white_space(cp)});
    i += len;
  }
  size_t b = 0, e = chars.size();
  while (b < e && chars[b].space) ++b;
  while (e > b && chars[e - 1].space) --e;
  if (b == e) return {};
  return s.substr(chars[b].at, chars[e - 1].at + chars[e - 1].len - chars[b].at);
}

}  // namespace

namespace {

// Collects the top-level items one name at a time.
class TopLevel {
 public:
  void add(std::string_view name) {
    // The first non-empty segment, '\\' taken as '/'; whether anything but separators follows it.
    auto sep = [](char c) { return c == '/' || c == '\\'; };
    size_t b = 0;
    while (b < name.size() && sep(name[b])) ++b;
    if (b == name.size()) return;
    size_t e = b;
    while (e < name.size() && !sep(name[e])) ++e;
    bool marks_dir = e < name.size();  // a separator after the key: a second segment or a trailing '/'
    const std::string_view key = name.substr(b, e - b);
    // Most names of a listing share the previous one's key; a million names spread over a
    // thousand folders cost one hash each, not a tree descent of string compares.
    if (last_ == items_.end() || last_->first != key) {
      last_ = items_.find(key);
      if (last_ == items_.end()) last_ = items_.emplace(std::string(key), false).first;
    }
    if (marks_dir) last_->second = true;
  }
  // In byte order of the names.
  std::vector<TopLevelItem> items() const {
    std::vector<TopLevelItem> out;
    out.reserve(items_.size());
    for (auto& [name, is_dir] : items_) out.push_back({name, is_dir});
    std::sort(out.begin(), out.end(), [](const TopLevelItem& a, const TopLevelItem& b) { return a.name < b.name; });
    return out;
  }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Items = std::unordered_map<std::string, bool, Hash, std::equal_to<>>;
  Items items_;
  Items::iterator last_ = items_.end();
};

}  // namespace

std::vector<TopLevelItem> top_level_items(const std::vector<std::string>& names) {
  TopLevel top;
  for (const auto& name : names) top.add(name);
  return top.items();
}

std::string suggest_extract_dir(const std::string& parent, const std::string& stem,
                                const std::vector<TopLevelItem>& items) {
  if (items.size() == 1 && items.front().is_dir) return parent;
  std::string name = stem;
  std::replace(name.begin(), name.end(), ':', '_');
  std::replace(name.begin(), name.end(), '/', '_');
  name = trim_white_space(name);
  while (name.ends_with('.')) name.pop_back();
  if (name.empty()) name = "kelvad_extract";
  if (parent.empty()) return name;
  if (parent.ends_with('/')) return parent + name;
  return parent + "/" + name;
}

std::string_view format_name(ArchiveFormat format) { return format_display_name(format); }

// Components as a path library sees them: a leading '/' is the root, "." in the middle is dropped.
std::string path_parent(const std::string& path) {
  std::string_view p = path;
  while (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
  // Trailing "/." components are not names of their own.
  while (p.size() > 2 && p.ends_with("/.")) {
    p.remove_suffix(2);
    while (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
  }
  // A name alone lies in the working folder: an empty parent would suggest the folder "", which
  // cannot be created.
  if (p.empty() || p == "/" || p == ".") return ".";
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view parent = p.substr(0, slash);
  while (parent.size() > 1 && parent.ends_with('/')) parent.remove_suffix(1);
  if (parent.empty()) return "/";
  return std::string(parent);
}

std::string path_stem(const std::string& path) {
  auto segs = segments(path);
  // Trailing "." components are skipped; a ".." ends the path with no name.
  while (!segs.empty() && segs.back() == "." && segs.size() > 1) segs.pop_back();
  if (segs.empty()) return {};
  std::string_view name = segs.back();
  if (name == ".." || name == ".") return {};
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

namespace {

// Writes the summary's text as the entries arrive: the entries array first (its key sorts
// first), then the members that need the whole listing.
class SummaryWriter : public EntrySink {
 public:
  SummaryWriter() { out_ = "{\"entries\":["; }

  void expect(size_t entries, size_t name_bytes) override {
    // About what an entry takes beside its name, so that the text grows without a copy.
    out_.reserve(out_.size() + entries * 96 + name_bytes + name_bytes / 8 + 512);
  }

  void add(ArchiveEntry e) override {
    top_.add(e.name);
    if (!e.is_dir) ++file_count_;
    total_ += e.size;
    out_ += first_ ? "{\"compressed_size\":" : ",{\"compressed_size\":";
    first_ = false;
    append_json_uint(out_, e.compressed_size);
    out_ += ",\"is_dir\":";
    append_json_bool(out_, e.is_dir);
    out_ += ",\"modified\":";
    if (e.modified) {
      append_json_uint(out_, *e.modified);
    } else {
      out_ += "null";
    }
    out_ += ",\"name\":";
    append_json_string(out_, e.name);
    out_ += ",\"size\":";
    append_json_uint(out_, e.size);
    out_ += '}';
  }

  std::string finish(const std::string& path, ArchiveFormat kind) && {
    auto items = top_.items();
    out_ += "],\"fileCount\":";
    append_json_uint(out_, file_count_);
    out_ += ",\"format\":";
    append_json_string(out_, format_name(kind));
    out_ += ",\"path\":";
    append_json_string(out_, path);
    out_ += ",\"singleTopDir\":";
    append_json_bool(out_, items.size() == 1 && items.front().is_dir);
    out_ += ",\"suggestedDir\":";
    append_json_string(out_, suggest_extract_dir(path_parent(path), path_stem(path), items));
    out_ += ",\"totalUnpacked\":";
    append_json_uint(out_, total_);
    out_ += '}';
    return std::move(out_);
  }

 private:
  std::string out_;
  TopLevel top_;
  uint64_t file_count_ = 0, total_ = 0;
  bool first_ = true;
};

}  // namespace

Result<std::string> archive_summary_text(const std::string& path, ArchiveEngine& engine) {
  const ArchiveFormat kind = engine.kind();
  SummaryWriter w;
  if (auto listed = engine.list_into(w); !listed) return fail(listed.error());
  return std::move(w).finish(path, kind);
}

}  // namespace kelvad::core
