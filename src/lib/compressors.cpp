// The compressors the tasks call.
#include "engine/sevenz/sevenz_compressor.h"
#include "engine/zipfmt/zip_compressor.h"
#include "lib/tasks.h"

namespace kelvad::core {

// Forwards to the engine's ZIP compressor, narrowing the level index to uint8_t, so only values
// 0..255 pass through unchanged.
Result<ExtractSummary> compress_to_zip(const std::vector<std::string>& sources, const std::string& dest,
                                       int level_index, const ProgressCallback& progress, const CancelFlag& cancel) {
  return kelvad::compress_to_zip(sources, dest, static_cast<uint8_t>(level_index), progress, cancel);
}

// Forwards unchanged to the engine's 7z compressor, which takes no level.
Result<ExtractSummary> compress_to_7z(const std::vector<std::string>& sources, const std::string& dest,
                                      const ProgressCallback& progress, const CancelFlag& cancel) {
  return kelvad::compress_to_7z(sources, dest, progress, cancel);
}

}  // namespace kelvad::core
