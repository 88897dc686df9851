// Checks a compressor makes on its sources before it touches the output file.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "engine/engine.h"

namespace kelvad {

inline constexpr std::string_view kOutputIsSourceText = "目标文件不能是要压缩的文件";

// Fails with kOutputIsSourceText when `output` exists and is the same file (device and inode,
// links followed) as one of `sources`: truncating it would destroy that source. Run before the
// output is opened.
[[nodiscard]] Result<void> refuse_output_among_sources(std::span<const std::string> sources,
                                                       const std::string& output);

}  // namespace kelvad
