// The compressors the tasks call; each is one call into the engine once its writer is built in.
#include "lib/tasks.h"

namespace kelvad::core {

Result<ExtractSummary> compress_to_zip(const std::vector<std::string>&, const std::string&, int,
                                       const ProgressCallback&, const CancelFlag&) {
  return fail("ZIP 压缩暂不可用");
}

Result<ExtractSummary> compress_to_7z(const std::vector<std::string>&, const std::string&, const ProgressCallback&,
                                      const CancelFlag&) {
  return fail("7Z 压缩暂不可用");
}

}  // namespace kelvad::core
