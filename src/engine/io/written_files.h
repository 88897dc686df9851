// What an extraction wrote, for the entries whose data is a copy of a file written before them
// (hard links, RAR's file copies), and that copy.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/io/extract_writer.h"

namespace kelvad {

// The names of the files an extraction wrote, compared exactly. A list, indexed at the first
// look-up: most archives hold no entry that copies another and so never pay for an index.
class WrittenFiles {
 public:
  void add(std::string name);
  bool contains(const std::string& name);

 private:
  std::vector<std::string> names_;
  std::optional<std::unordered_set<std::string>> index_;
};

// Two relative paths that the writer resolves to the same file: empty and "." components are
// passed over.
bool same_file_path(std::string_view a, std::string_view b);

// Hands the bytes of the regular file `from` below dest, one that this extraction wrote, to `put`
// piece by piece through `buf`; the bytes handed over. It is read through the writer's walk, so
// that a folder of it swapped for a link since it was written cannot feed the copy a file from
// outside dest: that fails with the writer's link text before `put` is called.
[[nodiscard]] Result<uint64_t> copy_written_file(ExtractWriter& writer, std::string_view from, std::span<std::byte> buf,
                                                 const std::function<Result<void>(std::span<const std::byte>)>& put);

}  // namespace kelvad
