// Checks a compressor makes on its sources before it touches the output file.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "engine/engine.h"

namespace kelvad {

inline constexpr std::string_view kOutputIsSourceText = "目标文件不能是要压缩的文件";

// Fails with kOutputIsSourceText when `output` exists and is the same file (device and inode,
// links followed) as one of `sources`: truncating it would destroy that source. Fails first with
// the file helpers' text for a NUL byte, "Invalid argument (os error 22)", when a source holds
// one. Run before the output is opened, so that a refused call writes nothing.
[[nodiscard]] Result<void> refuse_output_among_sources(std::span<const std::string> sources,
                                                       const std::string& output);

}  // namespace kelvad
