// The RAR engine: listing and extraction driven through the UnRAR library.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"

namespace kelvad {

// One file header of a listing, in archive order.
struct RarRecord {
  std::string name;   // wide name to UTF-8, '\' to '/', NFC
  uint64_t size = 0;  // unpacked size
  bool is_file = true;

  bool operator==(const RarRecord&) const = default;
};

// The library takes the password as a NUL-terminated string, so one holding a NUL cannot pass.
inline constexpr std::string_view kRarPasswordNulText = "密码中含有空字符(NUL),无法用于 RAR 压缩包";

// The cause, inside the read step's template, when an archive ends inside a header or without
// the end record its format version writes.
inline constexpr std::string_view kRarCutText = "压缩包已被截断(文件头不完整或缺少结束记录)";
// The cause, inside the extraction step's template, for a member whose name fills the library's
// name buffer and so may have been cut.
inline constexpr std::string_view kRarLongNameText = "条目名超过 1023 个字符,无法完整读取";

// Opens path in list mode and reads every header; junk entries are left out.
[[nodiscard]] Result<std::vector<RarRecord>> open_rar_list(const std::string& path,
                                                           const std::optional<std::string>& password);

// The engine for a file that begins with "Rar!"; reads nothing until list or extract.
std::unique_ptr<ArchiveEngine> make_rar_engine(std::string path);

}  // namespace kelvad
