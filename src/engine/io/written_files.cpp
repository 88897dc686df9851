// What an extraction wrote, and copies of it.
#include "engine/io/written_files.h"

#include <algorithm>

namespace kelvad {

// Before the first look-up only the list grows; once the index exists it is kept in step with
// every add.
void WrittenFiles::add(std::string name) {
  if (index_) index_->insert(name);
  names_.push_back(std::move(name));
}

bool WrittenFiles::contains(const std::string& name) {
  // The first look-up builds the set from every name added so far, in one pass; later look-ups and
  // adds cost one hash each. A name added twice stays twice in the list, once in the set.
  if (!index_) index_.emplace(names_.begin(), names_.end());
  return index_->contains(name);
}

bool same_file_path(std::string_view a, std::string_view b) {
  // `next` yields the next component that is neither empty nor ".", or an empty view once `s` runs
  // out. For example, "a//./b/" and "a/b" both yield "a", "b", then empty, so they compare equal;
  // ".." is compared as plain text.
  auto next = [](std::string_view& s) {
    for (;;) {
      if (s.empty()) return std::string_view();
      const size_t cut = std::min(s.find('/'), s.size());
      std::string_view part = s.substr(0, cut);
      s.remove_prefix(std::min(cut + 1, s.size()));
      if (!part.empty() && part != ".") return part;
    }
  };
  for (;;) {
    const std::string_view x = next(a), y = next(b);
    if (x != y) return false;
    if (x.empty()) return true;
  }
}

Result<uint64_t> copy_written_file(ExtractWriter& writer, std::string_view from, std::span<std::byte> buf,
                                   const std::function<Result<void>(std::span<const std::byte>)>& put) {
  auto src = writer.open_read(from);
  if (!src) return fail(src.error());
  uint64_t copied = 0;
  for (;;) {
    auto n = src->read(buf);
    if (!n) return fail(n.error());
    // A read of 0 bytes ends the copy with the total handed to `put`. A failing read or `put`
    // stops at once; the pieces already handed over stay handed.
    if (*n == 0) return copied;
    if (auto p = put(buf.first(*n)); !p) return fail(p.error());
    copied += *n;
  }
}

}  // namespace kelvad
