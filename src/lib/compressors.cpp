// The compressors the tasks call, each behind one seam until its engine writer is built in.
#include "engine/zipfmt/zip_compressor.h"
#include "lib/tasks.h"

namespace kelvad::core {

Result<ExtractSummary> compress_to_zip(const std::vector<std::string>& sources, const std::string& dest,
                                       int level_index, const ProgressCallback& progress, const CancelFlag& cancel) {
  return kelvad::compress_to_zip(sources, dest, static_cast<uint8_t>(level_index), progress, cancel);
}

Result<ExtractSummary> compress_to_7z(const std::vector<std::string>&, const std::string&, const ProgressCallback&,
                                      const CancelFlag&) {
  return fail("7Z 压缩暂不可用");
}

}  // namespace kelvad::core
